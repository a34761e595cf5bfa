// The exported PKCS#11 v2.40 functions. Each one takes the module's lock,
// counts itself for fault injection, and turns every exception into a return
// value: nothing thrown inside ever reaches the host.
#include <new>

#include "softkey/module.h"
#include "softkey/pkcs11_error.h"

// extern "C" keeps the names unmangled for loaders that look them up by name, and default
// visibility exports them even when the build hides symbols by default.
#define SOFTKEY_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

using vz::softkey::Module;
using vz::softkey::Pkcs11Error;
using vz::softkey::StoreError;

// One instance per process, however many times the module is loaded.
Module& module() {
  // A function-local static is constructed on first use, with initialisation that is thread-safe
  // in C++11, and is destroyed at process exit.
  static Module instance;
  return instance;
}

// NotFound maps to CKR_DEVICE_REMOVED, Full to CKR_DEVICE_MEMORY, and Damaged or Io to
// CKR_DEVICE_ERROR. AlreadyExists, Invalid and any unlisted kind fall through to
// CKR_GENERAL_ERROR.
CK_RV storeFailure(const StoreError& e) {
  switch (e.kind()) {
    case StoreError::Kind::NotFound:
      return CKR_DEVICE_REMOVED;
    case StoreError::Kind::Full:
      return CKR_DEVICE_MEMORY;
    case StoreError::Kind::Damaged:
    case StoreError::Kind::Io:
      return CKR_DEVICE_ERROR;
    case StoreError::Kind::AlreadyExists:
    case StoreError::Kind::Invalid:
      break;
  }
  return CKR_GENERAL_ERROR;
}

template <typename Body>
CK_RV guarded(Body&& body) noexcept {
  try {
    return body(module());
  } catch (const Pkcs11Error& e) {
    return e.rv();
  } catch (const StoreError& e) {
    return storeFailure(e);
  } catch (const std::bad_alloc&) {
    return CKR_HOST_MEMORY;
  } catch (...) {
    return CKR_GENERAL_ERROR;
  }
}

template <typename Body>
CK_RV call(const char* name, Body&& body) noexcept {
  // The lock is taken before guarded runs, so the fault check and the body both run under it, and
  // every call routed through here is serialised.
  Module& m = module();
  std::lock_guard<std::mutex> lock(m.mutex());
  return guarded([&](Module& self) -> CK_RV {
    // When fault injection picks this call, its return value is given back and the body never
    // runs.
    if (const auto rv = self.faults().onCall(name)) return *rv;  // a failing call does nothing else
    return body(self);
  });
}

// Unsupported calls still take the lock and pass the fault check, so fault injection can target
// them like the others.
CK_RV notSupported(const char* name) noexcept {
  return call(name, [](Module&) { return CKR_FUNCTION_NOT_SUPPORTED; });
}

// Declared here because C_GetFunctionList needs it before its definition at the end of the file.
CK_FUNCTION_LIST functionList();

}  // namespace

// Takes the lock itself instead of going through call, so the fault check by name is skipped here
// and left to initialize.
SOFTKEY_EXPORT CK_RV C_Initialize(CK_VOID_PTR args) {
  Module& m = module();
  std::lock_guard<std::mutex> lock(m.mutex());
  return guarded([&](Module& self) { return self.initialize(args); });  // counts its own faults
}

SOFTKEY_EXPORT CK_RV C_Finalize(CK_VOID_PTR reserved) {
  return call("C_Finalize", [&](Module& m) { return m.finalize(reserved); });
}

SOFTKEY_EXPORT CK_RV C_GetInfo(CK_INFO_PTR info) {
  return call("C_GetInfo", [&](Module& m) { return m.getInfo(info); });
}

SOFTKEY_EXPORT CK_RV C_GetFunctionList(CK_FUNCTION_LIST_PTR_PTR list) {
  return call("C_GetFunctionList", [&](Module&) {
    // Built the first time a call gets this far, so the table the host receives keeps the same
    // address for the life of the process.
    static CK_FUNCTION_LIST functions = functionList();
    // The table is built before this check, so a null argument still leaves it built.
    if (list == nullptr) return CKR_ARGUMENTS_BAD;
    *list = &functions;
    return CKR_OK;
  });
}

