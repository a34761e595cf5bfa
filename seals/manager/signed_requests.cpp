/*
 * Builds and sends signed requests. Each request writes the fixed challenge file into the private
 * temporary directory. It may let the user choose the signing certificate, signs the file and
 * Base64-encodes the result. It then packs the UKID or seal id with the signature into form
 * fields. The transfer library is loaded for the call, and it uploads the challenge file under a
 * fresh GUID name. The server's reply text comes back. A failure before sending shows its reason
 * and gives nothing; a missing library gives an empty reply.
 */
#include "seals/manager/signed_requests.h"

#include <array>
#include <exception>
#include <span>

#include "common/atomic_file.h"
#include "common/base64.h"
#include "common/config.h"
#include "common/dynamic_library.h"
#include "common/guid.h"
#include "common/temp_dir.h"
#include "crypto/Pellix.h"
#include "seals/manager/messages.h"
#include "seals/protocol/server_protocol.h"
#include "transfer/Turvex.h"

namespace vz::seals {
namespace {

// Output room the certificate choice and the signature are given.
constexpr std::size_t kLocationBytes = 300;
// Room for the certificate choice's outputs; the length is passed in and out.
constexpr std::size_t kCertificateBytes = 4096;
constexpr std::uint32_t kSignResultBytes = 5000;

// Makes the signing certificate issued under the CA root the current one
// (a window opens when the keys hold several).
void chooseSigningCertificate(const std::string& caRoot) {
  std::array<char, kLocationBytes> provider{}, container{};
  std::array<unsigned char, kCertificateBytes> certificate{};
  std::uint32_t providerType = 0, keySpec = 0, certificateLength = kCertificateBytes;
  // Only the side effect is used: provider, container and certificate are discarded when the
  // arrays go out of scope.
  ORVSelCert(PELLIX_KEY_USE_SIGNING, PELLIX_FILTER_ISSUER, caRoot.c_str(), static_cast<std::uint32_t>(caRoot.size()),
             provider.data(), container.data(), &providerType, &keySpec, certificate.data(), &certificateLength);
}

std::string signFile(const std::string& path) {
  std::array<unsigned char, kSignResultBytes> result{};
  std::uint32_t length = kSignResultBytes;
  // length carries the room on entry and the bytes written on return; only that many are encoded.
  ORVSignFile(path.c_str(), nullptr, 0, result.data(), &length);
  return base64::encode(std::span<const std::uint8_t>(result.data(), length));
}

}  // namespace

ServerSettings ServerSettings::fromConfiguration() {
  return {config::serverAddress(), config::caRootBase64(), TURVEX_LIBRARY};
}

std::optional<std::string> SignedRequests::downloadList(const std::string& ukid) {
  return request(protocol::kDownloadListPath, ukid, {}, true);
}

std::optional<std::string> SignedRequests::sealDownload(const std::string& sealId) {
  // No UKID and no certificate choice: the certificate chosen last signs.
  return request(protocol::kSealDownloadPath, {}, sealId, false);
}

std::optional<std::string> SignedRequests::applicationStates(const std::string& ukid) {
  return request(protocol::kApplicationStatesPath, ukid, {}, true);
}

std::optional<std::string> SignedRequests::request(std::string_view path, const std::string& ukid,
                                                   const std::string& sealId, bool chooseCertificate) {
  std::string challengePath, uploadName;
  // Temporary directory and GUID failures arrive as exceptions and are shown as warnings.
  try {
    challengePath = (privateTempDir() / protocol::kChallengeFileName).string();
    // A new GUID per request gives each upload its own name.
    uploadName = newGuidText() + std::string(protocol::kChallengeUploadSuffix);
  } catch (const std::exception& error) {
    text::warn(parent_, error.what());
    return std::nullopt;
  }
  const std::optional<std::string> signValue = signChallenge(challengePath, chooseCertificate);
  if (!signValue) return std::nullopt;
  const std::string fields = protocol::signedRequestFields(ukid, sealId, *signValue);
  return sendSignedRequest(settings_.serverAddress + std::string(path), challengePath, uploadName, fields);
}

std::optional<std::string> SignedRequests::signChallenge(const std::string& challengePath, bool chooseCertificate) {
  try {
    // Replaced whole for every request: always exactly the ten bytes.
    writeFileAtomically(challengePath, protocol::kChallengeContent);
  } catch (const std::exception& error) {
    text::warn(parent_, error.what());
    return std::nullopt;
  }
  // Certificate choice and signing report failures as thrown C strings.
  try {
    if (chooseCertificate) chooseSigningCertificate(settings_.caRootBase64);
    return signFile(challengePath);
  } catch (const char* message) {
    text::warn(parent_, message);
    return std::nullopt;
  }
}

std::string SignedRequests::sendSignedRequest(const std::string& url, const std::string& challengePath,
                                              const std::string& uploadName, const std::string& fields) {
  // Loaded for this call alone; upload is used only while transfer is in scope.
  DynamicLibrary transfer;
  TurvexUploadFileFn upload = nullptr;
  if (transfer.open(settings_.transferLibrary)) upload = transfer.function<TurvexUploadFileFn>(TURVEX_UPLOAD_FILE);
  if (upload == nullptr) {
    text::warn(parent_, text::kTransferLibraryMissing);
    return {};
  }
  // The field separator tells the library how to split fields into form fields.
  return upload(url, challengePath, uploadName, std::string(protocol::kFileField), fields,
                std::string(protocol::kFieldSeparator));
}

}  // namespace vz::seals
