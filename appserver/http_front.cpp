/*
 * Implements HttpFront with one epoll loop thread and a pool of worker threads. The loop thread
 * owns every Connection and moves it through the phases Head, Body, Working, Replying and
 * Draining. Only a fully read request becomes a Job in jobs_; a worker takes it under mutex_,
 * passes it to handlers_.handle, queues the result as a Done in done_ and writes to the eventfd.
 * That write wakes the loop, which matches each reply to a still-open connection by id and writes
 * it out. The connection and memory counters belong to the loop thread alone, while the queues and
 * workersStop_ are shared under mutex_.
 */
#include "appserver/http_front.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <unordered_map>
#include <vector>

#include "common/unique_fd.h"

namespace vz::appserver {
namespace {

using Clock = std::chrono::steady_clock;

// Tags 0 and 1 are reserved for the listener and the eventfd; connection ids start at 2 (nextId_),
// so every epoll tag names exactly one source.
constexpr std::uint64_t kListenerTag = 0;
constexpr std::uint64_t kWakeTag = 1;
// Connections answered 503 at once and waiting for their request to be
// read away (so that closing them resets nothing the client still reads).
constexpr std::size_t kMaxRefusedConnections = 256;
// After a reply, what the client still sends is read and dropped for so long
// and so much before the connection closes.
constexpr auto kDrainTime = std::chrono::seconds(2);
// This caps the bytes read while Draining; past it the connection closes even before kDrainTime
// has run out.
constexpr std::size_t kMaxDrainBytes = 8 * 1024 * 1024;
// This is also the epoll_wait timeout, so deadlines are checked about every 100 ms even when no
// event arrives.
constexpr auto kSweepInterval = std::chrono::milliseconds(100);

std::runtime_error systemError(const std::string& what) {
  return std::runtime_error(what + ": " + std::strerror(errno));
}

// A family other than IPv4 or IPv6 keeps the "?" text, so all such peers share one per-address
// count.
std::string addressText(const sockaddr_storage& address) {
  char text[INET6_ADDRSTRLEN] = "?";
  if (address.ss_family == AF_INET) {
    ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(&address)->sin_addr, text, sizeof text);
  } else if (address.ss_family == AF_INET6) {
    ::inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(&address)->sin6_addr, text, sizeof text);
  }
  return text;
}

// Every reply carries its exact Content-Length and Connection: close, matching one request per
// connection.
std::string serialise(const HttpReply& reply) {
  return "HTTP/1.1 " + std::to_string(reply.status) + " " + std::string(statusText(reply.status)) +
         "\r\nContent-Type: text/plain; charset=UTF-8\r\nContent-Length: " + std::to_string(reply.body.size()) +
         "\r\nConnection: close\r\n\r\n" + reply.body;
}

// Rounds up to whole seconds: 1500 ms gives "2", 15000 ms gives "15", 1 ms gives "1".
std::string seconds(std::chrono::milliseconds time) { return std::to_string((time.count() + 999) / 1000); }

}  // namespace

class HttpFront::Loop {
 public:
  // A worker count of zero is raised to one, so dispatched jobs are always taken.
  Loop(HttpLimits limits, std::size_t workers, HttpHandlers handlers)
      : limits_(limits), workerCount_(workers == 0 ? 1 : workers), handlers_(std::move(handlers)) {}

  ~Loop() { stop(); }

  // The listener, the epoll instance and the eventfd must all exist before the threads start,
  // since run and work use them. A failure in any of these steps throws before any thread exists.
  int start(const std::string& host, int port) {
    listener_ = listenOn(host, port);
    epoll_ = UniqueFd(::epoll_create1(EPOLL_CLOEXEC));
    wake_ = UniqueFd(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
    if (!epoll_ || !wake_) throw systemError("cannot wait for connections");
    watch(listener_.get(), kListenerTag, EPOLLIN, EPOLL_CTL_ADD);
    watch(wake_.get(), kWakeTag, EPOLLIN, EPOLL_CTL_ADD);
    sockaddr_storage bound{};
    socklen_t length = sizeof bound;
    if (::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&bound), &length) != 0) {
      throw systemError("cannot read the bound port");
    }
    // The port is read back from the socket so that a request for port 0 reports the port the
    // kernel chose.
    const int boundPort = ntohs(bound.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port
                                                            : reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
    for (std::size_t i = 0; i < workerCount_; ++i) workers_.emplace_back([this] { work(); });
    thread_ = std::thread([this] { run(); });
    return boundPort;
  }

