/*
 * Signs DigestInfo values with the private key that pairs with a given certificate on a PKCS#11
 * token. The first sign() runs logIn(), which loads and initializes the configured module and
 * finds the slot whose token holds the exact certificate bytes. logIn() then asks for the PIN
 * unless the token is already logged in, and finds the private key through the certificate's
 * CKA_ID. The module, session and key handle are kept for later calls, and the destructor logs out
 * only a login this signer made.
 */
#include "plugin/stamp/token_signer.h"

#include <algorithm>
#include <string>

#include "common/config.h"
#include "common/pkcs11_module.h"
#include "crypto/pin_dialog.h"
#include "plugin/stamp/stamp_error.h"

namespace vz::stamp {
namespace {

const CK_OBJECT_CLASS kCertificateClass = CKO_CERTIFICATE;
const CK_OBJECT_CLASS kPrivateKeyClass = CKO_PRIVATE_KEY;

StampError keyError(const std::string& what, CK_RV rv) { return StampError(what + ": " + ckrText(rv)); }

// PKCS#11 templates take a non-const pointer; these are used only as search templates, which the
// module reads.
CK_ATTRIBUTE attributeOf(CK_ATTRIBUTE_TYPE type, const void* value, std::size_t length) {
  return CK_ATTRIBUTE{type, const_cast<void*>(value), length};
}

// Runs a one-shot C_Sign with its size query.
std::vector<std::uint8_t> twoPassSign(CK_FUNCTION_LIST* module, CK_SESSION_HANDLE session,
                                      std::span<const std::uint8_t> input) {
  // The first C_Sign with a null buffer only reports the signature length and leaves the operation
  // open. The second call fills the buffer and ends the operation, so each signature needs a new
  // C_SignInit.
  auto* data = const_cast<CK_BYTE*>(input.data());
  CK_ULONG length = 0;
  CK_RV rv = module->C_Sign(session, data, input.size(), nullptr, &length);
  if (rv != CKR_OK) throw keyError("the USB key refused to sign", rv);
  std::vector<std::uint8_t> signature(length);
  rv = module->C_Sign(session, data, input.size(), signature.data(), &length);
  if (rv != CKR_OK) throw keyError("the USB key refused to sign", rv);
  // The second call may report a shorter length than the first; the min keeps resize from growing
  // the vector.
  signature.resize(std::min<std::size_t>(length, signature.size()));
  return signature;
}

}  // namespace

// An empty prompt is replaced by pellix::askPin, the key's own PIN window.
TokenSigner::TokenSigner(std::vector<std::uint8_t> certificateDer, pellix::PinPrompt prompt)
    : certificate_(std::move(certificateDer)), prompt_(prompt ? std::move(prompt) : pellix::PinPrompt(pellix::askPin)) {}

TokenSigner::~TokenSigner() {
  // loggedIn_ is true only after this signer's own C_Login succeeded, so a login made by another
  // party is left in place.
  if (loggedIn_) module_->C_Logout(session_.handle());
  session_.close();
}

void TokenSigner::logIn() {
  std::string reason;
  // The Initialization is stored as a member so that the module stays initialized for the signer's
  // lifetime.
  module_ = pkcs11::sharedModule(config::pkcs11ModulePath(), &reason);
  if (module_ == nullptr) throw StampError("cannot load the USB key's module: " + reason);
  initialization_.emplace(module_);
  if (!initialization_->usable()) throw keyError("cannot start the USB key's module", initialization_->rv());
  std::vector<CK_SLOT_ID> slots;
  if (const CK_RV rv = pkcs11::slotsWithToken(module_, slots); rv != CKR_OK) throw keyError("cannot list the USB keys", rv);

  // The token that holds the certificate, and the key pair it names (CKA_ID).
  const CK_ATTRIBUTE certificatePattern[] = {attributeOf(CKA_CLASS, &kCertificateClass, sizeof kCertificateClass),
                                             attributeOf(CKA_VALUE, certificate_.data(), certificate_.size())};
  // The first slot whose token holds the certificate is used. Slots where no session opens or no
  // match is found are skipped, and running out of slots ends in the error after the loop.
  for (CK_SLOT_ID slot : slots) {
    pkcs11::Session session;
    if (session.open(module_, slot, 0) != CKR_OK) continue;
    std::vector<CK_OBJECT_HANDLE> found;
    if (session.find(certificatePattern, found) != CKR_OK || found.empty()) continue;
    pkcs11::Bytes id;
    // CKA_ID ties the certificate to its private key; a certificate without one fails the run
    // instead of moving to the next slot.
    if (const CK_RV rv = session.attribute(found.front(), CKA_ID, id); rv != CKR_OK) {
      throw keyError("the signing certificate on the USB key names no key pair", rv);
    }
    CK_TOKEN_INFO info{};
    if (const CK_RV rv = module_->C_GetTokenInfo(slot, &info); rv != CKR_OK) throw keyError("cannot read the USB key", rv);
    session_ = std::move(session);

    CK_SESSION_INFO state{};
    // Login state is shared by all sessions of a token, so a session already in a user state needs
    // no PIN.
    const bool already = module_->C_GetSessionInfo(session_.handle(), &state) == CKR_OK &&
                         (state.state == CKS_RO_USER_FUNCTIONS || state.state == CKS_RW_USER_FUNCTIONS);
    if (!already) {
      // Token info fields are fixed-length and blank-padded. trimPadded cuts them to text, while
      // the serial number is passed with all its bytes.
      const pellix::PinRequest request{trimPadded(info.manufacturerID, sizeof info.manufacturerID) + " " +
                                           trimPadded(info.model, sizeof info.model),
                                       trimPadded(info.label, sizeof info.label),
                                       std::string(reinterpret_cast<const char*>(info.serialNumber), sizeof info.serialNumber)};
      std::optional<pellix::SecretPin> pin;
      try {
        pin = prompt_(request);
      } catch (const std::exception& e) {
        throw StampError(std::string("cannot ask for the PIN: ") + e.what());
      }
      if (!pin) throw StampError("the PIN window was cancelled: nothing was signed");
      auto* bytes = const_cast<CK_UTF8CHAR*>(pin->bytes().data());
      const CK_RV rv = module_->C_Login(session_.handle(), CKU_USER, bytes, pin->bytes().size());
      // CKR_USER_ALREADY_LOGGED_IN counts as success but leaves loggedIn_ false, so the destructor
      // will not log out a login it did not make.
      if (rv != CKR_OK && rv != CKR_USER_ALREADY_LOGGED_IN) throw keyError("the USB key refused the PIN", rv);
      loggedIn_ = rv == CKR_OK;
    }
    const CK_ATTRIBUTE keyPattern[] = {attributeOf(CKA_CLASS, &kPrivateKeyClass, sizeof kPrivateKeyClass),
                                       attributeOf(CKA_ID, id.data(), id.size())};
    std::vector<CK_OBJECT_HANDLE> keys;
    if (const CK_RV rv = session_.find(keyPattern, keys); rv != CKR_OK) throw keyError("cannot search the USB key", rv);
    if (keys.empty()) throw StampError("the USB key holds no private key beside the signing certificate");
    key_ = keys.front();
    return;
  }
  throw StampError("no USB key that holds the signing certificate is plugged in");
}

std::vector<std::uint8_t> TokenSigner::sign(std::span<const std::uint8_t> digestInfo) {
  // key_ stays invalid when logIn() throws, so a later call runs the whole search and PIN request
  // again.
  if (key_ == CK_INVALID_HANDLE) logIn();
  // CKM_RSA_PKCS pads but does not hash, so the caller must pass a complete DER DigestInfo.
  CK_MECHANISM mechanism{CKM_RSA_PKCS, nullptr, 0};
  if (const CK_RV rv = module_->C_SignInit(session_.handle(), &mechanism, key_); rv != CKR_OK) {
    throw keyError("the USB key refused to sign", rv);
  }
  return twoPassSign(module_, session_.handle(), digestInfo);
}

}  // namespace vz::stamp