SOFTKEY_EXPORT CK_RV C_GetSlotList(CK_BBOOL tokenPresent, CK_SLOT_ID_PTR list, CK_ULONG_PTR count) {
  return call("C_GetSlotList", [&](Module& m) { return m.getSlotList(tokenPresent, list, count); });
}

SOFTKEY_EXPORT CK_RV C_GetSlotInfo(CK_SLOT_ID slot, CK_SLOT_INFO_PTR info) {
  return call("C_GetSlotInfo", [&](Module& m) { return m.getSlotInfo(slot, info); });
}

SOFTKEY_EXPORT CK_RV C_GetTokenInfo(CK_SLOT_ID slot, CK_TOKEN_INFO_PTR info) {
  return call("C_GetTokenInfo", [&](Module& m) { return m.getTokenInfo(slot, info); });
}

SOFTKEY_EXPORT CK_RV C_GetMechanismList(CK_SLOT_ID slot, CK_MECHANISM_TYPE_PTR list, CK_ULONG_PTR count) {
  return call("C_GetMechanismList", [&](Module& m) { return m.getMechanismList(slot, list, count); });
}

SOFTKEY_EXPORT CK_RV C_GetMechanismInfo(CK_SLOT_ID slot, CK_MECHANISM_TYPE type, CK_MECHANISM_INFO_PTR info) {
  return call("C_GetMechanismInfo", [&](Module& m) { return m.getMechanismInfo(slot, type, info); });
}

SOFTKEY_EXPORT CK_RV C_InitToken(CK_SLOT_ID, CK_UTF8CHAR_PTR, CK_ULONG, CK_UTF8CHAR_PTR) {
  return notSupported("C_InitToken");  // keys are made with the softkey tool
}

SOFTKEY_EXPORT CK_RV C_InitPIN(CK_SESSION_HANDLE session, CK_UTF8CHAR_PTR pin, CK_ULONG length) {
  return call("C_InitPIN", [&](Module& m) { return m.initPin(session, pin, length); });
}

SOFTKEY_EXPORT CK_RV C_SetPIN(CK_SESSION_HANDLE session, CK_UTF8CHAR_PTR oldPin, CK_ULONG oldLength,
                              CK_UTF8CHAR_PTR newPin, CK_ULONG newLength) {
  return call("C_SetPIN", [&](Module& m) { return m.setPin(session, oldPin, oldLength, newPin, newLength); });
}

SOFTKEY_EXPORT CK_RV C_OpenSession(CK_SLOT_ID slot, CK_FLAGS flags, CK_VOID_PTR, CK_NOTIFY,
                                   CK_SESSION_HANDLE_PTR session) {
  // The application pointer and notify callback are not passed to the module.
  return call("C_OpenSession", [&](Module& m) { return m.openSession(slot, flags, session); });
}

SOFTKEY_EXPORT CK_RV C_CloseSession(CK_SESSION_HANDLE session) {
  return call("C_CloseSession", [&](Module& m) { return m.closeSession(session); });
}

SOFTKEY_EXPORT CK_RV C_CloseAllSessions(CK_SLOT_ID slot) {
  return call("C_CloseAllSessions", [&](Module& m) { return m.closeAllSessions(slot); });
}

SOFTKEY_EXPORT CK_RV C_GetSessionInfo(CK_SESSION_HANDLE session, CK_SESSION_INFO_PTR info) {
  return call("C_GetSessionInfo", [&](Module& m) { return m.getSessionInfo(session, info); });
}

// Operation state cannot be saved or restored; both calls return not supported.
SOFTKEY_EXPORT CK_RV C_GetOperationState(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG_PTR) {
  return notSupported("C_GetOperationState");
}

SOFTKEY_EXPORT CK_RV C_SetOperationState(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_OBJECT_HANDLE,
                                         CK_OBJECT_HANDLE) {
  return notSupported("C_SetOperationState");
}

