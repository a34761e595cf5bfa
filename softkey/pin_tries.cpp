/*
 * Charges a PIN try on disk before the PIN is checked and refunds it afterwards. Both steps go
 * through a caller-supplied change function that edits the stored key record. countTry returns a
 * snapshot of the counted record. giveBackTry compares against that snapshot to detect a PIN
 * replaced in between.
 */
#include "softkey/pin_tries.h"

#include "softkey/pin.h"

namespace vz::softkey {
namespace {

// Compares every field except failures, which countTry has just raised.
bool samePin(const PinRecord& a, const PinRecord& b) {
  return a.salt == b.salt && a.iterations == b.iterations && a.digest == b.digest && a.wrappedKey == b.wrappedKey;
}

}  // namespace

PinRecord& pinOf(KeyRecord& key, PinUser user) { return user == PinUser::SecurityOfficer ? key.soPin : key.userPin; }

std::optional<PinRecord> countTry(const StoredKeyChange& changeKey, PinUser user) {
  std::optional<PinRecord> tried;
  changeKey([&](KeyRecord& key) {
    PinRecord& record = pinOf(key, user);
    if (triesLeft(record, key.retryLimit) == 0) return false;
    ++record.failures;
    tried = record;
    return true;
  });
  return tried;
}

bool giveBackTry(const StoredKeyChange& changeKey, PinUser user, const PinRecord& tried,
                 const std::function<void(KeyRecord&, PinRecord&)>& change) {
  bool current = true;
  changeKey([&](KeyRecord& key) {
    PinRecord& record = pinOf(key, user);
    if (!samePin(record, tried)) {
      current = false;
      return false;
    }
    record.failures = 0;
    change(key, record);
    return true;
  });
  return current;
}

}  // namespace vz::softkey
