// The display thread's CPU time while a job runs for a few seconds, measured
// on the display thread itself (CLOCK_THREAD_CPUTIME_ID), with the display
// reaching a real progress bar through queued calls as the window does. The
// reference is the same display with no pause between passes.
//
//   progress_display_bench [seconds per run, default 5]
#include <time.h>

#include <QApplication>
#include <QDialog>
#include <QProgressBar>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "progress/counter.h"
#include "progress/display.h"
#include "ui/gui_thread.h"

namespace {

using Clock = std::chrono::steady_clock;

double threadCpuSeconds() {
  timespec now{};
  if (clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now) != 0) return -1;
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// Forwards to a window like the job window's display, and reads the display
// thread's CPU time on its last call.
class MeasuringDisplay : public vz::progress::DisplaySink {
 public:
  MeasuringDisplay(QDialog& window, QProgressBar& bar) : window_(window), bar_(bar) {}

  void showTimeLeft(const std::string& caption) override {
    vz::ui::postToGui(&window_, [this, text = QString::fromStdString(caption)] { window_.setWindowTitle(text); });
  }
  void showPercent(int percent) override {
    vz::ui::postToGui(&window_, [this, percent] { bar_.setValue(percent); });
  }
  void requestClose() override {
    cpuSeconds = threadCpuSeconds();
    vz::ui::postToGui(&window_, [this] { window_.close(); });
  }

  std::atomic<double> cpuSeconds{0};

 private:
  QDialog& window_;
  QProgressBar& bar_;
};

struct Figures {
  double wallSeconds;
  double displayCpuSeconds;
  double guiCpuSeconds;
};

// A job of 7168-byte steps (the envelope step size) at a steady pace.
Figures runJob(std::chrono::milliseconds pause, std::chrono::seconds length) {
  constexpr std::uint64_t kStepBytes = 7168;
  constexpr auto kStepEvery = std::chrono::microseconds(200);
  const auto steps = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(length) / kStepEvery);
  vz::progress::Counter counter(steps * kStepBytes);

  QDialog window;
  QProgressBar bar(&window);
  bar.setRange(0, 100);
  MeasuringDisplay display(window, bar);

  const Clock::time_point start = Clock::now();
  const double guiStart = threadCpuSeconds();
  std::thread displayThread([&] { vz::progress::runDisplay(counter, display, pause); });
  std::thread worker([&] {
    Clock::time_point next = Clock::now();
    for (std::uint64_t i = 0; i < steps; ++i) {
      next += kStepEvery;
      std::this_thread::sleep_until(next);
      counter.add(kStepBytes);
    }
    counter.finish();
  });
  window.exec();  // until the display asks the window to close
  worker.join();
  displayThread.join();
  const double guiCpu = threadCpuSeconds() - guiStart;
  const double wall = std::chrono::duration<double>(Clock::now() - start).count();
  return Figures{wall, display.cpuSeconds, guiCpu};
}

void report(const char* name, const Figures& figures) {
  std::printf("%-34s %8.2f s %12.1f ms %9.3f %% %14.1f ms\n", name, figures.wallSeconds,
              figures.displayCpuSeconds * 1000, 100 * figures.displayCpuSeconds / figures.wallSeconds,
              figures.guiCpuSeconds * 1000);
}

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::atoi(argv[1]) : 5;
  if (seconds <= 0) {
    std::fprintf(stderr, "usage: %s [seconds per run]\n", argv[0]);
    return 2;
  }
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  std::printf("%-34s %10s %15s %11s %17s\n", "display thread", "wall", "display CPU", "of a core", "GUI thread CPU");
  report("pause 100 ms (vz_progress)", runJob(vz::progress::kDisplayPause, std::chrono::seconds(seconds)));
  report("no pause (polling reference)", runJob(std::chrono::milliseconds(0), std::chrono::seconds(seconds)));
  return 0;
}
