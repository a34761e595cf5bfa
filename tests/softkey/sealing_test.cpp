// Private objects at rest: sealed in the key file under the data key that the
// PINs wrap, usable after a login, kept through C_SetPIN and C_InitPIN; keys
// of the first format are sealed at their first right user login.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <algorithm>

#include "softkey/key_format.h"
#include "tests/softkey/p11_test_util.h"
#include "tests/support/softkey_fixture.h"
#include "tests/support/test_env.h"

namespace vz::softkey::test {
namespace {

using vz::test::SoftKeyDir;

// These are the user and SO PINs of the keys the fixture creates, and the tests log in with them.
constexpr const char* kPin = "12345678";
constexpr const char* kSoPin = "87654321";

// Parses the key file straight from disk, so the tests look at what is stored rather than at what
// the module reports.
KeyRecord keyOnDisk(SoftKeyDir& keys, const std::string& serial) {
  const std::string file = vz::test::readFile(keys.keyFile(serial));
  return parseKey(Bytes(file.begin(), file.end()));
}

// Searches the raw bytes of the key file for the needle. The tests use it to tell whether a
// private key's prime is still written in clear.
bool contains(const std::string& text, const Bytes& needle) {
  const Bytes haystack(text.begin(), text.end());
  return std::search(haystack.begin(), haystack.end(), needle.begin(), needle.end()) != haystack.end();
}

// Signs with the container's private key (CKM_SHA1_RSA_PKCS) and checks the
// signature against its certificate.
bool signsAndVerifies(const Module& module, CK_SESSION_HANDLE session, const std::string& container) {
  // A container without a certificate counts as a failure, since nothing could check the
  // signature.
  const EnrolledKey key = enrolledKey(module, session, container);
  if (!key.certificate) return false;
  Bytes data = bytesOf("sealed, then opened");
  CK_MECHANISM mechanism{CKM_SHA1_RSA_PKCS, nullptr, 0};
  // A 512-byte buffer holds an RSA signature of up to 4096 bits. C_Sign writes the real length
  // back into size, and the check below uses that length.
  Bytes signature(512);
  CK_ULONG size = signature.size();
  if (module->C_SignInit(session, &mechanism, key.privateKey) != CKR_OK ||
      module->C_Sign(session, data.data(), data.size(), signature.data(), &size) != CKR_OK) {
    return false;
  }
  EvpMdCtxPtr ctx(EVP_MD_CTX_new());
  // OpenSSL checks the signature with the certificate's public key, so the test fails if the
  // module signed with any other key.
  return EVP_DigestVerifyInit(ctx.get(), nullptr, EVP_sha1(), nullptr, X509_get0_pubkey(key.certificate.get())) == 1 &&
         EVP_DigestVerify(ctx.get(), signature.data(), size, data.data(), data.size()) == 1;
}

// Uses a new Module for each call and returns false as soon as the login fails, so a true result
// means this PIN opens the sealed private key of the "VZ-<serial>-SIGN" container.
bool loginSigns(const std::string& serial, const std::string& pin) {
  Module module;
  const CK_SESSION_HANDLE session = module.open(module.slotOf(serial));
  return module.login(session, pin) == CKR_OK && signsAndVerifies(module, session, "VZ-" + serial + "-SIGN");
}

// The PIN is taken by value so that data() gives the non-const pointer that C_InitPIN takes.
CK_RV initPin(const Module& module, CK_SESSION_HANDLE session, std::string pin) {
  return module->C_InitPIN(session, reinterpret_cast<CK_UTF8CHAR*>(pin.data()), pin.size());
}

TEST(Sealing, TheKeyFileHoldsNoPrivateKeyInClear) {
  SoftKeyDir keys;
  vz::test::SoftKeySpec spec;
  spec.serial = "SEALED";
  keys.createKey(spec);
  const KeyRecord stored = keyOnDisk(keys, "SEALED");
  // Of the six objects, only the two private keys are sealed. Each object kept in clear is checked
  // to be no private key and to hold no private exponent.
  EXPECT_EQ(stored.sealedObjects.size(), 2u) << "the two private keys";
  EXPECT_EQ(stored.objects.size(), 4u) << "public keys and certificates stay in clear";
  for (const auto& object : stored.objects) {
    EXPECT_NE(object.number(CKA_CLASS), CKO_PRIVATE_KEY);
    EXPECT_FALSE(object.has(CKA_PRIVATE_EXPONENT));
  }
  // The sealed key is still opened and used after a login with the user PIN.
  EXPECT_TRUE(loginSigns("SEALED", kPin));
}

// The user changes the PIN, the SO resets it, the user changes it again in a public session, and
// the SO changes its own PIN and resets the user's again. After each step only the latest user PIN
// opens the keys.
TEST(Sealing, NewPinsOfTheUserAndTheOfficerKeepThePrivateKeys) {
  SoftKeyDir keys;
  vz::test::SoftKeySpec spec;
  spec.serial = "REWRAP";
  keys.createKey(spec);
  {
    Module module;
    const CK_SESSION_HANDLE session = module.open(module.slotOf("REWRAP"));
    ASSERT_CKR(CKR_OK, module.setPin(session, kPin, "新口令13579"));
  }
  EXPECT_FALSE(loginSigns("REWRAP", kPin));
  EXPECT_TRUE(loginSigns("REWRAP", "新口令13579")) << "C_SetPIN wrapped the same data key";
  {
    Module module;
    const CK_SESSION_HANDLE session = module.open(module.slotOf("REWRAP"));
    ASSERT_CKR(CKR_OK, module.login(session, kSoPin, CKU_SO));
    ASSERT_CKR(CKR_OK, initPin(module, session, "24682468"));
  }
  EXPECT_TRUE(loginSigns("REWRAP", "24682468")) << "the SO's copy of the data key serves C_InitPIN";
  {
    Module module;
    const CK_SESSION_HANDLE session = module.open(module.slotOf("REWRAP"));
    // C_SetPIN with no one logged in changes the user PIN.
    ASSERT_CKR(CKR_OK, module.setPin(session, "24682468", "13571357"));  // in a public session
    ASSERT_CKR(CKR_OK, module.login(session, kSoPin, CKU_SO));
    // C_SetPIN while the SO is logged in changes the SO's PIN, not the user's.
    ASSERT_CKR(CKR_OK, module.setPin(session, kSoPin, "11223344")) << "the SO's own PIN";
    ASSERT_CKR(CKR_OK, module->C_Logout(session));
    // Logging in again with the new SO PIN and calling C_InitPIN shows that the SO's copy of the
    // data key moved to the new SO PIN.
    ASSERT_CKR(CKR_OK, module.login(session, "11223344", CKU_SO));
    ASSERT_CKR(CKR_OK, initPin(module, session, "55667788"));
  }
  // The PIN set in the public session was replaced by the SO's C_InitPIN, so it no longer opens
  // the keys.
  EXPECT_FALSE(loginSigns("REWRAP", "13571357"));
  EXPECT_TRUE(loginSigns("REWRAP", "55667788"));
}

// A key written by the softkey tool before private objects were sealed.
class FirstFormatKey : public ::testing::Test {
 protected:
  static constexpr const char* kSerial = "VZLEGACY00000001";
  // Copies the stored first-format key file into the key directory and plugs it. It then keeps the
  // first prime of each private key, read from the clear file, as markers for anyPrimeInFile.
  void SetUp() override {
    const std::string legacy = vz::test::readFile(vz::test::sourceDir() / "tests/softkey/data/legacy-v1.key");
    vz::test::writeFile(keys.keyFile(kSerial), legacy);
    keys.plug(kSerial);
    for (const auto& object : parseKey(Bytes(legacy.begin(), legacy.end())).objects) {
      if (object.number(CKA_CLASS) == CKO_PRIVATE_KEY) primes.push_back(object.value(CKA_PRIME_1));
    }
    ASSERT_EQ(primes.size(), 2u);
  }
  // True while at least one private key is still written in clear in the key file.
  bool anyPrimeInFile() {
    const std::string file = vz::test::readFile(keys.keyFile(kSerial));
    return std::any_of(primes.begin(), primes.end(), [&](const Bytes& prime) { return contains(file, prime); });
  }

