// The frame of the Pellix exports: Base64 with its decode rules, the thrown
// message texts, the module state, and the certificate fields as text.
#include <openssl/evp.h>

#include <cstring>

#include "common/base64.h"
#include "tests/crypto/pellix_test_util.h"
#include "tests/support/test_env.h"

namespace {

using namespace vz::test::pellix;
using vz::test::CertSpec;

// Decodes into a zeroed 64-byte buffer. The capacity goes in through length and the decoded size
// comes back through it.
std::string decoded(const std::string& text, std::uint32_t capacity, std::uint32_t* length) {
  unsigned char out[64] = {};
  *length = capacity;
  ORVDataBase64Dec(text, out, length);
  // Exactly length bytes are taken, so zero bytes inside the result still count.
  return std::string(reinterpret_cast<char*>(out), *length);
}

TEST(PellixBase64, EncodesWithPaddingAndNoLineBreaks) {
  // One byte makes one group padded with two '='.
  EXPECT_EQ(ORVDataBase64Enc(data("A"), 1), "QQ==");
  EXPECT_EQ(ORVDataBase64Enc(data("abc"), 3), "YWJj");
  // Zero length gives an empty text rather than a failure, and so does a null pointer on the next
  // line.
  EXPECT_EQ(ORVDataBase64Enc(data("abc"), 0), "");
  EXPECT_EQ(ORVDataBase64Enc(nullptr, 5), "");
  const std::string long100(100, '\xFF');
  const std::string text = ORVDataBase64Enc(data(long100), 100);
  // 100 bytes make 34 groups of 3, the last one short, each written as 4 characters: 136.
  EXPECT_EQ(text.size(), 136u);
  // No line breaks appear, even well past 76 characters.
  EXPECT_EQ(text.find('\n'), std::string::npos);
}

TEST(PellixBase64, DecodeRules) {
  struct Case {
    std::string text;
    std::uint32_t capacity;
    std::string result;
  };
  // Each capacity is exactly the decoded size, so no case overruns. Spaces, CR and LF are skipped,
  // padding is optional, a lone character decodes to nothing, and '=' is skipped wherever it
  // stands.
  const Case cases[] = {
      {"YW Jj\r\n", 3, "abc"},
      {"QQ==", 3, "A"},
      {"QQ", 3, "A"},
      {"Q", 3, ""},
      {"", 3, ""},
      {std::string("YWJj\0YWJj", 9), 8, "abc"},   // a zero at a group start ends the text
      {std::string("YW\0Jj", 5), 8, "abc"},       // inside a group it is skipped
      {"=Y=W=J=j=", 3, "abc"},
  };
  for (const auto& c : cases) {
    std::uint32_t length = 0;
    EXPECT_EQ(decoded(c.text, c.capacity, &length), c.result) << c.text;
    EXPECT_EQ(length, c.result.size()) << c.text;
  }
}

TEST(PellixBase64, OverrunAndMissingBufferFail) {
  unsigned char out[8] = {};
  std::uint32_t length = 2;
  // Capacity 2 cannot hold the 3 decoded bytes.
  EXPECT_EQ(failureOf([&] { ORVDataBase64Dec("YW Jj\r\n", out, &length); }), kResultTooLong);
  EXPECT_EQ(length, 2u);  // unchanged on failure
  // A null output buffer is refused, and so is a null length on the next line.
  EXPECT_EQ(failureOf([&] { ORVDataBase64Dec("YWJj", nullptr, &length); }), kBadArgument);
  EXPECT_EQ(failureOf([&] { ORVDataBase64Dec("YWJj", out, nullptr); }), kBadArgument);
}

TEST(PellixFrame, FailureTextLivesInOneBufferUntilTheNextFailure) {
  const char* first = nullptr;
  try {
    // A null input is refused; failures are thrown as const char* pointing into the module's text
    // buffer.
    ORVGetDigest(nullptr, 1, nullptr, 0, nullptr, nullptr);
  } catch (const char* message) {
    first = message;
  }
  ASSERT_NE(first, nullptr);
  EXPECT_STREQ(first, kBadArgument.c_str());
  std::uint32_t length = 50;
  unsigned char digest[50];
  // This call succeeds, and first still reads the old text afterwards.
  ORVGetDigest(data("abc"), 3, nullptr, 0, digest, &length);  // a success leaves the text alone
  EXPECT_STREQ(first, kBadArgument.c_str());
  length = 50;
  const std::string second = failureOf([&] { ORVGetFileDigest("/nonexistent/file", nullptr, 0, digest, &length); });
  EXPECT_EQ(second, kFileError);
  // first was never reassigned: the second failure rewrote the text it points to.
  EXPECT_STREQ(first, kFileError.c_str());  // the same buffer, overwritten
}

TEST(PellixFrame, CurrentAndLastSignerCertificates) {
  EXPECT_EQ(ORVGetSignCert(), "");
  // The value is not checked when set; clearing empties it again.
  ORVSetCert("not even Base64");  // stored unchecked
  ORVClearCert();
  EXPECT_EQ(ORVGetSignCert(), "");
}

// ---- certificate fields ---------------------------------------------------

struct ItemCertificate {
  // A 2048-bit RSA key; its DER public key is 270 bytes, the 540 hex characters item 8 returns.
  vz::EvpPkeyPtr key = vz::test::rsaKey(2048);
  Bytes der;
  explicit ItemCertificate(CertSpec spec) { der = vz::test::makeCertificate(spec, key.get(), key.get()); }
  // Returns the module's result: 1 when the item was written or sized, 0 when it was not done.
  int item(std::uint32_t number, char* out, std::uint32_t* length) const {
    return ORVCertGetItemInfo(der.data(), static_cast<std::uint32_t>(der.size()), number, out, length);
  }
  // The text of an item with a buffer of the given capacity.
  std::string text(std::uint32_t number, std::uint32_t capacity = 2000, std::uint32_t* length = nullptr) const {
    // With 8 spare bytes and 0x7F filler, the returned string ends only at a zero the module
    // wrote.
    std::vector<char> out(capacity + 8, '\x7F');
    std::uint32_t n = capacity;
    // length carries the capacity in and the module's length out; every call here must succeed.
    EXPECT_EQ(item(number, out.data(), &n), 1) << number;
    if (length) *length = n;
    return out.data();
  }
};

CertSpec sampleSpec() {
  CertSpec spec;
  spec.serial = {0xA1, 0xB2};
  // A quoted value and Chinese characters exercise item 7's quoting and its UTF-8 output.
  spec.subject = {{"C", "CN"}, {"O", "Unit \"A\""}, {"CN", "张三"}};
  spec.issuer = {{"C", "CN"}, {"CN", "Demo CA"}};
  // SHA-1 gives item 3 the name sha1WithRSAEncryption.
  spec.digest = EVP_sha1();
  // Both extensions are read back through item 9.
  spec.subjectKeyIdentifier = true;
  spec.keyUsage = "digitalSignature";
  return spec;
}

TEST(PellixItemInfo, ItemsOneToEight) {
  const ItemCertificate cert(sampleSpec());
  std::uint32_t length = 0;
  // Capacity 3 holds "V3" and its zero; length reports 2, without the zero.
  EXPECT_EQ(cert.text(1, 3, &length), "V3");
  EXPECT_EQ(length, 2u);
  // The serial {0xA1, 0xB2} as lowercase hex.
  EXPECT_EQ(cert.text(2, 100, &length), "a1b2");
  EXPECT_EQ(length, 4u);
  // 21 characters plus the zero exactly fill 22.
  EXPECT_EQ(cert.text(3, 22, &length), "sha1WithRSAEncryption");
  EXPECT_EQ(length, 21u);
  // Item 4 is the issuer name.
  EXPECT_EQ(cert.text(4, 200, &length), "C=CN, CN=Demo CA");
  EXPECT_EQ(length, 17u);  // characters written with the terminator
  EXPECT_EQ(cert.text(5, 11, &length), "2020-03-01");
  EXPECT_EQ(length, 11u);  // unchanged: the capacity the caller set
  EXPECT_EQ(cert.text(6, 11), "2030-03-01");
  // The value Unit "A" comes out as 'Unit ''A''': wrapped in single quotes, with each double quote
  // written as two single quotes.
  EXPECT_EQ(cert.text(7, 200, &length), "C=CN, O='Unit ''A''', CN=张三");
  // Capacity 541 fits 540 hex characters and the zero; length counts without the zero.
  const std::string key = cert.text(8, 541, &length);
  EXPECT_EQ(key.size(), 540u);
  EXPECT_EQ(length, 540u);
  // A DER SEQUENCE header followed by the INTEGER header of the 257-byte modulus.
  EXPECT_TRUE(key.starts_with("3082010a0282010100"));
}

TEST(PellixItemInfo, LengthsWithoutAnOutputBuffer) {
  const ItemCertificate cert(sampleSpec());
  struct Case {
    std::uint32_t item, expected;
  };
  const std::string subject = "C=CN, O='Unit ''A''', CN=张三";
  // Without a buffer, length returns the size. Items 4 and 7 count the zero, items 5 and 6 give 10
  // date characters, and item 9 gives the 22-byte first extension.
  for (const Case c : {Case{1, 2}, {2, 4}, {3, 21}, {4, 17}, {5, 10}, {6, 10},
                       {7, static_cast<std::uint32_t>(subject.size() + 1)}, {8, 540}, {9, 22}}) {
    // Any starting value is overwritten.
    std::uint32_t length = 12345;
    EXPECT_EQ(cert.item(c.item, nullptr, &length), 1) << c.item;
    EXPECT_EQ(length, c.expected) << c.item;
  }
}

TEST(PellixItemInfo, NamesAreCutToTheCapacity) {
  const ItemCertificate cert(sampleSpec());
  std::uint32_t length = 0;
  // Capacity 6: five characters and a zero, so the cut falls after "C=CN,".
  EXPECT_EQ(cert.text(4, 6, &length), "C=CN,");
  EXPECT_EQ(length, 6u);
  // A cut never splits a character: "张" takes three bytes.
  const std::string subject = "C=CN, O='Unit ''A''', CN=张三";
  // inside leaves room for only two of the three bytes of 张, so the whole character and everything
  // after it are dropped.
  const std::uint32_t inside = static_cast<std::uint32_t>(subject.find("张") + 2);
  EXPECT_EQ(cert.text(7, inside, &length), subject.substr(0, subject.find("张")));
  // Capacity 0 asks for the size.
  char out[4] = {'x', 'x', 'x', 0};
  // A zero capacity gets only the size; out keeps its "xxx".
  length = 0;
  EXPECT_EQ(cert.item(7, out, &length), 1);
  EXPECT_EQ(length, subject.size() + 1);
  EXPECT_STREQ(out, "xxx");
}

TEST(PellixItemInfo, SerialAndKeyTextsNeedTheirCapacity) {
  const ItemCertificate cert(sampleSpec());
  char out[600];
  std::uint32_t length = 4;  // "a1b2" without room for the terminator
  EXPECT_EQ(failureOf([&] { cert.item(2, out, &length); }), kResultTooLong);
  // 540 hex characters need 541 bytes.
  length = 540;
  EXPECT_EQ(failureOf([&] { cert.item(8, out, &length); }), kResultTooLong);
  CertSpec one;
  one.serial = {0x01};
  // A one-byte serial gives two hex digits, which capacity 3 fits along with the zero.
  EXPECT_EQ(ItemCertificate(one).text(2, 3), "01");
}

TEST(PellixItemInfo, ExtensionByIdentifierOrTheFirst) {
  const ItemCertificate cert(sampleSpec());
  // The buffer is also input: it holds the dotted identifier of the wanted extension, here key
  // usage.
  char out[64] = "2.5.29.15";
  std::uint32_t length = sizeof out;
  ASSERT_EQ(cert.item(9, out, &length), 1);
  EXPECT_EQ(length, 4u);
  // The extension's value as DER: a BIT STRING with the digitalSignature bit.
  EXPECT_EQ(Bytes(out, out + 4), (Bytes{0x03, 0x02, 0x07, 0x80}));
  out[0] = '\0';  // empty: the first extension, the key identifier
  length = sizeof out;
  ASSERT_EQ(cert.item(9, out, &length), 1);
  // 22 bytes: a two-byte OCTET STRING header around a 20-byte identifier.
  EXPECT_EQ(length, 22u);
  EXPECT_EQ(static_cast<unsigned char>(out[0]), 0x04);
  std::strcpy(out, "2.5.29.19");  // not in the certificate
  length = sizeof out;
  // Basic constraints are absent, so the result is 0: not done, but no failure.
  EXPECT_EQ(cert.item(9, out, &length), 0);
  std::strcpy(out, "2.5.29.14");
  length = 22;  // no room for the terminating zero
  EXPECT_EQ(failureOf([&] { cert.item(9, out, &length); }), kResultTooLong);
}

TEST(PellixItemInfo, NotDoneAndFailures) {
  const ItemCertificate cert(sampleSpec());
  char out[100];
  std::uint32_t length = 100;
  // A null certificate, a null length and unknown item numbers give 0 rather than a failure.
  EXPECT_EQ(ORVCertGetItemInfo(nullptr, 10, 1, out, &length), 0);
  EXPECT_EQ(ORVCertGetItemInfo(cert.der.data(), static_cast<std::uint32_t>(cert.der.size()), 1, out, nullptr), 0);
  for (std::uint32_t item : {0u, 10u, 0xFFFFFFFFu}) EXPECT_EQ(cert.item(item, out, &length), 0) << item;
  const Bytes junk(100, 0x30);
  const std::string text =
      failureOf([&] { ORVCertGetItemInfo(junk.data(), static_cast<std::uint32_t>(junk.size()), 1, out, &length); });
  // Bad DER fails with the module's decode prefix followed by OpenSSL's error text.
  EXPECT_TRUE(text.starts_with("证书解码失败：error:")) << text;
  // A zero certificate length is a bad argument, unlike a null pointer, which gives 0.
  EXPECT_EQ(failureOf([&] { ORVCertGetItemInfo(cert.der.data(), 0, 1, out, &length); }), kBadArgument);
  CertSpec v1;
  v1.version = 1;
  // A version 1 certificate reads "V1" and has no extensions.
  EXPECT_EQ(ItemCertificate(v1).text(1, 3), "V1");
  out[0] = '\0';
  EXPECT_EQ(ItemCertificate(v1).item(9, out, &length), 0);  // no extensions at all
}

}  // namespace
