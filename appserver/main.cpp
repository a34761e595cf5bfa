// appserver: the reference application server of the seal system and its
// operator commands.
//
//   appserver serve --data DIR [--port N] [--host ADDRESS] [--threads N]
//                   [--max-clock-skew SECONDS] [--platform-key FILE] [--quiet]
//                   [--uploads-per-hour N] [--max-connections N]
//                   [--max-connections-per-address N] [--request-timeout SECONDS]
//   appserver list --data DIR
//   appserver state --data DIR --id ID --set 1|2|3|5|7
//   appserver make-seal --data DIR --id ID --picture FILE [--label TEXT] [--tag HEX]
//   appserver delete --data DIR --id ID
//
// The server stops cleanly on SIGTERM or SIGINT. The CA root and platform
// certificates are the system's configuration (VIDOZOZIR_CA_ROOT,
// VIDOZOZIR_PLATFORM_CERT); the platform's private key is by default the demo
// PKI's.
#include <signal.h>
#include <sys/resource.h>

#include <algorithm>

#include <cstdlib>
#include <iostream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "appserver/http_server.h"
#include "appserver/operator_commands.h"
#include "common/config.h"

namespace {

using namespace vz::appserver;

// Printed for help, for a missing command and after every UsageError.
constexpr const char* kUsage =
    "usage:\n"
    "  appserver serve --data DIR [--port N] [--host ADDRESS] [--threads N]\n"
    "                  [--max-clock-skew SECONDS] [--platform-key FILE] [--quiet]\n"
    "                  [--uploads-per-hour N] [--max-connections N]\n"
    "                  [--max-connections-per-address N] [--request-timeout SECONDS]\n"
    "  appserver list --data DIR\n"
    "  appserver state --data DIR --id ID --set 1|2|3|5|7\n"
    "  appserver make-seal --data DIR --id ID --picture FILE [--label TEXT] [--tag HEX]\n"
    "  appserver delete --data DIR --id ID\n";

// Kept apart from other errors so that main prints the usage and exits with 2 instead of 1.
class UsageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// "--name value" pairs (and "--quiet" alone), each name allowed by the command.
class Options {
 public:
  // Arguments are taken in pairs, so a value that looks like an option is still taken as the
  // value: "--data --port" sets --data to "--port". A repeated name keeps its last value, and
  // --quiet alone takes no value.
  Options(const std::vector<std::string>& args, const std::vector<std::string>& allowed) {
    for (std::size_t i = 0; i < args.size(); ++i) {
      const std::string& name = args[i];
      if (std::find(allowed.begin(), allowed.end(), name) == allowed.end()) throw UsageError("unknown option " + name);
      if (name == "--quiet") {
        values_[name] = "";
        continue;
      }
      if (i + 1 >= args.size()) throw UsageError(name + " needs a value");
      values_[name] = args[++i];
    }
  }
  bool has(const std::string& name) const { return values_.contains(name); }
  std::string required(const std::string& name) const {
    const auto it = values_.find(name);
    if (it == values_.end()) throw UsageError(name + " is required");
    return it->second;
  }
  std::optional<std::string> optional(const std::string& name) const {
    const auto it = values_.find(name);
    return it == values_.end() ? std::nullopt : std::optional(it->second);
  }
  // A missing option gives fallback. Empty text, trailing characters or a value outside low to
  // high is refused; strtol clamps overflow to LONG_MAX, which is above every high used here.
  // Example: "--port 70000" or "--port 80x" both fail with "takes a number from 0 to 65535".
  long number(const std::string& name, long fallback, long low, long high) const {
    const auto text = optional(name);
    if (!text) return fallback;
    char* end = nullptr;
    const long value = std::strtol(text->c_str(), &end, 10);
    if (text->empty() || *end != '\0' || value < low || value > high) {
      throw UsageError(name + " takes a number from " + std::to_string(low) + " to " + std::to_string(high));
    }
    return value;
  }

 private:
  std::map<std::string, std::string> values_;
};

vz::protocol::PictureTag parseTag(const std::string& hex) {
  const auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  // Exactly four digits in either case. Example: "0A1f" gives the bytes 10 and 31, and the default
  // "0000" gives 0 and 0.
  if (hex.size() != 4 || std::any_of(hex.begin(), hex.end(), [&](char c) { return digit(c) < 0; })) {
    throw UsageError("--tag takes four hexadecimal digits, e.g. 0102");
  }
  return {static_cast<std::uint8_t>(digit(hex[0]) * 16 + digit(hex[1])),
          static_cast<std::uint8_t>(digit(hex[2]) * 16 + digit(hex[3]))};
}

// Every connection takes a descriptor: allow as many as the system lets us.
void raiseDescriptorLimit() {
  rlimit limit{};
  // Only the soft limit is raised, up to the hard one, and a failure of setrlimit is ignored.
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
  }
}

