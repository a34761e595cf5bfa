// Signing, decryption and key generation on the key, checked with OpenSSL
// against the public key of the certificate stored beside each private key.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include "softkey/enrolment.h"
#include "softkey/key_directory.h"
#include "tests/softkey/p11_test_util.h"
#include "tests/support/softkey_fixture.h"

namespace vz::softkey::test {
namespace {

using vz::test::SoftKeyDir;
using vz::test::SoftKeySpec;

// DER prefix of a SHA-1 DigestInfo, followed by the 20-byte digest.
const Bytes kSha1DigestInfoPrefix = {0x30, 0x21, 0x30, 0x09, 0x06, 0x05, 0x2b, 0x0e,
                                     0x03, 0x02, 0x1a, 0x05, 0x00, 0x04, 0x14};

// Computes the SHA-1 digest locally so the test can wrap it in a DigestInfo itself, since
// CKM_RSA_PKCS signs its input as given without hashing it.
Bytes sha1(const Bytes& data) {
  Bytes digest(20);
  unsigned int size = 0;
  EVP_Digest(data.data(), data.size(), digest.data(), &size, EVP_sha1(), nullptr);
  return digest;
}

// Hashes data with SHA-1 and checks the signature with the certificate's public key; for an RSA
// key EVP uses PKCS#1 v1.5 padding by default, so both a CKM_RSA_PKCS signature over a SHA-1
// DigestInfo and a CKM_SHA1_RSA_PKCS signature verify. Either step failing gives false rather than
// a test failure.
bool verifies(X509* certificate, const Bytes& data, const Bytes& signature) {
  EvpMdCtxPtr ctx(EVP_MD_CTX_new());
  return EVP_DigestVerifyInit(ctx.get(), nullptr, EVP_sha1(), nullptr, X509_get0_pubkey(certificate)) == 1 &&
         EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), data.data(), data.size()) == 1;
}

// Encrypts with the certificate's public key under PKCS#1 v1.5 padding, the padding that
// CKM_RSA_PKCS decryption on the key removes. The first encrypt call has a null output, so it only
// reports the maximum size; the second call writes the output and may lower size, hence the
// resize.
Bytes encryptFor(X509* certificate, const Bytes& plain) {
  EvpPkeyCtxPtr ctx(EVP_PKEY_CTX_new(X509_get0_pubkey(certificate), nullptr));
  std::size_t size = 0;
  EXPECT_EQ(EVP_PKEY_encrypt_init(ctx.get()), 1);
  EXPECT_EQ(EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING), 1);
  EXPECT_EQ(EVP_PKEY_encrypt(ctx.get(), nullptr, &size, plain.data(), plain.size()), 1);
  Bytes out(size);
  EXPECT_EQ(EVP_PKEY_encrypt(ctx.get(), out.data(), &size, plain.data(), plain.size()), 1);
  out.resize(size);
  return out;
}

// Each test gets a fresh key directory holding one key with serial CRYPTO, a module over it, a
// session logged in as the user, and the two enrolled pairs looked up by container name.
class CryptoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SoftKeySpec spec;
    spec.serial = "CRYPTO";
    keys.createKey(spec);
    module = std::make_unique<Module>();
    session = module->open(module->slotOf("CRYPTO"));
    // Login comes before the lookups: after C_Logout the private key handles are refused (see
    // LoggingOutTakesThePrivateKeysAway).
    ASSERT_CKR(CKR_OK, module->login(session, "12345678"));
    signing = enrolledKey(*module, session, "VZ-CRYPTO-SIGN");
    encryption = enrolledKey(*module, session, "VZ-CRYPTO-ENC");
    // Both pairs need a certificate, because the tests verify and encrypt with its public key; a
    // missing one stops the test here.
    ASSERT_TRUE(signing.certificate && encryption.certificate);
  }
  // Starts signing with a mechanism that carries no parameter; the RSA mechanisms used here take
  // none, and a parameter is refused with CKR_MECHANISM_PARAM_INVALID.
  CK_RV signInit(CK_MECHANISM_TYPE type, CK_OBJECT_HANDLE key) const {
    CK_MECHANISM mechanism{type, nullptr, 0};
    return (*module)->C_SignInit(session, &mechanism, key);
  }
  // Decryption uses only CKM_RSA_PKCS, which matches the padding encryptFor applies.
  CK_RV decryptInit(CK_OBJECT_HANDLE key) const {
    CK_MECHANISM mechanism{CKM_RSA_PKCS, nullptr, 0};
    return (*module)->C_DecryptInit(session, &mechanism, key);
  }

  SoftKeyDir keys;
  std::unique_ptr<Module> module;
  CK_SESSION_HANDLE session = CK_INVALID_HANDLE;
  // The handles and certificates of the pairs enrolled as VZ-CRYPTO-SIGN and VZ-CRYPTO-ENC, filled
  // by SetUp.
  EnrolledKey signing, encryption;
};

