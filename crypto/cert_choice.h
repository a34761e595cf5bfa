// The certificate choice: filters the user's store by key use and by
// subject, exact certificate or issuing CA, and lets the user pick one when
// several remain.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "crypto/cert_store.h"

namespace vz::pellix {

inline constexpr std::size_t kMaxCandidates = 20;
inline constexpr std::size_t kMaxCandidateCertificate = 4096;
inline constexpr std::size_t kMaxFilterCertificate = 3072;  // the decoded CA certificate of mode 3
inline constexpr std::size_t kNameTextCapacity = 1024;      // subject and issuer texts read for filtering
inline constexpr std::size_t kRowTextCapacity = 400;        // subject and issuer texts kept for a row

enum class FilterMode : std::uint32_t { None = 0, Subject = 1, Certificate = 2, Issuer = 3 };

struct ChoiceRequest {
  std::uint32_t keyUse = 0;  // 1 exchange keys only, 2 signature keys only, other: any
  std::uint32_t mode = 0;    // FilterMode; other values: no filter
  std::string_view filterText;
};

// A line of the choice window.
struct ChoiceRow {
  std::string subject;  // name texts, at most kRowTextCapacity bytes with terminator
  std::string issuer;
  std::string usage;    // "签名", "加密" or "加密|签名"
};

// Shows the rows and returns the index of the row the user double-clicked
// and confirmed; nothing when the user cancelled or confirmed without one.
using CertificateChooser = std::function<std::optional<std::size_t>(const std::vector<ChoiceRow>&)>;

// The chosen entry: NoCertificate when none passes, Cancelled when the user
// cancels the window.
StoreEntry chooseCertificate(const std::vector<StoreEntry>& store, const ChoiceRequest& request,
                             const CertificateChooser& chooser);

// The usage text of a key spec.
std::string usageText(std::uint32_t keySpec);

}  // namespace vz::pellix