  // Returns at once if start never ran or stop already ran. The loop thread is joined first: it
  // returns only when no connection is left, including those still Working, so every reply has
  // been collected before the workers are told to stop.
  void stop() {
    if (!thread_.joinable()) return;
    // stopping_ is atomic because it is set here and read on the loop thread; wakeUp cuts short a
    // pending epoll_wait.
    stopping_ = true;
    wakeUp();
    thread_.join();
    {
      std::lock_guard lock(mutex_);
      workersStop_ = true;
    }
    jobsReady_.notify_all();
    for (std::thread& worker : workers_) worker.join();
    workers_.clear();
  }

 private:
  // Head and Body read the request, Working waits for a worker (unwatched), Replying writes, and
  // Draining reads away what the client still sends.
  enum class Phase { Head, Body, Working, Replying, Draining };

  struct Connection {
    std::uint64_t id = 0;
    UniqueFd fd;
    std::string address;
    // An uncounted connection holds one of the kMaxRefusedConnections places instead of a place in
    // counted_ and perAddress_; close returns it to the right counter.
    bool counted = true;  // within the connection bounds (not a 503 at accept)
    Phase phase = Phase::Head;
    Clock::time_point opened;
    // Head and Body count from opened; Replying and Draining count from the moment they began.
    // Working has no deadline, and sweep skips it.
    Clock::time_point deadline;  // of the phase it is in
    std::string in;
    std::optional<RequestHead> head;
    // This is the length of the head including its blank line, so the body starts at
    // in[headLength].
    std::size_t headLength = 0;
    // This is the share of bufferedBody_ held from admission until the reply or the close.
    std::size_t reservedBody = 0;
    std::string out;
    std::size_t outAt = 0;
    std::size_t drained = 0;
  };

  struct Job {
    std::uint64_t id;
    HttpRequest request;
  };
  struct Done {
    std::uint64_t id;
    HttpReply reply;
  };

