// The application server under load, on loopback: the appserver program
// runs in a process of its own; 8 clients (threads of this program), each
// with a key of its own, send signed download-list requests as the seal
// manager does (a fresh SIGNVAL each, posted with the transfer library's
// upload) for 20 s. The server holds 100 applications, 8 with a made seal.
// Reports requests per second, median and 99th-percentile latency, the
// server's CPU time per request, and every request that did not get a
// valid list.
//
//   appserver_bench [--quick]     --quick: 3 s instead of 20
#include <signal.h>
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
#include "seals/protocol/seal_lists.h"
#include "seals/protocol/server_protocol.h"
#include "tests/support/server_fixture.h"
#include "tests/support/child_process.h"
#include "transfer/upload.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace vz;

namespace {

constexpr int kClients = 8;
constexpr int kApplications = 100;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "appserver_bench: %s\n", what.c_str());
  std::exit(1);
}

// The appserver program on a free port, stopped with SIGTERM at the end.
class ServerProcess {
 public:
  explicit ServerProcess(const fs::path& data)
      : process_({(fs::path(ownDirectory()) / "appserver").string(), "serve", "--data", data.string(), "--port", "0",
                  "--quiet", "--platform-key", (test::sourceDir() / "data" / "platform.key").string()}) {
    const std::string banner = process_.readLine();
    const std::size_t colon = banner.rfind(':');
    if (colon == std::string::npos) die("appserver did not start: " + banner);
    address_ = "http://127.0.0.1:" + banner.substr(colon + 1);
  }
  ~ServerProcess() {
    process_.signal(SIGTERM);
    process_.wait();
  }
  std::string url(std::string_view path) const { return address_ + std::string(path); }
  // User and system CPU seconds the server has used so far.
  double cpuSeconds() const {
    std::ifstream stat("/proc/" + std::to_string(process_.pid()) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), {});
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string field;
    unsigned long long user = 0, system = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i) {
      if (i == 14) user = std::stoull(field);
      if (i == 15) system = std::stoull(field);
    }
    return static_cast<double>(user + system) / static_cast<double>(sysconf(_SC_CLK_TCK));
  }

 private:
  test::ChildProcess process_;
  std::string address_;
};

std::string applyFor(const ServerProcess& server, const test::TestUser& user, const fs::path& dir, int n) {
  const application::ApplicationRecord record{"papers.zip", "N", "P", "seal " + std::to_string(n), "U", user.ukid,
                                              base64::encode(user.encCert), base64::encode(user.signCert), "1"};
  const std::string name = newGuidText() + ".enc";
  test::envelopeFor(test::platformCertificate(), test::zipBytes(2000), record.fileName, dir / name);
  const std::string reply = transfer::uploadFile({server.url(protocol::kUploadPath), (dir / name).string(), name,
                                                  "FIELD", application::writeApplicationRecord(record), ","})
                                .text;
  if (!reply.starts_with("UPLOADSUCCESS ")) die("upload: " + reply);
  return reply.substr(14);
}

struct ClientResult {
  std::vector<double> latencies;
  std::vector<std::string> errors;
};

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
    if (!seals || seals->size() != 1) result.errors.push_back(reply.substr(0, 200));
  }
}

}  // namespace

int main(int argc, char** argv) {
  const bool quick = argc > 1 && std::strcmp(argv[1], "--quick") == 0;
  test::TempDir dir;
  test::TempDir data;
  ServerProcess server(data.path());
  appserver::ApplicationStore store(data.path());
  std::vector<test::TestUser> users;
  for (int c = 0; c < kClients; ++c) {
    char ukid[17];
    std::snprintf(ukid, sizeof ukid, "BENCH%011d", c);
    users.push_back(test::makeUser(dir.path(), ukid, c + 1, true, 1024));  // light client-side signing
  }
  const test::TestUser history = test::makeUser(dir.path(), "HISTORY000000000", 50, true, 1024);
  for (int c = 0; c < kClients; ++c) {
    const std::string id = applyFor(server, users[static_cast<std::size_t>(c)], dir.path(), c);
    test::writeFile(dir / "seal.gif", "GIF89a" + std::string(2000, 'p'));
    appserver::makeSeal(store, id, dir / "seal.gif", "bench", {0, 1});
  }
  for (int n = kClients; n < kApplications; ++n) applyFor(server, history, dir.path(), n);
  test::writeFile(dir / "challenge", "1111111111");

  const auto seconds = std::chrono::seconds(quick ? 3 : 20);
  const double cpuBefore = server.cpuSeconds();
  const auto start = Clock::now();
  std::vector<ClientResult> results(kClients);
  std::vector<std::thread> clients;
  for (std::size_t c = 0; c < kClients; ++c) {
    clients.emplace_back(runClient, std::cref(server), std::cref(users[c]), dir / "challenge", start + seconds,
                         std::ref(results[c]));
  }
  for (std::thread& client : clients) client.join();
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  const double serverCpu = server.cpuSeconds() - cpuBefore;

  std::vector<double> all;
  std::size_t errors = 0;
  for (const ClientResult& r : results) {
    all.insert(all.end(), r.latencies.begin(), r.latencies.end());
    errors += r.errors.size();
    for (const std::string& e : r.errors) std::fprintf(stderr, "error: %s\n", e.c_str());
  }
  std::sort(all.begin(), all.end());
  const auto percentile = [&](double p) { return all[std::min(all.size() - 1, static_cast<std::size_t>(p * static_cast<double>(all.size())))]; };
  std::printf("server, %d clients, signed download lists for %.1f s: %zu requests, %.0f per second, "
              "latency median %.1f ms, 99th percentile %.1f ms, server CPU %.2f ms per request, %zu errors\n",
              kClients, elapsed, all.size(), static_cast<double>(all.size()) / elapsed, percentile(0.5) * 1000, percentile(0.99) * 1000,
              serverCpu * 1000 / static_cast<double>(all.size()), errors);
  return errors == 0 ? 0 : 1;
}
