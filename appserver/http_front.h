// The server's HTTP connections, held apart from its workers. One thread
// waits on every connection (epoll) and reads each request whole (head and
// body, within a deadline that counts from the connection's first moment,
// so a client that sends a byte now and then gains nothing); only a
// complete request goes to a worker thread, and its reply is written back
// by the same waiting thread. A slow, idle or silent client thus holds a
// connection slot until its deadline, never a worker. The slots are bounded
// per client address and in total; a connection beyond them is answered
// 503 at once. Every reply closes its connection.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "appserver/http_request.h"

namespace vz::appserver {

struct HttpLimits {
  std::size_t maxConnections = 1024;
  std::size_t maxConnectionsPerAddress = 128;
  // From accept to the last byte of the request.
  std::chrono::milliseconds requestDeadline{std::chrono::seconds(120)};
  // From accept to the end of the request head.
  std::chrono::milliseconds headDeadline{std::chrono::seconds(15)};
  // For writing the reply to the client.
  std::chrono::milliseconds replyDeadline{std::chrono::seconds(30)};
  // Request bodies held in memory at once, over all connections.
  std::size_t maxBufferedBodyBytes = 256 * 1024 * 1024;
};

struct HttpRequest {
  std::string clientAddress;
  RequestHead head;
  std::string body;
};

struct HttpReply {
  int status = 200;
  std::string body;  // text/plain, UTF-8
};

struct HttpHandlers {
  // Called once the head has arrived, before the body is read: a reply to
  // refuse the request at once (wrong address, too large, too frequent).
  std::function<std::optional<HttpReply>(const std::string& clientAddress, const RequestHead& head)> admit;
  // Called on a worker thread with the whole request.
  std::function<HttpReply(const HttpRequest& request)> handle;
  // Called for every reply given (also the refusals of the HTTP layer).
  std::function<void(const std::string& clientAddress, const RequestHead* head, const HttpReply& reply)> log;
  // The reply of a request the HTTP layer refuses (status, reason).
  std::function<HttpReply(int status, const std::string& reason)> refusal;
};

class HttpFront {
 public:
  HttpFront(HttpLimits limits, std::size_t workers, HttpHandlers handlers);
  ~HttpFront();
  HttpFront(const HttpFront&) = delete;
  HttpFront& operator=(const HttpFront&) = delete;

  // Binds (port 0: any free port) and starts serving on threads of its own;
  // returns the port. Throws std::runtime_error.
  int start(const std::string& host, int port);
  // Stops accepting, finishes the requests in hand, and joins.
  void stop();

 private:
  class Loop;
  std::unique_ptr<Loop> loop_;
};

}  // namespace vz::appserver
