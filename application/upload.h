// The upload of an application package: one worker thread per upload calls
// UploadFile of libTurvex.so (loaded by name for that upload and unloaded
// after it) and hands the reply to the waiting window through a slot of its
// own. A worker may outlive its window; the program waits for every worker
// before it ends, so no worker runs while the process tears itself down.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "application/record/application_record.h"
#include "transfer/Turvex.h"

namespace vz::application {

// An accepted application: kUploadSuccess anywhere in the server's reply.
bool uploadAccepted(std::string_view reply);

struct UploadRequest {
  std::string url;          // the server's upload address
  std::string packagePath;  // the package file
  std::string packageName;  // its upload name (GUID text + ".enc")
  std::string record;       // the application record (GBK), the form fields
};

// One upload's outcome, written once by its worker and read by its window.
// Each upload has a slot of its own: a late reply lands in its own slot and
// never in that of a later upload.
class ReplySlot {
 public:
  struct State {
    bool finished = false;  // the worker has ended
    std::string reply;      // empty: nothing came back (or Turvex could not be used)
  };
  void publish(std::string reply);
  State read() const;

 private:
  mutable std::mutex mutex_;
  State state_;
};

// Calls UploadFile with the six texts, from the library loaded for this
// call; nothing when the library or its export cannot be found.
std::optional<std::string> postPackage(const UploadRequest& request, const std::string& library = TURVEX_LIBRARY);

class UploadWorkers {
 public:
  using Post = std::function<std::optional<std::string>(const UploadRequest&)>;
  UploadWorkers() : UploadWorkers([](const UploadRequest& request) { return postPackage(request); }) {}
  explicit UploadWorkers(Post post) : post_(std::move(post)) {}
  // Waits for the workers still running (see waitForAll).
  ~UploadWorkers();
  UploadWorkers(const UploadWorkers&) = delete;
  UploadWorkers& operator=(const UploadWorkers&) = delete;

  // Starts the upload on a new thread; its slot is shared with the worker.
  std::shared_ptr<const ReplySlot> start(UploadRequest request);

  // Returns once every worker has ended: at the latest when the transfers'
  // own time-outs have passed. On the GUI thread the events are processed
  // meanwhile, so that a box a worker opens there (Turvex's long-reply
  // warning) can still be answered.
  void waitForAll();
  std::size_t running() const;

 private:
  struct Worker {
    std::thread thread;
    std::shared_ptr<ReplySlot> slot;
  };
  void joinFinished();

  Post post_;
  mutable std::mutex mutex_;
  std::condition_variable ended_;
  std::vector<Worker> workers_;
};

}  // namespace vz::application