  // Only the first address getaddrinfo returns is bound. The unique_ptr frees the list on every
  // path, including the throws.
  static UniqueFd listenOn(const std::string& host, int port) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
    addrinfo* found = nullptr;
    const std::string service = std::to_string(port);
    if (const int error = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found); error != 0) {
      throw std::runtime_error("cannot listen on " + host + ":" + service + ": " + ::gai_strerror(error));
    }
    std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> addresses(found, ::freeaddrinfo);
    UniqueFd socket(::socket(found->ai_family, found->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, found->ai_protocol));
    const int yes = 1;
    if (!socket || ::setsockopt(socket.get(), SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes) != 0 ||
        ::bind(socket.get(), found->ai_addr, found->ai_addrlen) != 0 || ::listen(socket.get(), SOMAXCONN) != 0) {
      throw systemError("cannot listen on " + host + ":" + service);
    }
    return socket;
  }

  // A failing EPOLL_CTL_DEL is ignored, so close may deregister a descriptor that is no longer
  // watched; any other failure throws.
  void watch(int fd, std::uint64_t tag, std::uint32_t events, int operation) {
    epoll_event event{};
    event.events = events;
    event.data.u64 = tag;
    if (::epoll_ctl(epoll_.get(), operation, fd, &event) != 0 && operation != EPOLL_CTL_DEL) {
      throw systemError("cannot watch a connection");
    }
  }

  // Adds one to the eventfd counter, which keeps it readable until collectReplies reads the
  // counter back to zero; the write's result is ignored.
  void wakeUp() {
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t written = ::write(wake_.get(), &one, sizeof one);
  }

  // Each pass, once stopping, drops the listener once, closes idle connections and exits when none
  // remain. Otherwise it waits up to kSweepInterval, dispatches events by tag and sweeps
  // deadlines. A tag missing from connections_ belongs to a connection closed earlier in the same
  // batch and is skipped.
  void run() {
    std::array<epoll_event, 64> events{};
    Clock::time_point nextSweep = Clock::now();
    bool listening = true;
    while (true) {
      if (stopping_ && listening) {
        watch(listener_.get(), kListenerTag, 0, EPOLL_CTL_DEL);
        listener_.reset();
        listening = false;
      }
      if (stopping_) closeIdle();
      if (stopping_ && connections_.empty()) return;
      const int n = ::epoll_wait(epoll_.get(), events.data(), static_cast<int>(events.size()),
                                 static_cast<int>(kSweepInterval.count()));
      for (int i = 0; i < n; ++i) {
        const std::uint64_t tag = events[static_cast<std::size_t>(i)].data.u64;
        if (tag == kListenerTag) {
          acceptAll();
        } else if (tag == kWakeTag) {
          collectReplies();
        } else if (const auto found = connections_.find(tag); found != connections_.end()) {
          progress(*found->second);
        }
      }
      // The sweep runs at most once per interval. It is also where a listener paused for lack of
      // descriptors is watched again, one interval later.
      if (Clock::now() >= nextSweep) {
        sweep(Clock::now());
        nextSweep = Clock::now() + kSweepInterval;
        if (listening && listenerPaused_) {
          watch(listener_.get(), kListenerTag, EPOLLIN, EPOLL_CTL_ADD);
          listenerPaused_ = false;
        }
      }
    }
  }

  // Accepts until accept4 fails, normally with EAGAIN. The listener is level-triggered, so
  // connections still queued raise the event again.
  void acceptAll() {
    while (true) {
      sockaddr_storage peer{};
      socklen_t length = sizeof peer;
      UniqueFd fd(::accept4(listener_.get(), reinterpret_cast<sockaddr*>(&peer), &length, SOCK_NONBLOCK | SOCK_CLOEXEC));
      if (!fd) {
        if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
          // Out of descriptors: wait a moment rather than spin on the listener.
          watch(listener_.get(), kListenerTag, 0, EPOLL_CTL_DEL);
          listenerPaused_ = true;
        }
        return;
      }
      admitConnection(std::move(fd), addressText(peer));
    }
  }

  // A connection is counted only if both the total and its address are under their limits. For
  // example, with maxConnectionsPerAddress 128 and 128 counted from one address, the 129th gets a
  // 503. Once 256 refused ones are pending, a further one is closed silently when its UniqueFd is
  // dropped on return.
  void admitConnection(UniqueFd fd, std::string address) {
    auto connection = std::make_unique<Connection>();
    connection->id = nextId_++;
    connection->fd = std::move(fd);
    connection->opened = Clock::now();
    connection->deadline = connection->opened + limits_.headDeadline;
    std::size_t& fromAddress = perAddress_[address];
    const bool full = counted_ >= limits_.maxConnections;
    const bool addressFull = fromAddress >= limits_.maxConnectionsPerAddress;
    connection->address = std::move(address);
    connection->counted = !full && !addressFull;
    if (!connection->counted) {
      if (fromAddress == 0) perAddress_.erase(connection->address);
      if (refused_ >= kMaxRefusedConnections) return;  // closed at once: not even a 503 to spare
      ++refused_;
    } else {
      ++fromAddress;
      ++counted_;
    }
    // The reference is taken before the unique_ptr moves into the map; the Connection itself stays
    // in place.
    Connection& added = *connection;
    watch(added.fd.get(), added.id, EPOLLIN, EPOLL_CTL_ADD);
    connections_.emplace(added.id, std::move(connection));
    // The refusal comes after insertion, because replyWith may close the connection, and close
    // erases it from connections_.
    if (!added.counted) {
      refuse(added, 503,
             addressFull ? "too many connections from " + added.address + " (at most " +
                               std::to_string(limits_.maxConnectionsPerAddress) + ")"
                         : "the server has too many connections; try again shortly");
    }
  }

  void progress(Connection& c) {
    switch (c.phase) {
      case Phase::Head:
      case Phase::Body: readRequest(c); break;
      case Phase::Replying: writeReply(c); break;
      case Phase::Draining: drain(c); break;
      // A Working connection is not watched, so an event for it can only be stale and is ignored.
      case Phase::Working: break;
    }
  }

  void readRequest(Connection& c) {
    std::array<char, 64 * 1024> buffer{};
    while (c.phase == Phase::Head || c.phase == Phase::Body) {
      std::size_t wanted = buffer.size();
      // In Body, no more is read than the body still lacks, so bytes past Content-Length stay in
      // the socket for draining. For example, with headLength 200, contentLength 1000 and 700
      // bytes in hand, wanted is 500.
      if (c.phase == Phase::Body) wanted = std::min(wanted, c.headLength + c.head->contentLength - c.in.size());
      const ssize_t n = ::recv(c.fd.get(), buffer.data(), wanted, 0);
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
        close(c);  // the client went away: nobody to answer
        return;
      }
      // EAGAIN and EINTR end this round; the level-triggered watch reports any remaining data
      // again.
      if (n < 0) return;
      c.in.append(buffer.data(), static_cast<std::size_t>(n));
      try {
        if (c.phase == Phase::Head) {
          const HeadState state = readHead(c);
          if (state == HeadState::Incomplete) continue;
          if (state == HeadState::Answered) return;  // c may be gone
        }
      } catch (const HttpError& e) {
        refuse(c, e.status(), e.what());
        return;
      }
      // This also dispatches a request whose whole body arrived in the same read as its head;
      // dispatch sets Working, which ends the loop.
      if (c.phase == Phase::Body && c.in.size() >= c.headLength + c.head->contentLength) dispatch(c);
    }
  }

  enum class HeadState { Incomplete, Admitted, Answered };
  // Once the head is complete, the request is admitted (its body is read
  // next) or answered at once.
  HeadState readHead(Connection& c) {
    // A malformed head throws HttpError, which readRequest turns into a refusal.
    c.head = parseRequestHead(c.in, c.headLength);
    if (!c.head) return HeadState::Incomplete;
    if (handlers_.admit) {
      if (std::optional<HttpReply> refusal = handlers_.admit(c.address, *c.head)) {
        replyWith(c, std::move(*refusal));
        return HeadState::Answered;
      }
    }
    const std::uint64_t length = c.head->contentLength;
    // The headroom is the limit minus what is already buffered, and min keeps the subtraction from
    // wrapping. For example, with a limit of 256 MiB and 200 MiB buffered, a 100 MiB body gets a
    // 503 while a 50 MiB body is admitted.
    if (length > limits_.maxBufferedBodyBytes - std::min(bufferedBody_, limits_.maxBufferedBodyBytes)) {
      refuse(c, 503, "the server is receiving too much at once; try again shortly");
      return HeadState::Answered;
    }
    // Here the length is at most maxBufferedBodyBytes, so it fits in size_t.
    c.reservedBody = static_cast<std::size_t>(length);
    bufferedBody_ += c.reservedBody;
    c.phase = Phase::Body;
    // The request deadline counts from opened, not from now, so a slow head shortens the time left
    // for the body.
    c.deadline = c.opened + limits_.requestDeadline;
    // 100 Continue is sent only if the body is not already here; a short or failed send closes the
    // connection.
    if (c.head->expectsContinue && c.in.size() < c.headLength + length) {
      constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      if (::send(c.fd.get(), kContinue.data(), kContinue.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(kContinue.size())) {
        close(c);
        return HeadState::Answered;
      }
    }
    return HeadState::Admitted;
  }

  // The descriptor leaves epoll while a worker holds the request, and the read buffer is freed by
  // the swap. The body reservation stays until the reply is given.
  void dispatch(Connection& c) {
    c.phase = Phase::Working;
    watch(c.fd.get(), c.id, 0, EPOLL_CTL_DEL);
    Job job{c.id, {c.address, *c.head, c.in.substr(c.headLength, c.head->contentLength)}};
    std::string().swap(c.in);
    {
      std::lock_guard lock(mutex_);
      jobs_.push_back(std::move(job));
    }
    jobsReady_.notify_one();
  }

  void work() {
    while (true) {
      Job job;
      {
        std::unique_lock lock(mutex_);
        jobsReady_.wait(lock, [this] { return workersStop_ || !jobs_.empty(); });
        // A worker returns only on an empty queue, so jobs queued before stop are still handled.
        if (jobs_.empty()) return;
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      HttpReply reply;
      try {
        reply = handlers_.handle(job.request);
      } catch (const std::exception& e) {
        reply = handlers_.refusal(500, std::string("the server failed: ") + e.what());
      }
      {
        std::lock_guard lock(mutex_);
        done_.push_back({job.id, std::move(reply)});
      }
      wakeUp();
    }
  }

  // The read resets the eventfd counter; all pending replies are moved out at once, and a reply
  // whose connection is gone is dropped.
  void collectReplies() {
    std::uint64_t count = 0;
    [[maybe_unused]] const ssize_t n = ::read(wake_.get(), &count, sizeof count);
    std::vector<Done> done;
    {
      std::lock_guard lock(mutex_);
      done.assign(std::make_move_iterator(done_.begin()), std::make_move_iterator(done_.end()));
      done_.clear();
    }
    for (Done& d : done) {
      const auto found = connections_.find(d.id);
      if (found == connections_.end()) continue;
      Connection& c = *found->second;
      // The connection left epoll at dispatch, so it is added back here; replyWith then sees
      // Working and skips its own MOD.
      watch(c.fd.get(), c.id, EPOLLOUT, EPOLL_CTL_ADD);
      replyWith(c, std::move(d.reply));
    }
  }

  void refuse(Connection& c, int status, const std::string& reason) { replyWith(c, handlers_.refusal(status, reason)); }

  // Logs the reply, releases the body reservation, serialises the reply and tries to write it at
  // once.
  void replyWith(Connection& c, HttpReply reply) {
    if (handlers_.log) handlers_.log(c.address, c.head ? &*c.head : nullptr, reply);
    releaseBody(c);
    const bool wasWatched = c.phase != Phase::Working;
    c.phase = Phase::Replying;
    c.deadline = Clock::now() + limits_.replyDeadline;
    c.out = serialise(reply);
    c.outAt = 0;
    std::string().swap(c.in);
    // Only a connection still registered with epoll (not one that was Working) can be modified.
    if (wasWatched) watch(c.fd.get(), c.id, EPOLLOUT, EPOLL_CTL_MOD);
    writeReply(c);
  }

  void writeReply(Connection& c) {
    while (c.outAt < c.out.size()) {
      // MSG_NOSIGNAL turns a write to a closed peer into an EPIPE error instead of a SIGPIPE.
      const ssize_t n = ::send(c.fd.get(), c.out.data() + c.outAt, c.out.size() - c.outAt, MSG_NOSIGNAL);
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return;
      if (n <= 0) {
        close(c);
        return;
      }
      c.outAt += static_cast<std::size_t>(n);
    }
    // Read away what the client still sends, so that closing does not reset
    // the connection before it has read the reply.
    ::shutdown(c.fd.get(), SHUT_WR);
    // Swapping with an empty string frees the reply buffer's memory.
    std::string().swap(c.out);
    c.phase = Phase::Draining;
    c.deadline = Clock::now() + kDrainTime;
    watch(c.fd.get(), c.id, EPOLLIN, EPOLL_CTL_MOD);
    drain(c);
  }

  // Reads until EOF, an error or kMaxDrainBytes, then closes; while data keeps coming slowly, the
  // Draining deadline in sweep bounds the wait.
  void drain(Connection& c) {
    std::array<char, 64 * 1024> buffer{};
    while (true) {
      const ssize_t n = ::recv(c.fd.get(), buffer.data(), buffer.size(), 0);
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return;
      c.drained += n > 0 ? static_cast<std::size_t>(n) : 0;
      if (n <= 0 || c.drained > kMaxDrainBytes) {
        close(c);
        return;
      }
    }
  }

  // Expired connections are collected first because refuse and close may erase map entries, which
  // would break the iteration. Head and Body get a 408 reply, while Replying and Draining are just
  // closed.
  void sweep(Clock::time_point now) {
    std::vector<Connection*> expired;
    for (auto& [id, c] : connections_) {
      if (c->phase != Phase::Working && now >= c->deadline) expired.push_back(c.get());
    }
    for (Connection* c : expired) {
      if (c->phase == Phase::Head) {
        refuse(*c, 408, "the request head did not arrive within " + seconds(limits_.headDeadline) + " s");
      } else if (c->phase == Phase::Body) {
        refuse(*c, 408, "the request did not arrive within " + seconds(limits_.requestDeadline) + " s");
      } else {
        close(*c);
      }
    }
  }

  // On stop: what has not reached a worker is dropped, and a connection
  // whose reply is out is not waited for.
  void closeIdle() {
    // Replying is kept so that a reply already under way can finish; Working is kept until its
    // worker's reply arrives.
    std::vector<Connection*> idle;
    for (auto& [id, c] : connections_) {
      if (c->phase != Phase::Working && c->phase != Phase::Replying) idle.push_back(c.get());
    }
    for (Connection* c : idle) close(*c);
  }

  void releaseBody(Connection& c) {
    // The reservation is reset to zero after release, so a second release takes nothing.
    bufferedBody_ -= c.reservedBody;
    c.reservedBody = 0;
  }

  void close(Connection& c) {
    releaseBody(c);
    // A Working connection was already removed from epoll at dispatch.
    if (c.phase != Phase::Working) watch(c.fd.get(), c.id, 0, EPOLL_CTL_DEL);
    if (c.counted) {
      --counted_;
      if (const auto it = perAddress_.find(c.address); it != perAddress_.end() && --it->second == 0) perAddress_.erase(it);
    } else {
      --refused_;
    }
    // c must not be used after this line; callers return right away.
    connections_.erase(c.id);  // destroys c
  }

  HttpLimits limits_;
  std::size_t workerCount_;
  HttpHandlers handlers_;
  UniqueFd listener_;
  UniqueFd epoll_;
  UniqueFd wake_;
  std::thread thread_;
  std::vector<std::thread> workers_;
  // This is the only loop-side field that another thread writes.
  std::atomic<bool> stopping_{false};
  bool listenerPaused_ = false;

  // Touched by the loop thread only.
  std::unordered_map<std::uint64_t, std::unique_ptr<Connection>> connections_;
  std::unordered_map<std::string, std::size_t> perAddress_;
  std::size_t counted_ = 0;
  std::size_t refused_ = 0;
  std::size_t bufferedBody_ = 0;
  std::uint64_t nextId_ = 2;

  // Shared with the workers.
  std::mutex mutex_;
  std::condition_variable jobsReady_;
  std::deque<Job> jobs_;
  std::deque<Done> done_;
  bool workersStop_ = false;
};

HttpFront::HttpFront(HttpLimits limits, std::size_t workers, HttpHandlers handlers)
    : loop_(std::make_unique<Loop>(limits, workers, std::move(handlers))) {}

HttpFront::~HttpFront() = default;

int HttpFront::start(const std::string& host, int port) { return loop_->start(host, port); }

void HttpFront::stop() { loop_->stop(); }

}  // namespace vz::appserver
