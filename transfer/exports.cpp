// The exports of libTurvex.so.
#include <QCoreApplication>

#include "transfer/Turvex.h"
#include "transfer/download.h"
#include "transfer/download_windows.h"
#include "transfer/upload.h"
#include "ui/application_scope.h"
#include "ui/gui_thread.h"
#include "ui/message_box.h"

namespace {

using namespace vz::transfer;

constexpr const char* kReplyTooLongText = "返回值长度超过1M！";
constexpr const char* kBadUrlText = "AfxParseURL Error";

// Runs fn where windows may open: on the GUI thread of the host's Qt
// application (from any thread), or on the calling thread with an
// application made for the call. False when no window can be shown.
bool withWindows(const std::function<void()>& fn) {
  if (QCoreApplication::instance() != nullptr) {
    vz::ui::callOnGui(fn);
    return true;
  }
  const vz::ui::ApplicationScope application;
  if (!application.ready()) return false;
  fn();
  return true;
}

void warn(const char* text) {
  withWindows([text] { vz::ui::showMessage(nullptr, "", text, vz::ui::Icon::Warning, vz::ui::Buttons::Ok); });
}

int downloadPdf(const std::string& url, const std::string& destination) {
  CDialog_Press window(url, destination);
  window.run();
  return window.resultFlag();
}

int downloadByRequest(const std::string& url, const std::string& destination) {
  const std::optional<ParsedUrl> parsed = parseUrl(url);
  if (!parsed) {
    warn(kBadUrlText);
    return 0;
  }
  std::optional<PostedDownload> download = startPostedDownload(*parsed);
  if (!download) return 0;
  bool whole = false;
  vz::progress::Job job(download->total, [&](vz::progress::Worker& worker) {
    whole = readIntoFile(*download->request, download->total, destination,
                         [&](std::uint64_t bytes) { worker.processed(bytes); }, worker.stopToken());
  });
  CDialog_PressDownload window(job);
  window.run();
  return whole && !job.cancelled() ? 1 : 0;
}

}  // namespace

std::string UploadFile(std::string url, std::string filePath, std::string fileName, std::string fileFieldName,
                       std::string fieldList, std::string separator) {
  const UploadResult result = uploadFile({std::move(url), std::move(filePath), std::move(fileName),
                                          std::move(fileFieldName), std::move(fieldList), std::move(separator)});
  if (result.replyTooLong) {
    try {
      warn(kReplyTooLongText);
    } catch (const std::exception&) {
      // The reply stands even when the warning cannot be shown.
    }
  }
  return result.text;
}

int DownUrlFile(std::string url, std::string destinationPath, std::string, std::string) {
  int result = 0;
  try {
    withWindows([&] {
      result = namesPdf(url) ? downloadPdf(url, destinationPath) : downloadByRequest(url, destinationPath);
    });
  } catch (const std::exception&) {
    return 0;
  }
  return result;
}