  SoftKeyDir keys;
  std::vector<Bytes> primes;
};

TEST_F(FirstFormatKey, IsSealedAtTheFirstRightUserLogin) {
  {
    Module module;
    const CK_SESSION_HANDLE session = module.open(module.slotOf(kSerial));
    // After the wrong PIN and the SO login, both primes are still in the file. Only the right user
    // login below seals the keys, and the key can sign within that same login.
    EXPECT_CKR(CKR_PIN_INCORRECT, module.login(session, "00000000"));
    EXPECT_TRUE(anyPrimeInFile()) << "a wrong PIN cannot seal";
    EXPECT_CKR(CKR_OK, module.login(session, kSoPin, CKU_SO));
    EXPECT_CKR(CKR_OK, module->C_Logout(session));
    EXPECT_TRUE(anyPrimeInFile()) << "the SO's PIN does not open the user's objects";
    ASSERT_CKR(CKR_OK, module.login(session, kPin));
    EXPECT_FALSE(anyPrimeInFile());
    EXPECT_TRUE(signsAndVerifies(module, session, "VZ-VZLEGACY00000001-SIGN")) << "in the same login";
  }
  EXPECT_EQ(keyOnDisk(keys, kSerial).sealedObjects.size(), 2u);
  // The earlier wrong try was undone by the right login, so the count is back at the key's full
  // 10.
  EXPECT_EQ(keys.userPinTriesLeft(kSerial), 10u);
  EXPECT_TRUE(loginSigns(kSerial, kPin));
  {
    // The SO PIN of the first format never held the data key: it cannot give
    // the sealed keys to a new user PIN, and says so rather than lose them.
    Module module;
    const CK_SESSION_HANDLE session = module.open(module.slotOf(kSerial));
    ASSERT_CKR(CKR_OK, module.login(session, kSoPin, CKU_SO));
    // C_InitPIN returns CKR_FUNCTION_FAILED here and leaves the user PIN as it was. The user's own
    // C_SetPIN in the public session still works.
    EXPECT_CKR(CKR_FUNCTION_FAILED, initPin(module, session, "24682468"));
    ASSERT_CKR(CKR_OK, module->C_Logout(session));
    EXPECT_CKR(CKR_OK, module.setPin(session, kPin, "24682468")) << "the user changes it";
  }
  EXPECT_TRUE(loginSigns(kSerial, "24682468"));
}

// softkey migrate makes the SO PIN hold the data key, whether or not the
// user's login has sealed the objects yet; wrong PINs are counted and change
// nothing.
class MigratedFirstFormatKey : public FirstFormatKey, public ::testing::WithParamInterface<bool> {};

// The parameter is true when a user login seals the key before migrate runs, and false when
// migrate does the sealing itself.
TEST_P(MigratedFirstFormatKey, LetsItsOfficerSetAUserPinThatOpensTheSealedKeys) {
  const bool sealedFirst = GetParam();
  if (sealedFirst) {
    ASSERT_TRUE(loginSigns(kSerial, kPin));
  }
  const std::string migrate = "migrate " + std::string(kSerial);
  // A wrong user PIN makes the tool throw and costs one of the 10 user tries. The file's sealing
  // is left as it was.
  EXPECT_THROW(keys.tool(migrate + " --pin 00000000 --so-pin 87654321"), std::runtime_error);
  EXPECT_EQ(keys.userPinTriesLeft(kSerial), 9u) << "the wrong user PIN counted";
  EXPECT_EQ(anyPrimeInFile(), !sealedFirst) << "a wrong user PIN changes nothing";
  // A wrong SO PIN is counted the same way, on the SO counter, which the tool's list output shows
  // as 9/10.
  EXPECT_THROW(keys.tool(migrate + " --pin 12345678 --so-pin 00000000"), std::runtime_error);
  EXPECT_NE(keys.tool("list").find("so-pin-tries=9/10"), std::string::npos) << "the wrong SO PIN counted";

  // With both PINs right, migrate seals whatever was still in clear and resets both counters to
  // 10/10. A second run only reports that the key is already in the sealed format.
  EXPECT_NE(keys.tool(migrate + " --pin 12345678 --so-pin 87654321").find("the SO PIN holds the data key"),
            std::string::npos);
  EXPECT_FALSE(anyPrimeInFile());
  EXPECT_NE(keys.tool("list").find("user-pin-tries=10/10 so-pin-tries=10/10"), std::string::npos);
  EXPECT_NE(keys.tool(migrate + " --pin 12345678 --so-pin 87654321").find("already in the sealed format"),
            std::string::npos);
  {
    Module module;
    const CK_SESSION_HANDLE session = module.open(module.slotOf(kSerial));
    ASSERT_CKR(CKR_OK, module.login(session, kSoPin, CKU_SO));
    ASSERT_CKR(CKR_OK, initPin(module, session, "24682468"));
  }
  EXPECT_FALSE(loginSigns(kSerial, kPin));
  EXPECT_TRUE(loginSigns(kSerial, "24682468")) << "the SO's copy of the data key served C_InitPIN";
}

// Bool() runs the suite once with false and once with true.
INSTANTIATE_TEST_SUITE_P(SealedAtALoginBeforeOrByMigrate, MigratedFirstFormatKey, ::testing::Bool());

// On a first-format key that is still unsealed, the SO's C_InitPIN succeeds and seals the private
// keys. The old user PIN no longer opens them.
TEST_F(FirstFormatKey, ItsOfficerSetsAUserPinWhileNothingIsSealedYet) {
  {
    Module module;
    const CK_SESSION_HANDLE session = module.open(module.slotOf(kSerial));
    ASSERT_CKR(CKR_OK, module.login(session, kSoPin, CKU_SO));
    ASSERT_CKR(CKR_OK, initPin(module, session, "24682468"));
  }
  EXPECT_FALSE(anyPrimeInFile());
  EXPECT_FALSE(loginSigns(kSerial, kPin));
  EXPECT_TRUE(loginSigns(kSerial, "24682468"));
}

}  // namespace
}  // namespace vz::softkey::test
