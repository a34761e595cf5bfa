#include "tests/support/raw_http_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string_view>

namespace vz::test {
namespace {

// errno is read when the exception is built, so fail() has to be called straight after the failing
// system call.
[[noreturn]] void fail(const std::string& what) { throw std::runtime_error(what + ": " + std::strerror(errno)); }

std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

// For example, "GET /a HTTP/1.1\r\nHost: x\r\n\r\n" gives method "GET", target "/a" and headers
// {"host": "x"}. Only leading spaces are trimmed from values, and the loop ends at the blank line.
void parseHead(RecordedRequest& request) {
  std::string_view rest = request.head;
  const std::size_t lineEnd = rest.find("\r\n");
  const std::string_view line = rest.substr(0, lineEnd);
  const std::size_t space1 = line.find(' ');
  const std::size_t space2 = line.find(' ', space1 + 1);
  request.method = std::string(line.substr(0, space1));
  request.target = std::string(line.substr(space1 + 1, space2 - space1 - 1));
  rest.remove_prefix(lineEnd + 2);
  while (!rest.empty() && !rest.starts_with("\r\n")) {
    const std::size_t end = rest.find("\r\n");
    const std::string_view header = rest.substr(0, end);
    const std::size_t colon = header.find(':');
    std::string_view value = header.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    request.headers[lower(std::string(header.substr(0, colon)))] = std::string(value);
    rest.remove_prefix(end + 2);
  }
}

}  // namespace

std::string patternText(std::uint64_t length) {
  std::string text(length, '\0');
  // Byte i of the text is patternByte(i), so patternText(n) is the first n bytes of the endless
  // pattern.
  for (std::uint64_t i = 0; i < length; ++i) text[i] = static_cast<char>(patternByte(i));
  return text;
}

std::string httpReply(const std::string& body, const std::string& status) {
  // Content-Length counts the body's bytes only, so "ab" gives "Content-Length: 2".
  return "HTTP/1.1 " + status + "\r\nContent-Type: text/plain\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nConnection: close\r\n\r\n" + body;
}

RawHttpServer::RawHttpServer(Script script) : script_(std::move(script)) {
  int pipeFds[2];
  if (::pipe2(pipeFds, O_CLOEXEC) != 0) fail("pipe");
  stopRead_.reset(pipeFds[0]);
  stopWrite_.reset(pipeFds[1]);
  listener_.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!listener_) fail("socket");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel choose a free port; getsockname below reads back the one chosen.
  address.sin_port = 0;
  if (::bind(listener_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) fail("bind");
  if (::listen(listener_.get(), 16) != 0) fail("listen");
  socklen_t length = sizeof address;
  if (::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) fail("getsockname");
  port_ = ntohs(address.sin_port);
  acceptor_ = std::thread([this] { acceptLoop(); });
}

RawHttpServer::~RawHttpServer() {
  const char stop = 1;
  // Nothing ever reads this byte, so the pipe stays readable and every present or later poll on
  // stopRead_ returns at once.
  [[maybe_unused]] const ssize_t n = ::write(stopWrite_.get(), &stop, 1);
  // The acceptor is joined first because only it appends to workers_; once it has ended, the
  // vector no longer changes under the loop below.
  acceptor_.join();
  for (std::thread& worker : workers_) worker.join();
}

std::string RawHttpServer::url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

std::vector<RecordedRequest> RawHttpServer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

void RawHttpServer::acceptLoop() {
  for (;;) {
    pollfd fds[2] = {{listener_.get(), POLLIN, 0}, {stopRead_.get(), POLLIN, 0}};
    // A timeout of -1 waits without limit; an interrupted poll is retried, and any other error
    // ends accepting.
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // The stop pipe is checked before accept, so a connection still pending when the server stops
    // is never served.
    if (fds[1].revents != 0) return;
    UniqueFd connection(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!connection) continue;
    ++connections_;
    // The descriptor leaves this UniqueFd and is wrapped again inside the thread, so only the
    // worker owns it and closes it.
    workers_.emplace_back([this, fd = connection.release()]() mutable { serve(UniqueFd(fd)); });
  }
}

// Waits until fd is ready for the events or the server stops; false when stopping.
static bool waitFor(int fd, short events, int stopFd) {
  // Any revents counts as ready, hang-ups and errors included, so the caller's recv or send is the
  // one that reports them.
  for (;;) {
    pollfd fds[2] = {{fd, events, 0}, {stopFd, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (fds[1].revents != 0) return false;
    if (fds[0].revents != 0) return true;
  }
}

// MSG_NOSIGNAL turns a write to a closed peer into an error instead of SIGPIPE; partial sends move
// data on and loop until everything is sent.
static bool sendAll(int fd, const char* data, std::size_t length, int stopFd) {
  while (length > 0) {
    if (!waitFor(fd, POLLOUT, stopFd)) return false;
    const ssize_t n = ::send(fd, data, length, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return false;
    }
    data += n;
    length -= static_cast<std::size_t>(n);
  }
  return true;
}

void RawHttpServer::serve(UniqueFd connection) {
  const int fd = connection.get();
  const int stopFd = stopRead_.get();
  std::string received;
  char buffer[65536];
  std::size_t headEnd;
  // received may also hold body bytes that arrived with the head; they are kept past headEnd
  // below.
  while ((headEnd = received.find("\r\n\r\n")) == std::string::npos) {
    if (!waitFor(fd, POLLIN, stopFd)) return;
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) return;
    received.append(buffer, static_cast<std::size_t>(n));
    if (received.front() == '\x16') {  // a TLS ClientHello: this server speaks plain HTTP only
      ++tlsAttempts_;
      return;
    }
  }
  RecordedRequest request;
  request.head = received.substr(0, headEnd + 4);
  parseHead(request);
  const auto length = request.headers.find("content-length");
  std::uint64_t bodyLength = length == request.headers.end() ? 0 : std::stoull(length->second);
  std::string body = received.substr(headEnd + 4);
  // The script runs before the body is read, so request.body is still empty here; discardBody and
  // the reply come from the head alone.
  const ScriptedReply peek = script_(request);  // scripts decide by the head alone
  // bodySeen counts the bytes that came with the head even when they are cleared. For example,
  // with Content-Length 100 and 30 bytes already received, the loop reads until 100 are seen.
  std::uint64_t bodySeen = body.size();
  if (peek.discardBody) body.clear();
  while (bodySeen < bodyLength) {
    if (!waitFor(fd, POLLIN, stopFd)) return;
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) return;
    bodySeen += static_cast<std::uint64_t>(n);
    if (!peek.discardBody) body.append(buffer, static_cast<std::size_t>(n));
  }
  request.body = std::move(body);
  {
    std::lock_guard lock(mutex_);
    // The request is recorded before any reply byte is sent, so a client that has its reply finds
    // the request in requests().
    requests_.push_back(request);
  }
  if (!sendAll(fd, peek.bytes.data(), peek.bytes.size(), stopFd)) return;
  // One period is built once, on first use, and shared by every worker.
  static const std::string period = patternText(kPatternPeriod);
  for (std::uint64_t sent = 0; sent < peek.patternBytes;) {
    // For example, 150000 pattern bytes go out as 65536, 65536 and 18928. Each chunk starts at a
    // multiple of the period, so the stream continues the pattern exactly.
    const std::uint64_t n = std::min<std::uint64_t>(kPatternPeriod, peek.patternBytes - sent);
    if (!sendAll(fd, period.data(), n, stopFd)) return;
    sent += n;
  }
  // Waits on the stop pipe only; when it returns, connection's destructor closes the socket.
  if (peek.holdOpen) waitFor(stopFd, POLLIN, stopFd);
}

}  // namespace vz::test