SOFTKEY_EXPORT CK_RV C_Login(CK_SESSION_HANDLE session, CK_USER_TYPE user, CK_UTF8CHAR_PTR pin, CK_ULONG length) {
  return call("C_Login", [&](Module& m) { return m.login(session, user, pin, length); });
}

SOFTKEY_EXPORT CK_RV C_Logout(CK_SESSION_HANDLE session) {
  return call("C_Logout", [&](Module& m) { return m.logout(session); });
}

SOFTKEY_EXPORT CK_RV C_CreateObject(CK_SESSION_HANDLE session, CK_ATTRIBUTE_PTR attributes, CK_ULONG count,
                                    CK_OBJECT_HANDLE_PTR object) {
  return call("C_CreateObject", [&](Module& m) { return m.createObject(session, attributes, count, object); });
}

// Objects cannot be copied; C_CreateObject is the only way to add one.
SOFTKEY_EXPORT CK_RV C_CopyObject(CK_SESSION_HANDLE, CK_OBJECT_HANDLE, CK_ATTRIBUTE_PTR, CK_ULONG,
                                  CK_OBJECT_HANDLE_PTR) {
  return notSupported("C_CopyObject");
}

SOFTKEY_EXPORT CK_RV C_DestroyObject(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object) {
  return call("C_DestroyObject", [&](Module& m) { return m.destroyObject(session, object); });
}

SOFTKEY_EXPORT CK_RV C_GetObjectSize(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object, CK_ULONG_PTR size) {
  return call("C_GetObjectSize", [&](Module& m) { return m.getObjectSize(session, object, size); });
}

SOFTKEY_EXPORT CK_RV C_GetAttributeValue(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object,
                                         CK_ATTRIBUTE_PTR attributes, CK_ULONG count) {
  return call("C_GetAttributeValue",
              [&](Module& m) { return m.getAttributeValue(session, object, attributes, count); });
}

SOFTKEY_EXPORT CK_RV C_SetAttributeValue(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object,
                                         CK_ATTRIBUTE_PTR attributes, CK_ULONG count) {
  return call("C_SetAttributeValue",
              [&](Module& m) { return m.setAttributeValue(session, object, attributes, count); });
}

SOFTKEY_EXPORT CK_RV C_FindObjectsInit(CK_SESSION_HANDLE session, CK_ATTRIBUTE_PTR attributes, CK_ULONG count) {
  return call("C_FindObjectsInit", [&](Module& m) { return m.findObjectsInit(session, attributes, count); });
}

SOFTKEY_EXPORT CK_RV C_FindObjects(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE_PTR objects, CK_ULONG maxCount,
                                   CK_ULONG_PTR count) {
  return call("C_FindObjects", [&](Module& m) { return m.findObjects(session, objects, maxCount, count); });
}

SOFTKEY_EXPORT CK_RV C_FindObjectsFinal(CK_SESSION_HANDLE session) {
  return call("C_FindObjectsFinal", [&](Module& m) { return m.findObjectsFinal(session); });
}

SOFTKEY_EXPORT CK_RV C_EncryptInit(CK_SESSION_HANDLE session, CK_MECHANISM_PTR mechanism, CK_OBJECT_HANDLE key) {
  return call("C_EncryptInit", [&](Module& m) { return m.encryptInit(session, mechanism, key); });
}

SOFTKEY_EXPORT CK_RV C_Encrypt(CK_SESSION_HANDLE session, CK_BYTE_PTR data, CK_ULONG dataLength,
                               CK_BYTE_PTR encrypted, CK_ULONG_PTR encryptedLength) {
  return call("C_Encrypt",
              [&](Module& m) { return m.encrypt(session, data, dataLength, encrypted, encryptedLength); });
}

// CKM_RSA_PKCS, the one encryption mechanism, is single-part.
SOFTKEY_EXPORT CK_RV C_EncryptUpdate(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR) {
  return notSupported("C_EncryptUpdate");
}
SOFTKEY_EXPORT CK_RV C_EncryptFinal(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG_PTR) {
  return notSupported("C_EncryptFinal");
}

