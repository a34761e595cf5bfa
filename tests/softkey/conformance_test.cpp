// Digests, verification and encryption on the key, checked against OpenSSL,
// and OpenSC's own PKCS#11 self-test (pkcs11-tool --test) run whole against a
// fresh enrolled key.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include "tests/softkey/p11_test_util.h"
#include "tests/support/softkey_fixture.h"
#include "tests/support/test_env.h"

namespace vz::softkey::test {
namespace {

using vz::test::SoftKeyDir;

// A fixed path; the self-test asserts that it exists before running it.
constexpr const char* kPkcs11Tool = "/usr/bin/pkcs11-tool";  // Debian package opensc

Bytes opensslDigest(const EVP_MD* hash, const Bytes& data) {
  // The buffer is sized from the hash's own digest length; the size written by EVP_Digest is not
  // used.
  Bytes digest(static_cast<std::size_t>(EVP_MD_get_size(hash)));
  unsigned int size = 0;
  EVP_Digest(data.data(), data.size(), digest.data(), &size, hash, nullptr);
  return digest;
}

class ConformanceTest : public ::testing::Test {
 protected:
  // A key with serial CONFORM is created and logged into with PIN 12345678; both enrolled pairs
  // must carry a certificate, since the tests use their public keys.
  void SetUp() override {
    vz::test::SoftKeySpec spec;
    spec.serial = "CONFORM";
    keys.createKey(spec);
    module = std::make_unique<Module>();
    session = module->open(module->slotOf("CONFORM"));
    ASSERT_CKR(CKR_OK, module->login(session, "12345678"));
    signing = enrolledKey(*module, session, "VZ-CONFORM-SIGN");
    encryption = enrolledKey(*module, session, "VZ-CONFORM-ENC");
    ASSERT_TRUE(signing.certificate && encryption.certificate);
  }
  CK_OBJECT_HANDLE publicKey(const std::string& container) const {
    // The CKA_ID searched for is the container name followed by two zero bytes; exactly one public
    // key must match, and CK_INVALID_HANDLE is returned when none does.
    Bytes id = bytesOf(container);
    id.insert(id.end(), 2, 0);
    CK_OBJECT_CLASS publicClass = CKO_PUBLIC_KEY;
    const auto found =
        module->find(session, {{CKA_CLASS, &publicClass, sizeof publicClass}, {CKA_ID, id.data(), id.size()}});
    EXPECT_EQ(found.size(), 1u) << container;
    return found.empty() ? CK_INVALID_HANDLE : found[0];
  }
  Bytes sign(CK_MECHANISM_TYPE type, Bytes data) const {
    CK_MECHANISM mechanism{type, nullptr, 0};
    // 256 bytes is room for the signature; the buffer is cut to the size the key reports.
    Bytes signature(256);
    CK_ULONG size = signature.size();
    EXPECT_CKR(CKR_OK, (*module)->C_SignInit(session, &mechanism, signing.privateKey));
    EXPECT_CKR(CKR_OK, (*module)->C_Sign(session, data.data(), data.size(), signature.data(), &size));
    signature.resize(size);
    return signature;
  }
  CK_RV verify(CK_MECHANISM_TYPE type, CK_OBJECT_HANDLE key, Bytes data, Bytes signature) const {
    CK_MECHANISM mechanism{type, nullptr, 0};
    const CK_RV rv = (*module)->C_VerifyInit(session, &mechanism, key);
    // A refusal from C_VerifyInit is returned as it is, so tests can tell key or mechanism
    // refusals apart from a bad signature.
    if (rv != CKR_OK) return rv;
    return (*module)->C_Verify(session, data.data(), data.size(), signature.data(), signature.size());
  }

