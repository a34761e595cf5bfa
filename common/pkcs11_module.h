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

  CK_FUNCTION_LIST* operator->() const { return functions_; }
  CK_FUNCTION_LIST* functions() const { return functions_; }

 private:
  Pkcs11Module() = default;
  DynamicLibrary library_;
  CK_FUNCTION_LIST* functions_ = nullptr;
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
