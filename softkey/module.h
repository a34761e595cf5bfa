// The software USB key's PKCS#11 state: one per process, shared by everyone
// who loads the module. Every public member is one C_ function; the exported
// wrappers (exports.cpp) hold the mutex and count faults around each call.
#pragma once

#include <p11-kit/pkcs11.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "softkey/faults.h"
#include "softkey/key_directory.h"
#include "softkey/object_rules.h"
#include "softkey/pin.h"
#include "softkey/pin_tries.h"
#include "common/openssl_ptr.h"

namespace vz::softkey {

// A key operation of a session; with a hashing mechanism (CKM_SHA1_RSA_PKCS,
// ...) the hash of the parts so far, else the parts themselves.
struct KeyOperation {
  CK_MECHANISM_TYPE mechanism = 0;
  CK_OBJECT_HANDLE key = CK_INVALID_HANDLE;
  std::shared_ptr<EVP_MD_CTX> hash;
  Bytes parts;
};

class Module {
 public:
  Module();
  ~Module();

  std::mutex& mutex() { return mutex_; }
  // The fault rules, read again when SOFTKEY_FAULT changed since they were read.
  FaultPlan& faults();

  // General purpose.
  CK_RV initialize(CK_VOID_PTR args);
  CK_RV finalize(CK_VOID_PTR reserved);
  CK_RV getInfo(CK_INFO_PTR info);

  // Slots and tokens.
  CK_RV getSlotList(CK_BBOOL tokenPresent, CK_SLOT_ID_PTR list, CK_ULONG_PTR count);
  CK_RV getSlotInfo(CK_SLOT_ID slot, CK_SLOT_INFO_PTR info);
  CK_RV getTokenInfo(CK_SLOT_ID slot, CK_TOKEN_INFO_PTR info);
  CK_RV getMechanismList(CK_SLOT_ID slot, CK_MECHANISM_TYPE_PTR list, CK_ULONG_PTR count);
  CK_RV getMechanismInfo(CK_SLOT_ID slot, CK_MECHANISM_TYPE type, CK_MECHANISM_INFO_PTR info);

  // Sessions, login and PINs.
  CK_RV openSession(CK_SLOT_ID slot, CK_FLAGS flags, CK_SESSION_HANDLE_PTR session);
  CK_RV closeSession(CK_SESSION_HANDLE session);
  CK_RV closeAllSessions(CK_SLOT_ID slot);
  CK_RV getSessionInfo(CK_SESSION_HANDLE session, CK_SESSION_INFO_PTR info);
  CK_RV login(CK_SESSION_HANDLE session, CK_USER_TYPE user, CK_UTF8CHAR_PTR pin, CK_ULONG pinLength);
  CK_RV logout(CK_SESSION_HANDLE session);
  CK_RV initPin(CK_SESSION_HANDLE session, CK_UTF8CHAR_PTR pin, CK_ULONG pinLength);
  CK_RV setPin(CK_SESSION_HANDLE session, CK_UTF8CHAR_PTR oldPin, CK_ULONG oldLength, CK_UTF8CHAR_PTR newPin,
               CK_ULONG newLength);

  // Objects.
  CK_RV createObject(CK_SESSION_HANDLE session, CK_ATTRIBUTE_PTR attributes, CK_ULONG count,
                     CK_OBJECT_HANDLE_PTR object);
  CK_RV destroyObject(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object);
  CK_RV getObjectSize(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object, CK_ULONG_PTR size);
  CK_RV getAttributeValue(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object, CK_ATTRIBUTE_PTR attributes,
                          CK_ULONG count);
  CK_RV setAttributeValue(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object, CK_ATTRIBUTE_PTR attributes,
                          CK_ULONG count);
  CK_RV findObjectsInit(CK_SESSION_HANDLE session, CK_ATTRIBUTE_PTR attributes, CK_ULONG count);
  CK_RV findObjects(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE_PTR objects, CK_ULONG maxCount, CK_ULONG_PTR count);
  CK_RV findObjectsFinal(CK_SESSION_HANDLE session);

