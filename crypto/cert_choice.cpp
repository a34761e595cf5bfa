#include "crypto/cert_choice.h"

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>

#include "common/base64.h"
#include "crypto/core/certificate.h"
#include "crypto/module_state.h"
#include "crypto/text_util.h"

namespace vz::pellix {
namespace {

using vz::crypto::Certificate;
using vz::crypto::Code;

bool passesKeyUse(const StoreEntry& entry, std::uint32_t keyUse) {
  if (keyUse == kKeySpecExchange || keyUse == kKeySpecSignature) return entry.keySpec == keyUse;
  return true;
}

// The filter certificate of modes 2 and 3: the decoded Base64 text when it
// fits in limit bytes.
std::optional<Bytes> decodedFilter(std::string_view text, std::size_t limit) {
  Bytes out(limit);
  const auto result = vz::base64::decode(text, out.data(), out.size(), vz::base64::ZeroEnds::AtGroupStart);
  if (!result.fitted) return std::nullopt;
  out.resize(result.decoded);
  return out;
}

// Mode 3: whether the CA certificate's key verifies the entry's signature.
class IssuerFilter {
 public:
  explicit IssuerFilter(std::string_view filterText) {
    const auto der = decodedFilter(filterText, kMaxFilterCertificate);
    active_ = der.has_value();  // a text too long to decode filters nothing
    if (!active_) return;
    try {
      issuer_ = std::make_unique<Certificate>(*der);
    } catch (const vz::crypto::Failure&) {
      // Not a certificate: nothing is issued under it.
    }
  }

  bool passes(const StoreEntry& entry) const {
    if (!active_) return true;
    if (!issuer_) return false;
    try {
      return Certificate(entry.certificate).isSignedBy(*issuer_);
    } catch (const vz::crypto::Failure&) {
      return false;
    }
  }

 private:
  bool active_ = false;
  std::unique_ptr<Certificate> issuer_;
};

// First pass: key location, key use, issuer, hardware provider, size.
std::vector<const StoreEntry*> candidatesOf(const std::vector<StoreEntry>& store, const ChoiceRequest& request) {
  std::optional<IssuerFilter> issuerFilter;
  if (request.mode == static_cast<std::uint32_t>(FilterMode::Issuer)) issuerFilter.emplace(request.filterText);
  std::vector<const StoreEntry*> candidates;
  for (const StoreEntry& entry : store) {
    if (candidates.size() == kMaxCandidates) break;
    if (entry.providerName.empty()) continue;
    if (!passesKeyUse(entry, request.keyUse)) continue;
    if (issuerFilter && !issuerFilter->passes(entry)) continue;
    // Software providers stand for keys outside a hardware token.
    if (entry.containerName.empty() || entry.providerName.find("Microsoft") != std::string::npos) continue;
    if (entry.certificate.size() > kMaxCandidateCertificate) continue;
    candidates.push_back(&entry);
  }
  return candidates;
}

struct NameTexts {
  std::string subject;
  std::string issuer;
};

// The subject and issuer texts of a certificate (each cut to fit
// kNameTextCapacity bytes with a terminator), nothing when it does not decode. A signing host
// asks for the same few certificates on every call, and decoding one costs
// more than the signature itself: the texts are kept for the process,
// keyed by the whole encoding.
std::optional<NameTexts> nameTextsOf(const Bytes& der) {
  static std::mutex mutex;
  static std::map<Bytes, std::optional<NameTexts>> decoded;
  constexpr std::size_t kKeptCertificates = 64;  // more than a user's keys hold
  std::lock_guard lock(mutex);
  if (const auto found = decoded.find(der); found != decoded.end()) return found->second;
  std::optional<NameTexts> texts;
  try {
    const Certificate cert(der);
    texts = NameTexts{cutToFit(cert.subjectText(), kNameTextCapacity - 1), cutToFit(cert.issuerText(), kNameTextCapacity - 1)};
  } catch (const vz::crypto::Failure&) {
    // Left empty: such a certificate is never offered.
  }
  if (decoded.size() == kKeptCertificates) decoded.clear();
  decoded.emplace(der, texts);
  return texts;
}

// The subject (mode 1) and exact-certificate (mode 2) tests, the filter
// decoded once for all candidates.
class TextFilter {
 public:
  explicit TextFilter(const ChoiceRequest& request) : request_(request) {
    // Any candidate fits in kMaxCandidateCertificate bytes, so a longer
    // filter text equals none of them.
    if (isMode(FilterMode::Certificate)) wanted_ = decodedFilter(request.filterText, kMaxCandidateCertificate);
  }

  bool passes(const StoreEntry& entry, const std::string& subject) const {
    if (isMode(FilterMode::Subject)) return subject.find(request_.filterText) != std::string::npos;
    if (isMode(FilterMode::Certificate)) return wanted_ && *wanted_ == entry.certificate;
    return true;
  }

 private:
  bool isMode(FilterMode mode) const { return request_.mode == static_cast<std::uint32_t>(mode); }

  const ChoiceRequest& request_;
  std::optional<Bytes> wanted_;
};

}  // namespace

std::string usageText(std::uint32_t keySpec) {
  if (keySpec == kKeySpecSignature) return "签名";
  if (keySpec == kKeySpecExchange) return "加密";
  return "加密|签名";
}

StoreEntry chooseCertificate(const std::vector<StoreEntry>& store, const ChoiceRequest& request,
                             const CertificateChooser& chooser) {
  const auto candidates = candidatesOf(store, request);
  if (candidates.empty()) fail(Code::NoCertificate);
  const TextFilter filter(request);

  if (candidates.size() == 1) {
    const StoreEntry& only = *candidates.front();
    const auto names = nameTextsOf(only.certificate);
    if (!names || !filter.passes(only, names->subject)) fail(Code::NoCertificate);
    return only;
  }

  std::vector<ChoiceRow> rows;
  std::vector<const StoreEntry*> rowEntries;
  for (const StoreEntry* candidate : candidates) {
    const auto names = nameTextsOf(candidate->certificate);
    if (!names || !passesKeyUse(*candidate, request.keyUse) || !filter.passes(*candidate, names->subject)) {
      continue;
    }
    rows.push_back({cutToFit(names->subject, kRowTextCapacity - 1), cutToFit(names->issuer, kRowTextCapacity - 1),
                    usageText(candidate->keySpec)});
    rowEntries.push_back(candidate);
  }
  if (rows.empty()) fail(Code::NoCertificate);
  if (rows.size() == 1) return *rowEntries.front();
  const auto picked = chooser(rows);
  if (!picked || *picked >= rows.size()) fail(Code::Cancelled);
  return *rowEntries[*picked];
}

}  // namespace vz::pellix
