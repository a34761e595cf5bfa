// The certificates on the open key: count, DER with its size protocol, container names.
#include <set>

#include "common/openssl_ptr.h"
#include "tests/tokenstore/olbrith_fixture.h"

namespace vz::olbrith_test {
namespace {

using vz::test::SoftKeySpec;

// Parses the DER and returns the subject CN, or a marker text when parsing fails, so a bad buffer
// shows up as a mismatch rather than a crash. The CN is cut to fit the 256-byte buffer.
std::string commonName(const std::vector<unsigned char>& der) {
  const unsigned char* p = der.data();
  const X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  if (cert == nullptr) return "<not a certificate>";
  char cn[256] = {};
  X509_NAME_get_text_by_NID(X509_get_subject_name(cert.get()), NID_commonName, cn, sizeof cn);
  return cn;
}

class CertificatesTest : public OlbrithTest {
 protected:
  SoftKeySpec spec;
  void SetUp() override {
    spec.serial = "CERT0001";
    keys.createKey(spec);  // enrolled: a signing and an encryption certificate
  }
};

TEST_F(CertificatesTest, CountsTheKeysCertificates) {
  const unsigned long session = open();
  unsigned char count = 0;
  // GetCertCount returns 1 on success. The enrolled key holds a signing and an encryption
  // certificate, hence 2.
  EXPECT_EQ(GetCertCount(session, &count), 1);
  EXPECT_EQ(count, 2);
}

TEST_F(CertificatesTest, ReadCertAnswersTheSizeThenCopiesTheDerAndAZero) {
  const unsigned long session = open();
  for (unsigned char index = 0; index < 2; ++index) {
    unsigned long length = 0;
    // A null buffer asks only for the size; the checks below show that length covers the DER plus
    // one terminating zero.
    ASSERT_EQ(ReadCert(session, index, nullptr, &length), 1);
    ASSERT_GT(length, 100u);
    // Eight extra 0xEE bytes after the reported length reveal any write past it.
    std::vector<unsigned char> buffer(length + 8, 0xEE);
    const unsigned long asked = length;
    ASSERT_EQ(ReadCert(session, index, buffer.data(), &length), 1);
    EXPECT_EQ(length, asked) << "the length is left as it was";
    EXPECT_EQ(buffer[asked - 1], 0) << "terminator behind the DER";
    EXPECT_EQ(buffer[asked], 0xEE) << "nothing written beyond it";
    // Dropping the terminator leaves exactly the DER for commonName.
    buffer.resize(asked - 1);
    EXPECT_EQ(commonName(buffer), spec.holder);
  }
}

TEST_F(CertificatesTest, ReadCertRefusesAShortBufferAndAMissingIndex) {
  const unsigned long session = open();
  unsigned long length = 0;
  ASSERT_EQ(ReadCert(session, 0, nullptr, &length), 1);
  std::vector<unsigned char> buffer(length, 0xEE);
  // One byte short of the reported size must be refused before anything is copied, as buffer[0]
  // shows.
  unsigned long shortLength = length - 1;  // no room for the terminator
  EXPECT_EQ(ReadCert(session, 0, buffer.data(), &shortLength), 0);
  EXPECT_EQ(buffer[0], 0xEE) << "nothing copied";
  unsigned long beyond = length;
  // Index 2 is past the two certificates; it fails both for a copy and for a size query.
  EXPECT_EQ(ReadCert(session, 2, buffer.data(), &beyond), 0);
  unsigned long query = 0;
  EXPECT_EQ(ReadCert(session, 2, nullptr, &query), 0);
}

TEST_F(CertificatesTest, ContainerNamesAreTheKeyPairIdentifiers) {
  const unsigned long session = open();
  std::set<std::string> names;
  for (unsigned char index = 0; index < 2; ++index) {
    char name[300] = {};
    ASSERT_EQ(GetContainterName(session, index, name), 1);
    // Each container name contains the key's serial, and the set below shows the two differ.
    EXPECT_NE(std::string(name).find(spec.serial), std::string::npos) << name;
    names.insert(name);
  }
  EXPECT_EQ(names.size(), 2u) << "each pair has its own container";
  char name[300] = {};
  // An index past the last pair fails and leaves the buffer an empty string.
  EXPECT_EQ(GetContainterName(session, 2, name), 0);
  EXPECT_EQ(name[0], '\0');
}

TEST_F(OlbrithTest, AKeyWithoutCertificatesHasNone) {
  SoftKeySpec spec;
  spec.enrol = false;
  keys.createKey(spec);
  const unsigned long session = open();
  // Preset to a nonzero value to show that a failure does not write the count.
  unsigned char count = 77;
  EXPECT_EQ(GetCertCount(session, &count), 0);
  EXPECT_EQ(count, 77) << "the count is left alone";
  char name[300] = {};
  EXPECT_EQ(GetContainterName(session, 0, name), 0);
}

TEST_F(CertificatesTest, ASearchThatCannotStartFindsNothing) {
  // With every object search refused, both the count and the size query fail, because both depend
  // on a search.
  vz::test::ScopedEnv fault("SOFTKEY_FAULT", "C_FindObjectsInit=CKR_OPERATION_ACTIVE");  // read at C_Initialize
  const unsigned long session = open();
  unsigned char count = 0;
  EXPECT_EQ(GetCertCount(session, &count), 0);
  unsigned long length = 0;
  EXPECT_EQ(ReadCert(session, 0, nullptr, &length), 0);
}

}  // namespace
}  // namespace vz::olbrith_test
