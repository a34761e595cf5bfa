// Certificate fields as text (the module's item info) on certificates made
// here with exactly the fields each case needs.
#include <gtest/gtest.h>

#include "crypto/core/certificate.h"
#include "crypto/core/failure.h"
#include "tests/support/cert_factory.h"

namespace {

using namespace vz::crypto;
using vz::test::Bytes;
using vz::test::CertSpec;

// Makes a self-signed certificate: the same new RSA key is both the subject key and the signer.
Certificate make(const CertSpec& spec, int bits = 1024) {
  auto key = vz::test::rsaKey(bits);
  return Certificate(vz::test::makeCertificate(spec, key.get(), key.get()));
}

TEST(CertificateText, SerialWithoutOneLeadingZeroByte) {
  struct Case {
    Bytes serial;
    const char* text;
  };
  const Case cases[] = {
      {{0xA1, 0xB2}, "a1b2"},  // encoded 00 A1 B2
      {{0x01}, "01"},
      {{0x7F, 0x00, 0x10}, "7f0010"},
      {{0x80}, "80"},          // encoded 00 80
      {{0x00}, ""},            // serial 0 is the single byte 00
  };
  // serialText is the serial's content in lower-case hex after dropping one leading 00 byte, the
  // byte DER adds when the top bit is set. Serial 0 is that single byte, so it prints as an empty
  // string.
  for (const auto& c : cases) {
    CertSpec spec;
    spec.serial = c.serial;
    EXPECT_EQ(make(spec).serialText(), c.text);
  }
}

TEST(CertificateText, VersionAlgorithmAndDates) {
  CertSpec v1;
  v1.version = 1;
  v1.digest = EVP_sha1();
  const Certificate a = make(v1);
  EXPECT_EQ(a.versionText(), "V1");
  // The dates come from CertSpec's defaults, and only the date part of each time is printed, in
  // year-month-day form.
  EXPECT_EQ(a.signatureAlgorithmName(), "sha1WithRSAEncryption");
  EXPECT_EQ(a.notBeforeDate(), "2020-03-01");
  EXPECT_EQ(a.notAfterDate(), "2030-03-01");

  CertSpec v3;
  // One time before 2000 and one after 2049 check that both time encodings give full four-digit
  // years.
  v3.notBefore = "19991231235959Z";
  v3.notAfter = "20500101000000Z";  // GeneralizedTime beyond 2049
  const Certificate b = make(v3);
  EXPECT_EQ(b.versionText(), "V3");
  EXPECT_EQ(b.signatureAlgorithmOid(), "1.2.840.113549.1.1.11");
  // The default digest has no name here, so the name reads "unknown" while the dotted OID is still
  // given.
  EXPECT_EQ(b.signatureAlgorithmName(), "unknown");
  EXPECT_EQ(b.notBeforeDate(), "1999-12-31");
  EXPECT_EQ(b.notAfterDate(), "2050-01-01");

  CertSpec md5;
  md5.digest = EVP_md5();
  EXPECT_EQ(make(md5).signatureAlgorithmName(), "md5WithRSAEncryption");
}

TEST(CertificateText, NamesInX500FormWithSingleQuotes) {
  CertSpec spec;
  spec.subject = {{"C", "CN"}, {"ST", "北京"}, {"O", "Unit, Ltd."}, {"OU", "say \"hi\""}, {"CN", "张三"},
                  {"emailAddress", "a@b.c"}};
  spec.issuer = {{"C", "CN"}, {"O", "Vidozozir Demo"}, {"CN", "Root CA"}};
  const Certificate cert = make(spec);
  // Values containing a comma or a double quote are wrapped in single quotes, with the inner
  // double quotes shown as doubled single quotes. ST is shown as S and emailAddress as E, and
  // non-ASCII text stays UTF-8.
  EXPECT_EQ(cert.subjectText(), "C=CN, S=北京, O='Unit, Ltd.', OU='say ''hi''', CN=张三, E=a@b.c");
  EXPECT_EQ(cert.issuerText(), "C=CN, O=Vidozozir Demo, CN=Root CA");
  // commonNamePart returns the first CN value, or the whole text unchanged when there is none.
  EXPECT_EQ(commonNamePart(cert.subjectText()), "张三");
  EXPECT_EQ(commonNamePart(cert.issuerText()), "Root CA");
  EXPECT_EQ(commonNamePart("O=No Common Name"), "O=No Common Name");
  EXPECT_EQ(commonNamePart("CN=a, CN=b"), "a");

  CertSpec blank;
  blank.subject = {{"CN", " padded "}, {"1.2.3.5", ""}, {"1.2.3.4", "x;y"}};
  // Leading or trailing spaces, an empty value and a semicolon also force quoting. Attributes
  // without a short name appear as "OID." followed by the dotted number.
  EXPECT_EQ(make(blank).subjectText(), "CN=' padded ', OID.1.2.3.5='', OID.1.2.3.4='x;y'");
}

TEST(CertificateText, PublicKeyIsTheDerOfTheRsaKey) {
  const Certificate cert = make({}, 2048);
  const std::string hex = cert.publicKeyHex();
  EXPECT_EQ(hex.size(), 540u);  // 270 bytes: SEQUENCE { INTEGER n (257), INTEGER e (3) }
  EXPECT_EQ(hex.substr(0, 18), "3082010a0282010100");
  EXPECT_EQ(hex.substr(hex.size() - 10), "0203010001");
  // modulusBytes is the key size in bytes: 2048 bits divided by 8 gives 256.
  EXPECT_EQ(cert.modulusBytes(), 256u);
}

TEST(CertificateText, ExtensionsByIdentifierOrTheFirst) {
  CertSpec spec;
  spec.subjectKeyIdentifier = true;
  spec.keyUsage = "digitalSignature";
  const Certificate cert = make(spec);
  // An empty identifier selects the first extension, here the subject key identifier. Its 22 bytes
  // are a tag, a length and a 20-byte identifier.
  const auto first = cert.extensionValue("");
  ASSERT_TRUE(first);
  EXPECT_EQ(first->at(0), 0x04);  // the key identifier: an OCTET STRING
  EXPECT_EQ(first->size(), 22u);
  const auto usage = cert.extensionValue("2.5.29.15");
  ASSERT_TRUE(usage);
  EXPECT_EQ(*usage, (Bytes{0x03, 0x02, 0x07, 0x80}));  // BIT STRING: digitalSignature
  // A missing extension gives an empty optional, and a V1 certificate has no extensions at all.
  EXPECT_FALSE(cert.extensionValue("2.5.29.19"));
  CertSpec v1;
  v1.version = 1;
  EXPECT_FALSE(make(v1).extensionValue(""));
}

TEST(CertificateText, SignatureCheckAgainstAnIssuer) {
  auto caKey = vz::test::rsaKey(2048, 1);
  auto userKey = vz::test::rsaKey(1024, 2);
  CertSpec caSpec;
  caSpec.subject = {{"CN", "CA"}};
  const Certificate ca(vz::test::makeCertificate(caSpec, caKey.get(), caKey.get()));
  CertSpec userSpec;
  userSpec.issuer = caSpec.subject;
  const Certificate user(vz::test::makeCertificate(userSpec, userKey.get(), caKey.get()));
  const Certificate selfSigned(vz::test::makeCertificate({}, userKey.get(), userKey.get()));
  // The user certificate names the CA as issuer and carries the CA key's signature. The
  // self-signed certificate was signed by another key and fails, and the CA certificate verifies
  // against itself.
  EXPECT_TRUE(user.isSignedBy(ca));
  EXPECT_FALSE(selfSigned.isSignedBy(ca));
  EXPECT_TRUE(ca.isSignedBy(ca));
}

TEST(CertificateText, UndecodableBytesFailWithOpenSslsText) {
  // Undecodable bytes raise a Failure with code 0 and a message made of the fixed prefix followed
  // by OpenSSL's error text, which begins with "error:".
  const Bytes junk = {0x30, 0x82, 0x10, 0x00, 0x01};
  try {
    Certificate cert(junk);
    FAIL() << "no failure";
  } catch (const Failure& failure) {
    EXPECT_EQ(failure.code(), 0u);
    EXPECT_TRUE(std::string(failure.what()).starts_with("证书解码失败：error:")) << failure.what();
  }
}

}  // namespace