SOFTKEY_EXPORT CK_RV C_DecryptInit(CK_SESSION_HANDLE session, CK_MECHANISM_PTR mechanism, CK_OBJECT_HANDLE key) {
  return call("C_DecryptInit", [&](Module& m) { return m.decryptInit(session, mechanism, key); });
}

SOFTKEY_EXPORT CK_RV C_Decrypt(CK_SESSION_HANDLE session, CK_BYTE_PTR encrypted, CK_ULONG encryptedLength,
                               CK_BYTE_PTR data, CK_ULONG_PTR dataLength) {
  return call("C_Decrypt",
              [&](Module& m) { return m.decrypt(session, encrypted, encryptedLength, data, dataLength); });
}

// Decryption is offered only through the single-part C_Decrypt.
SOFTKEY_EXPORT CK_RV C_DecryptUpdate(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR) {
  return notSupported("C_DecryptUpdate");
}
SOFTKEY_EXPORT CK_RV C_DecryptFinal(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG_PTR) {
  return notSupported("C_DecryptFinal");
}
// Digesting is offered both single-part and multi-part, through Update and Final.
SOFTKEY_EXPORT CK_RV C_DigestInit(CK_SESSION_HANDLE session, CK_MECHANISM_PTR mechanism) {
  return call("C_DigestInit", [&](Module& m) { return m.digestInit(session, mechanism); });
}

SOFTKEY_EXPORT CK_RV C_Digest(CK_SESSION_HANDLE session, CK_BYTE_PTR data, CK_ULONG dataLength, CK_BYTE_PTR digest,
                              CK_ULONG_PTR digestLength) {
  return call("C_Digest", [&](Module& m) { return m.digest(session, data, dataLength, digest, digestLength); });
}

SOFTKEY_EXPORT CK_RV C_DigestUpdate(CK_SESSION_HANDLE session, CK_BYTE_PTR part, CK_ULONG partLength) {
  return call("C_DigestUpdate", [&](Module& m) { return m.digestUpdate(session, part, partLength); });
}

// Digesting a key object is not supported.
SOFTKEY_EXPORT CK_RV C_DigestKey(CK_SESSION_HANDLE, CK_OBJECT_HANDLE) { return notSupported("C_DigestKey"); }

SOFTKEY_EXPORT CK_RV C_DigestFinal(CK_SESSION_HANDLE session, CK_BYTE_PTR digest, CK_ULONG_PTR digestLength) {
  return call("C_DigestFinal", [&](Module& m) { return m.digestFinal(session, digest, digestLength); });
}

// Signing is offered both single-part and multi-part.
SOFTKEY_EXPORT CK_RV C_SignInit(CK_SESSION_HANDLE session, CK_MECHANISM_PTR mechanism, CK_OBJECT_HANDLE key) {
  return call("C_SignInit", [&](Module& m) { return m.signInit(session, mechanism, key); });
}

SOFTKEY_EXPORT CK_RV C_Sign(CK_SESSION_HANDLE session, CK_BYTE_PTR data, CK_ULONG dataLength, CK_BYTE_PTR signature,
                            CK_ULONG_PTR signatureLength) {
  return call("C_Sign", [&](Module& m) { return m.sign(session, data, dataLength, signature, signatureLength); });
}

SOFTKEY_EXPORT CK_RV C_SignUpdate(CK_SESSION_HANDLE session, CK_BYTE_PTR part, CK_ULONG partLength) {
  return call("C_SignUpdate", [&](Module& m) { return m.signUpdate(session, part, partLength); });
}

SOFTKEY_EXPORT CK_RV C_SignFinal(CK_SESSION_HANDLE session, CK_BYTE_PTR signature, CK_ULONG_PTR signatureLength) {
  return call("C_SignFinal", [&](Module& m) { return m.signFinal(session, signature, signatureLength); });
}

// Signing with recovery is not supported.
SOFTKEY_EXPORT CK_RV C_SignRecoverInit(CK_SESSION_HANDLE, CK_MECHANISM_PTR, CK_OBJECT_HANDLE) {
  return notSupported("C_SignRecoverInit");
}
SOFTKEY_EXPORT CK_RV C_SignRecover(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR) {
  return notSupported("C_SignRecover");
}
// Verification is offered both single-part and multi-part.
SOFTKEY_EXPORT CK_RV C_VerifyInit(CK_SESSION_HANDLE session, CK_MECHANISM_PTR mechanism, CK_OBJECT_HANDLE key) {
  return call("C_VerifyInit", [&](Module& m) { return m.verifyInit(session, mechanism, key); });
}

