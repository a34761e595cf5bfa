// The application server's four requests, independent of the HTTP library:
// each takes the parts of a multipart form and gives the reply text.
//
//   receiveApplication  /SealUserApply/doupload.jsp
//   downloadList        /SealUserApply/getDownloadList.jsp
//   downloadSeal        /SealUserApply/downloadSeal.jsp
//   applicationStates   /orvplatform/download/getApplyListState
//
// A refused request is answered with "REFUSED: <reason>", which holds none
// of the markers and not "UPLOADSUCCESS".
#pragma once

#include <chrono>
#include <ctime>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "appserver/store.h"
#include "appserver/trust.h"
#include "application/record/application_record.h"
#include "transfer/form/field_list.h"

namespace vz::appserver {

struct FilePart {
  std::string fieldName;
  std::string fileName;
  std::string content;
};

struct FormInput {
  std::vector<transfer::FormField> fields;  // the text parts
  std::vector<FilePart> files;              // the parts with a file name
};

struct Reply {
  int status = 200;
  std::string body;
};

// The success marker and the archive limit are the application upload's own
// (application/record), shared with the seal application.
using application::kMaxArchiveBytes;
using application::kUploadSuccess;
inline constexpr std::string_view kRefusedPrefix = "REFUSED: ";

struct ServiceOptions {
  // How far a request's signing time may lie from the server's clock.
  std::chrono::seconds maxClockSkew{900};
  // How long an identical signed request counts as the client's repeat.
  std::chrono::seconds repeatGrace{2};
  // The server's clock (tests move it).
  std::function<std::time_t()> clock = [] { return std::time(nullptr); };
};

class ApplicationService {
 public:
  ApplicationService(ApplicationStore& store, ServerKeys keys, ServiceOptions options);

  Reply receiveApplication(const FormInput& form);
  Reply downloadList(const FormInput& form);
  Reply downloadSeal(const FormInput& form);
  Reply applicationStates(const FormInput& form);

 private:
  enum class SignedRequest { DownloadList, SealDownload, ApplicationStates };
  Reply answerSigned(SignedRequest kind, const FormInput& form);
  std::string storeApplication(const FormInput& form);
  std::vector<StoredApplication> applicationsOfSigner(std::string_view ukid,
                                                      const std::vector<std::uint8_t>& signer) const;
  std::string madeSealReply(std::string_view sealId, const VerifiedSignature& signature);
  void admitOnce(std::string_view address, std::string_view identity, const VerifiedSignature& signature);

  ApplicationStore& store_;
  ServerKeys keys_;
  ServiceOptions options_;
  ReplayGuard replay_;
};

}  // namespace vz::appserver
