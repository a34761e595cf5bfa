// Which tokens are the user's USB keys: the one rule of the shared PKCS#11
// client (pkcs11_client.h), used by the token store, the certificate store and
// the programs. Built as vz_usb_keys, which links p11-kit for its URI matching.
//
// A module may show tokens that are not USB keys: SoftHSM2's spare token,
// p11-kit's trust store, the tokens of every module that p11-kit's proxy joins.
// A token is a key when it matches the PKCS#11 URI (RFC 7512) configured in
// VIDOZOZIR_TOKEN_URI; without one, when it is what a USB key is: an
// initialised token with an initialised user PIN in a removable slot.
#pragma once

#include <p11-kit/pkcs11.h>

#include <memory>
#include <string>
#include <vector>

struct p11_kit_uri;

namespace vz::pkcs11 {

class TokenRule {
 public:
  // uri: a PKCS#11 URI, or empty for the built-in rule. A URI that p11-kit
  // cannot parse matches nothing; error() then says why.
  explicit TokenRule(const std::string& uri);
  ~TokenRule();
  TokenRule(TokenRule&&) noexcept;
  TokenRule& operator=(TokenRule&&) noexcept;

  // The rule of VIDOZOZIR_TOKEN_URI; an unparsable URI is told on standard
  // error once.
  static TokenRule configured();

  bool hasUri() const { return hasUri_; }
  const std::string& error() const { return error_; }
  // moduleInfo (C_GetInfo) is looked at only when a URI is set; its library
  // parts match the loaded module (with p11-kit, p11-kit's proxy itself).
  bool matches(const CK_INFO& moduleInfo, CK_SLOT_ID slot, const CK_SLOT_INFO& slotInfo,
               const CK_TOKEN_INFO& tokenInfo) const;

 private:
  struct UriFree {
    void operator()(p11_kit_uri* uri) const;
  };
  bool hasUri_ = false;
  std::unique_ptr<p11_kit_uri, UriFree> uri_;  // null with a URI: unparsable
  std::string error_;
};

struct UsbKey {
  CK_SLOT_ID slot;
  CK_TOKEN_INFO token;
};

// What becomes of a slot whose slot or token information cannot be read.
enum class Unreadable {
  Fails,    // the list fails with the module's answer
  Skipped,  // the slot is left out (opening a key: another one may open)
};

// The configured rule's keys among the slots that hold a token, in the
// module's order. On failure, keys holds those found before the slot that
// failed.
CK_RV usbKeys(CK_FUNCTION_LIST* module, std::vector<UsbKey>& keys, Unreadable unreadable = Unreadable::Fails);
// The same, the slots alone.
CK_RV usbKeySlots(CK_FUNCTION_LIST* module, std::vector<CK_SLOT_ID>& slots);

}  // namespace vz::pkcs11