  SoftKeyDir keys;
  std::unique_ptr<Module> module;
  CK_SESSION_HANDLE session = CK_INVALID_HANDLE;
  EnrolledKey signing, encryption;
};

TEST_F(ConformanceTest, DigestsInOneAndInManyPartsMatchOpenSsl) {
  Bytes data(1000);
  // i * 7 is cut to one byte, giving a repeating pattern of 1000 bytes.
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 7);
  for (const auto& [type, hash] : {std::pair{CKM_SHA_1, EVP_sha1()}, std::pair{CKM_SHA256, EVP_sha256()}}) {
    SCOPED_TRACE(type);
    const Bytes expected = opensslDigest(hash, data);
    CK_MECHANISM mechanism{type, nullptr, 0};
    ASSERT_CKR(CKR_OK, (*module)->C_DigestInit(session, &mechanism));
    // A second init while a digest is active is refused, and the first digest stays usable.
    EXPECT_CKR(CKR_OPERATION_ACTIVE, (*module)->C_DigestInit(session, &mechanism));
    CK_ULONG size = 0;
    // A null output buffer only asks for the size; a one-byte buffer then gives BUFFER_TOO_SMALL.
    ASSERT_CKR(CKR_OK, (*module)->C_Digest(session, data.data(), data.size(), nullptr, &size));
    EXPECT_EQ(size, expected.size());
    Bytes digest(size);
    CK_ULONG tooSmall = 1;
    EXPECT_CKR(CKR_BUFFER_TOO_SMALL, (*module)->C_Digest(session, data.data(), data.size(), digest.data(), &tooSmall));
    ASSERT_CKR(CKR_OK, (*module)->C_Digest(session, data.data(), data.size(), digest.data(), &size));
    EXPECT_EQ(digest, expected) << "the length queries fed nothing";
    // The finished C_Digest ended the operation, so another call needs a new init.
    EXPECT_CKR(CKR_OPERATION_NOT_INITIALIZED, (*module)->C_Digest(session, data.data(), 1, digest.data(), &size));

    ASSERT_CKR(CKR_OK, (*module)->C_DigestInit(session, &mechanism));
    // The 1000 bytes go in as parts of 333, 333, 333 and 1 bytes.
    for (std::size_t at = 0; at < data.size(); at += 333) {
      const CK_ULONG part = static_cast<CK_ULONG>(std::min<std::size_t>(333, data.size() - at));
      ASSERT_CKR(CKR_OK, (*module)->C_DigestUpdate(session, data.data() + at, part));
    }
    size = static_cast<CK_ULONG>(digest.size());
    ASSERT_CKR(CKR_OK, (*module)->C_DigestFinal(session, digest.data(), &size));
    EXPECT_EQ(digest, expected);
  }
  CK_MECHANISM md5{CKM_MD5, nullptr, 0};
  // MD5 is not offered by the key.
  EXPECT_CKR(CKR_MECHANISM_INVALID, (*module)->C_DigestInit(session, &md5));
}

TEST_F(ConformanceTest, SignaturesVerifyOnTheKeyAndWithTheCertificate) {
  const Bytes data = bytesOf("电子印章 signed in parts");
  const CK_OBJECT_HANDLE verifying = publicKey("VZ-CONFORM-SIGN");
  for (const auto& [type, hash] : {std::pair{CKM_SHA1_RSA_PKCS, EVP_sha1()}, std::pair{CKM_SHA256_RSA_PKCS, EVP_sha256()}}) {
    SCOPED_TRACE(type);
    const Bytes signature = sign(type, data);
    EvpMdCtxPtr ctx(EVP_MD_CTX_new());
    // OpenSSL checks the key's signature with the public key from the signing certificate.
    EXPECT_EQ(EVP_DigestVerifyInit(ctx.get(), nullptr, hash, nullptr, X509_get0_pubkey(signing.certificate.get())), 1);
    EXPECT_EQ(EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), data.data(), data.size()), 1);

    // The same signature from parts, and its checks on the key.
    CK_MECHANISM mechanism{type, nullptr, 0};
    Bytes parts = data;
    ASSERT_CKR(CKR_OK, (*module)->C_SignInit(session, &mechanism, signing.privateKey));
    ASSERT_CKR(CKR_OK, (*module)->C_SignUpdate(session, parts.data(), 5));
    ASSERT_CKR(CKR_OK, (*module)->C_SignUpdate(session, parts.data() + 5, parts.size() - 5));
    Bytes fromParts(signature.size());
    CK_ULONG size = fromParts.size();
    ASSERT_CKR(CKR_OK, (*module)->C_SignFinal(session, fromParts.data(), &size));
    EXPECT_EQ(fromParts, signature) << "PKCS #1 v1.5 signatures are deterministic";

    EXPECT_CKR(CKR_OK, verify(type, verifying, data, signature));
    Bytes flipped = signature;
    // Flipping one bit of the signature must make it invalid.
    flipped[10] ^= 1;
    EXPECT_CKR(CKR_SIGNATURE_INVALID, verify(type, verifying, data, flipped));
    EXPECT_CKR(CKR_SIGNATURE_INVALID, verify(type, verifying, bytesOf("other data"), signature));
    // A signature one byte short is refused for its length before any check of its content.
    EXPECT_CKR(CKR_SIGNATURE_LEN_RANGE, verify(type, verifying, data, Bytes(signature.begin(), signature.end() - 1)));
    ASSERT_CKR(CKR_OK, (*module)->C_VerifyInit(session, &mechanism, verifying));
    ASSERT_CKR(CKR_OK, (*module)->C_VerifyUpdate(session, parts.data(), 3));
    ASSERT_CKR(CKR_OK, (*module)->C_VerifyUpdate(session, parts.data() + 3, parts.size() - 3));
    Bytes given = signature;
    EXPECT_CKR(CKR_OK, (*module)->C_VerifyFinal(session, given.data(), given.size()));
  }
  const Bytes digestInfo = [&] {
    // The fixed prefix is followed by the SHA-1 digest of the data, forming the block that
    // CKM_RSA_PKCS verifies as given.
    Bytes info = {0x30, 0x21, 0x30, 0x09, 0x06, 0x05, 0x2b, 0x0e, 0x03, 0x02, 0x1a, 0x05, 0x00, 0x04, 0x14};
    const Bytes digest = opensslDigest(EVP_sha1(), data);
    info.insert(info.end(), digest.begin(), digest.end());
    return info;
  }();
  EXPECT_CKR(CKR_OK, verify(CKM_RSA_PKCS, verifying, digestInfo, sign(CKM_SHA1_RSA_PKCS, data)))
      << "CKM_RSA_PKCS checks the block's content as given";
  // A private key cannot verify; the encryption pair's public key is refused for verifying.
  EXPECT_CKR(CKR_KEY_TYPE_INCONSISTENT, verify(CKM_SHA1_RSA_PKCS, signing.privateKey, data, Bytes(256)));
  EXPECT_CKR(CKR_KEY_FUNCTION_NOT_PERMITTED,
             verify(CKM_SHA1_RSA_PKCS, publicKey("VZ-CONFORM-ENC"), data, Bytes(256)))
      << "the encryption pair does not sign";
}