  // Cryptography.
  CK_RV signInit(CK_SESSION_HANDLE session, CK_MECHANISM_PTR mechanism, CK_OBJECT_HANDLE key);
  CK_RV sign(CK_SESSION_HANDLE session, CK_BYTE_PTR data, CK_ULONG dataLength, CK_BYTE_PTR signature,
             CK_ULONG_PTR signatureLength);
  CK_RV signUpdate(CK_SESSION_HANDLE session, CK_BYTE_PTR part, CK_ULONG partLength);
  CK_RV signFinal(CK_SESSION_HANDLE session, CK_BYTE_PTR signature, CK_ULONG_PTR signatureLength);
  CK_RV verifyInit(CK_SESSION_HANDLE session, CK_MECHANISM_PTR mechanism, CK_OBJECT_HANDLE key);
  CK_RV verify(CK_SESSION_HANDLE session, CK_BYTE_PTR data, CK_ULONG dataLength, CK_BYTE_PTR signature,
               CK_ULONG signatureLength);
  CK_RV verifyUpdate(CK_SESSION_HANDLE session, CK_BYTE_PTR part, CK_ULONG partLength);
  CK_RV verifyFinal(CK_SESSION_HANDLE session, CK_BYTE_PTR signature, CK_ULONG signatureLength);
  CK_RV encryptInit(CK_SESSION_HANDLE session, CK_MECHANISM_PTR mechanism, CK_OBJECT_HANDLE key);
  CK_RV encrypt(CK_SESSION_HANDLE session, CK_BYTE_PTR data, CK_ULONG dataLength, CK_BYTE_PTR encrypted,
                CK_ULONG_PTR encryptedLength);
  CK_RV digestInit(CK_SESSION_HANDLE session, CK_MECHANISM_PTR mechanism);
  CK_RV digest(CK_SESSION_HANDLE session, CK_BYTE_PTR data, CK_ULONG dataLength, CK_BYTE_PTR digest,
               CK_ULONG_PTR digestLength);
  CK_RV digestUpdate(CK_SESSION_HANDLE session, CK_BYTE_PTR part, CK_ULONG partLength);
  CK_RV digestFinal(CK_SESSION_HANDLE session, CK_BYTE_PTR digest, CK_ULONG_PTR digestLength);
  CK_RV decryptInit(CK_SESSION_HANDLE session, CK_MECHANISM_PTR mechanism, CK_OBJECT_HANDLE key);
  CK_RV decrypt(CK_SESSION_HANDLE session, CK_BYTE_PTR encrypted, CK_ULONG encryptedLength, CK_BYTE_PTR data,
                CK_ULONG_PTR dataLength);
  CK_RV generateKeyPair(CK_SESSION_HANDLE session, CK_MECHANISM_PTR mechanism, CK_ATTRIBUTE_PTR publicTemplate,
                        CK_ULONG publicCount, CK_ATTRIBUTE_PTR privateTemplate, CK_ULONG privateCount,
                        CK_OBJECT_HANDLE_PTR publicKey, CK_OBJECT_HANDLE_PTR privateKey);
  CK_RV generateRandom(CK_SESSION_HANDLE session, CK_BYTE_PTR data, CK_ULONG length);
  CK_RV seedRandom(CK_SESSION_HANDLE session, CK_BYTE_PTR seed, CK_ULONG length);

 private:
  struct FindOperation {
    std::vector<CK_OBJECT_HANDLE> found;
    std::size_t next = 0;
  };
  struct Session {
    CK_SLOT_ID slot = 0;
    std::string serial;
    std::uint64_t keyUid = 0;
    bool readWrite = false;
    std::optional<FindOperation> find;
    std::optional<KeyOperation> signing, decrypting, verifying, encrypting;
    std::shared_ptr<EVP_MD_CTX> digesting;
  };
  // A session checked against the key directory for this call: its key is
  // still plugged, and `key` is the key as it stands now.
  struct Bound {
    CK_SESSION_HANDLE handle;
    Session& session;
    std::shared_ptr<const KeyRecord> key;
  };
  struct SessionObject {
    CK_SLOT_ID slot;
    CK_SESSION_HANDLE owner;
    StoredObject object;
  };
  // An object as one call sees it.
  struct ObjectRef {
    CK_OBJECT_HANDLE handle;
    const StoredObject* object;
    bool onToken;
  };
  using TokenObjectId = std::pair<std::uint64_t, std::uint64_t>;  // key uid, object id
  // Who is logged in to a slot, with the key's data key their PIN opened
  // (none for a PIN of the first format), and the key's objects in clear as
  // last unsealed.
  struct Login {
    CK_USER_TYPE user;
    std::uint64_t keyUid;
    std::optional<DataKey> dataKey;
    std::shared_ptr<const KeyRecord> unsealedFrom, inClear;
  };

