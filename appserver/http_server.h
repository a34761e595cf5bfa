// The application server on HTTP: the four request addresses, bounded
// request sizes, a cap on the rate of (unsigned) uploads from one client
// address, the connection bounds and deadlines of the HTTP layer
// (http_front.h), and a clean stop.
#pragma once

#include <cstddef>
#include <filesystem>
#include <iosfwd>
#include <memory>
#include <string>
#include <mutex>
#include <optional>

#include "appserver/http_front.h"
#include "appserver/service.h"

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
  // Uploads from one client address within an hour; a person applying for
  // seals never comes near it, a flood filling the disk soon does.
  std::size_t maxUploadsPerHour = 120;
  HttpLimits http;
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
  class UploadRate;
  std::optional<HttpReply> admit(const std::string& clientAddress, const RequestHead& head);
  HttpReply handle(const HttpRequest& request);
  void log(const std::string& clientAddress, const RequestHead* head, const HttpReply& reply);

  ServerOptions options_;
  ApplicationStore store_;
  ApplicationService service_;
  std::unique_ptr<UploadRate> uploadRate_;
  std::mutex logMutex_;
  HttpFront http_;
  bool running_ = false;
};

}  // namespace vz::appserver
