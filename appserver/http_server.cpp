/*
 * Wires the application service to the HTTP layer. admit() screens each request head before its
 * body is read, handle() parses the multipart body and passes it to one ApplicationService method
 * chosen by path, and log() writes one line per reply. The handlers are lambdas capturing this, so
 * they use the store, service, upload counter and log mutex built ahead of http_. UploadRate keeps
 * per-address upload times under its own mutex. stop() does nothing until start() has succeeded,
 * and the destructor stops a running server.
 */
#include "appserver/http_server.h"

#include <deque>
#include <ostream>
#include <unordered_map>

#include "seals/protocol/server_protocol.h"

namespace vz::appserver {
namespace {

using Clock = std::chrono::steady_clock;

// The reason is prefixed with kRefusedPrefix, and replySummary tells refusals from other replies
// by that prefix.
HttpReply refusal(int status, const std::string& reason) { return {status, std::string(kRefusedPrefix) + reason}; }

// What the log shows of a reply: a refusal's reason, the start of anything else.
std::string replySummary(const std::string& body) {
  // A refusal is logged up to 300 bytes and any other body up to 16, either cut at its first
  // newline; with no newline, find gives npos and the limit alone applies. Example: a 40-byte
  // non-refusal body without a newline logs its first 16 bytes followed by "...".
  const std::size_t shown = body.starts_with(kRefusedPrefix) ? 300 : 16;
  std::string summary = body.substr(0, std::min(body.find('\n'), shown));
  if (summary.size() < body.size()) summary += "...";
  return summary;
}

// handle() relies on admit() having refused every path other than these four.
bool isRequestAddress(std::string_view path) {
  return path == protocol::kUploadPath || path == protocol::kDownloadListPath || path == protocol::kSealDownloadPath ||
         path == protocol::kApplicationStatesPath;
}

FormInput formOf(std::vector<FormPart> parts) {
  FormInput form;
  for (FormPart& part : parts) {
    // A part counts as a file when it has a file name or any Content-Type, so a typed part without
    // a file name becomes a file named "". Every other part is a field, and both lists keep the
    // body's order.
    if (part.fileName || !part.contentType.empty()) {
      form.files.push_back({std::move(part.name), part.fileName.value_or(""), std::move(part.content)});
    } else {
      form.fields.push_back({std::move(part.name), std::move(part.content)});
    }
  }
  return form;
}

}  // namespace

// The uploads of each client address within the last hour.
class AppServer::UploadRate {
 public:
  explicit UploadRate(std::size_t perHour) : perHour_(perHour) {}

  // Returns false, recording nothing, when the address already has perHour_ uploads younger than
  // an hour; otherwise records now and returns true. Example: at 120 an hour, the 121st upload is
  // refused until the oldest of the 120 turns an hour old. Refused attempts are not recorded, so
  // they do not push that moment back.
  bool admit(const std::string& address) {
    const Clock::time_point now = Clock::now();
    std::lock_guard lock(mutex_);
    // At most once a minute every address is pruned, and addresses left with no recent uploads are
    // erased, so the map does not keep every address it has seen.
    if (now >= nextSweep_) {
      for (auto it = uploads_.begin(); it != uploads_.end();) {
        it = forgetOld(it->second, now).empty() ? uploads_.erase(it) : std::next(it);
      }
      nextSweep_ = now + std::chrono::minutes(1);
    }
    std::deque<Clock::time_point>& times = forgetOld(uploads_[address], now);
    if (times.size() >= perHour_) return false;
    times.push_back(now);
    return true;
  }

 private:
  // Times are appended in increasing order under the lock, so all expired ones sit at the front.
  static std::deque<Clock::time_point>& forgetOld(std::deque<Clock::time_point>& times, Clock::time_point now) {
    while (!times.empty() && now - times.front() >= std::chrono::hours(1)) times.pop_front();
    return times;
  }

