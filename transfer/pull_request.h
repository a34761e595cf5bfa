// An HTTP request whose reply the caller reads in pieces, the way a platform
// request handle works: send() returns once the reply's head has arrived, so
// its status and Content-Length can be examined before any of the body is
// taken; read() then hands out body bytes as they come. Built on libcurl's
// multi interface; at most kMaxBuffered bytes wait between the network and
// the reader, so memory stays small whatever the size of the body.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "transfer/curl_support.h"

namespace vz::transfer {

struct PullRequestOptions {
  bool post = false;                 // POST with an empty body, else GET
  std::vector<std::string> headers;  // added header lines
  std::string userAgent;
  bool followRedirects = false;
  TransferLimits limits;
};

class HttpPullRequest {
 public:
  // Bytes received ahead of the reader before the transfer is paused, and
  // the most libcurl hands over at once.
  static constexpr std::size_t kMaxBuffered = 256 * 1024;
  static constexpr std::size_t kReceiveBuffer = 128 * 1024;

  // url: an http:// or https:// URL. Throws TransferSetupError.
  HttpPullRequest(const std::string& url, const PullRequestOptions& options);
  ~HttpPullRequest();
  HttpPullRequest(const HttpPullRequest&) = delete;
  HttpPullRequest& operator=(const HttpPullRequest&) = delete;

  // Sends the request and waits for the reply's head (or its end). False when
  // the exchange failed or stop was requested; error() says why.
  bool send(std::stop_token stop = {});

  long status() const;
  // The announced body length; nothing when the reply announces none.
  std::optional<std::uint64_t> contentLength() const;

  // Up to room body bytes into out; 0 at the end of the body; nothing when
  // the transfer failed or stop was requested.
  std::optional<std::size_t> read(std::uint8_t* out, std::size_t room, std::stop_token stop = {});

  const std::string& error() const { return error_; }

 private:
  static size_t onHeader(char* data, size_t size, size_t count, void* self);
  static size_t onBody(char* data, size_t size, size_t count, void* self);
  size_t takeBody(const char* data, size_t n);
  // Drives the transfer until ready() holds, the transfer ends or stop is requested.
  template <typename Ready>
  bool driveUntil(Ready ready, const std::stop_token& stop);
  void collectResult();

  CurlEasy easy_;
  CurlMulti multi_;
  CurlHeaders headers_;
  char errorBuffer_[CURL_ERROR_SIZE] = {};
  bool added_ = false;
  bool followRedirects_ = false;
  bool locationSeen_ = false;  // in the head being received
  bool headReceived_ = false;
  bool paused_ = false;
  bool ended_ = false;
  CURLcode result_ = CURLE_OK;
  // Received bytes waiting for the reader: buffer_[consumed_, held_).
  std::unique_ptr<std::uint8_t[]> buffer_;
  std::size_t held_ = 0;
  std::size_t consumed_ = 0;
  std::string error_;
};

}  // namespace vz::transfer