TEST_F(CryptoTest, RsaPkcsSignsADigestInfoTheCertificateVerifies) {
  const Bytes data = bytesOf("the challenge file");
  Bytes digestInfo = kSha1DigestInfoPrefix;
  const Bytes digest = sha1(data);
  // The DigestInfo is the 15-byte prefix plus the 20-byte digest, 35 bytes in all: the input
  // CKM_RSA_PKCS needs for a signature that verifies() accepts.
  digestInfo.insert(digestInfo.end(), digest.begin(), digest.end());
  ASSERT_CKR(CKR_OK, signInit(CKM_RSA_PKCS, signing.privateKey));
  CK_ULONG size = 0;
  // A null output buffer only asks for the length: 256 bytes for the 2048-bit key. The operation
  // stays active for the calls below.
  ASSERT_CKR(CKR_OK, (*module)->C_Sign(session, digestInfo.data(), digestInfo.size(), nullptr, &size));
  EXPECT_EQ(size, 256u);
  // One byte short: the call must fail with CKR_BUFFER_TOO_SMALL, report the 256 bytes needed in
  // shortSize and keep the operation alive for the retry.
  Bytes signature(size - 1);
  CK_ULONG shortSize = signature.size();
  EXPECT_CKR(CKR_BUFFER_TOO_SMALL,
             (*module)->C_Sign(session, digestInfo.data(), digestInfo.size(), signature.data(), &shortSize));
  EXPECT_EQ(shortSize, 256u);
  signature.resize(size);
  ASSERT_CKR(CKR_OK, (*module)->C_Sign(session, digestInfo.data(), digestInfo.size(), signature.data(), &size));
  EXPECT_TRUE(verifies(signing.certificate.get(), data, signature));
  EXPECT_CKR(CKR_OPERATION_NOT_INITIALIZED,
             (*module)->C_Sign(session, digestInfo.data(), digestInfo.size(), signature.data(), &size))
      << "a completed signature ends the operation";
}

TEST_F(CryptoTest, Sha1RsaPkcsHashesOnTheKey) {
  // 100000 bytes are far more than one RSA block holds, so the signature can only verify if the
  // mechanism hashes the data itself.
  const Bytes data(100000, 0x5A);
  ASSERT_CKR(CKR_OK, signInit(CKM_SHA1_RSA_PKCS, signing.privateKey));
  // 256 bytes is the signature size of the 2048-bit enrolled keys, so no length query is needed
  // first.
  Bytes signature(256);
  CK_ULONG size = signature.size();
  ASSERT_CKR(CKR_OK, (*module)->C_Sign(session, const_cast<std::uint8_t*>(data.data()), data.size(),
                                       signature.data(), &size));
  EXPECT_TRUE(verifies(signing.certificate.get(), data, signature));
}

TEST_F(CryptoTest, DecryptsWhatTheEncryptionCertificateEncrypted) {
  // 24 bytes fit well inside the 245 bytes that PKCS#1 v1.5 padding leaves in a 256-byte block.
  const Bytes sessionKey = bytesOf("24-byte triple DES key!!");
  Bytes encrypted = encryptFor(encryption.certificate.get(), sessionKey);
  ASSERT_CKR(CKR_OK, decryptInit(encryption.privateKey));
  CK_ULONG size = 0;
  ASSERT_CKR(CKR_OK, (*module)->C_Decrypt(session, encrypted.data(), encrypted.size(), nullptr, &size));
  EXPECT_GE(size, sessionKey.size()) << "the length query gives room enough";
  // Ten bytes are fewer than the 24 plaintext bytes. After this refusal the module must report the
  // exact 24, not the upper bound the first query may give.
  Bytes tooSmall(10);
  CK_ULONG smallSize = tooSmall.size();
  EXPECT_CKR(CKR_BUFFER_TOO_SMALL,
             (*module)->C_Decrypt(session, encrypted.data(), encrypted.size(), tooSmall.data(), &smallSize));
  EXPECT_EQ(smallSize, sessionKey.size()) << "the exact length, once known";
  Bytes plain(size);
  ASSERT_CKR(CKR_OK, (*module)->C_Decrypt(session, encrypted.data(), encrypted.size(), plain.data(), &size));
  // Trims the buffer to the length the successful call wrote.
  plain.resize(size);
  EXPECT_EQ(plain, sessionKey);
}

