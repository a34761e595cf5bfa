#include "crypto/cert_choice.h"

#include <algorithm>
#include <memory>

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

std::optional<std::string> nameTextOf(const StoreEntry& entry, bool subject, std::size_t capacity) {
  try {
    const Certificate cert(entry.certificate);
    return cutToFit(subject ? cert.subjectText() : cert.issuerText(), capacity - 1);
  } catch (const vz::crypto::Failure&) {
    return std::nullopt;
  }
}

// The subject (mode 1) and exact-certificate (mode 2) tests.
bool passesTextFilters(const StoreEntry& entry, const std::string& subject, const ChoiceRequest& request) {
  if (request.mode == static_cast<std::uint32_t>(FilterMode::Subject)) {
    return subject.find(request.filterText) != std::string::npos;
  }
  if (request.mode == static_cast<std::uint32_t>(FilterMode::Certificate)) {
    // Any candidate fits in kMaxCandidateCertificate bytes, so a longer
    // filter text equals none of them.
    const auto wanted = decodedFilter(request.filterText, kMaxCandidateCertificate);
    return wanted && *wanted == entry.certificate;
  }
  return true;
}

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

  if (candidates.size() == 1) {
    const StoreEntry& only = *candidates.front();
    const auto subject = nameTextOf(only, true, kNameTextCapacity);
    if (!subject || !passesTextFilters(only, *subject, request)) fail(Code::NoCertificate);
    return only;
  }

  std::vector<ChoiceRow> rows;
  std::vector<const StoreEntry*> rowEntries;
  for (const StoreEntry* candidate : candidates) {
    const auto subject = nameTextOf(*candidate, true, kNameTextCapacity);
    if (!subject || !passesKeyUse(*candidate, request.keyUse) || !passesTextFilters(*candidate, *subject, request)) {
      continue;
    }
    const auto issuer = nameTextOf(*candidate, false, kNameTextCapacity);
    if (!issuer) continue;
    rows.push_back({cutToFit(*subject, kRowTextCapacity - 1), cutToFit(*issuer, kRowTextCapacity - 1),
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
