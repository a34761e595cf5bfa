// The application server under load, on loopback: the appserver program
// runs in a process of its own; 8 clients (threads of this program), each
// with a key of its own, send signed download-list requests as the seal
// manager does (a fresh SIGNVAL each, posted with the transfer library's
// upload) for 15 s, first with 10 applications stored (8 with a made seal),
// then with 100,000 (the rest loaded into the store in one transaction).
// Reports, for each, requests per second, median and 99th-percentile
// latency, the server's CPU time per request and its resident memory, and
// every request that did not get a valid list. Last, with 64 slow
// connections open (a head sent a byte at a time, a body announced and not
// sent, nothing at all), the delay of a normal signed request.
//
//   appserver_bench [--quick]     --quick: 3 s instead of 15
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "application/record/application_record.h"
#include "appserver/operator_commands.h"
#include "common/base64.h"
#include "common/dynamic_library.h"
#include "common/guid.h"
#include "common/unique_fd.h"
#include "seals/protocol/seal_lists.h"
#include "seals/protocol/server_protocol.h"
#include "tests/support/server_fixture.h"
#include "tests/support/child_process.h"
#include "transfer/upload.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace vz;

namespace {

// Eight client threads, each signing with a key of its own; runClients indexes users and results
// up to this count, so main must make at least this many users.
constexpr int kClients = 8;
constexpr int kFewApplications = 10;
// Total applications in the store for the second run: the kFewApplications uploaded through the
// server plus 99,990 imported by fillStore. Main checks that the store holds exactly this many.
constexpr int kManyApplications = 100'000;
// SlowConnections splits these three ways: 22 connections drip a header byte, 21 announce a body
// and send none, and 21 send nothing.
constexpr int kSlowConnections = 64;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "appserver_bench: %s\n", what.c_str());
  std::exit(1);
}

// The appserver program on a free port, stopped with SIGTERM at the end.
class ServerProcess {
 public:
  // Port 0 leaves the choice of port to the system, so the constructor then learns the real port
  // from the server's first line of output.
  explicit ServerProcess(const fs::path& data)
      : process_({(fs::path(ownDirectory()) / "appserver").string(), "serve", "--data", data.string(), "--port", "0",
                  "--quiet", "--platform-key", (test::sourceDir() / "data" / "platform.key").string()}) {
    const std::string banner = process_.readLine();
    const std::size_t colon = banner.rfind(':');
    if (colon == std::string::npos) die("appserver did not start: " + banner);
    address_ = "http://127.0.0.1:" + banner.substr(colon + 1);
  }
  // SIGTERM lets the server shut down on its own, and waiting reaps it. Main declares the server
  // after both temporary directories, so it stops before its data directory is removed.
  ~ServerProcess() {
    process_.signal(SIGTERM);
    process_.wait();
  }
  std::string url(std::string_view path) const { return address_ + std::string(path); }
  // User and system CPU seconds the server has used so far.
  double cpuSeconds() const {
    std::ifstream stat("/proc/" + std::to_string(process_.pid()) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), {});
    // Reading starts after the last ')' because the command name in parentheses may contain
    // spaces. Skipping ") " lands on field 3, so counting from 3 brings utime to 14 and stime to
    // 15, both in clock ticks.
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string field;
    unsigned long long user = 0, system = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i) {
      if (i == 14) user = std::stoull(field);
      if (i == 15) system = std::stoull(field);
    }
    // Ticks become seconds: for example, 250 user and 50 system ticks at 100 ticks per second give
    // 3.0 s.
    return static_cast<double>(user + system) / static_cast<double>(sysconf(_SC_CLK_TCK));
  }
  // A size line of /proc/<pid>/status ("VmRSS", "VmHWM") in MiB.
  double memoryMiB(const std::string& field) const {
    std::ifstream status("/proc/" + std::to_string(process_.pid()) + "/status");
    std::string line;
    while (std::getline(status, line)) {
      // Lines look like "VmRSS:   51200 kB". stod skips the spaces and stops at the unit, and
      // 51200 kB divided by 1024 gives 50.0 MiB. A field that is never found yields 0.
      if (line.starts_with(field + ":")) return std::stod(line.substr(field.size() + 1)) / 1024.0;
    }
    return 0;
  }
  const std::string& address() const { return address_; }

 private:
  test::ChildProcess process_;
  std::string address_;
};

