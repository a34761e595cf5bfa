// The retry counter of a stored PIN, kept the way a smart card keeps it: the
// try is on disk before the PIN is checked, so a caller that dies (or is
// killed) once it could know the answer has paid for the guess; a right PIN
// gives the try back.
#pragma once

#include <functional>
#include <memory>
#include <optional>

#include "softkey/key_format.h"

namespace vz::softkey {

enum class PinUser { User, SecurityOfficer };

PinRecord& pinOf(KeyRecord& key, PinUser user);

// Changes the stored key under the directory's lock (KeyDirectory::updateKey
// with the caller's checks around it).
using StoredKeyChange =
    std::function<std::shared_ptr<const KeyRecord>(const std::function<bool(KeyRecord&)>& mutate)>;

// Counts a try of that user's PIN on disk and returns the record as counted;
// nothing when the PIN is locked.
std::optional<PinRecord> countTry(const StoredKeyChange& changeKey, PinUser user);

// A right PIN gives its try back: the count starts afresh, and change may
// replace the record in the same write. False when the PIN was changed since
// it was counted (the PIN that was checked is no longer the key's).
bool giveBackTry(const StoredKeyChange& changeKey, PinUser user, const PinRecord& tried,
                 const std::function<void(KeyRecord&, PinRecord&)>& change);

}  // namespace vz::softkey
