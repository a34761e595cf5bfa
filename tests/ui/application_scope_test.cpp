// A library's windows in hosts that have no Qt application object, or no
// display at all. This program makes no QApplication of its own.
#include <gtest/gtest.h>

#include <QApplication>
#include <QCoreApplication>
#include <thread>

#include "tests/support/test_env.h"
#include "tests/ui/probe_library.h"
#include "ui/application_scope.h"
#include "ui/testing/operator.h"

namespace vz::ui::testing {
namespace {

int gArgc = 1;
char gName[] = "host";
char* gArgv[] = {gName, nullptr};

TEST(ApplicationScope, AHostWithoutApplicationGetsOneForEachCall) {
  ASSERT_EQ(QCoreApplication::instance(), nullptr);
  Operator op;  // made before any application exists
  op.answer({Reply::press(Answer::Ok), Reply::press(Answer::Cancel)});
  char error[256] = {};
  EXPECT_EQ(vz_probe_ask("印章管理", "第一次", error, sizeof error), 1);
  EXPECT_EQ(QCoreApplication::instance(), nullptr) << "the application goes with the call";
  EXPECT_EQ(vz_probe_ask("印章管理", "第二次", error, sizeof error), 0);
  EXPECT_EQ(QCoreApplication::instance(), nullptr);
  EXPECT_EQ(op.shown(), (std::vector<Shown>{box("印章管理", "第一次", Icon::Warning),
                                            box("印章管理", "第二次", Icon::Warning)}));
}

TEST(ApplicationScope, AHostWithoutAnyDisplayGetsAnErrorTextInsteadOfAnAbort) {
  std::string output;
  const int status = vz::test::run(
      "env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM " + (vz::test::binDir() / "ui_no_display_probe").string(),
      &output);
  EXPECT_EQ(status, 0) << output;
  EXPECT_EQ(output, "error: 无法显示窗口：没有图形显示（DISPLAY、WAYLAND_DISPLAY 与 QT_QPA_PLATFORM 均未设置）\n");
}

TEST(ApplicationScope, AHostApplicationWithoutWidgetsGetsAnErrorText) {
  QCoreApplication host(gArgc, gArgv);
  char error[256] = {};
  EXPECT_EQ(vz_probe_ask("", "不应出现", error, sizeof error), -1);
  EXPECT_STREQ(error, "无法显示窗口：宿主程序的 Qt 应用对象不支持窗口（需要 QApplication）");
  EXPECT_EQ(QCoreApplication::instance(), &host);
}

TEST(ApplicationScope, AHostsOwnApplicationIsUsedAndKept) {
  QApplication host(gArgc, gArgv);
  ApplicationScope scope;
  EXPECT_TRUE(scope.ready());
  EXPECT_FALSE(scope.ownsApplication());
  Operator op;
  op.answer(Reply::press(Answer::Ok));
  char error[256] = {};
  EXPECT_EQ(vz_probe_ask("", "宿主自己的", error, sizeof error), 1);
  EXPECT_EQ(QCoreApplication::instance(), &host);
}

TEST(ApplicationScope, AnApplicationIsNotMadeOffTheProcessMainThread) {
  char error[256] = {};
  int answer = 0;
  std::thread other([&] { answer = vz_probe_ask("", "不应出现", error, sizeof error); });
  other.join();
  EXPECT_EQ(answer, -1);
  EXPECT_STREQ(error, "无法显示窗口：宿主程序没有 Qt 应用对象，且调用不在进程的主线程上");
  EXPECT_EQ(QCoreApplication::instance(), nullptr);
}

}  // namespace
}  // namespace vz::ui::testing