SOFTKEY_EXPORT CK_RV C_Verify(CK_SESSION_HANDLE session, CK_BYTE_PTR data, CK_ULONG dataLength, CK_BYTE_PTR signature,
                              CK_ULONG signatureLength) {
  return call("C_Verify",
              [&](Module& m) { return m.verify(session, data, dataLength, signature, signatureLength); });
}

SOFTKEY_EXPORT CK_RV C_VerifyUpdate(CK_SESSION_HANDLE session, CK_BYTE_PTR part, CK_ULONG partLength) {
  return call("C_VerifyUpdate", [&](Module& m) { return m.verifyUpdate(session, part, partLength); });
}

SOFTKEY_EXPORT CK_RV C_VerifyFinal(CK_SESSION_HANDLE session, CK_BYTE_PTR signature, CK_ULONG signatureLength) {
  return call("C_VerifyFinal", [&](Module& m) { return m.verifyFinal(session, signature, signatureLength); });
}

// Verification with recovery is not supported.
SOFTKEY_EXPORT CK_RV C_VerifyRecoverInit(CK_SESSION_HANDLE, CK_MECHANISM_PTR, CK_OBJECT_HANDLE) {
  return notSupported("C_VerifyRecoverInit");
}
SOFTKEY_EXPORT CK_RV C_VerifyRecover(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR) {
  return notSupported("C_VerifyRecover");
}
// None of the four combined dual-function updates is supported.
SOFTKEY_EXPORT CK_RV C_DigestEncryptUpdate(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR) {
  return notSupported("C_DigestEncryptUpdate");
}
SOFTKEY_EXPORT CK_RV C_DecryptDigestUpdate(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR) {
  return notSupported("C_DecryptDigestUpdate");
}
SOFTKEY_EXPORT CK_RV C_SignEncryptUpdate(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR) {
  return notSupported("C_SignEncryptUpdate");
}
SOFTKEY_EXPORT CK_RV C_DecryptVerifyUpdate(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR) {
  return notSupported("C_DecryptVerifyUpdate");
}
// C_GenerateKey is not supported; key pairs come only from C_GenerateKeyPair.
SOFTKEY_EXPORT CK_RV C_GenerateKey(CK_SESSION_HANDLE, CK_MECHANISM_PTR, CK_ATTRIBUTE_PTR, CK_ULONG,
                                   CK_OBJECT_HANDLE_PTR) {
  return notSupported("C_GenerateKey");
}

// Both templates and both output handles pass straight to the module.
SOFTKEY_EXPORT CK_RV C_GenerateKeyPair(CK_SESSION_HANDLE session, CK_MECHANISM_PTR mechanism,
                                       CK_ATTRIBUTE_PTR publicTemplate, CK_ULONG publicCount,
                                       CK_ATTRIBUTE_PTR privateTemplate, CK_ULONG privateCount,
                                       CK_OBJECT_HANDLE_PTR publicKey, CK_OBJECT_HANDLE_PTR privateKey) {
  return call("C_GenerateKeyPair", [&](Module& m) {
    return m.generateKeyPair(session, mechanism, publicTemplate, publicCount, privateTemplate, privateCount,
                             publicKey, privateKey);
  });
}

