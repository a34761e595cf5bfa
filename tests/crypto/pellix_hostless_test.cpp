// libPellix.so in a host without a Qt application object (a signing host of
// another toolkit): the X display goes away while a window of the call is
// open, and nobody answers it. Qt's xcb plug-in would end the host; the call
// fails with the display's text instead, and so do later calls.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <chrono>

#include "crypto/Pellix.h"
#include "tests/crypto/pellix_test_util.h"
#include "tests/support/softkey_fixture.h"
#include "tests/support/xvfb.h"

namespace vz::test::pellix {
namespace {

TEST(PellixHostless, ADisplayThatGoesAwayUnderAnOpenWindowFailsTheCallAndTheHostLives) {
  SoftKeyDir keys;
  keys.createKey();
  Xvfb display;
  display.killAfter(std::chrono::seconds(1));  // the certificate choice or the PIN window is up by then
  const Bytes data(64, 0x5A);
  unsigned char result[PELLIX_SIGN_RESULT_CAPACITY];
  std::uint32_t length = sizeof result;
  const auto sign = [&] { ORVSignData(data.data(), data.size(), nullptr, 0, result, &length); };
  const std::string lost = display.lostText();
  EXPECT_EQ(failureOf(sign), lost);
  EXPECT_EQ(failureOf(sign), lost) << "no window opens on the broken connection";
  EXPECT_EQ(QCoreApplication::instance(), nullptr) << "the library's application went with its display";
}

// The progress window of a long encryption is open: the work stops, the
// window closes and the call fails with the display's text.
TEST(PellixHostless, ADisplayThatGoesAwayUnderAProgressWindowStopsTheWorkAndFailsTheCall) {
  Xvfb display;
  display.killAfter(std::chrono::milliseconds(700));
  const std::size_t plain = 256u << 20;  // seconds of DES-EDE3, even on a fast machine
  Bytes buffer(plain + 64, 0x33);
  std::uint64_t length = plain;
  const Bytes key(24, 0x42);
  const auto encrypt = [&] { ORVEncryptData(buffer.data(), &length, buffer.size(), nullptr, 0, key.data(), 24); };
  EXPECT_EQ(failureOf(encrypt), display.lostText());
  EXPECT_EQ(length, plain) << "the length is left as it was";
}

}  // namespace
}  // namespace vz::test::pellix
