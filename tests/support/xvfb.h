// An X server of the test's own (Xvfb on the display number it chooses),
// pointed at by DISPLAY while the object lives, with no Wayland display or
// forced Qt platform in the way. kill() pulls the plug as a crashed or
// disconnected server would.
#pragma once

#include <chrono>
#include <csignal>
#include <optional>
#include <string>
#include <thread>

#include "tests/support/child_process.h"
#include "tests/support/test_env.h"

namespace vz::test {

class Xvfb {
 public:
  Xvfb()
      : process_({"Xvfb", "-displayfd", "1", "-nolisten", "tcp", "-screen", "0", "640x480x24"}),
        display_(":" + process_.readLine()),
        displayEnv_("DISPLAY", display_) {}
  const std::string& display() const { return display_; }
  // What a library's window call answers once this server has gone.
  std::string lostText() const { return "无法显示窗口：与图形显示 " + display_ + " 的连接已经中断，请重新启动程序"; }
  void kill() {
    process_.signal(SIGKILL);
    process_.wait();
  }
  // Kills the server after the delay from a thread of its own (joined by the
  // destructor), while the test's main thread waits in a window.
  void killAfter(std::chrono::milliseconds delay) {
    killer_ = std::thread([this, delay] {
      std::this_thread::sleep_for(delay);
      kill();
    });
  }
  ~Xvfb() {
    if (killer_.joinable()) killer_.join();
  }

 private:
  ScopedEnv platform_{"QT_QPA_PLATFORM", std::nullopt};
  ScopedEnv wayland_{"WAYLAND_DISPLAY", std::nullopt};
  ChildProcess process_;
  std::string display_;
  ScopedEnv displayEnv_;
  std::thread killer_;
};

}  // namespace vz::test
