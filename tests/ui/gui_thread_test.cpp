// Reaching the GUI thread from worker threads.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QEventLoop>
#include <QObject>
#include <QThread>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

#include "ui/gui_thread.h"

namespace vz::ui {
namespace {

// Runs the GUI event loop until done() is true (the workers never block it).
template <typename Done>
void processUntil(Done done) {
  while (!done()) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
}

// The worker only queues its five calls; none runs until the main thread processes events after
// join. The test expects them in posting order, each seeing onGuiThread() true, and postToGui to
// report true for every call it queued.
TEST(GuiThread, PostedCallsRunOnTheGuiThreadInOrder) {
  QObject context;
  std::vector<int> order;
  std::vector<bool> onGui;
  std::thread worker([&] {
    EXPECT_FALSE(onGuiThread());
    for (int i = 0; i < 5; ++i) {
      EXPECT_TRUE(postToGui(&context, [&, i] {
        order.push_back(i);
        onGui.push_back(onGuiThread());
      }));
    }
  });
  worker.join();
  processUntil([&] { return order.size() == 5; });
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
  EXPECT_EQ(onGui, std::vector<bool>(5, true));
}

// The context is deleted before any event is processed. The call posted afterwards on a live
// marker is a point by which the first call would have run had it been kept, so ran staying false
// shows it was dropped.
TEST(GuiThread, APostedCallIsDroppedWhenItsContextIsGone) {
  auto context = std::make_unique<QObject>();
  bool ran = false;
  bool later = false;
  std::thread worker([&] { postToGui(context.get(), [&] { ran = true; }); });
  worker.join();
  context.reset();
  QObject marker;
  postToGui(&marker, [&] { later = true; });
  processUntil([&] { return later; });
  EXPECT_FALSE(ran);
}

// callOnGui blocks the worker until the GUI thread runs the call, so the main thread must process
// events before join; joining first would wait forever. An exception thrown inside the call is
// rethrown in the worker, with its message kept.
TEST(GuiThread, CallOnGuiWaitsAndCarriesExceptionsBack) {
  int result = 0;
  std::string error;
  std::thread worker([&] {
    callOnGui([&] { result = onGuiThread() ? 42 : -1; });
    try {
      callOnGui([] { throw std::runtime_error("窗口打不开"); });
    } catch (const std::runtime_error& e) {
      error = e.what();
    }
  });
  processUntil([&] { return !error.empty(); });
  worker.join();
  EXPECT_EQ(result, 42);
  EXPECT_EQ(error, "窗口打不开");
}

// On the GUI thread callOnGui runs the call directly without any event loop, and requireGuiThread
// does not throw.
TEST(GuiThread, CallOnGuiFromTheGuiThreadRunsAtOnce) {
  bool ran = false;
  callOnGui([&] { ran = true; });
  EXPECT_TRUE(ran);
  EXPECT_NO_THROW(requireGuiThread("a window"));
}

}  // namespace
}  // namespace vz::ui