TEST_F(ConformanceTest, EncryptsForTheEncryptionKeyOnly) {
  Bytes secret = bytesOf("a session key of thirty-two bytes");
  CK_MECHANISM mechanism{CKM_RSA_PKCS, nullptr, 0};
  ASSERT_CKR(CKR_OK, (*module)->C_EncryptInit(session, &mechanism, publicKey("VZ-CONFORM-ENC")));
  CK_ULONG size = 0;
  ASSERT_CKR(CKR_OK, (*module)->C_Encrypt(session, secret.data(), secret.size(), nullptr, &size));
  // The length query reports 256 bytes, the size of every ciphertext here.
  ASSERT_EQ(size, 256u);
  Bytes encrypted(size);
  ASSERT_CKR(CKR_OK, (*module)->C_Encrypt(session, secret.data(), secret.size(), encrypted.data(), &size));
  ASSERT_CKR(CKR_OK, (*module)->C_DecryptInit(session, &mechanism, encryption.privateKey));
  Bytes plain(256);
  CK_ULONG plainSize = plain.size();
  ASSERT_CKR(CKR_OK, (*module)->C_Decrypt(session, encrypted.data(), encrypted.size(), plain.data(), &plainSize));
  plain.resize(plainSize);
  EXPECT_EQ(plain, secret);

  // PKCS #1 v1.5 encryption padding takes at least 11 bytes, so 256 - 11 = 245 is the most that
  // fits and 246 is refused.
  Bytes tooLong(246, 1);
  ASSERT_CKR(CKR_OK, (*module)->C_EncryptInit(session, &mechanism, publicKey("VZ-CONFORM-ENC")));
  EXPECT_CKR(CKR_DATA_LEN_RANGE, (*module)->C_Encrypt(session, tooLong.data(), tooLong.size(), encrypted.data(), &size));
  // The signing pair refuses to encrypt, and a signing mechanism is refused for encryption.
  EXPECT_CKR(CKR_KEY_FUNCTION_NOT_PERMITTED, (*module)->C_EncryptInit(session, &mechanism, publicKey("VZ-CONFORM-SIGN")));
  CK_MECHANISM sha1Rsa{CKM_SHA1_RSA_PKCS, nullptr, 0};
  EXPECT_CKR(CKR_MECHANISM_INVALID, (*module)->C_EncryptInit(session, &sha1Rsa, publicKey("VZ-CONFORM-ENC")));
}

TEST(Conformance, OpenScSelfTestPassesWholly) {
  ASSERT_TRUE(std::filesystem::exists(kPkcs11Tool)) << kPkcs11Tool << " is missing: install the Debian package opensc";
  SoftKeyDir keys;  // SOFTKEY_DIR for pkcs11-tool too
  keys.createKey();
#ifdef VZ_ASAN_RUNTIME
  // The sanitizer build's module in a host without the sanitizers; the host's own leaks are not ours.
  const std::string host = "LD_PRELOAD=" + vz::test::shellQuote(VZ_ASAN_RUNTIME) + " ASAN_OPTIONS=detect_leaks=0 ";
#else
  // The host prefix is empty unless the sanitizer build sets it.
  const std::string host;
#endif
  std::string output;
  // The tool runs the whole self-test with the module logged in, and all of its output is kept for
  // the checks below.
  const int status = vz::test::run(host + kPkcs11Tool + " --module " +
                                       vz::test::shellQuote(vz::test::softkeyModule().string()) +
                                       " --test --login --pin 12345678",
                                   &output);
  EXPECT_EQ(status, 0) << output;
  EXPECT_NE(output.find("No errors"), std::string::npos) << output;
  // Each of these lines shows that a group of checks ran and passed.
  for (const char* ran : {"all 4 digest functions seem to work", "SHA256: OK", "all 4 signature functions seem to work",
                          "SHA256-RSA-PKCS: OK", "Verify (currently only for RSA)", "SHA1-RSA-PKCS: OK",
                          "RSA-PKCS: OK"}) {
    EXPECT_NE(output.find(ran), std::string::npos) << ran << "\n" << output;
  }
  // Any of these strings means a check failed, was skipped or was not implemented.
  for (const char* missing : {"not implemented", "ERR", "warning", "skipping signature tests"}) {
    EXPECT_EQ(output.find(missing), std::string::npos) << missing << "\n" << output;
  }
}

}  // namespace
}  // namespace vz::softkey::test