  // module.cpp
  void requireInitialized() const;
  KeyDirectory& directory();
  std::string serialInSlot(CK_SLOT_ID slot);
  std::shared_ptr<const KeyRecord> tokenInSlot(CK_SLOT_ID slot);
  Bound bind(CK_SESSION_HANDLE handle);
  void dropSlot(CK_SLOT_ID slot);
  void endLogin(CK_SLOT_ID slot);  // forgets the data key and the private keys parsed under it
  void eraseSessionObjects(const std::function<bool(const SessionObject&)>& which);
  void endSessions();
  std::shared_ptr<const KeyRecord> inClear(CK_SLOT_ID slot, std::shared_ptr<const KeyRecord> key);
  const DataKey* dataKeyOf(CK_SLOT_ID slot) const;
  // Changes the key as the file has it (private objects sealed).
  std::shared_ptr<const KeyRecord> changeStoredKey(const Bound& bound, const std::function<bool(KeyRecord&)>& change);
  // Changes the key with every object in clear; private objects are sealed
  // again under the login's data key before the write.
  std::shared_ptr<const KeyRecord> changeKey(const Bound& bound, const std::function<bool(KeyRecord&)>& change);

  // module_sessions.cpp
  std::optional<CK_USER_TYPE> loggedIn(CK_SLOT_ID slot) const;
  bool userLoggedIn(CK_SLOT_ID slot) const;
  CK_STATE stateOf(const Session& session) const;
  CK_RV changePin(const Bound& bound, PinUser user, std::span<const std::uint8_t> oldPin,
                  std::optional<std::span<const std::uint8_t>> newPin, std::optional<DataKey>* opened);

  // module_objects.cpp
  CK_OBJECT_HANDLE handleFor(std::uint64_t keyUid, std::uint64_t objectId);
  ObjectRef object(const Bound& bound, CK_OBJECT_HANDLE handle);
  void forgetObject(CK_OBJECT_HANDLE handle);
  std::vector<CK_OBJECT_HANDLE> storeObjects(const Bound& bound, std::vector<StoredObject> objects);
  void checkMayStore(const Bound& bound, const StoredObject& object) const;

  bool isVisible(const Bound& bound, const StoredObject& object) const;

  // module_crypto.cpp
  ObjectRef keyObject(const Bound& bound, CK_OBJECT_HANDLE handle);
  EVP_PKEY* rsaKey(const Bound& bound, const ObjectRef& key);
  KeyOperation startKeyOperation(const Bound& bound, CK_MECHANISM_PTR mechanism, CK_OBJECT_HANDLE key,
                                 std::span<const CK_MECHANISM_TYPE> mechanisms, CK_OBJECT_CLASS keyClass,
                                 CK_ATTRIBUTE_TYPE usage);
  CK_RV beginKeyOperation(CK_SESSION_HANDLE session, std::optional<KeyOperation> Session::*operation,
                          CK_MECHANISM_PTR mechanism, CK_OBJECT_HANDLE key,
                          std::span<const CK_MECHANISM_TYPE> mechanisms, CK_OBJECT_CLASS keyClass,
                          CK_ATTRIBUTE_TYPE usage);
  CK_RV continueKeyOperation(CK_SESSION_HANDLE session, std::optional<KeyOperation> Session::*operation,
                             CK_BYTE_PTR part, CK_ULONG partLength);

  std::mutex mutex_;
  FaultPlan faults_;
  std::string faultSpec_;  // the SOFTKEY_FAULT text faults_ was read from
  std::uint64_t initializeCalls_ = 0;
  bool initialized_ = false;
  std::unique_ptr<KeyDirectory> directory_;
  std::map<CK_SESSION_HANDLE, Session> sessions_;
  std::map<CK_SLOT_ID, Login> logins_;
  std::map<TokenObjectId, CK_OBJECT_HANDLE> tokenHandles_;
  std::map<CK_OBJECT_HANDLE, TokenObjectId> tokenObjects_;
  std::map<CK_OBJECT_HANDLE, SessionObject> sessionObjects_;
  std::map<TokenObjectId, EvpPkeyPtr> parsedKeys_;  // RSA keys parsed once: key material never changes
  // Handles are never reused within a process, so a stale one stays invalid.
  CK_SESSION_HANDLE nextSession_ = 1;
  CK_OBJECT_HANDLE nextObject_ = 1;
  std::uint64_t nextSessionObjectId_ = 1;
};

}  // namespace vz::softkey
