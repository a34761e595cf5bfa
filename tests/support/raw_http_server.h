// A loopback HTTP server on plain sockets for the transfer tests and
// benchmarks. It records every request byte for byte (head and body) and
// answers with exactly the bytes a test scripts, so a test sees what the
// client sent and controls what it gets back: a reply with a zero byte, no
// Content-Length, a connection closed early, or no answer at all.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/unique_fd.h"

namespace vz::test {

struct RecordedRequest {
  std::string head;  // request line and header lines, up to and including the blank line
  std::string body;  // exactly Content-Length bytes
  std::string method;
  std::string target;
  std::map<std::string, std::string> headers;  // names in lower case
};

struct ScriptedReply {
  std::string bytes;             // sent as they are (status line, headers, body start)
  std::uint64_t patternBytes = 0;  // then this many bytes of patternByte(i)
  bool holdOpen = false;         // then keep the connection open without a word until the server stops
  bool discardBody = false;      // count the request body without keeping it (large uploads)
};

// Byte i of a pattern body; it repeats every kPatternPeriod bytes, and no
// shorter shift of it matches itself.
inline constexpr std::size_t kPatternPeriod = 65536;
inline std::uint8_t patternByte(std::uint64_t i) {
  return static_cast<std::uint8_t>((i * 131 + (i >> 8) * 7 + 7) & 0xFF);
}
std::string patternText(std::uint64_t length);

// "HTTP/1.1 200 OK" with Content-Length and Connection: close.
std::string httpReply(const std::string& body, const std::string& status = "200 OK");

class RawHttpServer {
 public:
  using Script = std::function<ScriptedReply(const RecordedRequest&)>;

  explicit RawHttpServer(Script script);
  ~RawHttpServer();
  RawHttpServer(const RawHttpServer&) = delete;
  RawHttpServer& operator=(const RawHttpServer&) = delete;

  int port() const { return port_; }
  std::string url(const std::string& path) const;
  std::vector<RecordedRequest> requests() const;
  std::size_t connections() const { return connections_; }
  // Connections that opened with a TLS handshake (closed at once).
  std::size_t tlsAttempts() const { return tlsAttempts_; }

 private:
  void acceptLoop();
  void serve(UniqueFd connection);

  Script script_;
  UniqueFd listener_;
  UniqueFd stopRead_, stopWrite_;
  int port_ = 0;
  std::atomic<std::size_t> connections_{0};
  std::atomic<std::size_t> tlsAttempts_{0};
  mutable std::mutex mutex_;
  std::vector<RecordedRequest> requests_;
  std::vector<std::thread> workers_;
  std::thread acceptor_;
};

}  // namespace vz::test