// C_WrapKey, C_UnwrapKey and C_DeriveKey all return not supported.
SOFTKEY_EXPORT CK_RV C_WrapKey(CK_SESSION_HANDLE, CK_MECHANISM_PTR, CK_OBJECT_HANDLE, CK_OBJECT_HANDLE, CK_BYTE_PTR,
                               CK_ULONG_PTR) {
  return notSupported("C_WrapKey");
}
SOFTKEY_EXPORT CK_RV C_UnwrapKey(CK_SESSION_HANDLE, CK_MECHANISM_PTR, CK_OBJECT_HANDLE, CK_BYTE_PTR, CK_ULONG,
                                 CK_ATTRIBUTE_PTR, CK_ULONG, CK_OBJECT_HANDLE_PTR) {
  return notSupported("C_UnwrapKey");
}
SOFTKEY_EXPORT CK_RV C_DeriveKey(CK_SESSION_HANDLE, CK_MECHANISM_PTR, CK_OBJECT_HANDLE, CK_ATTRIBUTE_PTR, CK_ULONG,
                                 CK_OBJECT_HANDLE_PTR) {
  return notSupported("C_DeriveKey");
}

// Seeding and random generation both go to the module.
SOFTKEY_EXPORT CK_RV C_SeedRandom(CK_SESSION_HANDLE session, CK_BYTE_PTR seed, CK_ULONG length) {
  return call("C_SeedRandom", [&](Module& m) { return m.seedRandom(session, seed, length); });
}

SOFTKEY_EXPORT CK_RV C_GenerateRandom(CK_SESSION_HANDLE session, CK_BYTE_PTR data, CK_ULONG length) {
  return call("C_GenerateRandom", [&](Module& m) { return m.generateRandom(session, data, length); });
}

// Legacy functions: the standard has them answer that nothing runs in parallel.
SOFTKEY_EXPORT CK_RV C_GetFunctionStatus(CK_SESSION_HANDLE) {
  return call("C_GetFunctionStatus", [](Module&) { return CKR_FUNCTION_NOT_PARALLEL; });
}
SOFTKEY_EXPORT CK_RV C_CancelFunction(CK_SESSION_HANDLE) {
  return call("C_CancelFunction", [](Module&) { return CKR_FUNCTION_NOT_PARALLEL; });
}

// No slot events are reported; the call always gives not supported unless fault injection
// overrides it.
SOFTKEY_EXPORT CK_RV C_WaitForSlotEvent(CK_FLAGS, CK_SLOT_ID_PTR, CK_VOID_PTR) {
  return notSupported("C_WaitForSlotEvent");
}

namespace {

// Initialisation is positional, so the order must match the fields of CK_FUNCTION_LIST exactly;
// the version comes from the header's CRYPTOKI_VERSION macros.
CK_FUNCTION_LIST functionList() {
  return CK_FUNCTION_LIST{
      {CRYPTOKI_VERSION_MAJOR, CRYPTOKI_VERSION_MINOR},
      C_Initialize, C_Finalize, C_GetInfo, C_GetFunctionList, C_GetSlotList, C_GetSlotInfo, C_GetTokenInfo,
      C_GetMechanismList, C_GetMechanismInfo, C_InitToken, C_InitPIN, C_SetPIN, C_OpenSession, C_CloseSession,
      C_CloseAllSessions, C_GetSessionInfo, C_GetOperationState, C_SetOperationState, C_Login, C_Logout,
      C_CreateObject, C_CopyObject, C_DestroyObject, C_GetObjectSize, C_GetAttributeValue, C_SetAttributeValue,
      C_FindObjectsInit, C_FindObjects, C_FindObjectsFinal, C_EncryptInit, C_Encrypt, C_EncryptUpdate,
      C_EncryptFinal, C_DecryptInit, C_Decrypt, C_DecryptUpdate, C_DecryptFinal, C_DigestInit, C_Digest,
      C_DigestUpdate, C_DigestKey, C_DigestFinal, C_SignInit, C_Sign, C_SignUpdate, C_SignFinal, C_SignRecoverInit,
      C_SignRecover, C_VerifyInit, C_Verify, C_VerifyUpdate, C_VerifyFinal, C_VerifyRecoverInit, C_VerifyRecover,
      C_DigestEncryptUpdate, C_DecryptDigestUpdate, C_SignEncryptUpdate, C_DecryptVerifyUpdate, C_GenerateKey,
      C_GenerateKeyPair, C_WrapKey, C_UnwrapKey, C_DeriveKey, C_SeedRandom, C_GenerateRandom, C_GetFunctionStatus,
      C_CancelFunction, C_WaitForSlotEvent,
  };
}

}  // namespace
