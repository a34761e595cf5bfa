// The application server on HTTP (cpp-httplib): the four request addresses,
// bounded request sizes, a pool of worker threads, and a clean stop.
#pragma once

#include <cstddef>
#include <filesystem>
#include <iosfwd>
#include <memory>
#include <string>
#include <thread>

#include "appserver/service.h"

namespace httplib {
class Server;
}

namespace vz::appserver {

inline constexpr int kDefaultPort = 29443;

struct ServerOptions {
  std::filesystem::path dataDir;
  std::string host = "127.0.0.1";
  int port = kDefaultPort;  // 0: any free port
  std::size_t threads = 8;
  // An upload carries at most a 5 MiB archive, its envelope and two
  // certificates; a signed request a few kilobytes.
  std::size_t maxUploadBytes = 6 * 1024 * 1024;
  std::size_t maxSignedRequestBytes = 64 * 1024;
  ServiceOptions service;
  std::string caRootBase64;
  std::string platformCertBase64;
  std::filesystem::path platformKeyFile;
  std::ostream* log = nullptr;  // one line per request when set
};

class AppServer {
 public:
  // Loads the keys and opens the data directory; throws std::runtime_error.
  explicit AppServer(ServerOptions options);
  ~AppServer();
  AppServer(const AppServer&) = delete;
  AppServer& operator=(const AppServer&) = delete;

  // Binds and starts serving on a thread of its own; returns the port.
  // Throws std::runtime_error when the address cannot be bound.
  int start();
  // Stops accepting, finishes the requests in hand, and joins.
  void stop();

 private:
  void route();

  ServerOptions options_;
  ApplicationStore store_;
  ApplicationService service_;
  std::unique_ptr<httplib::Server> http_;
  std::thread listener_;
};

}  // namespace vz::appserver
