// The seal manager's signed requests to the application server: each carries
// the ten-byte challenge file, a signature over it made with the key's
// signing certificate, and the key's serial (UKID) or the wanted seal's id.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

class QWidget;

namespace vz::seals {

// Where requests go and what they trust; the configuration's values unless a
// caller (a test) names others.
struct ServerSettings {
  std::string serverAddress;    // scheme://host:port
  std::string caRootBase64;     // filter of the certificate choice
  std::string transferLibrary;  // loaded by name through the run path for each request

  static ServerSettings fromConfiguration();
};

class SignedRequests {
 public:
  SignedRequests(QWidget* parent, ServerSettings settings) : parent_(parent), settings_(std::move(settings)) {}

  // The reply texts (empty when nothing came back), or nothing when the
  // request was not sent: its reason has been shown. The download list and
  // the application states let the user choose the signing certificate
  // first; the seal download signs with the one chosen last.
  std::optional<std::string> downloadList(const std::string& ukid);
  std::optional<std::string> sealDownload(const std::string& sealId);
  std::optional<std::string> applicationStates(const std::string& ukid);

 private:
  std::optional<std::string> request(std::string_view path, const std::string& ukid, const std::string& sealId,
                                     bool chooseCertificate);
  // The Base64 sign result over a freshly written challenge file.
  std::optional<std::string> signChallenge(const std::string& challengePath, bool chooseCertificate);
  // The reply of UploadFile, loaded for this request alone; empty (after
  // "加载动态库失败") when the transfer library or its export is missing.
  std::string sendSignedRequest(const std::string& url, const std::string& challengePath,
                                const std::string& uploadName, const std::string& fields);

  QWidget* parent_;
  ServerSettings settings_;
};

}  // namespace vz::seals
