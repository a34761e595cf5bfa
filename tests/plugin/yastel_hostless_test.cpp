// The plug-in in a host without a Qt application object (a signing host of
// another toolkit, or a command-line host): a single seal needs no window at
// all; without a display, whatever would need a window fails with 0 instead
// of aborting or hanging the host.
#include <QCoreApplication>
#include <chrono>
#include <filesystem>

#include "plugin/Yastel.h"
#include "tests/plugin/yastel_test_util.h"
#include "tests/support/test_env.h"
#include "tests/support/xvfb.h"

namespace vz::test::yastel {
namespace {

class YastelHostlessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SoftKeySpec spec;
    spec.enrol = false;
    keys.createKey(spec);
  }
  SoftKeyDir keys;
  // No display of any kind.
  ScopedEnv noX_{"DISPLAY", std::nullopt}, noWayland_{"WAYLAND_DISPLAY", std::nullopt},
      noPlatform_{"QT_QPA_PLATFORM", std::nullopt};
};

TEST_F(YastelHostlessTest, OneSealIsReadWithoutAnyWindow) {
  writeSlot(2, slotBytes("AB", 0x01, 0x02, {0xF1, 0xF2, 0xF3}));
  const HostKey key;
  unsigned long length = 0;
  ASSERT_EQ(ORVReadSignPic(key.session(), nullptr, &length), 1);
  EXPECT_EQ(length, 8u);
  Bytes picture(length);
  ASSERT_EQ(ORVReadSignPic(key.session(), picture.data(), &length), 1);
  picture.resize(length);
  EXPECT_EQ(picture, pictureResult(0x01, 0x02, {0xF1, 0xF2, 0xF3}));
  EXPECT_EQ(QCoreApplication::instance(), nullptr);
}

TEST_F(YastelHostlessTest, WhatNeedsAWindowFailsWithoutADisplay) {
  struct Case {
    const char* what;
    std::vector<Bytes> sealSlots;
  };
  const Case cases[] = {
      {"no seal (a warning box)", {}},
      {"two seals (the chooser)", {slotBytes("A", 1, 1, {0x01}), slotBytes("B", 2, 2, {0x02})}},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.what);
    for (std::size_t slot = 0; slot < test.sealSlots.size(); ++slot) writeSlot(static_cast<int>(slot + 1), test.sealSlots[slot]);
    const HostKey key;
    unsigned long length = 0xDEAD;
    EXPECT_EQ(ORVReadSignPic(key.session(), nullptr, &length), 0);
    EXPECT_EQ(length, 0xDEADu);
  }
  unsigned char* certificate = nullptr;
  unsigned long length = 0;
  EXPECT_EQ(ORVLoadCertEx(0, &certificate, &length), 0) << "no certificate on the key, and no box to say so";
  EXPECT_EQ(certificate, nullptr);
  EXPECT_EQ(QCoreApplication::instance(), nullptr);
}

// DISPLAY names an X display that nobody serves: Qt would end the host; the
// plug-in finds out first and gives 0.
TEST_F(YastelHostlessTest, WhatNeedsAWindowFailsWhenTheDisplayCannotBeReached) {
  int number = 180;
  while (std::filesystem::exists("/tmp/.X11-unix/X" + std::to_string(number))) ++number;
  const ScopedEnv unreachable("DISPLAY", ":" + std::to_string(number));
  writeSlot(1, slotBytes("A", 1, 1, {0x01}));
  writeSlot(2, slotBytes("B", 2, 2, {0x02}));
  const HostKey key;
  unsigned long length = 0xDEAD;
  EXPECT_EQ(ORVReadSignPic(key.session(), nullptr, &length), 0) << "the chooser cannot open";
  EXPECT_EQ(length, 0xDEADu);
  EXPECT_EQ(QCoreApplication::instance(), nullptr);
}

// The seal chooser is open when the X server goes away: Qt's xcb plug-in
// would end the host; the call gives 0 and so does the next.
TEST_F(YastelHostlessTest, ADisplayThatGoesAwayUnderTheOpenChooserFailsTheCallAndTheHostLives) {
  writeSlot(1, slotBytes("A", 1, 1, {0x01}));
  writeSlot(2, slotBytes("B", 2, 2, {0x02}));
  const HostKey key;
  Xvfb display;
  display.killAfter(std::chrono::seconds(1));  // the chooser is up by then and waits for a person
  unsigned long length = 0xDEAD;
  EXPECT_EQ(ORVReadSignPic(key.session(), nullptr, &length), 0);
  EXPECT_EQ(ORVReadSignPic(key.session(), nullptr, &length), 0);
  EXPECT_EQ(length, 0xDEADu);
}

}  // namespace
}  // namespace vz::test::yastel
