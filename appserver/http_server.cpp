#include "appserver/http_server.h"

#include <httplib.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <ostream>

#include "seals/protocol/server_protocol.h"

namespace vz::appserver {
namespace {

constexpr const char* kTextType = "text/plain; charset=UTF-8";

FormInput formOf(const httplib::Request& request) {
  FormInput form;
  for (const auto& [name, part] : request.files) {
    if (!part.filename.empty() || !part.content_type.empty()) {
      form.files.push_back({part.name, part.filename, part.content});
    } else {
      form.fields.push_back({part.name, part.content});
    }
  }
  return form;
}

std::string statusReason(int status) {
  switch (status) {
    case 400: return "the request is malformed";
    case 404: return "no such address";
    case 405: return "the address takes only POST requests";
    case 413: return "the request is too large";
    default: return "HTTP status " + std::to_string(status);
  }
}

// What the log shows of a reply: a refusal's reason, the start of anything else.
std::string replySummary(const std::string& body) {
  const std::size_t shown = body.starts_with(kRefusedPrefix) ? 300 : 16;
  std::string summary = body.substr(0, std::min(body.find('\n'), shown));
  if (summary.size() < body.size()) summary += "...";
  return summary;
}

}  // namespace

AppServer::AppServer(ServerOptions options)
    : options_(std::move(options)),
      store_(options_.dataDir),
      service_(store_, loadServerKeys(options_.caRootBase64, options_.platformCertBase64, options_.platformKeyFile),
               options_.service),
      http_(std::make_unique<httplib::Server>()) {
  store_.removeLeftovers();
  route();
}

AppServer::~AppServer() { stop(); }

void AppServer::route() {
  const std::size_t threads = options_.threads;
  http_->new_task_queue = [threads] { return new httplib::ThreadPool(threads); };
  http_->set_payload_max_length(options_.maxUploadBytes);
  http_->set_read_timeout(30);
  http_->set_write_timeout(30);
  http_->set_keep_alive_max_count(100);

  // Signed requests are small: refuse a large one before its body is read.
  http_->set_pre_routing_handler([this](const httplib::Request& request, httplib::Response& response) {
    const bool upload = request.path == protocol::kUploadPath;
    if (!upload && request.get_header_value<std::uint64_t>("Content-Length") > options_.maxSignedRequestBytes) {
      response.status = 413;
      return httplib::Server::HandlerResponse::Handled;
    }
    return httplib::Server::HandlerResponse::Unhandled;
  });

  using Method = Reply (ApplicationService::*)(const FormInput&);
  const auto serve = [this](Method method) {
    return [this, method](const httplib::Request& request, httplib::Response& response) {
      Reply reply = request.is_multipart_form_data()
                        ? (service_.*method)(formOf(request))
                        : Reply{400, std::string(kRefusedPrefix) + "the request is not a multipart form"};
      response.status = reply.status;
      response.set_content(reply.body, kTextType);
    };
  };
  http_->Post(std::string(protocol::kUploadPath), serve(&ApplicationService::receiveApplication));
  http_->Post(std::string(protocol::kDownloadListPath), serve(&ApplicationService::downloadList));
  http_->Post(std::string(protocol::kSealDownloadPath), serve(&ApplicationService::downloadSeal));
  http_->Post(std::string(protocol::kApplicationStatesPath), serve(&ApplicationService::applicationStates));

  http_->set_error_handler([](const httplib::Request&, httplib::Response& response) {
    if (response.body.empty()) {
      response.set_content(std::string(kRefusedPrefix) + statusReason(response.status), kTextType);
    }
  });
  http_->set_exception_handler([](const httplib::Request&, httplib::Response& response, std::exception_ptr error) {
    std::string what = "unknown failure";
    try {
      std::rethrow_exception(error);
    } catch (const std::exception& e) {
      what = e.what();
    } catch (...) {
    }
    response.status = 500;
    response.set_content(std::string(kRefusedPrefix) + "the server failed: " + what, kTextType);
  });
  if (options_.log != nullptr) {
    auto logMutex = std::make_shared<std::mutex>();
    http_->set_logger([log = options_.log, logMutex](const httplib::Request& request, const httplib::Response& response) {
      std::lock_guard lock(*logMutex);
      *log << request.remote_addr << " " << request.method << " " << request.path << " " << response.status << " "
           << replySummary(response.body) << std::endl;
    });
  }
}

int AppServer::start() {
  int port = options_.port;
  if (port == 0) {
    port = http_->bind_to_any_port(options_.host);
  } else if (!http_->bind_to_port(options_.host, port)) {
    port = -1;
  }
  if (port <= 0) {
    throw std::runtime_error("cannot listen on " + options_.host + ":" + std::to_string(options_.port) + ": " +
                             std::strerror(errno));
  }
  auto ended = std::make_shared<std::atomic<bool>>(false);
  listener_ = std::thread([this, ended] {
    http_->listen_after_bind();
    *ended = true;
  });
  // stop() only reaches a server that runs: wait until it does.
  while (!http_->is_running() && !*ended) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  if (*ended) {
    listener_.join();
    throw std::runtime_error("the server on port " + std::to_string(port) + " stopped at once");
  }
  return port;
}

void AppServer::stop() {
  if (!listener_.joinable()) return;
  http_->stop();
  listener_.join();
}

}  // namespace vz::appserver