TEST_F(CryptoTest, RefusesDataThatDoesNotFit) {
  Bytes encrypted = encryptFor(encryption.certificate.get(), bytesOf("key"));
  Bytes plain(256);
  CK_ULONG size = plain.size();
  ASSERT_CKR(CKR_OK, decryptInit(encryption.privateKey));
  EXPECT_CKR(CKR_ENCRYPTED_DATA_LEN_RANGE,
             (*module)->C_Decrypt(session, encrypted.data(), encrypted.size() - 1, plain.data(), &size));
  ASSERT_CKR(CKR_OK, decryptInit(encryption.privateKey)) << "the failure ended the operation";
  // A flipped bit in the ciphertext makes the padding check after decryption fail.
  encrypted[0] ^= 0x01;
  EXPECT_CKR(CKR_ENCRYPTED_DATA_INVALID,
             (*module)->C_Decrypt(session, encrypted.data(), encrypted.size(), plain.data(), &size));

  // 246 bytes exceed the 245 that PKCS#1 v1.5 signing padding leaves in a 256-byte block (256
  // minus 11 bytes of framing and padding).
  Bytes tooLong(256 - 10);
  Bytes signature(256);
  size = signature.size();
  ASSERT_CKR(CKR_OK, signInit(CKM_RSA_PKCS, signing.privateKey));
  EXPECT_CKR(CKR_DATA_LEN_RANGE,
             (*module)->C_Sign(session, tooLong.data(), tooLong.size(), signature.data(), &size));
}

TEST_F(CryptoTest, KeysAreUsedOnlyForWhatTheyAllow) {
  // Usage follows the enrolled pair: the encryption key may not sign and the signing key may not
  // decrypt.
  EXPECT_CKR(CKR_KEY_FUNCTION_NOT_PERMITTED, signInit(CKM_RSA_PKCS, encryption.privateKey));
  EXPECT_CKR(CKR_KEY_FUNCTION_NOT_PERMITTED, decryptInit(signing.privateKey));
  // The module refuses SHA-512 with RSA PKCS even on the signing key.
  EXPECT_CKR(CKR_MECHANISM_INVALID, signInit(CKM_SHA512_RSA_PKCS, signing.privateKey));
  const auto certificates = module->findByClass(session, CKO_CERTIFICATE);
  // A certificate handle names a real object, but that object is not a key.
  EXPECT_CKR(CKR_KEY_TYPE_INCONSISTENT, signInit(CKM_RSA_PKCS, certificates.front()));
  // A handle that no object in the session holds gives CKR_KEY_HANDLE_INVALID.
  EXPECT_CKR(CKR_KEY_HANDLE_INVALID, signInit(CKM_RSA_PKCS, 999999));
  CK_BYTE parameter = 0;
  CK_MECHANISM withParameter{CKM_RSA_PKCS, &parameter, 1};
  EXPECT_CKR(CKR_MECHANISM_PARAM_INVALID, (*module)->C_SignInit(session, &withParameter, signing.privateKey));
  ASSERT_CKR(CKR_OK, signInit(CKM_RSA_PKCS, signing.privateKey));
  // Only one signing operation may be active in a session at a time.
  EXPECT_CKR(CKR_OPERATION_ACTIVE, signInit(CKM_RSA_PKCS, signing.privateKey));
}

