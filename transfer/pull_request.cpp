/*
 * HttpPullRequest runs one libcurl easy handle inside its own multi handle, driven from the
 * caller's thread. send drives the transfer until a final reply head has arrived. read then hands
 * out body bytes from an internal buffer that onBody fills. When that buffer is full, onBody
 * pauses libcurl, and read resumes it once the buffer has been drained. Every wait lasts at most
 * 100 ms, so the stop token is checked between waits.
 */
#include "transfer/pull_request.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <string_view>

namespace vz::transfer {
namespace {

// How long one wait for the network lasts before a stop request is checked.
constexpr int kPollMilliseconds = 100;

bool startsWithNoCase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() &&
         std::equal(prefix.begin(), prefix.end(), text.begin(), [](char a, char b) {
           return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
         });
}

// The statuses libcurl follows when it follows redirects.
bool isRedirect(long code) { return code == 301 || code == 302 || code == 303 || code == 307 || code == 308; }

}  // namespace

HttpPullRequest::HttpPullRequest(const std::string& url, const PullRequestOptions& options)
    : easy_(newEasyHandle()),
      multi_(curl_multi_init()),
      followRedirects_(options.followRedirects),
      buffer_(std::make_unique_for_overwrite<std::uint8_t[]>(kMaxBuffered + kReceiveBuffer)) {
  if (!multi_) throw TransferSetupError("libcurl: no transfer group could be made");
  CURL* h = easy_.get();
  for (const std::string& line : options.headers) appendHeader(headers_, line);
  // libcurl writes its detailed error text here; collectResult uses it when the transfer fails.
  setOption(h, CURLOPT_ERRORBUFFER, errorBuffer_);
  setOption(h, CURLOPT_URL, url.c_str());
  // Only HTTP and HTTPS are allowed, both for the first request and for any redirect.
  setOption(h, CURLOPT_PROTOCOLS_STR, "http,https");
  setOption(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  setOption(h, CURLOPT_NOSIGNAL, 1L);
  setOption(h, CURLOPT_USERAGENT, options.userAgent.c_str());
  setOption(h, CURLOPT_FOLLOWLOCATION, options.followRedirects ? 1L : 0L);
  setOption(h, CURLOPT_MAXREDIRS, 10L);
  if (options.post) {
    setOption(h, CURLOPT_POST, 1L);
    // A POST is sent with an explicit empty body of size 0.
    setOption(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(0));
    setOption(h, CURLOPT_POSTFIELDS, "");
  }
  // headers_ is a member, so the header list stays alive for the whole transfer as libcurl needs.
  setOption(h, CURLOPT_HTTPHEADER, headers_.get());
  setOption(h, CURLOPT_HEADERFUNCTION, &HttpPullRequest::onHeader);
  // Both callbacks receive this pointer, so the object must stay in place while the transfer is
  // running.
  setOption(h, CURLOPT_HEADERDATA, this);
  setOption(h, CURLOPT_WRITEFUNCTION, &HttpPullRequest::onBody);
  setOption(h, CURLOPT_WRITEDATA, this);
  setOption(h, CURLOPT_BUFFERSIZE, static_cast<long>(kReceiveBuffer));
  applyLimits(h, options.limits);
}

HttpPullRequest::~HttpPullRequest() {
  // The easy handle is removed from its group before the handles are freed; it is only removed if
  // send added it.
  if (added_) curl_multi_remove_handle(multi_.get(), easy_.get());
}

size_t HttpPullRequest::onHeader(char* data, size_t size, size_t count, void* self) {
  auto* request = static_cast<HttpPullRequest*>(self);
  const size_t n = size * count;
  const std::string_view line(data, n);
  // A new status line starts a new head, so a Location header from an earlier head no longer
  // counts.
  if (startsWithNoCase(line, "HTTP/")) request->locationSeen_ = false;  // a new head begins
  if (startsWithNoCase(line, "Location:")) request->locationSeen_ = true;
  // The blank line ends a head; it is the reply's own unless it is an interim
  // answer or a redirect that libcurl goes on to follow.
  if (n <= 2 && (n == 0 || data[0] == '\r' || data[0] == '\n')) {
    long code = 0;
    curl_easy_getinfo(request->easy_.get(), CURLINFO_RESPONSE_CODE, &code);
    const bool followed = request->followRedirects_ && request->locationSeen_ && isRedirect(code);
    // Example: a 302 with a Location while redirects are followed is skipped, and the 200 that
    // follows marks the head. A 100 interim reply never marks it.
    if (code >= 200 && !followed) request->headReceived_ = true;
  }
  return n;
}

size_t HttpPullRequest::onBody(char* data, size_t size, size_t count, void* self) {
  return static_cast<HttpPullRequest*>(self)->takeBody(data, size * count);
}

size_t HttpPullRequest::takeBody(const char* data, size_t n) {
  // Body bytes arriving mean the head has ended, even if the blank-line check did not fire.
  headReceived_ = true;
  // Once every held byte has been read, the buffer starts again from the beginning instead of
  // growing toward its end.
  if (consumed_ == held_) consumed_ = held_ = 0;
  // Pauses when kMaxBuffered unread bytes are already held, or when this chunk would not fit in
  // the space left.
  if (held_ - consumed_ >= kMaxBuffered || held_ + n > kMaxBuffered + kReceiveBuffer) {
    paused_ = true;
    return CURL_WRITEFUNC_PAUSE;  // libcurl keeps these bytes and offers them again
  }
  std::memcpy(buffer_.get() + held_, data, n);
  held_ += n;
  return n;
}

template <typename Ready>
bool HttpPullRequest::driveUntil(Ready ready, const std::stop_token& stop) {
  while (!ready() && !ended_) {
    if (stop.stop_requested()) {
      error_ = "stopped";
      return false;
    }
    int running = 0;
    const CURLMcode rc = curl_multi_perform(multi_.get(), &running);
    if (rc != CURLM_OK) {
      error_ = curl_multi_strerror(rc);
      return false;
    }
    collectResult();
    // Checked again before polling, so a condition met by this perform does not cost a 100 ms
    // wait.
    if (ready() || ended_) break;
    if (curl_multi_poll(multi_.get(), nullptr, 0, kPollMilliseconds, nullptr) != CURLM_OK) {
      error_ = "waiting for the network failed";
      return false;
    }
  }
  return true;
}

void HttpPullRequest::collectResult() {
  int left = 0;
  // Only a finished transfer is of interest; its result code decides whether read ends cleanly or
  // with an error.
  while (CURLMsg* message = curl_multi_info_read(multi_.get(), &left)) {
    if (message->msg != CURLMSG_DONE) continue;
    ended_ = true;
    result_ = message->data.result;
    if (result_ != CURLE_OK) error_ = curlErrorText(result_, errorBuffer_);
  }
}

bool HttpPullRequest::send(std::stop_token stop) {
  // The handle joins the group only once, so calling send again just goes on driving the transfer.
  if (!added_) {
    const CURLMcode rc = curl_multi_add_handle(multi_.get(), easy_.get());
    if (rc != CURLM_OK) {
      error_ = curl_multi_strerror(rc);
      return false;
    }
    added_ = true;
  }
  if (!driveUntil([this] { return headReceived_; }, stop)) return false;
  // Also true when the transfer ended successfully without a head being marked.
  return headReceived_ || result_ == CURLE_OK;
}

long HttpPullRequest::status() const {
  long code = 0;
  // Gives 0 before any reply has been received.
  curl_easy_getinfo(easy_.get(), CURLINFO_RESPONSE_CODE, &code);
  return code;
}

std::optional<std::uint64_t> HttpPullRequest::contentLength() const {
  curl_off_t length = -1;
  // libcurl gives -1 when the reply announces no length, so that case becomes nothing.
  if (curl_easy_getinfo(easy_.get(), CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) != CURLE_OK || length < 0) {
    return std::nullopt;
  }
  return static_cast<std::uint64_t>(length);
}

std::optional<std::size_t> HttpPullRequest::read(std::uint8_t* out, std::size_t room, std::stop_token stop) {
  if (consumed_ == held_) {
    // libcurl holds back the bytes it paused on until it is resumed, so resuming comes before
    // waiting for more.
    if (paused_) {
      paused_ = false;
      // Resuming hands the held bytes to onBody at once.
      const CURLcode rc = curl_easy_pause(easy_.get(), CURLPAUSE_CONT);
      if (rc != CURLE_OK) {
        error_ = curl_easy_strerror(rc);
        return std::nullopt;
      }
    }
    if (!driveUntil([this] { return consumed_ < held_; }, stop)) return std::nullopt;
  }
  // At most room bytes are copied; any remainder stays for the next call.
  if (consumed_ < held_) {
    const std::size_t n = std::min(room, held_ - consumed_);
    std::memcpy(out, buffer_.get() + consumed_, n);
    consumed_ += n;
    return n;
  }
  // With the buffer empty and the transfer over, a failure gives nothing and a clean end gives 0.
  if (result_ != CURLE_OK) return std::nullopt;
  return 0;
}

}  // namespace vz::transfer
