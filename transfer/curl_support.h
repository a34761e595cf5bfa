// Owning handles and checked option setting for libcurl. Every easy, multi,
// URL and header-list handle is released by its owner; a failing setup call
// throws TransferSetupError with libcurl's text.
#pragma once

#include <curl/curl.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

namespace vz::transfer {

class TransferSetupError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct CurlEasyDeleter {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
struct CurlMultiDeleter {
  void operator()(CURLM* handle) const { curl_multi_cleanup(handle); }
};
struct CurlUrlDeleter {
  void operator()(CURLU* handle) const { curl_url_cleanup(handle); }
};
struct CurlSlistDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using CurlEasy = std::unique_ptr<CURL, CurlEasyDeleter>;
using CurlMulti = std::unique_ptr<CURLM, CurlMultiDeleter>;
using CurlUrl = std::unique_ptr<CURLU, CurlUrlDeleter>;
using CurlHeaders = std::unique_ptr<curl_slist, CurlSlistDeleter>;

// libcurl's process-wide set-up, done once while the library is loaded and
// undone when it is unloaded (libcurl counts these calls).
void ensureCurlReady();

// A new easy handle; throws when libcurl cannot make one.
CurlEasy newEasyHandle();

template <typename Value>
void setOption(CURL* handle, CURLoption option, Value value) {
  const CURLcode rc = curl_easy_setopt(handle, option, value);
  if (rc != CURLE_OK) throw TransferSetupError(std::string("libcurl option: ") + curl_easy_strerror(rc));
}

// Appends header lines (each without its line end).
void appendHeader(CurlHeaders& headers, const std::string& line);

// The time-outs of a transfer. The defaults are those of a desktop HTTP
// stack: a connection that takes longer than a minute to open, or a
// transfer during which nothing moves for a minute, is given up.
struct TransferLimits {
  long connectSeconds = 60;
  long idleSeconds = 60;
};
// Applies CURLOPT_CONNECTTIMEOUT and CURLOPT_LOW_SPEED_LIMIT/TIME (fewer
// than one byte per second over idleSeconds).
void applyLimits(CURL* handle, const TransferLimits& limits);

// A libcurl failure as text: the error buffer when it holds one, else the
// code's own text; at most 259 characters.
inline constexpr std::size_t kMaxErrorText = 259;
std::string curlErrorText(CURLcode code, const char* errorBuffer);

}  // namespace vz::transfer
