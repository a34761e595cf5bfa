// A PKCS#11 return value thrown from deep inside the module and returned at
// its C boundary, where every exported function catches it.
#pragma once

#include <p11-kit/pkcs11.h>

#include <exception>

namespace vz::softkey {

class Pkcs11Error : public std::exception {
 public:
  explicit Pkcs11Error(CK_RV rv) : rv_(rv) {}
  CK_RV rv() const { return rv_; }
  const char* what() const noexcept override { return "PKCS#11 error"; }

 private:
  CK_RV rv_;
};

[[noreturn]] inline void fail(CK_RV rv) { throw Pkcs11Error(rv); }

}  // namespace vz::softkey
