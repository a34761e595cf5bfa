// The module's life cycle, slots, tokens and mechanisms, and how a session is
// tied to the key directory.
#include "softkey/module.h"

#include <algorithm>
#include <cstring>

#include "common/config.h"
#include "softkey/pin.h"
#include "softkey/pkcs11_error.h"
#include "softkey/sealing.h"

namespace vz::softkey {
namespace {

constexpr const char* kManufacturer = "Vidozozir";
constexpr const char* kLibraryDescription = "Vidozozir software USB key";
constexpr CK_VERSION kVersion = {1, 0};

struct MechanismEntry {
  CK_MECHANISM_TYPE type;
  CK_MECHANISM_INFO info;
};
// The key does its cryptography itself, as a USB key's chip does: CKF_HW.
constexpr MechanismEntry kMechanisms[] = {
    {CKM_RSA_PKCS_KEY_PAIR_GEN, {1024, 4096, CKF_HW | CKF_GENERATE_KEY_PAIR}},
    {CKM_RSA_PKCS, {1024, 4096, CKF_HW | CKF_SIGN | CKF_VERIFY | CKF_ENCRYPT | CKF_DECRYPT}},
    {CKM_SHA1_RSA_PKCS, {1024, 4096, CKF_HW | CKF_SIGN | CKF_VERIFY}},
    {CKM_SHA256_RSA_PKCS, {1024, 4096, CKF_HW | CKF_SIGN | CKF_VERIFY}},
    {CKM_SHA_1, {0, 0, CKF_HW | CKF_DIGEST}},
    {CKM_SHA256, {0, 0, CKF_HW | CKF_DIGEST}},
};

// A fixed-width text field: blank padded, cut at a character boundary.
void putPadded(CK_UTF8CHAR* field, std::size_t width, std::string_view text) {
  // Starts from the text, cut to the width, then steps back over UTF-8 continuation bytes. With
  // width 4 and "abcé" (é is two bytes), text[4] is a continuation byte, so 3 bytes are kept and
  // the field reads "abc ".
  std::size_t size = std::min(text.size(), width);
  while (size > 0 && size < text.size() && (static_cast<unsigned char>(text[size]) & 0xC0) == 0x80) --size;
  // Blank-filling first leaves the tail as spaces with no NUL, as fixed-width PKCS#11 fields
  // require.
  std::memset(field, ' ', width);
  std::memcpy(field, text.data(), size);
}

// countLow is set after any wrong try, finalTry when triesLeft reports one remaining, and locked
// when it reports none.
CK_FLAGS pinFlags(const PinRecord& pin, std::uint32_t limit, CK_FLAGS countLow, CK_FLAGS finalTry, CK_FLAGS locked) {
  const std::uint32_t left = triesLeft(pin, limit);
  CK_FLAGS flags = 0;
  if (pin.failures > 0) flags |= countLow;
  if (left == 1) flags |= finalTry;
  if (left == 0) flags |= locked;
  return flags;
}

CK_FLAGS tokenFlags(const KeyRecord& key) {
  // Every listed token is initialized and requires login; the remaining flags depend on the PIN
  // records.
  CK_FLAGS flags = CKF_RNG | CKF_LOGIN_REQUIRED | CKF_TOKEN_INITIALIZED;
  if (isPinSet(key.userPin)) flags |= CKF_USER_PIN_INITIALIZED;
  flags |= pinFlags(key.userPin, key.retryLimit, CKF_USER_PIN_COUNT_LOW, CKF_USER_PIN_FINAL_TRY, CKF_USER_PIN_LOCKED);
  flags |= pinFlags(key.soPin, key.retryLimit, CKF_SO_PIN_COUNT_LOW, CKF_SO_PIN_FINAL_TRY, CKF_SO_PIN_LOCKED);
  return flags;
}

void checkInitializeArguments(CK_VOID_PTR args) {
  // A null argument means no locking callbacks, which is accepted.
  if (args == nullptr) return;
  const auto* init = static_cast<const CK_C_INITIALIZE_ARGS*>(args);
  if (init->pReserved != nullptr) fail(CKR_ARGUMENTS_BAD);
  // Counts how many of the four mutex callbacks are non-null.
  const int callbacks = (init->CreateMutex != nullptr) + (init->DestroyMutex != nullptr) +
                        (init->LockMutex != nullptr) + (init->UnlockMutex != nullptr);
  // All four or none. Either way the module locks with its own mutex, which
  // the operating system provides in every case the standard allows.
  if (callbacks != 0 && callbacks != 4) fail(CKR_ARGUMENTS_BAD);
}

}  // namespace

Module::Module() : faults_(FaultPlan::fromEnvironment()) {}
Module::~Module() = default;

void Module::requireInitialized() const {
  if (!initialized_) fail(CKR_CRYPTOKI_NOT_INITIALIZED);
}

KeyDirectory& Module::directory() { return *directory_; }

CK_RV Module::initialize(CK_VOID_PTR args) {
  // Faults are re-read at every C_Initialize; its own calls count from load.
  faults_ = FaultPlan::fromEnvironment();
  resetCrashPoints();
  // The call counter rises before any other check, so calls that later fail still count toward the
  // plan.
  if (const auto rv = faults_.failureFor("C_Initialize", ++initializeCalls_)) return *rv;
  checkInitializeArguments(args);
  // Arguments are checked first, so bad arguments report CKR_ARGUMENTS_BAD even when already
  // initialized.
  if (initialized_) return CKR_CRYPTOKI_ALREADY_INITIALIZED;
  const auto dir = config::softkeyDir();
  // The directory object survives finalize and is reused when the configured path is unchanged; a
  // new path replaces it.
  if (!directory_ || directory_->path() != dir) directory_ = std::make_unique<KeyDirectory>(dir);
  initialized_ = true;
  return CKR_OK;
}

CK_RV Module::finalize(CK_VOID_PTR reserved) {
  if (reserved != nullptr) return CKR_ARGUMENTS_BAD;
  requireInitialized();
  // Sessions, session objects, logins and cached handles are dropped, but directory_ is kept for
  // the next initialize.
  endSessions();
  tokenHandles_.clear();
  tokenObjects_.clear();
  parsedKeys_.clear();
  initialized_ = false;
  return CKR_OK;
}

CK_RV Module::getInfo(CK_INFO_PTR info) {
  requireInitialized();
  if (info == nullptr) return CKR_ARGUMENTS_BAD;
  *info = CK_INFO{};
  info->cryptokiVersion = {CRYPTOKI_VERSION_MAJOR, CRYPTOKI_VERSION_MINOR};
  putPadded(info->manufacturerID, sizeof info->manufacturerID, kManufacturer);
  info->flags = 0;
  putPadded(info->libraryDescription, sizeof info->libraryDescription, kLibraryDescription);
  info->libraryVersion = kVersion;
  return CKR_OK;
}

std::string Module::serialInSlot(CK_SLOT_ID slot) {
  // A linear search over the plug table. fail throws, so reaching the end means the slot is not
  // listed.
  for (const auto& entry : directory().plugTable()->entries) {
    if (entry.slot == slot) return entry.serial;
  }
  fail(CKR_SLOT_ID_INVALID);
}

std::shared_ptr<const KeyRecord> Module::tokenInSlot(CK_SLOT_ID slot) {
  const std::string serial = serialInSlot(slot);
  try {
    return directory().key(serial);
  } catch (const StoreError& e) {
    // A missing key file becomes CKR_TOKEN_NOT_PRESENT; any other store error becomes
    // CKR_TOKEN_NOT_RECOGNIZED.
    fail(e.kind() == StoreError::Kind::NotFound ? CKR_TOKEN_NOT_PRESENT : CKR_TOKEN_NOT_RECOGNIZED);
  }
}

CK_RV Module::getSlotList(CK_BBOOL /*tokenPresent: every slot holds its key*/, CK_SLOT_ID_PTR list,
                          CK_ULONG_PTR count) {
  requireInitialized();
  if (count == nullptr) return CKR_ARGUMENTS_BAD;
  std::vector<CK_SLOT_ID> slots;
  for (const auto& entry : directory().plugTable()->entries) {
    // Only a missing file hides a slot. A key that fails to load for another reason stays listed,
    // so getTokenInfo can report it as unrecognized.
    try {
      directory().key(entry.serial);
    } catch (const StoreError& e) {
      if (e.kind() == StoreError::Kind::NotFound) continue;  // a key file removed behind the table's back
    }
    slots.push_back(entry.slot);
  }
  // Sorted so the list order does not depend on plug-table order.
  std::sort(slots.begin(), slots.end());
  // With no list buffer, only the size is reported.
  if (list == nullptr) {
    *count = slots.size();
    return CKR_OK;
  }
  // count is set to the needed size before returning CKR_BUFFER_TOO_SMALL, so the caller can retry
  // with a larger buffer.
  if (*count < slots.size()) {
    *count = slots.size();
    return CKR_BUFFER_TOO_SMALL;
  }
  std::copy(slots.begin(), slots.end(), list);
  *count = slots.size();
  return CKR_OK;
}

CK_RV Module::getSlotInfo(CK_SLOT_ID slot, CK_SLOT_INFO_PTR info) {
  requireInitialized();
  if (info == nullptr) return CKR_ARGUMENTS_BAD;
  // Called only for its check: an unlisted slot throws CKR_SLOT_ID_INVALID.
  serialInSlot(slot);
  *info = CK_SLOT_INFO{};
  putPadded(info->slotDescription, sizeof info->slotDescription,
            std::string(kLibraryDescription) + " slot " + std::to_string(slot));
  putPadded(info->manufacturerID, sizeof info->manufacturerID, kManufacturer);
  info->flags = CKF_TOKEN_PRESENT | CKF_REMOVABLE_DEVICE;
  info->hardwareVersion = kVersion;
  info->firmwareVersion = kVersion;
  return CKR_OK;
}

CK_RV Module::getTokenInfo(CK_SLOT_ID slot, CK_TOKEN_INFO_PTR info) {
  requireInitialized();
  if (info == nullptr) return CKR_ARGUMENTS_BAD;
  const auto key = tokenInSlot(slot);
  *info = CK_TOKEN_INFO{};
  putPadded(info->label, sizeof info->label, key->label);
  putPadded(info->manufacturerID, sizeof info->manufacturerID, key->manufacturer);
  putPadded(info->model, sizeof info->model, key->model);
  putPadded(info->serialNumber, sizeof info->serialNumber, key->serial);
  info->flags = tokenFlags(*key);
  info->ulMaxSessionCount = CK_EFFECTIVELY_INFINITE;
  info->ulMaxRwSessionCount = CK_EFFECTIVELY_INFINITE;
  // Open sessions are counted per slot, and read-write ones counted a second time.
  for (const auto& [handle, session] : sessions_) {
    if (session.slot != slot) continue;
    ++info->ulSessionCount;
    if (session.readWrite) ++info->ulRwSessionCount;
  }
  info->ulMaxPinLen = kMaxPinLength;
  info->ulMinPinLen = kMinPinLength;
  info->ulTotalPublicMemory = CK_UNAVAILABLE_INFORMATION;
  info->ulFreePublicMemory = CK_UNAVAILABLE_INFORMATION;
  info->ulTotalPrivateMemory = CK_UNAVAILABLE_INFORMATION;
  info->ulFreePrivateMemory = CK_UNAVAILABLE_INFORMATION;
  info->hardwareVersion = kVersion;
  info->firmwareVersion = kVersion;
  // An empty string leaves utcTime all blanks.
  putPadded(info->utcTime, sizeof info->utcTime, "");
  return CKR_OK;
}

CK_RV Module::getMechanismList(CK_SLOT_ID slot, CK_MECHANISM_TYPE_PTR list, CK_ULONG_PTR count) {
  requireInitialized();
  if (count == nullptr) return CKR_ARGUMENTS_BAD;
  serialInSlot(slot);
  const CK_ULONG available = std::size(kMechanisms);
  // A non-null list that is too short gets the needed size and CKR_BUFFER_TOO_SMALL; a null list
  // gets the size alone.
  if (list != nullptr && *count < available) {
    *count = available;
    return CKR_BUFFER_TOO_SMALL;
  }
  if (list != nullptr) {
    for (CK_ULONG i = 0; i < available; ++i) list[i] = kMechanisms[i].type;
  }
  *count = available;
  return CKR_OK;
}

CK_RV Module::getMechanismInfo(CK_SLOT_ID slot, CK_MECHANISM_TYPE type, CK_MECHANISM_INFO_PTR info) {
  requireInitialized();
  if (info == nullptr) return CKR_ARGUMENTS_BAD;
  serialInSlot(slot);
  for (const auto& entry : kMechanisms) {
    if (entry.type != type) continue;
    *info = entry.info;
    return CKR_OK;
  }
  return CKR_MECHANISM_INVALID;
}

Module::Bound Module::bind(CK_SESSION_HANDLE handle) {
  requireInitialized();
  // bind requires the handle to exist, the slot to still list the session's serial, the key to
  // load, and its uid to match the one the session opened.
  const auto it = sessions_.find(handle);
  if (it == sessions_.end()) fail(CKR_SESSION_HANDLE_INVALID);
  Session& session = it->second;
  const auto& entries = directory().plugTable()->entries;
  const bool plugged = std::any_of(entries.begin(), entries.end(), [&](const PlugEntry& entry) {
    return entry.slot == session.slot && entry.serial == session.serial;
  });
  std::shared_ptr<const KeyRecord> key;
  try {
    if (plugged) key = directory().key(session.serial);
  } catch (const StoreError& e) {
    // Only a missing file counts as a pulled key; other store errors propagate unchanged.
    if (e.kind() != StoreError::Kind::NotFound) throw;
  }
  // A unplugged, deleted or re-created key ends every session on the slot, the login and its
  // session objects before CKR_DEVICE_REMOVED.
  if (!key || key->uid != session.keyUid) {
    // The key was pulled (or replaced): its sessions and login end with it.
    dropSlot(session.slot);
    fail(CKR_DEVICE_REMOVED);
  }
  return Bound{handle, session, inClear(session.slot, std::move(key))};
}

std::shared_ptr<const KeyRecord> Module::inClear(CK_SLOT_ID slot, std::shared_ptr<const KeyRecord> key) {
  const auto it = logins_.find(slot);
  // The stored record is returned unchanged when no login holds a data key or nothing is sealed.
  if (it == logins_.end() || !it->second.dataKey || key->sealedObjects.empty()) return key;
  Login& login = it->second;
  // Compares shared_ptr identity, so only a different record from the directory triggers a fresh
  // unseal; otherwise the cached clear copy is reused.
  if (login.unsealedFrom != key) {  // unsealed once per change of the file, not per call
    auto clear = std::make_shared<KeyRecord>(*key);
    try {
      clear->objects = unsealedObjects(*key, *login.dataKey);
    } catch (const FormatError&) {
      fail(CKR_DEVICE_ERROR);  // a box that does not open: a damaged key
    }
    clear->sealedObjects.clear();
    // Holding the source record keeps it alive, so the identity comparison stays meaningful on the
    // next call.
    login.unsealedFrom = std::move(key);
    login.inClear = std::move(clear);
  }
  return login.inClear;
}

const DataKey* Module::dataKeyOf(CK_SLOT_ID slot) const {
  const auto it = logins_.find(slot);
  // Null unless the slot has a login that holds a data key; changeKey uses this to decide whether
  // to unseal and reseal.
  return it == logins_.end() || !it->second.dataKey ? nullptr : &*it->second.dataKey;
}

void Module::dropSlot(CK_SLOT_ID slot) {
  for (auto it = sessions_.begin(); it != sessions_.end();) {
    // erase returns the next iterator, so the loop stays valid while removing sessions.
    it = it->second.slot == slot ? sessions_.erase(it) : std::next(it);
  }
  // Only session objects of this slot are dropped, together with their cached handles.
  eraseSessionObjects([slot](const SessionObject& object) { return object.slot == slot; });
  endLogin(slot);
}

void Module::endLogin(CK_SLOT_ID slot) {
  const auto it = logins_.find(slot);
  if (it == logins_.end()) return;
  const std::uint64_t uid = it->second.keyUid;
  logins_.erase(it);
  // Also drops cached entries whose first id field equals the key's uid, so nothing parsed under
  // the login outlives it.
  for (auto key = parsedKeys_.begin(); key != parsedKeys_.end();) {
    key = key->first.first == uid ? parsedKeys_.erase(key) : std::next(key);
  }
}

void Module::eraseSessionObjects(const std::function<bool(const SessionObject&)>& which) {
  for (auto it = sessionObjects_.begin(); it != sessionObjects_.end();) {
    if (!which(it->second)) {
      ++it;
      continue;
    }
    // Session objects are cached under a first id field of 0 and their own handle.
    parsedKeys_.erase(TokenObjectId{0, it->first});
    it = sessionObjects_.erase(it);
  }
}

void Module::endSessions() {
  // Everything per-session goes at once; the cached parsed entries are cleared separately in
  // finalize.
  sessions_.clear();
  sessionObjects_.clear();
  logins_.clear();
}

std::shared_ptr<const KeyRecord> Module::changeKey(const Bound& bound, const std::function<bool(KeyRecord&)>& change) {
  const DataKey* dataKey = dataKeyOf(bound.session.slot);
  // Inside the directory update, private objects are unsealed into the clear list, change runs on
  // the full set, and the result is resealed before it is written.
  return changeStoredKey(bound, [&](KeyRecord& key) {
    try {
      if (dataKey != nullptr) {
        key.objects = unsealedObjects(key, *dataKey);
        key.sealedObjects.clear();
      }
    } catch (const FormatError&) {
      fail(CKR_DEVICE_ERROR);
    }
    // A false from change is passed straight back to updateKey.
    if (!change(key)) return false;
    if (dataKey != nullptr) {
      sealPrivateObjects(key, *dataKey);
    } else if (holdsDataKey(key.userPin) &&
               std::any_of(key.objects.begin(), key.objects.end(), [](const StoredObject& o) { return isSealed(o); })) {
      fail(CKR_USER_NOT_LOGGED_IN);  // a private object needs the data key to be stored
    }
    return true;
  });
}

std::shared_ptr<const KeyRecord> Module::changeStoredKey(const Bound& bound,
                                                         const std::function<bool(KeyRecord&)>& change) {
  try {
    // The uid is compared inside the update, so a key re-created between bind and the write is
    // refused rather than changed.
    return directory().updateKey(bound.session.serial, [&](KeyRecord& key) {
      if (key.uid != bound.session.keyUid) fail(CKR_DEVICE_REMOVED);
      return change(key);
    });
  } catch (const StoreError& e) {
    // A key file gone at write time is reported as a removed device; other store errors propagate
    // unchanged.
    if (e.kind() == StoreError::Kind::NotFound) fail(CKR_DEVICE_REMOVED);
    throw;
  }
}

}  // namespace vz::softkey
