// The one PKCS#11 client of the system: a module loaded once per process,
// C_Initialize for the span of a task, the slots that hold a token, sessions
// that close themselves, object searches and attribute reads of any length.
// Every call gives the module's return value; each library maps it to its own
// results (Olbrith's 0/1, Pellix's failure texts, the softkey tool's errors).
//
//   CK_FUNCTION_LIST* module = pkcs11::sharedModule(config::pkcs11ModulePath());
//   if (module == nullptr) return ...;           // the reason is on standard error
//   pkcs11::Initialization initialization(module);
//   if (!initialization.usable()) return ...initialization.rv();
//   std::vector<CK_SLOT_ID> slots;
//   CK_RV rv = pkcs11::slotsWithToken(module, slots);
//   pkcs11::Session session;
//   rv = session.open(module, slots.front(), CKF_RW_SESSION);
//   std::vector<CK_OBJECT_HANDLE> found;
//   rv = session.find(pattern, found);           // pattern: CK_ATTRIBUTEs
//   pkcs11::Bytes value;
//   rv = session.attribute(found.front(), CKA_VALUE, value);
#pragma once

#include <p11-kit/pkcs11.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/pkcs11_module.h"

namespace vz::pkcs11 {

using Bytes = std::vector<std::uint8_t>;

// The module at path, loaded on first use and kept for the life of the
// process: a module that another part of the process uses must not be pulled
// from under it. It is this library's own managed view of the module
// (Pkcs11Module::loadShared): its C_Initialize and C_Finalize touch no other
// library's sessions or login. Null when it cannot be loaded; error then says why, and the
// first failure for a path is also told on standard error in one line (the
// path and the loader's reason), so that a wrong module path shows. Callable
// from any thread. p11-kit's proxy is kept initialised and given as a plain
// module behaves (common/p11kit_proxy.h).
CK_FUNCTION_LIST* sharedModule(const std::string& path, std::string* error = nullptr);

// C_Initialize with a null argument (the module is called from one thread at
// a time) for the life of the object. A module that another user in the
// process had initialised is used as it is and left initialised.
class Initialization {
 public:
  explicit Initialization(CK_FUNCTION_LIST* module);
  ~Initialization();  // C_Finalize, if this object initialised the module and keep() was not called
  Initialization(const Initialization&) = delete;
  Initialization& operator=(const Initialization&) = delete;

  // C_Initialize's answer (CKR_CRYPTOKI_ALREADY_INITIALIZED included).
  CK_RV rv() const { return rv_; }
  // The module may be called: initialised now or before.
  bool usable() const { return rv_ == CKR_OK || rv_ == CKR_CRYPTOKI_ALREADY_INITIALIZED; }
  // Leaves the module initialised after this object (a session stays open).
  void keep() { keep_ = true; }

 private:
  CK_FUNCTION_LIST* module_;
  CK_RV rv_;
  bool keep_ = false;
};

// The slots that hold a token, in the module's order: every token, USB key or
// not. Which of them are the user's USB keys: usbKeys() in common/usb_keys.h. Asks again when a key
// is plugged in between the count and the list (CKR_BUFFER_TOO_SMALL).
CK_RV slotsWithToken(CK_FUNCTION_LIST* module, std::vector<CK_SLOT_ID>& slots);
// The same with C_GetSlotList's tokenPresent given: CK_FALSE lists every slot.
CK_RV slotList(CK_FUNCTION_LIST* module, CK_BBOOL tokenPresent, std::vector<CK_SLOT_ID>& slots);

// The calls made within one open session. Does not own the session.
class SessionCalls {
 public:
  SessionCalls(CK_FUNCTION_LIST* module, CK_SESSION_HANDLE handle) : module_(module), handle_(handle) {}

  CK_FUNCTION_LIST* module() const { return module_; }
  CK_SESSION_HANDLE handle() const { return handle_; }

  // Every object that matches the template, in the module's order; a started
  // search is always ended. On failure, found holds the objects found before.
  CK_RV find(std::span<const CK_ATTRIBUTE> pattern, std::vector<CK_OBJECT_HANDLE>& found) const;
  // The values of the given attributes, whatever their length. Any attribute
  // that the object lacks or hides fails the whole read with the module's
  // answer (CKR_ATTRIBUTE_TYPE_INVALID, CKR_ATTRIBUTE_SENSITIVE).
  CK_RV attributes(CK_OBJECT_HANDLE object, std::span<const CK_ATTRIBUTE_TYPE> types, std::vector<Bytes>& values) const;
  CK_RV attribute(CK_OBJECT_HANDLE object, CK_ATTRIBUTE_TYPE type, Bytes& value) const;
  // An attribute the object may lack or hide: then nothing, and CKR_OK.
  CK_RV optionalAttribute(CK_OBJECT_HANDLE object, CK_ATTRIBUTE_TYPE type, std::optional<Bytes>& value) const;

 protected:
  CK_FUNCTION_LIST* module_;
  CK_SESSION_HANDLE handle_;
};

// An open session, closed when the object dies.
class Session : public SessionCalls {
 public:
  Session() : SessionCalls(nullptr, CK_INVALID_HANDLE) {}
  ~Session() { close(); }
  Session(Session&& other) noexcept;
  Session& operator=(Session&& other) noexcept;

  // C_OpenSession on the slot (CKF_SERIAL_SESSION is added to flags); a
  // session this object held before is closed first.
  CK_RV open(CK_FUNCTION_LIST* module, CK_SLOT_ID slot, CK_FLAGS flags);
  bool isOpen() const { return module_ != nullptr; }
  void close();
};

}  // namespace vz::pkcs11
