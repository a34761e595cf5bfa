/*
 * Runs each package upload on a thread of its own and hands the outcome back through a slot made
 * for that upload. postPackage loads the named library for a single call, looks up its upload
 * export and passes the request's four texts plus two protocol constants. UploadWorkers::start
 * launches a thread that calls the injected post function, publishes its reply into the slot
 * (empty on any failure) and then signals ended_ under the shared mutex. joinFinished moves ended
 * workers out of the list and joins them outside the lock. waitForAll repeats this until the list
 * is empty, and the destructor calls it.
 */
#include "application/upload.h"

#include <QCoreApplication>
#include <QThread>
#include <chrono>

#include "common/dynamic_library.h"
#include "seals/protocol/server_protocol.h"

namespace vz::application {

bool uploadAccepted(std::string_view reply) { return reply.find(kUploadSuccess) != std::string_view::npos; }

void ReplySlot::publish(std::string reply) {
  const std::lock_guard lock(mutex_);
  // The reply is stored before finished is set, under the same lock, so a reader that sees
  // finished also sees the reply.
  state_.reply = std::move(reply);
  state_.finished = true;
}

ReplySlot::State ReplySlot::read() const {
  const std::lock_guard lock(mutex_);
  return state_;
}

std::optional<std::string> postPackage(const UploadRequest& request, const std::string& library) {
  DynamicLibrary turvex;
  if (!turvex.open(library)) return std::nullopt;
  const auto upload = turvex.function<TurvexUploadFileFn>(TURVEX_UPLOAD_FILE);
  if (upload == nullptr) return std::nullopt;
  return upload(request.url, request.packagePath, request.packageName, std::string(protocol::kFileField),
                request.record, std::string(protocol::kFieldSeparator));
}

UploadWorkers::~UploadWorkers() { waitForAll(); }

std::shared_ptr<const ReplySlot> UploadWorkers::start(UploadRequest request) {
  const std::lock_guard lock(mutex_);
  auto slot = std::make_shared<ReplySlot>();
  // The lambda captures this and uses mutex_ and ended_ after publishing, so the UploadWorkers
  // must outlive the thread; the destructor's waitForAll ensures that.
  std::thread thread([this, slot, request = std::move(request)] {
    std::string reply;
    try {
      // A missing library or export gives nullopt, which becomes the empty reply that the window
      // treats as a failed upload.
      reply = post_(request).value_or(std::string());
    } catch (const std::exception&) {
      // Out of memory and the like: the upload failed, which the empty reply says.
    }
    slot->publish(std::move(reply));
    // Notifying while holding mutex_ means the signal cannot fall between waitForAll's emptiness
    // check and its wait; the wait_for timeout limits any other miss.
    const std::lock_guard ended(mutex_);
    ended_.notify_all();
  });
  workers_.push_back(Worker{std::move(thread), slot});
  return slot;
}

void UploadWorkers::joinFinished() {
  std::vector<Worker> finished;
  {
    const std::lock_guard lock(mutex_);
    for (auto worker = workers_.begin(); worker != workers_.end();) {
      if (worker->slot->read().finished) {
        finished.push_back(std::move(*worker));
        worker = workers_.erase(worker);
      } else {
        ++worker;
      }
    }
  }
  for (Worker& worker : finished) worker.thread.join();  // it has published: only its return is left
}

void UploadWorkers::waitForAll() {
  // Events are pumped only on the application's main thread; elsewhere, or without a
  // QCoreApplication, the loop just waits in steps of 200 ms.
  const bool pumpEvents = QCoreApplication::instance() != nullptr &&
                          QThread::currentThread() == QCoreApplication::instance()->thread();
  for (;;) {
    joinFinished();
    std::unique_lock lock(mutex_);
    if (workers_.empty()) return;
    ended_.wait_for(lock, std::chrono::milliseconds(pumpEvents ? 20 : 200));
    lock.unlock();
    if (pumpEvents) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
  }
}

std::size_t UploadWorkers::running() const {
  const std::lock_guard lock(mutex_);
  std::size_t count = 0;
  for (const Worker& worker : workers_) if (!worker.slot->read().finished) ++count;
  return count;
}

}  // namespace vz::application