TEST_F(CryptoTest, LoggingOutTakesThePrivateKeysAway) {
  ASSERT_CKR(CKR_OK, signInit(CKM_RSA_PKCS, signing.privateKey));
  // Logout both ends the active signing operation and hides the private keys, so the earlier init
  // is gone and the handle no longer resolves.
  ASSERT_CKR(CKR_OK, (*module)->C_Logout(session));
  // 35 bytes is the size of a SHA-1 DigestInfo, so the refusal can only come from the missing
  // operation.
  Bytes data(35), signature(256);
  CK_ULONG size = signature.size();
  EXPECT_CKR(CKR_OPERATION_NOT_INITIALIZED, (*module)->C_Sign(session, data.data(), data.size(), signature.data(), &size));
  EXPECT_CKR(CKR_KEY_HANDLE_INVALID, signInit(CKM_RSA_PKCS, signing.privateKey));
}

TEST_F(CryptoTest, GeneratesKeyPairsAsTheTemplatesSay) {
  // 1024 bits give a 128-byte modulus, which is checked below.
  CK_ULONG bits = 1024;
  CK_BBOOL yes = CK_TRUE, no = CK_FALSE;
  std::string label = "session pair";
  CK_ATTRIBUTE publicTemplate[] = {{CKA_MODULUS_BITS, &bits, sizeof bits}, {CKA_TOKEN, &no, 1},
                                   {CKA_LABEL, label.data(), label.size()}};
  // CKA_DECRYPT set to false in the private template must be kept as given on the new key.
  CK_ATTRIBUTE privateTemplate[] = {{CKA_TOKEN, &no, 1}, {CKA_SIGN, &yes, 1}, {CKA_DECRYPT, &no, 1}};
  CK_MECHANISM mechanism{CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
  CK_OBJECT_HANDLE publicKey = CK_INVALID_HANDLE, privateKey = CK_INVALID_HANDLE;
  ASSERT_CKR(CKR_OK, (*module)->C_GenerateKeyPair(session, &mechanism, publicTemplate, 3, privateTemplate, 3,
                                                  &publicKey, &privateKey));
  EXPECT_EQ(module->attribute(session, publicKey, CKA_MODULUS).size(), 128u);
  // The templates give no exponent, and the module uses 65537, which is 0x010001.
  EXPECT_EQ(module->attribute(session, publicKey, CKA_PUBLIC_EXPONENT), (Bytes{1, 0, 1}));
  EXPECT_EQ(module->attribute(session, publicKey, CKA_LABEL), bytesOf(label));
  EXPECT_EQ(module->attribute(session, privateKey, CKA_MODULUS), module->attribute(session, publicKey, CKA_MODULUS));
  EXPECT_TRUE(module->flag(session, privateKey, CKA_PRIVATE));
  EXPECT_FALSE(module->flag(session, privateKey, CKA_DECRYPT));
  // Three private keys: the two enrolled ones plus the new session key.
  EXPECT_EQ(module->findByClass(session, CKO_PRIVATE_KEY).size(), 3u);

  const struct {
    const char* what;
    CK_ULONG bits;
    CK_OBJECT_CLASS publicClass;
    CK_RV rv;
  } refusals[] = {{"too small", 512, CKO_PUBLIC_KEY, CKR_KEY_SIZE_RANGE},
                  {"too large", 8192, CKO_PUBLIC_KEY, CKR_KEY_SIZE_RANGE},
                  {"wrong class", 1024, CKO_PRIVATE_KEY, CKR_TEMPLATE_INCONSISTENT}};
  // Each refusal changes one thing in an otherwise valid request. 512 and 8192 bits fall outside
  // the accepted size, and a public template that claims CKO_PRIVATE_KEY contradicts the
  // mechanism.
  for (const auto& r : refusals) {
    CK_ULONG size = r.bits;
    CK_OBJECT_CLASS objectClass = r.publicClass;
    CK_ATTRIBUTE refused[] = {{CKA_MODULUS_BITS, &size, sizeof size}, {CKA_CLASS, &objectClass, sizeof objectClass}};
    EXPECT_CKR(r.rv, (*module)->C_GenerateKeyPair(session, &mechanism, refused, 2, privateTemplate, 3, &publicKey,
                                                  &privateKey))
        << r.what;
  }
  // A public template without CKA_MODULUS_BITS leaves the size unknown.
  CK_ATTRIBUTE noSize[] = {{CKA_TOKEN, &no, 1}};
  EXPECT_CKR(CKR_TEMPLATE_INCOMPLETE,
             (*module)->C_GenerateKeyPair(session, &mechanism, noSize, 1, privateTemplate, 3, &publicKey, &privateKey));
}

TEST_F(CryptoTest, GeneratesRandomBytes) {
  Bytes first(64), second(64);
  ASSERT_CKR(CKR_OK, (*module)->C_GenerateRandom(session, first.data(), first.size()));
  ASSERT_CKR(CKR_OK, (*module)->C_GenerateRandom(session, second.data(), second.size()));
  // Two 64-byte draws from a working generator match only by negligible chance.
  EXPECT_NE(first, second);
  // A null buffer with a nonzero length is refused.
  EXPECT_CKR(CKR_ARGUMENTS_BAD, (*module)->C_GenerateRandom(session, nullptr, 4));
  EXPECT_CKR(CKR_RANDOM_SEED_NOT_SUPPORTED, (*module)->C_SeedRandom(session, first.data(), first.size()));
}

TEST_F(CryptoTest, ImportedKeysSignLikeGeneratedOnes) {
  // The demo CA's own key, imported as a signing pair.
  const auto pki = vz::test::demoPki();
  X509Ptr certificate = loadCertificate(pki / "ca-root.crt");
  EvpPkeyPtr key = loadPrivateKey(pki / "ca-root.key");
  // The softkey tool imports both files into key CRYPTO, for signing, under container IMPORTED.
  // The paths are shell-quoted because tool runs a command line.
  keys.tool("import CRYPTO --cert " + vz::test::shellQuote((pki / "ca-root.crt").string()) + " --key " +
              vz::test::shellQuote((pki / "ca-root.key").string()) +
              " --pin 12345678 --usage signing --container IMPORTED");
  const EnrolledKey imported = enrolledKey(*module, session, "IMPORTED");
  ASSERT_TRUE(imported.certificate);
  EXPECT_EQ(derOf(imported.certificate.get()), derOf(certificate.get()));
  // CKA_LOCAL is false because the key was made outside the token, not generated on it.
  EXPECT_FALSE(module->flag(session, imported.privateKey, CKA_LOCAL));
  const Bytes data = bytesOf("imported");
  ASSERT_CKR(CKR_OK, signInit(CKM_SHA1_RSA_PKCS, imported.privateKey));
  Bytes signature(256);
  CK_ULONG size = signature.size();
  ASSERT_CKR(CKR_OK, (*module)->C_Sign(session, const_cast<std::uint8_t*>(data.data()), data.size(),
                                       signature.data(), &size));
  signature.resize(size);
  EXPECT_TRUE(verifies(certificate.get(), data, signature));
}

TEST_F(CryptoTest, CertificatesAreIssuedUnderTheCaWithTheirKeyUsage) {
  X509Ptr ca = loadCertificate(vz::test::demoPki() / "ca-root.crt");
  // Each enrolled certificate must carry the CA's signature and issuer name and a 2048-bit key.
  for (const auto* key : {&signing, &encryption}) {
    X509* certificate = key->certificate.get();
    EXPECT_EQ(X509_verify(certificate, X509_get0_pubkey(ca.get())), 1);
    EXPECT_EQ(X509_NAME_cmp(X509_get_issuer_name(certificate), X509_get_subject_name(ca.get())), 0);
    EXPECT_EQ(EVP_PKEY_get_bits(X509_get0_pubkey(certificate)), 2048);
  }
  // Key usage is split: the signing certificate has digitalSignature only, and the encryption
  // certificate has keyEncipherment and dataEncipherment.
  EXPECT_EQ(X509_get_key_usage(signing.certificate.get()), static_cast<std::uint32_t>(KU_DIGITAL_SIGNATURE));
  EXPECT_EQ(X509_get_key_usage(encryption.certificate.get()),
            static_cast<std::uint32_t>(KU_KEY_ENCIPHERMENT | KU_DATA_ENCIPHERMENT));
  X509_NAME* subject = X509_get_subject_name(signing.certificate.get());
  const int index = X509_NAME_get_index_by_NID(subject, NID_commonName, -1);
  ASSERT_GE(index, 0);
  unsigned char* text = nullptr;
  // ASN1_STRING_to_UTF8 allocates text and returns its length, or a negative value on failure;
  // owned frees the buffer when the test ends.
  const int size = ASN1_STRING_to_UTF8(&text, X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, index)));
  const OpenSslBytes owned(text);
  ASSERT_GT(size, 0);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(text), static_cast<std::size_t>(size)), "示范单位");
}

}  // namespace
}  // namespace vz::softkey::test