// Uploads one application for user as a client would: an envelope for the platform certificate
// holding a 2000-byte zip, with the record as the form field. It returns the id the server sends
// back, and any other reply ends the program.
std::string applyFor(const ServerProcess& server, const test::TestUser& user, const fs::path& dir, int n) {
  const application::ApplicationRecord record{"papers.zip", "N", "P", "seal " + std::to_string(n), "U", user.ukid,
                                              base64::encode(user.encCert), base64::encode(user.signCert), "1"};
  const std::string name = newGuidText() + ".enc";
  test::envelopeFor(test::platformCertificate(), test::zipBytes(2000), record.fileName, dir / name);
  const std::string reply = transfer::uploadFile({server.url(protocol::kUploadPath), (dir / name).string(), name,
                                                  "FIELD", application::writeApplicationRecord(record), ","})
                                .text;
  if (!reply.starts_with("UPLOADSUCCESS ")) die("upload: " + reply);
  // Drops the 14 characters of "UPLOADSUCCESS " so that only the id remains.
  return reply.substr(14);
}

// There is one of these per client thread, written only by that thread, so the clients share no
// state until runClients merges them after the joins.
struct ClientResult {
  std::vector<double> latencies;
  std::vector<std::string> errors;
};

// Loops until end but checks the clock only before a request, so the last request can finish after
// end. Each request carries a fresh signature over the same value the challenge file holds, and
// its latency is recorded whether or not the reply is good.
void runClient(const ServerProcess& server, const test::TestUser& user, const fs::path& challenge,
               Clock::time_point end, ClientResult& result) {
  const std::string url = server.url(protocol::kDownloadListPath);
  test::Signer signer(user);
  while (Clock::now() < end) {
    const std::string fields = protocol::signedRequestFields(user.ukid, "", signer.signValue("1111111111"));
    const auto start = Clock::now();
    const std::string reply =
        transfer::uploadFile({url, challenge.string(), newGuidText() + ".sig", "FIELD", fields, ","}).text;
    result.latencies.push_back(std::chrono::duration<double>(Clock::now() - start).count());
    const auto seals = protocol::readDownloadListReply(reply);
    // Each client's key has one application with a made seal. Anything but a readable list of
    // exactly one entry is therefore counted, keeping the reply's first 200 characters.
    if (!seals || seals->size() != 1) result.errors.push_back(reply.substr(0, 200));
  }
}

struct RunResult {
  std::size_t requests = 0;
  std::size_t errors = 0;
};

RunResult runClients(const ServerProcess& server, const std::vector<test::TestUser>& users, const fs::path& challenge,
                     std::chrono::seconds seconds, const char* label) {
  // Server CPU time is read before the threads start and again after they are joined, so the
  // difference covers the whole run.
  const double cpuBefore = server.cpuSeconds();
  const auto start = Clock::now();
  std::vector<ClientResult> results(kClients);
  std::vector<std::thread> clients;
  for (std::size_t c = 0; c < kClients; ++c) {
    // std::cref and std::ref pass server, user and result by reference, because std::thread copies
    // its arguments otherwise. Each thread gets its own results entry.
    clients.emplace_back(runClient, std::cref(server), std::cref(users[c]), challenge, start + seconds,
                         std::ref(results[c]));
  }
  for (std::thread& client : clients) client.join();
  // Elapsed time is taken after the joins, so it includes requests that outran the deadline, and
  // the rate is computed over the time actually spent.
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  const double serverCpu = server.cpuSeconds() - cpuBefore;

  std::vector<double> all;
  RunResult run;
  for (const ClientResult& r : results) {
    all.insert(all.end(), r.latencies.begin(), r.latencies.end());
    run.errors += r.errors.size();
    for (const std::string& e : r.errors) std::fprintf(stderr, "error: %s\n", e.c_str());
  }
  run.requests = all.size();
  std::sort(all.begin(), all.end());
  // The index is p times the count, truncated and capped at the last element: with 1000 sorted
  // latencies, 0.5 picks index 500 and 0.99 picks index 990.
  const auto percentile = [&](double p) {
    return all[std::min(all.size() - 1, static_cast<std::size_t>(p * static_cast<double>(all.size())))];
  };
  std::printf("server, %s, %d clients, signed download lists for %.1f s: %zu requests, %.0f per second, "
              "latency median %.1f ms, 99th percentile %.1f ms, server CPU %.2f ms per request, "
              "server memory %.1f MiB (peak %.1f MiB), %zu errors\n",
              label, kClients, elapsed, all.size(), static_cast<double>(all.size()) / elapsed, percentile(0.5) * 1000,
              percentile(0.99) * 1000, serverCpu * 1000 / static_cast<double>(all.size()), server.memoryMiB("VmRSS"),
              server.memoryMiB("VmHWM"), run.errors);
  // Only the request and error counts go back to main, since the error texts were already printed.
  return run;
}