int serve(const Options& options) {
  raiseDescriptorLimit();
  // Block the stop signals in every thread; this one waits for them.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGINT);
  // Threads inherit the signal mask, so blocking here, before AppServer starts its threads, means
  // only the sigwait below receives SIGTERM and SIGINT.
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  ServerOptions server;
  server.dataDir = options.required("--data");
  server.host = options.optional("--host").value_or("127.0.0.1");
  // Port 0 is allowed, and the port that start() actually binds is printed.
  server.port = static_cast<int>(options.number("--port", kDefaultPort, 0, 65535));
  server.threads = static_cast<std::size_t>(options.number("--threads", 8, 1, 256));
  server.service.maxClockSkew = std::chrono::seconds(options.number("--max-clock-skew", 900, 1, 86400));
  server.caRootBase64 = vz::config::caRootBase64();
  server.platformCertBase64 = vz::config::platformCertBase64();
  server.platformKeyFile = options.optional("--platform-key").value_or((vz::config::demoPkiDir() / "platform.key").string());
  server.log = options.has("--quiet") ? nullptr : &std::cerr;
  server.maxUploadsPerHour = static_cast<std::size_t>(options.number("--uploads-per-hour", 120, 1, 1'000'000));
  server.http.maxConnections = static_cast<std::size_t>(options.number("--max-connections", 1024, 1, 100'000));
  server.http.maxConnectionsPerAddress =
      static_cast<std::size_t>(options.number("--max-connections-per-address", 128, 1, 100'000));
  server.http.requestDeadline = std::chrono::seconds(options.number("--request-timeout", 120, 1, 3600));
  // The head deadline is cut down to the request deadline when it is longer. Example:
  // --request-timeout 5 gives a head deadline of at most 5 seconds.
  server.http.headDeadline = std::min<std::chrono::milliseconds>(server.http.headDeadline, server.http.requestDeadline);

  AppServer app(server);
  const int port = app.start();
  std::cout << "appserver: serving " << server.dataDir.string() << " on http://" << server.host << ":" << port
            << std::endl;
  int signal = 0;
  // Blocks until SIGTERM or SIGINT arrives; stop() then finishes the requests in hand before the
  // message is printed.
  sigwait(&stopSignals, &signal);
  app.stop();
  std::cout << "appserver: stopped" << std::endl;
  return 0;
}

// Each command accepts only its own options, and an option outside that list is a UsageError.
int run(const std::string& command, const std::vector<std::string>& args) {
  if (command == "serve") {
    return serve(
        Options(args, {"--data", "--port", "--host", "--threads", "--max-clock-skew", "--platform-key", "--quiet",
                       "--uploads-per-hour", "--max-connections", "--max-connections-per-address",
                       "--request-timeout"}));
  }
  if (command == "list") {
    const Options options(args, {"--data"});
    ApplicationStore store(options.required("--data"));
    listApplications(store, std::cout);
    return 0;
  }
  if (command == "state") {
    const Options options(args, {"--data", "--id", "--set"});
    ApplicationStore store(options.required("--data"));
    setApplicationState(store, options.required("--id"), options.required("--set"));
    return 0;
  }
  if (command == "make-seal") {
    const Options options(args, {"--data", "--id", "--picture", "--label", "--tag"});
    ApplicationStore store(options.required("--data"));
    // The id is also the default label when --label is absent.
    const std::string id = options.required("--id");
    makeSeal(store, id, options.required("--picture"), options.optional("--label").value_or(id),
             parseTag(options.optional("--tag").value_or("0000")));
    return 0;
  }
  if (command == "delete") {
    const Options options(args, {"--data", "--id"});
    ApplicationStore store(options.required("--data"));
    deleteApplication(store, options.required("--id"));
    return 0;
  }
  if (command == "help" || command == "--help") {
    std::cout << kUsage;
    return 0;
  }
  throw UsageError("unknown command " + command);
}

}  // namespace

// Exit codes: 2 for a usage error or no command, 1 for any other exception, otherwise what the
// command returned.
int main(int argc, char** argv) {
  if (argc < 2) {
    std::cerr << kUsage;
    return 2;
  }
  try {
    return run(argv[1], std::vector<std::string>(argv + 2, argv + argc));
  } catch (const UsageError& e) {
    std::cerr << "appserver: " << e.what() << "\n" << kUsage;
    return 2;
  } catch (const std::exception& e) {
    std::cerr << "appserver: " << e.what() << "\n";
    return 1;
  }
}
