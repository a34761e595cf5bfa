// Sessions, login and the PINs with their retry counters.
#include <algorithm>

#include "softkey/module.h"
#include "softkey/pin.h"
#include "softkey/pkcs11_error.h"

namespace vz::softkey {
namespace {

std::span<const std::uint8_t> pinBytes(CK_UTF8CHAR_PTR pin, CK_ULONG length) {
  if (pin == nullptr && length > 0) fail(CKR_ARGUMENTS_BAD);
  return std::span<const std::uint8_t>(pin, pin == nullptr ? 0 : length);
}

struct PinCheck {
  CK_RV rv;
  bool changed;  // the record's failure count moved
};

// Checks a PIN against its record, counting a wrong one against the retry
// limit; a right one starts the count afresh.
PinCheck verifyCounting(PinRecord& record, std::uint32_t retryLimit, std::span<const std::uint8_t> pin) {
  if (triesLeft(record, retryLimit) == 0) return {CKR_PIN_LOCKED, false};
  if (!pinMatches(record, pin)) {
    ++record.failures;
    return {CKR_PIN_INCORRECT, true};
  }
  const bool hadFailures = record.failures != 0;
  record.failures = 0;
  return {CKR_OK, hadFailures};
}

}  // namespace

std::optional<CK_USER_TYPE> Module::loggedIn(CK_SLOT_ID slot) const {
  const auto it = logins_.find(slot);
  if (it == logins_.end()) return std::nullopt;
  return it->second;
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
  sessions_.emplace(handle, Session{slot, key->serial, key->uid, readWrite, {}, {}, {}});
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
  if (lastOnSlot) logins_.erase(slot);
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

CK_RV Module::checkPin(const Bound& bound, PinUser user, std::span<const std::uint8_t> pin) {
  CK_RV rv = CKR_OK;
  changeKey(bound, [&](KeyRecord& key) {
    const PinCheck check = verifyCounting(user == PinUser::User ? key.userPin : key.soPin, key.retryLimit, pin);
    rv = check.rv;
    return check.changed;
  });
  return rv;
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
      if (bound.key->userPin.digest.empty()) return CKR_USER_PIN_NOT_INITIALIZED;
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
  const CK_RV rv = checkPin(bound, whose, pinText);
  if (rv == CKR_OK) logins_[slot] = user;
  return rv;
}

CK_RV Module::logout(CK_SESSION_HANDLE handle) {
  const Bound bound = bind(handle);
  const CK_SLOT_ID slot = bound.session.slot;
  if (!loggedIn(slot)) return CKR_USER_NOT_LOGGED_IN;
  logins_.erase(slot);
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
  changeKey(bound, [&](KeyRecord& key) {
    key.userPin = makePinRecord(pinText);
    return true;
  });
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
  CK_RV rv = CKR_OK;
  changeKey(bound, [&](KeyRecord& key) {
    PinRecord& record = officer ? key.soPin : key.userPin;
    const PinCheck check = verifyCounting(record, key.retryLimit, oldText);
    rv = check.rv;
    if (rv != CKR_OK) return check.changed;
    if (!isAcceptablePinLength(newText.size())) {
      rv = CKR_PIN_LEN_RANGE;
      return check.changed;
    }
    // Setting the PIN to itself (a PIN check) leaves the record as it is.
    if (std::equal(oldText.begin(), oldText.end(), newText.begin(), newText.end())) return check.changed;
    record = makePinRecord(newText);
    return true;
  });
  return rv;
}

}  // namespace vz::softkey