// Loads applications of other keys straight into the store, in one
// transaction, sharing a few archive files (linked, not copied; a file
// takes at most 65,000 links on ext4).
void fillStore(const fs::path& data, const fs::path& dir, const test::TestUser& history, int count) {
  // All applications are collected first and imported in one call, so the store takes them in a
  // single transaction.
  std::vector<appserver::ApplicationStore::Import> applications;
  applications.reserve(static_cast<std::size_t>(count));
  for (int n = 0; n < count; ++n) {
    // Each group of 50,000 shares one archive, written when the first of the group comes up. Of
    // 99,990 imports, numbers 0 to 49,999 use archive-0.zip and the rest use archive-1.zip,
    // keeping each file under the link limit.
    const fs::path archive = dir / ("archive-" + std::to_string(n / 50'000) + ".zip");
    if (n % 50'000 == 0) test::writeFile(archive, test::zipBytes(2000));
    // HIST plus twelve digits makes 16 characters plus the terminator. n % 1000 spreads the
    // imports over 1000 keys, all with the history user's certificates.
    char ukid[17];
    std::snprintf(ukid, sizeof ukid, "HIST%012d", n % 1000);
    applications.push_back({"", {"papers.zip", "N", "P", "seal " + std::to_string(n), "U", ukid,
                                 base64::encode(history.encCert), base64::encode(history.signCert), "1"},
                            "2026-01-01 00:00:00", "1", std::nullopt, archive});
  }
  appserver::ApplicationStore(data).importApplications(applications);
}

// Raw connections to the server that hold on and make no progress.
class SlowConnections {
 public:
  SlowConnections(const std::string& address, int count) {
    const std::string host = address.substr(address.find("//") + 2);
    const int port = std::stoi(host.substr(host.rfind(':') + 1));
    for (int i = 0; i < count; ++i) {
      UniqueFd socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
      sockaddr_in server{};
      server.sin_family = AF_INET;
      server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      server.sin_port = htons(static_cast<std::uint16_t>(port));
      if (::connect(socket.get(), reinterpret_cast<sockaddr*>(&server), sizeof server) != 0) die("cannot connect");
      // A request head without its closing blank line, so the server cannot treat it as complete.
      const std::string head = "POST " + std::string(protocol::kDownloadListPath) + " HTTP/1.1\r\nHost: x\r\n";
      if (i % 3 == 0) send(socket, head);  // then a byte now and then
      if (i % 3 == 1) send(socket, head + "Content-Length: 1000\r\n\r\n");  // and no body
      // Only the head-sending third keeps dripping. Their raw descriptors stay owned by sockets_,
      // which outlives the thread.
      if (i % 3 == 0) dripping_.push_back(socket.get());
      sockets_.push_back(std::move(socket));
    }
    // The thread starts only after both vectors are filled and never changes them. It sends one
    // byte to each dripping socket, then sleeps 20 slices of 100 ms (about 2 s between bytes),
    // checking stop_ between slices so the destructor waits at most about 100 ms.
    thread_ = std::thread([this] {
      while (!stop_) {
        // MSG_NOSIGNAL turns a write to a connection the server has closed into an error return
        // instead of a SIGPIPE that would end the program.
        for (int fd : dripping_) ::send(fd, "X", 1, MSG_NOSIGNAL);
        for (int i = 0; i < 20 && !stop_; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
    });
  }
  // The thread is joined before the members are destroyed, so no descriptor is closed while it
  // still sends; sockets_ closes the connections afterwards.
  ~SlowConnections() {
    stop_ = true;
    thread_.join();
  }

 private:
  static void send(const UniqueFd& socket, const std::string& bytes) {
    ::send(socket.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
  }
  std::vector<UniqueFd> sockets_;
  std::vector<int> dripping_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

void measureWithSlowConnections(const ServerProcess& server, const test::TestUser& user, const fs::path& challenge) {
  const SlowConnections slow(server.address(), kSlowConnections);
  // Gives the server half a second with all the slow connections open before any request is timed.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  test::Signer signer(user);
  std::vector<double> delays;
  // Twenty requests in sequence. The reported median is the element at index 10 of the sorted
  // delays, and the maximum is the last element.
  for (int i = 0; i < 20; ++i) {
    const std::string fields = protocol::signedRequestFields(user.ukid, "", signer.signValue("1111111111"));
    const auto start = Clock::now();
    const std::string reply = transfer::uploadFile({server.url(protocol::kDownloadListPath), challenge.string(),
                                                    newGuidText() + ".sig", "FIELD", fields, ","})
                                  .text;
    delays.push_back(std::chrono::duration<double>(Clock::now() - start).count());
    // Unlike runClients, a reply that is not a readable list ends the run at once, and the number
    // of entries is not checked.
    if (!protocol::readDownloadListReply(reply)) die("with slow connections open: " + reply.substr(0, 200));
  }
  std::sort(delays.begin(), delays.end());
  std::printf("server, %d slow connections open (a byte every 2 s, a body never sent, nothing): a normal signed "
              "request answered in median %.1f ms, at most %.1f ms (goal: median under 1 s)\n",
              kSlowConnections, delays[delays.size() / 2] * 1000, delays.back() * 1000);
}

}  // namespace

int main(int argc, char** argv) {
  // Only the first argument is examined; anything other than --quick runs the full 15 s.
  const bool quick = argc > 1 && std::strcmp(argv[1], "--quick") == 0;
  const auto seconds = std::chrono::seconds(quick ? 3 : 15);
  test::TempDir dir;
  test::TempDir data;
  ServerProcess server(data.path());
  // Opens the same data directory the server uses, to make seals and later to count the
  // applications.
  appserver::ApplicationStore store(data.path());
  std::vector<test::TestUser> users;
  for (int c = 0; c < kClients; ++c) {
    char ukid[17];
    std::snprintf(ukid, sizeof ukid, "BENCH%011d", c);
    // BENCH plus eleven digits makes a 16-character ukid.
    users.push_back(test::makeUser(dir.path(), ukid, c + 1, true, 1024));  // light client-side signing
  }
  const test::TestUser history = test::makeUser(dir.path(), "HISTORY000000000", 50, true, 1024);
  for (int c = 0; c < kClients; ++c) {
    // Each client key gets one application through the server, then a seal made in the store from
    // a small file that starts with a GIF header. The seal file is rewritten each time.
    const std::string id = applyFor(server, users[static_cast<std::size_t>(c)], dir.path(), c);
    test::writeFile(dir / "seal.gif", "GIF89a" + std::string(2000, 'p'));
    appserver::makeSeal(store, id, dir / "seal.gif", "bench", {0, 1});
  }
  // Two more applications, numbers 8 and 9, go in under the history key, bringing the store to
  // kFewApplications.
  for (int n = kClients; n < kFewApplications; ++n) applyFor(server, history, dir.path(), n);
  // This is the file every signed request uploads; its content is the same value the clients sign.
  test::writeFile(dir / "challenge", "1111111111");

  std::size_t errors = runClients(server, users, dir / "challenge", seconds, "10 applications").errors;
  const auto fillStart = Clock::now();
  // The second run needs the store filled while the server keeps running, so the import writes
  // straight to the data directory.
  fillStore(data.path(), dir.path(), history, kManyApplications - kFewApplications);
  std::printf("server: %d applications loaded into the store in %.1f s\n", kManyApplications - kFewApplications,
              std::chrono::duration<double>(Clock::now() - fillStart).count());
  if (store.list().size() != static_cast<std::size_t>(kManyApplications)) die("the store did not fill");
  errors += runClients(server, users, dir / "challenge", seconds, "100,000 applications").errors;
  measureWithSlowConnections(server, users[0], dir / "challenge");
  // Exits nonzero when either run counted an error. The slow-connection measure has already ended
  // the program on any bad reply.
  return errors == 0 ? 0 : 1;
}
