/*
 * Implements the libcurl helpers. A single process-wide initialisation lives in a function-local
 * static, and easy handles are made only after it has succeeded. Header lists are grown without
 * freeing the nodes they still use. The file also applies the common time-outs and builds a
 * bounded error text.
 */
#include "transfer/curl_support.h"

#include <cstring>

namespace vz::transfer {
namespace {

// Pairs curl_global_init with curl_global_cleanup for the time the library
// is loaded (the callers load and unload it per request).
class CurlGlobal {
 public:
  CurlGlobal() : rc_(curl_global_init(CURL_GLOBAL_DEFAULT)) {}
  ~CurlGlobal() {
    // Cleanup runs only to pair an initialisation that succeeded.
    if (rc_ == CURLE_OK) curl_global_cleanup();
  }
  CurlGlobal(const CurlGlobal&) = delete;
  CurlGlobal& operator=(const CurlGlobal&) = delete;
  CURLcode result() const { return rc_; }

 private:
  CURLcode rc_;
};

}  // namespace

void ensureCurlReady() {
  // Initialised once, on the first call and thread-safely by the language rules; destroyed with
  // the library's other statics.
  static const CurlGlobal global;
  // A failed initialisation is kept, so every later call throws the same error.
  if (global.result() != CURLE_OK) {
    throw TransferSetupError(std::string("libcurl initialisation: ") + curl_easy_strerror(global.result()));
  }
}

CurlEasy newEasyHandle() {
  ensureCurlReady();
  CurlEasy handle(curl_easy_init());
  if (!handle) throw TransferSetupError("libcurl: no transfer handle could be made");
  return handle;
}

void appendHeader(CurlHeaders& headers, const std::string& line) {
  curl_slist* grown = curl_slist_append(headers.get(), line.c_str());
  if (grown == nullptr) throw TransferSetupError("libcurl: out of memory for a header line");
  (void)headers.release();  // grown starts with the old list
  headers.reset(grown);
}

void applyLimits(CURL* handle, const TransferLimits& limits) {
  setOption(handle, CURLOPT_CONNECTTIMEOUT, limits.connectSeconds);
  // One byte per second is the floor; staying below it for idleSeconds aborts the transfer.
  setOption(handle, CURLOPT_LOW_SPEED_LIMIT, 1L);
  setOption(handle, CURLOPT_LOW_SPEED_TIME, limits.idleSeconds);
}

std::string curlErrorText(CURLcode code, const char* errorBuffer) {
  std::string text = (errorBuffer != nullptr && errorBuffer[0] != '\0') ? errorBuffer : curl_easy_strerror(code);
  // Long texts are cut to kMaxErrorText characters.
  if (text.size() > kMaxErrorText) text.resize(kMaxErrorText);
  return text;
}

}  // namespace vz::transfer
