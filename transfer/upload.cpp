/*
 * Sends one local file as a multipart/form-data POST over plain HTTP and returns the reply text.
 * uploadFile opens the file first, then checks the URL and the form fields, and only then builds
 * an UploadBody from preamble, file and closing. post hands that body to libcurl through
 * UploadBody's read callback and collects the reply through ReplySink's write callback. A step
 * that fails before sending gives an empty result, and a set-up exception becomes the result text.
 */
#include "transfer/upload.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>

#include "common/unique_fd.h"
#include "transfer/form/field_list.h"
#include "transfer/form/multipart_body.h"
#include "transfer/url.h"

namespace vz::transfer {
namespace {

constexpr const char* kUserAgent = "DSO";

// The file to send, opened before anything else is done; its length is taken
// once, so the body length announced and the bytes sent agree.
struct SourceFile {
  UniqueFd fd;
  std::uint64_t size = 0;
};

std::optional<SourceFile> openSource(const std::string& path) {
  // The length is taken with fstat on this same descriptor, so the size and the bytes read come
  // from one file even if the path is replaced afterwards.
  SourceFile file{UniqueFd(::open(path.c_str(), O_RDONLY | O_CLOEXEC)), 0};
  if (!file.fd) return std::nullopt;
  struct stat info {};
  // Only regular files pass: a directory, pipe or device has no st_size that could be announced as
  // the body length.
  if (::fstat(file.fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
  file.size = static_cast<std::uint64_t>(info.st_size);
  return file;
}

// The request body in its three pieces: preamble, the file, closing.
class UploadBody {
 public:
  UploadBody(std::string preamble, SourceFile file, std::string closing)
      : preamble_(std::move(preamble)), file_(std::move(file)), closing_(std::move(closing)) {}

  // This exact count is announced with CURLOPT_POSTFIELDSIZE_LARGE, so fill must produce exactly
  // this many bytes.
  std::uint64_t length() const { return preamble_.size() + file_.size + closing_.size(); }
  const std::string& error() const { return error_; }

  static size_t read(char* buffer, size_t size, size_t count, void* self) {
    return static_cast<UploadBody*>(self)->fill(buffer, size * count);
  }

 private:
  // sent_ picks the piece. With a 100-byte preamble, a 1000-byte file and a 40-byte closing, sent_
  // 0 to 99 reads the preamble, 100 to 1099 reads the file at offset sent_ - 100, and 1100 to 1139
  // reads the closing; at 1140 copyText returns 0, which libcurl takes as the end of the body.
  size_t fill(char* buffer, size_t room) {
    const std::uint64_t fileEnd = preamble_.size() + file_.size;
    if (sent_ < preamble_.size()) return copyText(preamble_, sent_, buffer, room);
    if (sent_ < fileEnd) return readFile(buffer, room);
    return copyText(closing_, sent_ - fileEnd, buffer, room);
  }

  size_t copyText(const std::string& text, std::uint64_t from, char* buffer, size_t room) {
    const size_t n = std::min<std::uint64_t>(room, text.size() - from);
    std::memcpy(buffer, text.data() + from, n);
    sent_ += n;
    return n;
  }

  size_t readFile(char* buffer, size_t room) {
    const std::uint64_t offset = sent_ - preamble_.size();
    // Capping at the remaining length means a file that grew after openSource adds nothing beyond
    // the announced size.
    const size_t want = std::min<std::uint64_t>(room, file_.size - offset);
    ssize_t got;
    do {
      // pread takes the offset from sent_ and uses no shared file position; interrupted reads are
      // retried.
      got = ::pread(file_.fd.get(), buffer, want, static_cast<off_t>(offset));
    } while (got < 0 && errno == EINTR);
    if (got < 0) return fail(std::string("Reading the file to send failed: ") + std::strerror(errno));
    // A zero read before the announced length is reached would leave the body short, so the
    // transfer is aborted instead.
    if (got == 0) return fail("The file to send became shorter while it was being sent");
    sent_ += static_cast<std::uint64_t>(got);
    return static_cast<size_t>(got);
  }

  size_t fail(std::string text) {
    error_ = std::move(text);
    // This makes curl_easy_perform return CURLE_ABORTED_BY_CALLBACK, and error_ keeps the reason
    // for post.
    return CURL_READFUNC_ABORT;
  }

  std::string preamble_;
  SourceFile file_;
  std::string closing_;
  std::uint64_t sent_ = 0;
  std::string error_;
};

// Collects the reply body up to kMaxReplyBytes and stops the transfer there.
class ReplySink {
 public:
  explicit ReplySink(CURL* handle) : handle_(handle) {}

  static size_t write(char* data, size_t size, size_t count, void* self) {
    return static_cast<ReplySink*>(self)->take(data, size * count);
  }

  const std::string& body() const { return body_; }
  bool tooLong() const { return tooLong_; }
  bool stoppedAtLimit() const { return stoppedAtLimit_; }

 private:
  size_t take(const char* data, size_t n) {
    if (first_) {
      first_ = false;
      curl_off_t announced = -1;
      // On the first chunk, an announced Content-Length above the limit marks the reply as too
      // long, although bytes are still kept up to the limit.
      if (curl_easy_getinfo(handle_, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced) == CURLE_OK &&
          announced > static_cast<curl_off_t>(kMaxReplyBytes)) {
        tooLong_ = true;
      }
    }
    // body_ never grows past kMaxReplyBytes, so room cannot wrap. With 1,048,000 bytes kept and a
    // 1000-byte chunk, room is 576: those are appended and the rest is dropped.
    const size_t room = kMaxReplyBytes - body_.size();
    if (n > room) {
      body_.append(data, room);
      tooLong_ = true;
      stoppedAtLimit_ = true;
      return 0;  // the rest cannot be kept: end the transfer here
    }
    body_.append(data, n);
    return n;
  }

  CURL* handle_;
  std::string body_;
  bool first_ = true;
  bool tooLong_ = false;
  bool stoppedAtLimit_ = false;
};

// Without a zero byte, find returns npos and the whole text is kept.
std::string untilFirstZero(const std::string& text) { return text.substr(0, text.find('\0')); }

UploadResult post(ParsedUrl& url, UploadBody& body, const TransferLimits& limits) {
  CurlEasy easy = newEasyHandle();
  CURL* h = easy.get();
  char errorBuffer[CURL_ERROR_SIZE] = {};
  ReplySink reply(h);
  CurlHeaders headers;
  appendHeader(headers, std::string(kFormContentTypeHeader));
  appendHeader(headers, "Expect:");  // no 100-continue round trip
  appendHeader(headers, "Accept:");  // the request names no accept types
  setOption(h, CURLOPT_ERRORBUFFER, errorBuffer);
  setOption(h, CURLOPT_CURLU, url.handle.get());
  setOption(h, CURLOPT_PROTOCOLS_STR, "http");
  setOption(h, CURLOPT_NOSIGNAL, 1L);
  setOption(h, CURLOPT_USERAGENT, kUserAgent);
  setOption(h, CURLOPT_POST, 1L);
  setOption(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.length()));
  setOption(h, CURLOPT_READFUNCTION, &UploadBody::read);
  setOption(h, CURLOPT_READDATA, &body);
  setOption(h, CURLOPT_HTTPHEADER, headers.get());
  setOption(h, CURLOPT_WRITEFUNCTION, &ReplySink::write);
  setOption(h, CURLOPT_WRITEDATA, &reply);
  applyLimits(h, limits);

  const CURLcode rc = curl_easy_perform(h);
  // A write error caused by ReplySink stopping at the limit counts as a kept reply, not a failure.
  if (rc != CURLE_OK && !(rc == CURLE_WRITE_ERROR && reply.stoppedAtLimit())) {
    // The read callback's own reason is reported in place of libcurl's generic abort text.
    if (rc == CURLE_ABORTED_BY_CALLBACK && !body.error().empty()) return {body.error(), false};
    return {curlErrorText(rc, errorBuffer), false};
  }
  return {untilFirstZero(reply.body()), reply.tooLong()};
}

}  // namespace

UploadResult uploadFile(const UploadRequest& request, const TransferLimits& limits) {
  try {
    std::optional<SourceFile> file = openSource(request.filePath);
    if (!file) return {};
    std::optional<ParsedUrl> url = parseUrl(request.url);
    // Only plain http URLs are sent; https and other schemes give an empty result without any
    // connection.
    if (!url || !url->isPlainHttp()) return {};
    const std::optional<std::vector<FormField>> fields = formFieldsOf(request.fieldList, request.separator);
    if (!fields) return {};
    // The file moves into the body, which keeps the descriptor open until post returns.
    UploadBody body(formPreamble(*fields, request.fileFieldName, request.fileName), std::move(*file), formClosing());
    return post(*url, body, limits);
  } catch (const std::exception& e) {
    // Set-up exceptions, such as a handle that cannot be made, come back as the text with
    // replyTooLong false.
    return {e.what(), false};
  }
}

}  // namespace vz::transfer