  std::size_t perHour_;
  std::mutex mutex_;
  std::unordered_map<std::string, std::deque<Clock::time_point>> uploads_;
  Clock::time_point nextSweep_{};
};

// Members are built in declaration order, so http_ is constructed after uploadRate_ and logMutex_,
// which its handlers use. The HTTP layer is also given the same refusal builder used here.
AppServer::AppServer(ServerOptions options)
    : options_(std::move(options)),
      store_(options_.dataDir),
      service_(store_, loadServerKeys(options_.caRootBase64, options_.platformCertBase64, options_.platformKeyFile),
               options_.service),
      uploadRate_(std::make_unique<UploadRate>(options_.maxUploadsPerHour)),
      http_(options_.http, options_.threads,
            HttpHandlers{[this](const std::string& address, const RequestHead& head) { return admit(address, head); },
                         [this](const HttpRequest& request) { return handle(request); },
                         [this](const std::string& address, const RequestHead* head, const HttpReply& reply) {
                           log(address, head, reply);
                         },
                         refusal}) {
  // Runs before start(), so no request is served while it runs.
  store_.removeLeftovers();
}

AppServer::~AppServer() { stop(); }

// nullopt lets the HTTP layer read the body and call handle(); a reply refuses the request before
// that. Size is checked before the rate, so an oversized upload does not use up the address's
// hourly allowance. Example: a 7 MiB upload against the default 6 MiB limit gets 413.
std::optional<HttpReply> AppServer::admit(const std::string& clientAddress, const RequestHead& head) {
  if (head.method != "POST" || !isRequestAddress(head.path)) return refusal(404, "no such address");
  const bool upload = head.path == protocol::kUploadPath;
  // Signed requests are small: a large one is refused before its body is read.
  if (head.contentLength > (upload ? options_.maxUploadBytes : options_.maxSignedRequestBytes)) {
    return refusal(413, "the request is too large");
  }
  if (upload && !uploadRate_->admit(clientAddress)) {
    return refusal(429, "too many uploads from " + clientAddress + ": at most " +
                            std::to_string(options_.maxUploadsPerHour) + " an hour");
  }
  return std::nullopt;
}

HttpReply AppServer::handle(const HttpRequest& request) {
  FormInput form;
  try {
    const std::string contentType = request.head.header("content-type");
    if (!isMultipartForm(contentType)) return refusal(400, "the request is not a multipart form");
    form = formOf(parseMultipartForm(contentType, request.body));
  } catch (const HttpError& e) {
    // A parse error keeps the status and reason the parser chose.
    return refusal(e.status(), e.what());
  }
  using Method = Reply (ApplicationService::*)(const FormInput&);
  const std::string_view path = request.head.path;
  // A path that matches none of the first three is the application-states path, because admit()
  // let only the four through.
  const Method method = path == protocol::kUploadPath          ? &ApplicationService::receiveApplication
                        : path == protocol::kDownloadListPath  ? &ApplicationService::downloadList
                        : path == protocol::kSealDownloadPath  ? &ApplicationService::downloadSeal
                                                               : &ApplicationService::applicationStates;
  Reply reply = (service_.*method)(form);
  return {reply.status, std::move(reply.body)};
}

// head may be null, and the line then shows "-" for method and path. The lock keeps lines from
// different calls from interleaving.
void AppServer::log(const std::string& clientAddress, const RequestHead* head, const HttpReply& reply) {
  if (options_.log == nullptr) return;
  std::lock_guard lock(logMutex_);
  *options_.log << clientAddress << " " << (head ? head->method : "-") << " " << (head ? head->path : "-") << " "
                << reply.status << " " << replySummary(reply.body) << std::endl;
}

// running_ is set only after http_.start returns, so when binding throws, stop() and the
// destructor do nothing.
int AppServer::start() {
  const int port = http_.start(options_.host, options_.port);
  running_ = true;
  return port;
}

void AppServer::stop() {
  if (!running_) return;
  http_.stop();
  running_ = false;
}

}  // namespace vz::appserver
