// Olbrith's session, serial, PIN and certificate operations on SoftHSM2, a
// module nobody here wrote. SoftHSM2 always shows one more, uninitialised
// token beside those it holds.
#include <set>

#include "tests/support/softhsm_fixture.h"
#include "tests/tokenstore/olbrith_fixture.h"

namespace vz::olbrith_test {
namespace {

using vz::test::SoftHsmDir;
using vz::test::SoftHsmTokenSpec;

// Each test starts with two fresh tokens: the first initialised from a spec with enrol set, which
// the certificate test below finds holding two certificates; the second from a default spec that
// differs only in its label. initToken returns each token's serial.
class SoftHsmTest : public ::testing::Test {
 protected:
  SoftHsmDir hsm;
  SoftHsmTokenSpec spec;
  std::string first, second;

  void SetUp() override {
    spec.enrol = true;
    // The serials are kept as initToken returns them; the tests pass them through padded()
    // wherever they compare them with what the module reports.
    first = hsm.initToken(spec);
    SoftHsmTokenSpec plain;
    plain.label = "Second Token";
    second = hsm.initToken(plain);
  }
  // CloseDevice(0) runs after every test, whatever session it opened.
  void TearDown() override { CloseDevice(0); }

  unsigned long open(const std::string& serial) { return openKey(serial); }
};

TEST_F(SoftHsmTest, ListsItsTokensAndTheSpareOne) {
  SerialBuffers list;
  unsigned long count = 0;
  ASSERT_EQ(ListToken(list.pointers.data(), &count), 1);
  // Two initialised tokens plus SoftHSM's spare uninitialised one make three.
  ASSERT_EQ(count, 3u);
  std::set<std::string> serials;
  for (std::size_t i = 0; i < 3; ++i) {
    // Each serial buffer must hold exactly 16 characters followed by a terminator at index 16.
    EXPECT_EQ(list.buffers[i][16], '\0');
    serials.insert(list.serial(i));
  }
  EXPECT_TRUE(serials.count(padded(first))) << first;
  EXPECT_TRUE(serials.count(padded(second))) << second;
}

TEST_F(SoftHsmTest, OpensATokenByItsSerialAndReadsItBack) {
  // This test opens with the padded serial and the others with the serial as returned; the tests
  // expect both forms to reach the token.
  const unsigned long session = open(padded(second));
  char serial[17] = {};
  unsigned long length = 0;
  ASSERT_EQ(GetCardID(session, serial, &length), 1);
  EXPECT_EQ(std::string(serial), padded(second));
  EXPECT_EQ(length, 16u);
  SerialBuffers list;
  unsigned long count = 0;
  // Listing is refused, returning 0, while a session is open.
  EXPECT_EQ(ListToken(list.pointers.data(), &count), 0) << "while a token is open";
}

TEST_F(SoftHsmTest, VerifiesTheUserPin) {
  const unsigned long session = open(first);
  auto verify = [&](const std::string& pin) {
    return VerifyPin(session, reinterpret_cast<const unsigned char*>(pin.data()), static_cast<unsigned char>(pin.size()));
  };
  EXPECT_EQ(verify(spec.userPin), 1);
  EXPECT_EQ(verify("000"), 0);
  EXPECT_EQ(verify(spec.soPin), 0) << "the SO PIN is not the user's";
  // After two refused PINs the user PIN still verifies, so those failures did not lock the token.
  EXPECT_EQ(verify(spec.userPin), 1);
}

TEST_F(SoftHsmTest, ReadsTheEnrolledCertificates) {
  const unsigned long session = open(first);
  unsigned char count = 0;
  ASSERT_EQ(GetCertCount(session, &count), 1);
  EXPECT_EQ(count, 2);
  for (unsigned char index = 0; index < 2; ++index) {
    unsigned long length = 0;
    // A null buffer asks only for the length; the second call then reads into a buffer of exactly
    // that size.
    ASSERT_EQ(ReadCert(session, index, nullptr, &length), 1);
    std::vector<unsigned char> der(length);
    ASSERT_EQ(ReadCert(session, index, der.data(), &length), 1);
    // The buffer is expected to end in a zero byte.
    EXPECT_EQ(der.back(), 0);
    EXPECT_EQ(der[0], 0x30) << "a DER sequence";
    char name[300] = {};
    EXPECT_EQ(GetContainterName(session, index, name), 1);
    EXPECT_GT(std::string(name).size(), 0u);
  }
  CloseDevice(session);
  const unsigned long plain = open(second);
  // The sentinel 9 shows that a failed count leaves its output untouched.
  unsigned char none = 9;
  EXPECT_EQ(GetCertCount(plain, &none), 0);
  EXPECT_EQ(none, 9);
}

}  // namespace
}  // namespace vz::olbrith_test
