/*
 * Guards and bridges for the GUI thread. onGuiThread compares the current thread with the
 * application object's thread, and requireGuiThread turns a failed check into WrongThread.
 * postToGui queues a function without waiting, while callOnGui runs one and blocks until it has
 * finished.
 */
#include "ui/gui_thread.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QThread>
#include <exception>
#include <string>

namespace vz::ui {

bool onGuiThread() {
  const QCoreApplication* app = QCoreApplication::instance();
  return app != nullptr && QThread::currentThread() == app->thread();
}

void requireGuiThread(const char* what) {
  // Checked first so that a missing application gets its own message instead of the off-thread
  // one.
  if (QCoreApplication::instance() == nullptr) {
    throw WrongThread(std::string(what) + " needs a Qt application object");
  }
  if (!onGuiThread()) throw WrongThread(std::string(what) + " may only be used on the GUI thread");
}

bool postToGui(QObject* context, std::function<void()> fn) {
  if (QCoreApplication::instance() == nullptr || context == nullptr) return false;
  return QMetaObject::invokeMethod(context, std::move(fn), Qt::QueuedConnection);
}

void callOnGui(const std::function<void()>& fn) {
  if (onGuiThread()) {
    fn();
    return;
  }
  QCoreApplication* app = QCoreApplication::instance();
  if (app == nullptr) throw WrongThread("a call on the GUI thread needs a Qt application object");
  // The lambda captures failure by reference on this stack frame. That holds because
  // BlockingQueuedConnection keeps this thread waiting until the lambda has run. Exceptions are
  // caught on the GUI thread and rethrown here, so none crosses Qt's event loop.
  std::exception_ptr failure;
  const bool queued = QMetaObject::invokeMethod(
      app,
      [&] {
        try {
          fn();
        } catch (...) {
          failure = std::current_exception();
        }
      },
      Qt::BlockingQueuedConnection);
  // invokeMethod reports false when the call could not be queued, and then fn has not run.
  if (!queued) throw WrongThread("the call could not be queued on the GUI thread");
  if (failure) std::rethrow_exception(failure);
}

}  // namespace vz::ui
