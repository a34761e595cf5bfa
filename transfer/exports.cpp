// The exports of libTurvex.so.
#include "transfer/Turvex.h"
#include "transfer/download.h"
#include "transfer/download_windows.h"
#include "transfer/upload.h"
#include "ui/application_scope.h"
#include "ui/message_box.h"

namespace {

using namespace vz::transfer;

constexpr const char* kReplyTooLongText = "返回值长度超过1M！";
constexpr const char* kBadUrlText = "AfxParseURL Error";

// The message box is shown inside withWindows; its return value, which reports when no window
// could be shown, is ignored, so a warning that cannot appear is simply dropped.
void warn(const char* text) {
  (void)vz::ui::withWindows([text] { vz::ui::showMessage(nullptr, "", text, vz::ui::Icon::Warning, vz::ui::Buttons::Ok); });
}

int downloadPdf(const std::string& url, const std::string& destination, std::uint64_t limit) {
  // run blocks until the window has closed and its worker has been joined, so resultFlag is final
  // when it is read.
  CDialog_Press window(url, destination, limit);
  window.run();
  return window.resultFlag();
}

int downloadByRequest(const std::string& url, const std::string& destination, std::uint64_t limit) {
  const std::optional<ParsedUrl> parsed = parseUrl(url);
  if (!parsed) {
    // An unparsable URL is warned about and nothing is requested.
    warn(kBadUrlText);
    return 0;
  }
  std::optional<PostedDownload> download = startPostedDownload(*parsed);
  if (!download || download->total > limit) return 0;  // nothing is read of a body that cannot fit
  bool whole = false;
  // The job is given the announced total. readIntoFile runs on the job's worker, reports each
  // stored piece to it, and watches its stop token; the limit is passed again so the reader checks
  // the bound as well.
  vz::progress::Job job(download->total, [&](vz::progress::Worker& worker) {
    whole = readIntoFile(*download->request, download->total, destination,
                         [&](std::uint64_t bytes) { worker.processed(bytes); }, worker.stopToken(), limit);
  });
  CDialog_PressDownload window(job);
  window.run();
  // A read that was cancelled counts as a failure even if readIntoFile reported success.
  return whole && !job.cancelled() ? 1 : 0;
}

}  // namespace

std::string UploadFile(std::string url, std::string filePath, std::string fileName, std::string fileFieldName,
                       std::string fieldList, std::string separator) {
  const UploadResult result = uploadFile({std::move(url), std::move(filePath), std::move(fileName),
                                          std::move(fileFieldName), std::move(fieldList), std::move(separator)});
  // A reply that is too long only raises a warning; the text from uploadFile is still returned.
  if (result.replyTooLong) {
    try {
      warn(kReplyTooLongText);
    } catch (const std::exception&) {
      // The reply stands even when the warning cannot be shown.
    }
  }
  return result.text;
}

// The last two parameters are accepted and ignored.
int DownUrlFile(std::string url, std::string destinationPath, std::string, std::string) {
  int result = 0;
  try {
    // The bound: an endless or lying body stops there instead of filling the disk.
    const std::uint64_t limit = downloadLimitFor(destinationPath, configuredDownloadLimit());
    if (vz::ui::withWindows([&] {
          result = namesPdf(url) ? downloadPdf(url, destinationPath, limit)
                                 : downloadByRequest(url, destinationPath, limit);
        })) {
      // withWindows reports true when no window can be shown; the transfer is then treated as
      // failed.
      return 0;  // no window can be shown
    }
  } catch (const std::exception&) {
    // An exception from computing the bound or from the windows ends as 0, so nothing is thrown
    // across the export.
    return 0;
  }
  return result;
}
