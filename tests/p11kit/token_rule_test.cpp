// The rule that tells the user's USB keys from the other tokens a module
// shows, with and without a configured PKCS#11 URI (matched by p11-kit).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "common/usb_keys.h"

namespace vz::pkcs11 {
namespace {

// Fills a PKCS#11 text field as the standard lays it out: blank-padded to N bytes with no
// terminating zero, and cut at N bytes if longer. For example, "Vidozozir" in a 32-byte
// manufacturerID gives 9 letters followed by 23 spaces.
template <std::size_t N>
void setPadded(CK_UTF8CHAR (&field)[N], const std::string& text) {
  std::memset(field, ' ', N);
  std::memcpy(field, text.data(), std::min(N, text.size()));
}

// Defaults describe an initialised software key with a user PIN in removable slot 3. Each case
// overrides only the fields it is about.
struct Token {
  std::string label = "Demo Key", manufacturer = "Vidozozir", model = "SoftKey", serial = "VZ00000000000001";
  CK_FLAGS tokenFlags = CKF_TOKEN_INITIALIZED | CKF_USER_PIN_INITIALIZED | CKF_LOGIN_REQUIRED;
  CK_FLAGS slotFlags = CKF_TOKEN_PRESENT | CKF_REMOVABLE_DEVICE;
  CK_SLOT_ID slot = 3;
};

// Builds module, slot and token info from token, with module and slot descriptions shared by every
// case, then asks a TokenRule made from uri whether the token counts.
bool counts(const std::string& uri, const Token& token) {
  CK_INFO module{};
  setPadded(module.manufacturerID, "Vidozozir");
  setPadded(module.libraryDescription, "Software USB key");
  CK_SLOT_INFO slot{};
  setPadded(slot.slotDescription, "Software USB key slot");
  setPadded(slot.manufacturerID, "Vidozozir");
  slot.flags = token.slotFlags;
  CK_TOKEN_INFO info{};
  setPadded(info.label, token.label);
  setPadded(info.manufacturerID, token.manufacturer);
  setPadded(info.model, token.model);
  setPadded(info.serialNumber, token.serial);
  info.flags = token.tokenFlags;
  return TokenRule(uri).matches(module, token.slot, slot, info);
}

TEST(TokenRule, WithoutAUriAUsbKeyIsAnInitialisedTokenWithAUserPinInARemovableSlot) {
  struct Case {
    const char* name;
    CK_FLAGS slotFlags, tokenFlags;
    bool counts;
  };
  const Case cases[] = {
      {"the software key", CKF_TOKEN_PRESENT | CKF_REMOVABLE_DEVICE,
       CKF_TOKEN_INITIALIZED | CKF_USER_PIN_INITIALIZED, true},
      {"a fixed slot (SoftHSM2, p11-kit's trust store)", CKF_TOKEN_PRESENT,
       CKF_TOKEN_INITIALIZED | CKF_USER_PIN_INITIALIZED, false},
      {"an uninitialised token", CKF_TOKEN_PRESENT | CKF_REMOVABLE_DEVICE, 0, false},
      {"no user PIN yet", CKF_TOKEN_PRESENT | CKF_REMOVABLE_DEVICE, CKF_TOKEN_INITIALIZED, false},
  };
  for (const Case& c : cases) {
    Token token;
    token.slotFlags = c.slotFlags;
    token.tokenFlags = c.tokenFlags;
    // An empty uri selects the default rule, which judges by the slot and token flags alone.
    EXPECT_EQ(counts("", token), c.counts) << c.name;
  }
}

TEST(TokenRule, AUriNamesTheKeysWhateverTheirSlot) {
  Token fixed;  // SoftHSM2's token: a fixed slot counts once a URI names it
  fixed.label = "HSM Key";
  fixed.manufacturer = "SoftHSM project";
  fixed.model = "SoftHSM v2";
  fixed.serial = "5d3f0a1b2c3d4e5f";
  fixed.slotFlags = CKF_TOKEN_PRESENT;
  // Shares the manufacturer, model, slot and fixed slot with fixed, but has a blank label and
  // serial and no token flags. Only URIs that name neither label nor serial can select it.
  Token uninitialised = fixed;
  uninitialised.label = "";
  uninitialised.serial = "";
  uninitialised.tokenFlags = 0;
  struct Case {
    const char* uri;
    bool fixedCounts, uninitialisedCounts, softKeyCounts;
  };
  // All three tokens sit in slot 3 under the same module and slot descriptions, so slot-id=3,
  // slot-description and library-description match every one of them. A bare "pkcs11:" matches
  // every token, even an uninitialised one in a fixed slot.
  const Case cases[] = {
      {"pkcs11:token=HSM%20Key", true, false, false},
      {"pkcs11:serial=5d3f0a1b2c3d4e5f", true, false, false},
      {"pkcs11:manufacturer=SoftHSM%20project", true, true, false},
      {"pkcs11:model=SoftHSM%20v2;manufacturer=SoftHSM%20project;serial=5d3f0a1b2c3d4e5f;token=HSM%20Key", true,
       false, false},
      {"pkcs11:token=HSM%20Key;object=signing;type=cert", true, false, false},  // a pasted object URI names its token
      {"pkcs11:manufacturer=Vidozozir", false, false, true},
      {"pkcs11:slot-id=3", true, true, true},
      {"pkcs11:slot-id=4", false, false, false},
      {"pkcs11:slot-description=Software%20USB%20key%20slot", true, true, true},
      {"pkcs11:library-description=Software%20USB%20key", true, true, true},
      {"pkcs11:library-manufacturer=Somebody", false, false, false},
      {"pkcs11:", true, true, true},
      {"pkcs11:token=Nobody", false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.uri);
    // Every URI in the table must parse without error.
    EXPECT_TRUE(TokenRule(c.uri).error().empty());
    EXPECT_EQ(counts(c.uri, fixed), c.fixedCounts);
    EXPECT_EQ(counts(c.uri, uninitialised), c.uninitialisedCounts);
    EXPECT_EQ(counts(c.uri, Token{}), c.softKeyCounts);
  }
}

TEST(TokenRule, AUriThatCannotBeReadMatchesNothing) {
  // A bad percent escape, a scheme other than pkcs11, an unknown attribute and a bare label. Each
  // still counts as a configured URI, reports an error, and matches not even the default key that
  // the empty URI accepts.
  for (const char* uri : {"pkcs11:token=%ZZ", "https://example.org/key", "pkcs11:colour=red", "HSM Key"}) {
    SCOPED_TRACE(uri);
    const TokenRule rule(uri);
    EXPECT_TRUE(rule.hasUri());
    EXPECT_FALSE(rule.error().empty());
    EXPECT_FALSE(counts(uri, Token{}));
  }
}

}  // namespace
}  // namespace vz::pkcs11
