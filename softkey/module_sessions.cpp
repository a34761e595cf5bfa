// Sessions, login and the PINs with their retry counters.
#include <algorithm>
#include <cstdio>

#include "softkey/module.h"
#include "softkey/pin.h"
#include "softkey/pin_tries.h"
#include "softkey/pkcs11_error.h"
#include "softkey/sealing.h"

namespace vz::softkey {
namespace {

std::span<const std::uint8_t> pinBytes(CK_UTF8CHAR_PTR pin, CK_ULONG length) {
  if (pin == nullptr && length > 0) fail(CKR_ARGUMENTS_BAD);
  return std::span<const std::uint8_t>(pin, pin == nullptr ? 0 : length);
}

// A user PIN of the first format opens no data key: the first right one
// makes the key's data key and seals the private objects under it.
struct Migration {
  DataKey dataKey;
  PinRecord record;
};

}  // namespace

std::optional<CK_USER_TYPE> Module::loggedIn(CK_SLOT_ID slot) const {
  const auto it = logins_.find(slot);
  if (it == logins_.end()) return std::nullopt;
  return it->second.user;
}

bool Module::userLoggedIn(CK_SLOT_ID slot) const { return loggedIn(slot) == CKU_USER; }

CK_STATE Module::stateOf(const Session& session) const {
  const auto user = loggedIn(session.slot);
  if (user == CKU_SO) return CKS_RW_SO_FUNCTIONS;
  if (user == CKU_USER) return session.readWrite ? CKS_RW_USER_FUNCTIONS : CKS_RO_USER_FUNCTIONS;
  return session.readWrite ? CKS_RW_PUBLIC_SESSION : CKS_RO_PUBLIC_SESSION;
}

CK_RV Module::openSession(CK_SLOT_ID slot, CK_FLAGS flags, CK_SESSION_HANDLE_PTR session) {
  requireInitialized();
  if (session == nullptr) return CKR_ARGUMENTS_BAD;
  if ((flags & CKF_SERIAL_SESSION) == 0) return CKR_SESSION_PARALLEL_NOT_SUPPORTED;
  const auto key = tokenInSlot(slot);
  const bool readWrite = (flags & CKF_RW_SESSION) != 0;
  if (!readWrite && loggedIn(slot) == CKU_SO) return CKR_SESSION_READ_WRITE_SO_EXISTS;
  const CK_SESSION_HANDLE handle = nextSession_++;
  Session opened;
  opened.slot = slot;
  opened.serial = key->serial;
  opened.keyUid = key->uid;
  opened.readWrite = readWrite;
  sessions_.emplace(handle, std::move(opened));
  *session = handle;
  return CKR_OK;
}

CK_RV Module::closeSession(CK_SESSION_HANDLE handle) {
  requireInitialized();
  const auto it = sessions_.find(handle);
  if (it == sessions_.end()) return CKR_SESSION_HANDLE_INVALID;
  const CK_SLOT_ID slot = it->second.slot;
  sessions_.erase(it);
  eraseSessionObjects([handle](const SessionObject& object) { return object.owner == handle; });
  // The last session of a token takes the login with it.
  const bool lastOnSlot = std::none_of(sessions_.begin(), sessions_.end(),
                                       [slot](const auto& entry) { return entry.second.slot == slot; });
  if (lastOnSlot) endLogin(slot);
  return CKR_OK;
}

CK_RV Module::closeAllSessions(CK_SLOT_ID slot) {
  requireInitialized();
  const bool any = std::any_of(sessions_.begin(), sessions_.end(),
                               [slot](const auto& entry) { return entry.second.slot == slot; });
  if (!any) serialInSlot(slot);  // an unknown slot is an error, a known one without sessions is not
  dropSlot(slot);
  return CKR_OK;
}

CK_RV Module::getSessionInfo(CK_SESSION_HANDLE handle, CK_SESSION_INFO_PTR info) {
  const Bound bound = bind(handle);
  if (info == nullptr) return CKR_ARGUMENTS_BAD;
  *info = CK_SESSION_INFO{};
  info->slotID = bound.session.slot;
  info->state = stateOf(bound.session);
  info->flags = CKF_SERIAL_SESSION | (bound.session.readWrite ? CKF_RW_SESSION : 0);
  info->ulDeviceError = 0;
  return CKR_OK;
}

// Checks oldPin (counting the try) and, with newPin, sets the PIN; a user PIN
// of the first format is migrated on the way. The data key the PIN opened
// goes to opened.
CK_RV Module::changePin(const Bound& bound, PinUser user, std::span<const std::uint8_t> oldPin,
                        std::optional<std::span<const std::uint8_t>> newPin, std::optional<DataKey>* opened) {
  const StoredKeyChange changeKey = [&](const auto& mutate) { return changeStoredKey(bound, mutate); };
  const auto tried = countTry(changeKey, user);
  if (!tried) return CKR_PIN_LOCKED;
  PinOpening opening = openPin(*tried, oldPin);
  crashPoint("a PIN was checked");
  if (!opening.right) return CKR_PIN_INCORRECT;
  std::optional<Migration> migration;
  if (user == PinUser::User && !opening.dataKey) {
    if (!bound.key->sealedObjects.empty()) return CKR_DEVICE_ERROR;  // sealed objects need a PIN that holds their key
    const DataKey dataKey = DataKey::random();
    migration = Migration{dataKey, makePinRecord(newPin.value_or(oldPin), dataKey)};
    opening.dataKey = dataKey;
  }
  std::optional<PinRecord> renewed;
  if (!migration && newPin && !std::equal(oldPin.begin(), oldPin.end(), newPin->begin(), newPin->end())) {
    // An SO PIN of the first format stays a verifier: it never held the data key.
    renewed = opening.dataKey ? makePinRecord(*newPin, *opening.dataKey) : makeVerifierRecord(*newPin);
  }
  crashPoint("a new PIN record was made");
  const bool current = giveBackTry(changeKey, user, *tried, [&](KeyRecord& key, PinRecord& record) {
    if (migration) {
      if (!key.sealedObjects.empty()) fail(CKR_DEVICE_ERROR);
      record = migration->record;
      sealPrivateObjects(key, migration->dataKey);
    } else if (renewed) {
      record = *renewed;
    }
  });
  if (!current) return CKR_PIN_INCORRECT;
  if (opened != nullptr) *opened = std::move(opening.dataKey);
  return CKR_OK;
}

CK_RV Module::login(CK_SESSION_HANDLE handle, CK_USER_TYPE user, CK_UTF8CHAR_PTR pin, CK_ULONG pinLength) {
  const Bound bound = bind(handle);
  const auto pinText = pinBytes(pin, pinLength);
  const CK_SLOT_ID slot = bound.session.slot;
  const auto current = loggedIn(slot);
  PinUser whose = PinUser::User;
  switch (user) {
    case CKU_USER:
      if (current == CKU_SO) return CKR_USER_ANOTHER_ALREADY_LOGGED_IN;
      if (current == CKU_USER) return CKR_USER_ALREADY_LOGGED_IN;
      if (!isPinSet(bound.key->userPin)) return CKR_USER_PIN_NOT_INITIALIZED;
      break;
    case CKU_SO:
      if (current == CKU_USER) return CKR_USER_ANOTHER_ALREADY_LOGGED_IN;
      if (current == CKU_SO) return CKR_USER_ALREADY_LOGGED_IN;
      if (std::any_of(sessions_.begin(), sessions_.end(),
                      [slot](const auto& entry) { return entry.second.slot == slot && !entry.second.readWrite; })) {
        return CKR_SESSION_READ_ONLY_EXISTS;
      }
      whose = PinUser::SecurityOfficer;
      break;
    case CKU_CONTEXT_SPECIFIC:
      return CKR_OPERATION_NOT_INITIALIZED;  // no key here asks for a PIN per operation
    default:
      return CKR_USER_TYPE_INVALID;
  }
  std::optional<DataKey> dataKey;
  const CK_RV rv = changePin(bound, whose, pinText, std::nullopt, &dataKey);
  if (rv == CKR_OK) logins_[slot] = Login{user, bound.key->uid, std::move(dataKey), nullptr, nullptr};
  return rv;
}

CK_RV Module::logout(CK_SESSION_HANDLE handle) {
  const Bound bound = bind(handle);
  const CK_SLOT_ID slot = bound.session.slot;
  if (!loggedIn(slot)) return CKR_USER_NOT_LOGGED_IN;
  endLogin(slot);
  for (auto& [other, session] : sessions_) {
    if (session.slot != slot) continue;
    session.signing.reset();
    session.decrypting.reset();
  }
  return CKR_OK;
}

CK_RV Module::initPin(CK_SESSION_HANDLE handle, CK_UTF8CHAR_PTR pin, CK_ULONG pinLength) {
  const Bound bound = bind(handle);
  const auto pinText = pinBytes(pin, pinLength);
  if (stateOf(bound.session) != CKS_RW_SO_FUNCTIONS) return CKR_USER_NOT_LOGGED_IN;
  if (!isAcceptablePinLength(pinText.size())) return CKR_PIN_LEN_RANGE;
  if (const DataKey* dataKey = dataKeyOf(bound.session.slot)) {
    const PinRecord record = makePinRecord(pinText, *dataKey);
    changeStoredKey(bound, [&](KeyRecord& key) {
      key.userPin = record;
      return true;
    });
    return CKR_OK;
  }
  // An SO PIN of the first format holds no data key: it can hand the user a
  // new PIN only while no object is sealed yet, under a new data key.
  const DataKey dataKey = DataKey::random();
  const PinRecord record = makePinRecord(pinText, dataKey);
  bool sealedAlready = false;
  changeStoredKey(bound, [&](KeyRecord& key) {
    sealedAlready = !key.sealedObjects.empty() || holdsDataKey(key.userPin);
    if (sealedAlready) return false;
    key.userPin = record;
    sealPrivateObjects(key, dataKey);
    return true;
  });
  if (sealedAlready) {
    std::fprintf(stderr,
                 "softkey: key %s: its SO PIN dates from before private objects were sealed and cannot set a new "
                 "user PIN; \"softkey migrate %s\" with both PINs lets it, or the user changes the PIN with the old "
                 "one\n",
                 bound.session.serial.c_str(), bound.session.serial.c_str());
    return CKR_FUNCTION_FAILED;
  }
  return CKR_OK;
}

CK_RV Module::setPin(CK_SESSION_HANDLE handle, CK_UTF8CHAR_PTR oldPin, CK_ULONG oldLength, CK_UTF8CHAR_PTR newPin,
                     CK_ULONG newLength) {
  const Bound bound = bind(handle);
  const auto oldText = pinBytes(oldPin, oldLength);
  const auto newText = pinBytes(newPin, newLength);
  if (!bound.session.readWrite) return CKR_SESSION_READ_ONLY;
  // In a public or user session the old PIN is the user's: this is how a
  // caller checks the PIN without logging in.
  const bool officer = stateOf(bound.session) == CKS_RW_SO_FUNCTIONS;
  if (!isAcceptablePinLength(newText.size())) {
    // The old PIN is still checked and counted, as before.
    const CK_RV rv = changePin(bound, officer ? PinUser::SecurityOfficer : PinUser::User, oldText, std::nullopt, nullptr);
    return rv == CKR_OK ? CKR_PIN_LEN_RANGE : rv;
  }
  return changePin(bound, officer ? PinUser::SecurityOfficer : PinUser::User, oldText, newText, nullptr);
}

}  // namespace vz::softkey
