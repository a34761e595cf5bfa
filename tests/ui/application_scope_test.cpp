// A library's windows in hosts that have no Qt application object, or no
// display that answers. This program makes no QApplication of its own.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <QApplication>
#include <QCoreApplication>
#include <glib.h>
#include <chrono>
#include <filesystem>
#include <thread>

#include "common/unique_fd.h"
#include "tests/support/child_process.h"
#include "tests/support/test_env.h"
#include "tests/support/xvfb.h"
#include "tests/ui/probe_library.h"
#include "ui/application_scope.h"
#include "ui/testing/operator.h"

namespace vz::ui::testing {
namespace {

int gArgc = 1;
char gName[] = "host";
char* gArgv[] = {gName, nullptr};

TEST(ApplicationScope, AHostWithoutApplicationGetsOneKeptForTheLibrarysLife) {
  ASSERT_EQ(QCoreApplication::instance(), nullptr);
  Operator op;  // made before any application exists
  op.answer({Reply::press(Answer::Ok), Reply::press(Answer::Cancel)});
  char error[256] = {};
  EXPECT_EQ(vz_probe_ask("印章管理", "第一次", error, sizeof error), 1);
  const QCoreApplication* made = QCoreApplication::instance();
  EXPECT_NE(made, nullptr) << "the application stays after the call";
  EXPECT_EQ(vz_probe_ask("印章管理", "第二次", error, sizeof error), 0);
  EXPECT_EQ(QCoreApplication::instance(), made) << "and serves the next call";
  EXPECT_EQ(op.shown(), (std::vector<Shown>{box("印章管理", "第一次", Icon::Warning),
                                            box("印章管理", "第二次", Icon::Warning)}));
}

// A TCP port that accepts connections (the kernel completes them) and never
// says a word: an X server that hangs.
class SilentListener {
 public:
  SilentListener() {
    for (int display = 40; display < 140 && !fd_; ++display) {
      vz::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
      sockaddr_in address{};
      address.sin_family = AF_INET;
      address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      address.sin_port = htons(static_cast<std::uint16_t>(6000 + display));
      if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 && ::listen(fd.get(), 8) == 0) {
        fd_ = std::move(fd);
        display_ = display;
      }
    }
  }
  std::string display() const { return "127.0.0.1:" + std::to_string(display_); }

 private:
  vz::UniqueFd fd_;
  int display_ = 0;
};

std::string unusedDisplay() {
  for (int display = 170;; ++display) {
    if (!std::filesystem::exists("/tmp/.X11-unix/X" + std::to_string(display))) return ":" + std::to_string(display);
  }
}

TEST(ApplicationScope, AHostWhoseDisplayCannotBeReachedGetsAnErrorTextAndLives) {
  const SilentListener silent;
  const std::string unused = unusedDisplay();
  struct Case {
    const char* what;
    std::string environment;
    std::string text;
  };
  const Case cases[] = {
      {"no display at all", "-u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM",
       "无法显示窗口：没有图形显示（DISPLAY、WAYLAND_DISPLAY 与 QT_QPA_PLATFORM 均未设置）"},
      {"a display number nobody serves", "-u WAYLAND_DISPLAY -u QT_QPA_PLATFORM DISPLAY=" + unused,
       "无法显示窗口：图形显示 " + unused + " 无法连接或没有应答"},
      {"a server that accepts and never answers", "-u WAYLAND_DISPLAY -u QT_QPA_PLATFORM DISPLAY=" + silent.display(),
       "无法显示窗口：图形显示 " + silent.display() + " 无法连接或没有应答"},
      {"an X platform without DISPLAY", "-u DISPLAY -u WAYLAND_DISPLAY QT_QPA_PLATFORM=xcb",
       "无法显示窗口：QT_QPA_PLATFORM 要求 X 显示，但 DISPLAY 未设置"},
      {"a Wayland display without its socket", "-u DISPLAY -u QT_QPA_PLATFORM XDG_RUNTIME_DIR=/nonexistent WAYLAND_DISPLAY=wayland-9",
       "无法显示窗口：Wayland 显示 wayland-9 无法连接"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string output;
    const int status = vz::test::run("env " + c.environment + " " + (vz::test::binDir() / "ui_no_display_probe").string(), &output);
    EXPECT_EQ(status, 0) << output;
    EXPECT_EQ(output, "error: " + c.text + "\n");
  }
}

// Qt cannot connect again in a process whose X connection broke, so once the
// library's display has gone its windows are refused for good, with a text
// that says so, even when a display is there again; the host goes on.
TEST(ApplicationScope, ADisplayThatGoesAwayBetweenCallsFailsTheLaterCallsAndTheHostLives) {
  Operator op;
  char error[256] = {};
  vz::test::Xvfb first;
  op.answer(Reply::press(Answer::Ok));
  ASSERT_EQ(vz_probe_ask("", "在第一个显示上", error, sizeof error), 1);
  first.kill();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // Qt's reader sees the connection break
  const std::string lost = first.lostText();
  EXPECT_EQ(vz_probe_ask("", "不应出现", error, sizeof error), -1);
  EXPECT_EQ(std::string(error), lost);
  vz::test::Xvfb second;
  EXPECT_EQ(vz_probe_ask("", "也不应出现", error, sizeof error), -1);
  EXPECT_EQ(std::string(error), lost);
  EXPECT_EQ(op.shown(), (std::vector<Shown>{box("", "在第一个显示上", Icon::Warning)}));
}

// Qt's xcb plug-in would end the process inside the window's loop; the
// library's watch closes the window instead and the call fails.
TEST(ApplicationScope, ADisplayThatGoesAwayWhileAWindowIsOpenFailsThatCallAndTheHostLives) {
  vz::test::Xvfb first;
  first.killAfter(std::chrono::seconds(1));  // the box is up by then and waits for a person
  char error[256] = {};
  const int answer = vz_probe_ask("", "显示将中断", error, sizeof error);
  const std::string lost = first.lostText();
  EXPECT_EQ(answer, -1);
  EXPECT_EQ(std::string(error), lost);
  EXPECT_EQ(vz_probe_ask("", "不应出现", error, sizeof error), -1);
  EXPECT_EQ(std::string(error), lost);
}

// A host of another toolkit runs the GLib main loop between the library's
// calls, and with it the sources of the library's kept Qt application: Qt's
// xcb source would end the host when the display has gone; the library's
// watch goes first.
TEST(ApplicationScope, AGlibHostWhoseDisplayGoesAwayBetweenCallsLives) {
  Operator op;
  char error[256] = {};
  vz::test::Xvfb first;
  op.answer(Reply::press(Answer::Ok));
  ASSERT_EQ(vz_probe_ask("", "在第一个显示上", error, sizeof error), 1);
  first.kill();
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
  while (std::chrono::steady_clock::now() < until) {
    g_main_context_iteration(nullptr, FALSE);  // the host's own loop
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(vz_probe_ask("", "不应出现", error, sizeof error), -1);
  EXPECT_EQ(std::string(error), first.lostText());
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
