// Windows opened by another shared library, with its own hidden copy of the
// dialog layer, are answered and recorded like the test's own.
#include <gtest/gtest.h>

#include <QCoreApplication>

#include "tests/support/test_env.h"
#include "tests/ui/probe_library.h"
#include "ui/testing/operator.h"

namespace vz::ui::testing {
namespace {

// nm -DC lists the library's dynamic symbols with names demangled, and --defined-only keeps just
// those it defines. The probe's entry point must be exported while no vz::ui:: name may be, so its
// copy of the dialog layer cannot resolve against the test's own copy.
TEST(CrossLibrary, TheProbeLibraryKeepsItsDialogLayerToItself) {
  std::string symbols;
  ASSERT_EQ(vz::test::run("nm -DC --defined-only " + (vz::test::libDir() / "libvz_ui_probe.so").string(), &symbols), 0);
  EXPECT_NE(symbols.find("vz_probe_ask"), std::string::npos);
  EXPECT_EQ(symbols.find("vz::ui::"), std::string::npos) << symbols;
}

// The error buffer is filled beforehand, so its staying "untouched" shows that calls which end in
// an answer do not write it. The two replies are used in order: Ok gives 1, escape gives 0.
TEST(CrossLibrary, ABoxOfAnotherLibraryIsAnsweredAndRecorded) {
  Operator op;
  op.answer({Reply::press(Answer::Ok), Reply::escape()});
  char error[256] = "untouched";
  EXPECT_EQ(vz_probe_ask("印章管理", "加载动态库失败", error, sizeof error), 1);
  EXPECT_EQ(vz_probe_ask("", "第二个", error, sizeof error), 0);
  EXPECT_STREQ(error, "untouched");
  EXPECT_EQ(op.shown(), (std::vector<Shown>{box("印章管理", "加载动态库失败", Icon::Warning),
                                            box("", "第二个", Icon::Warning)}));
  EXPECT_NE(QCoreApplication::instance(), nullptr) << "the host's application stays";
}

TEST(CrossLibrary, AWindowOfAnotherLibraryIsDrivenThroughItsControls) {
  const char* lines[] = {"第一行", "第二行", "第三行"};
  char typed[64] = {};
  Operator op;
  op.answer(Reply::doubleClickLine(2).then(Reply::type("王五")).then(Reply::press(Answer::Ok)));
  EXPECT_EQ(vz_probe_choose(lines, 3, typed, sizeof typed), 2);
  EXPECT_STREQ(typed, "王五");
  op.answer(Reply::doubleClickLine(1).then(Reply::closeBox()));
  EXPECT_EQ(vz_probe_choose(lines, 3, typed, sizeof typed), -1);
  EXPECT_EQ(op.shown(), (std::vector<Shown>{window("CDialog_Example", "选择一行"), window("CDialog_Example", "选择一行")}));
}

}  // namespace
}  // namespace vz::ui::testing
