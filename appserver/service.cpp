/*
 * Answers the application server's form requests: storing an uploaded application package, and
 * three signed requests that list made seals, send one encrypted seal, or report application
 * states. Each public method turns a Refusal into a reply whose body starts with kRefusedPrefix,
 * so a refused request becomes a Reply rather than an exception. A signed request passes field
 * checks, signature verification against the server clock, an ownership check against the stored
 * signing certificate, and only then the replay guard in admitOnce. An upload is built in a
 * staging folder of the ApplicationStore and committed only after the package has been opened into
 * an archive.
 */
#include "appserver/service.h"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <fstream>
#include <optional>

#include "appserver/intake.h"
#include "common/atomic_file.h"
#include "common/unique_fd.h"
#include "crypto/core/envelope.h"
#include "crypto/core/failure.h"
#include "crypto/core/file_io.h"
#include "seals/protocol/seal_lists.h"
#include "seals/protocol/server_protocol.h"

namespace vz::appserver {
namespace {

// Keeps the refusal's own status code and prefixes its reason with kRefusedPrefix.
Reply refused(const Refusal& refusal) {
  return {refusal.status(), std::string(kRefusedPrefix) + refusal.what()};
}

// Requires exactly one file part, named by protocol::kFileField; a second file or a differently
// named one is refused.
const FilePart& onlyFilePart(const FormInput& form) {
  if (form.files.size() != 1 || form.files[0].fieldName != protocol::kFileField) {
    throw Refusal("the form must carry exactly one file part, named FIELD");
  }
  return form.files[0];
}

// The value of a field that must appear exactly once.
const std::string& onlyField(const FormInput& form, std::string_view name) {
  // The returned reference points into form, so it stays valid only while form does.
  const std::string* value = nullptr;
  for (const transfer::FormField& field : form.fields) {
    if (field.name != name) continue;
    if (value != nullptr) throw Refusal(std::string(name) + " appears twice");
    value = &field.value;
  }
  if (value == nullptr) throw Refusal(std::string(name) + " is missing");
  return *value;
}

// Refuses any field whose name is not listed; repeats are not checked here but by onlyField for
// each field it reads.
void requireOnlyFields(const FormInput& form, std::initializer_list<std::string_view> names) {
  for (const transfer::FormField& field : form.fields) {
    if (std::find(names.begin(), names.end(), field.name) == names.end()) {
      throw Refusal("unexpected field \"" + field.name + "\"");
    }
  }
}

void writePackage(const std::filesystem::path& path, std::string_view content) {
  // O_EXCL makes the open fail rather than overwrite a file already in the staging folder, and
  // mode 0600 keeps the package readable by the server's user alone.
  UniqueFd out(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (!out || !writeAll(out.get(), {reinterpret_cast<const std::uint8_t*>(content.data()), content.size()})) {
    const std::string reason = "cannot write " + path.string() + ": " + std::strerror(errno);
    // A full disk or exhausted quota becomes StoreFull, which receiveApplication answers with 507;
    // any other failure is a StoreError.
    if (errno == ENOSPC || errno == EDQUOT) throw StoreFull(reason);
    throw StoreError(reason);
  }
}

// A reception needs room for the package and the archive it holds, and
// some to spare for the database.
constexpr std::uintmax_t kSpareBytes = 16 * 1024 * 1024;

// Decodes strictly; a malformed certificate gives nullopt, which never compares equal to a signer
// certificate, so that application matches no request.
std::optional<std::vector<std::uint8_t>> certificateOf(std::string_view base64Text) {
  return decodeStrictBase64(base64Text);
}

}  // namespace

// The replay guard is built from the same clock skew the signature check allows and from the
// repeat grace.
ApplicationService::ApplicationService(ApplicationStore& store, ServerKeys keys, ServiceOptions options)
    : store_(store), keys_(std::move(keys)), options_(options), replay_(options.maxClockSkew, options.repeatGrace) {}

Reply ApplicationService::receiveApplication(const FormInput& form) {
  try {
    // The success body is kUploadSuccess, a space and the new application id; a StoreError is not
    // caught here and reaches the caller.
    return {200, std::string(kUploadSuccess) + " " + storeApplication(form)};
  } catch (const Refusal& refusal) {
    return refused(refusal);
  } catch (const StoreFull& e) {
    return {507, std::string(kRefusedPrefix) + "the server's disk is full; nothing was stored (" + e.what() + ")"};
  }
}

std::string ApplicationService::storeApplication(const FormInput& form) {
  const FilePart& package = onlyFilePart(form);
  application::ApplicationRecord record;
  try {
    record = application::readApplicationRecord(form.fields);
  } catch (const application::RecordError& e) {
    throw Refusal(e.what());
  }
  checkRecordValues(record, keys_);
  // Asks for twice the upload plus 16 MiB: for a 10 MiB package that is 36 MiB, reported as 36
  // after the shift by 20 bits.
  if (store_.freeBytes() < 2 * package.content.size() + kSpareBytes) {
    throw StoreFull("less than " + std::to_string((2 * package.content.size() + kSpareBytes) >> 20) + " MiB free");
  }
  // The Staging destructor removes the staging folder with whatever is still in it when this
  // method leaves, so a refusal below leaves nothing in incoming.
  ApplicationStore::Staging staging = store_.stage();
  writePackage(staging.file("package"), package.content);
  try {
    openApplicationPackage(staging.file("package"), staging.file("archive"), record, keys_);
  } catch (const Refusal&) {
    // The archive could not be written out: the disk filled meanwhile.
    if (store_.freeBytes() < kSpareBytes / 2) throw StoreFull("the disk filled while the archive was written");
    // Any other refusal from opening the package is passed on unchanged.
    throw;
  }
  // The package is deleted before commit, which moves only the archive out of the staging folder.
  std::filesystem::remove(staging.file("package"));
  return store_.commit(staging, record);
}

Reply ApplicationService::downloadList(const FormInput& form) { return answerSigned(SignedRequest::DownloadList, form); }
Reply ApplicationService::downloadSeal(const FormInput& form) { return answerSigned(SignedRequest::SealDownload, form); }
Reply ApplicationService::applicationStates(const FormInput& form) {
  return answerSigned(SignedRequest::ApplicationStates, form);
}

Reply ApplicationService::answerSigned(SignedRequest kind, const FormInput& form) {
  try {
    // A seal download names the seal id; the other two requests name the key id.
    const std::string_view identityField =
        kind == SignedRequest::SealDownload ? protocol::kSealIdField : protocol::kUkidField;
    requireOnlyFields(form, {identityField, protocol::kSignValueField});
    const std::string& identity = onlyField(form, identityField);
    const std::string& signValue = onlyField(form, protocol::kSignValueField);
    const FilePart& challenge = onlyFilePart(form);
    const VerifiedSignature signature =
        verifyChallengeSignature(signValue, challenge.content, keys_, options_.clock(), options_.maxClockSkew);
    if (kind == SignedRequest::SealDownload) {
      return {200, madeSealReply(identity, signature)};
    }
    const std::vector<StoredApplication> applications = applicationsOfSigner(identity, signature.certificate);
    if (kind == SignedRequest::DownloadList) {
      std::vector<protocol::MadeSeal> seals;
      for (const StoredApplication& a : applications) {
        // Only applications in the made state that also hold a seal are listed.
        if (a.state == protocol::kStateMade && a.hasSeal) seals.push_back({a.id, a.record.sealName});
      }
      // admitOnce runs after every other check has passed, so only a request about to be answered
      // reaches the replay guard.
      admitOnce(protocol::kDownloadListPath, identity, signature);
      return {200, protocol::downloadListReply(seals)};
    }
    std::vector<protocol::ApplicationState> states;
    for (const StoredApplication& a : applications) states.push_back({a.received, a.record.sealName, a.state});
    admitOnce(protocol::kApplicationStatesPath, identity, signature);
    return {200, protocol::applicationStatesReply(states)};
  } catch (const Refusal& refusal) {
    return refused(refusal);
  }
}

std::vector<StoredApplication> ApplicationService::applicationsOfSigner(std::string_view ukid,
                                                                        const std::vector<std::uint8_t>& signer) const {
  std::vector<StoredApplication> ofKey = store_.applicationsOfKey(ukid);
  // An unknown key id answers 404, while a known key id whose applications were signed by another
  // certificate answers 403.
  if (ofKey.empty()) throw Refusal("no application was made with the key " + std::string(ukid), 404);
  // Keeps only applications whose stored signing certificate decodes to exactly the certificate
  // that verified the request.
  std::erase_if(ofKey, [&](const StoredApplication& a) { return certificateOf(a.record.signCert) != signer; });
  if (ofKey.empty()) throw Refusal("the request is not signed by the key that applied as " + std::string(ukid), 403);
  return ofKey;
}

std::string ApplicationService::madeSealReply(std::string_view sealId, const VerifiedSignature& signature) {
  const std::optional<StoredApplication> application = store_.find(sealId);
  if (!application) throw Refusal("no seal " + std::string(sealId), 404);
  if (certificateOf(application->record.signCert) != signature.certificate) {
    throw Refusal("the request is not signed by the key that applied for seal " + std::string(sealId), 403);
  }
  // A seal not yet made answers 404 like an unknown one, and so does a seal the store cannot read.
  if (application->state != protocol::kStateMade || !application->hasSeal) {
    throw Refusal("seal " + std::string(sealId) + " has not been made", 404);
  }
  std::vector<std::uint8_t> package;
  try {
    package = store_.readSeal(sealId);
  } catch (const StoreError&) {
    throw Refusal("seal " + std::string(sealId) + " has not been made", 404);
  }
  const std::optional<std::vector<std::uint8_t>> encCert = certificateOf(application->record.encCert);
  if (!encCert) throw Refusal("the encryption certificate of application " + std::string(sealId) + " is damaged", 500);
  // A fresh session key encrypts each reply's seal package, and that key is wrapped to the
  // application's encryption certificate as the envelope's recipient.
  const crypto::SessionKey key = crypto::SessionKey::generate();
  const crypto::EnvelopeRecipient recipient = crypto::wrapSessionKey(*encCert, key);
  const std::vector<std::uint8_t> envelope = crypto::sealData(package, key, &recipient);
  admitOnce(protocol::kSealDownloadPath, sealId, signature);
  return protocol::sealDownloadReply(envelope);
}

void ApplicationService::admitOnce(std::string_view address, std::string_view identity,
                                   const VerifiedSignature& signature) {
  if (!replay_.admit(address, identity, signature.signature, options_.clock())) {
    throw Refusal("this signed request has been used before", 403);
  }
}

}  // namespace vz::appserver
