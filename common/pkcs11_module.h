// A loaded PKCS#11 module (the USB key's vendor library, or the software key)
// and the texts of its return values.
#pragma once

#include <p11-kit/pkcs11.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/dynamic_library.h"

namespace vz {

class Pkcs11Module {
 public:
  // Loads the module at path and fetches its function list. Nothing on
  // failure; error then holds the loader's or the module's text.
  static std::unique_ptr<Pkcs11Module> load(const std::string& path, std::string* error);
  // The module as one of several users in the process sees it, through
  // p11-kit's managed modules: C_Initialize and C_Finalize are counted over
  // all users (the real C_Finalize comes with the last one) and C_Finalize or
  // C_CloseAllSessions close only this user's sessions. So one library may
  // keep a key logged in while another opens and finalises around it. A
  // module that manages itself (p11-kit's proxy, which p11-kit will not load
  // managed) is loaded as it is: each C_GetFunctionList gives its own view.
  // So is any module when libp11-kit.so.0 is not there.
  static std::unique_ptr<Pkcs11Module> loadShared(const std::string& path, std::string* error);

  ~Pkcs11Module();
  Pkcs11Module(const Pkcs11Module&) = delete;
  Pkcs11Module& operator=(const Pkcs11Module&) = delete;

  CK_FUNCTION_LIST* operator->() const { return functions_; }
  CK_FUNCTION_LIST* functions() const { return functions_; }

 private:
  Pkcs11Module() = default;
  DynamicLibrary library_;
  CK_FUNCTION_LIST* functions_ = nullptr;
  bool managed_ = false;  // released through p11-kit
};

// "CKR_PIN_INCORRECT"; "CKR_0x…" for values the standard does not name.
std::string ckrName(CK_RV rv);
// The value of a name ckrName gives ("CKR_PIN_INCORRECT"); nothing for others.
std::optional<CK_RV> ckrFromName(std::string_view name);
// What the value means, worded for a user ("PIN 码不正确").
std::string ckrMeaning(CK_RV rv);
// Both, with the number: "PIN 码不正确 (CKR_PIN_INCORRECT, 0x000000A0)".
std::string ckrText(CK_RV rv);

// A fixed-width, blank-padded token information field without its padding.
std::string trimPadded(const CK_UTF8CHAR* field, std::size_t width);

}  // namespace vz
