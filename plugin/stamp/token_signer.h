// The private key beside the signing certificate on the USB key, reached
// through the system's PKCS#11 client: the key's PIN is asked once, in the
// key's PIN window, and the key stays logged in for the signer's life, so a
// folder of documents costs one PIN.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "common/pkcs11_client.h"
#include "crypto/token_key.h"

namespace vz::stamp {

class TokenSigner {
 public:
  // certificateDer: the certificate that ORVLoadCertEx handed over; prompt
  // asks for the PIN (the key's PIN window when empty).
  explicit TokenSigner(std::vector<std::uint8_t> certificateDer, pellix::PinPrompt prompt = {});
  ~TokenSigner();
  TokenSigner(const TokenSigner&) = delete;
  TokenSigner& operator=(const TokenSigner&) = delete;

  const std::vector<std::uint8_t>& certificate() const { return certificate_; }

  // RSA PKCS #1 v1.5 (CKM_RSA_PKCS) over a DER DigestInfo. The first call
  // finds the key and asks for the PIN. Throws StampError: no key with that
  // certificate and its private key, the PIN window cancelled, the PIN or
  // the signature refused.
  std::vector<std::uint8_t> sign(std::span<const std::uint8_t> digestInfo);

 private:
  void logIn();

  std::vector<std::uint8_t> certificate_;
  pellix::PinPrompt prompt_;
  CK_FUNCTION_LIST* module_ = nullptr;
  std::optional<pkcs11::Initialization> initialization_;
  pkcs11::Session session_;
  CK_OBJECT_HANDLE key_ = CK_INVALID_HANDLE;
  bool loggedIn_ = false;  // by this signer: logged out again when it goes
};

}  // namespace vz::stamp
