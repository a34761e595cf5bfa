// ORVSelCert and ORVCertGetItemInfo.
#include <cstring>

#include "crypto/Pellix.h"
#include "crypto/core/certificate.h"
#include "crypto/module_state.h"
#include "crypto/selection.h"
#include "crypto/text_util.h"

using namespace vz::pellix;
using vz::crypto::Certificate;
using vz::crypto::Code;

namespace {

// Provider and container names go into caller buffers of 200 bytes.
constexpr std::size_t kNameOutCapacity = 200;

// fittingLength yields at most 199 bytes, so the terminator always lands inside the 200-byte
// buffer.
void copyName(const std::string& name, char* out) {
  const std::size_t length = fittingLength(name, kNameOutCapacity - 1);
  std::memcpy(out, name.data(), length);
  out[length] = '\0';
}

// Copies size()+1 bytes with no bound of its own, so the caller must already know the buffer holds
// them.
void copyText(const std::string& text, char* out) { std::memcpy(out, text.c_str(), text.size() + 1); }

// Items whose text the caller sizes with a capacity (2 and 8): 0x9008 when the
// text and its terminator do not fit; a null out asks for the length.
void textWithCapacity(const std::string& text, char* out, std::uint32_t* length) {
  // The reported length never counts the terminator and is set even when only the length was asked
  // for.
  if (out != nullptr) {
    // The text must be strictly shorter than the capacity so the terminator has room: with *length
    // 16, a 15-byte serial fits and a 16-byte one fails.
    if (text.size() >= *length) fail(Code::ResultTooLong);
    copyText(text, out);
  }
  *length = static_cast<std::uint32_t>(text.size());
}

// Items 4 and 7: written cut to the capacity; a null out or capacity 0 asks
// for the size needed, terminator included.
void nameText(const std::string& text, char* out, std::uint32_t* length) {
  // Unlike textWithCapacity, both branches here count the terminator: a query reports size()+1 and
  // a write reports written+1.
  if (out == nullptr || *length == 0) {
    *length = static_cast<std::uint32_t>(text.size() + 1);
    return;
  }
  // Too long a name is cut rather than failed: with capacity 8 at most 7 bytes are copied, and
  // *length becomes the bytes written plus one.
  const std::size_t written = fittingLength(text, *length - 1);
  std::memcpy(out, text.data(), written);
  out[written] = '\0';
  *length = static_cast<std::uint32_t>(written + 1);
}

void dateText(const std::string& text, char* out, std::uint32_t* length) {
  // A length query always gets 10, and a write copies the whole text and leaves *length as it was.
  if (out == nullptr) {
    *length = 10;
    return;
  }
  copyText(text, out);
}

// Item 9: the extension named by the identifier text in out (the first with
// an empty text, or with a null out).
bool extensionValue(const Certificate& cert, char* out, std::uint32_t* length) {
  std::string oid;
  // On entry out holds the wanted identifier, read up to its terminator or *length bytes; the same
  // buffer then receives the value.
  if (out != nullptr) oid.assign(out, strnlen(out, *length));
  const auto value = cert.extensionValue(oid);
  // An absent extension is no failure: ORVCertGetItemInfo passes it on as 0.
  if (!value) return false;
  if (out != nullptr) {
    if (value->size() >= *length) fail(Code::ResultTooLong);
    std::memcpy(out, value->data(), value->size());
    out[value->size()] = '\0';
  }
  *length = static_cast<std::uint32_t>(value->size());
  return true;
}

// Each case writes into out only when out is non-null and sets *length by its own rule, so the
// meaning of a returned length differs by item.
int itemInfo(const Certificate& cert, std::uint32_t item, char* out, std::uint32_t* length) {
  switch (item) {
    case 1:
      // Item 1 reports 2 whether or not anything was written.
      if (out != nullptr) copyText(cert.versionText(), out);
      *length = 2;
      return 1;
    case 2:
      textWithCapacity(cert.serialText(), out, length);
      return 1;
    case 3: {
      // A query reports 21 without looking at the name; a write reports the name's own length.
      const std::string name = cert.signatureAlgorithmName();
      if (out != nullptr) copyText(name, out);
      *length = out != nullptr ? static_cast<std::uint32_t>(name.size()) : 21;
      return 1;
    }
    case 4:
      nameText(cert.issuerText(), out, length);
      return 1;
    case 5:
      dateText(cert.notBeforeDate(), out, length);
      return 1;
    case 6:
      dateText(cert.notAfterDate(), out, length);
      return 1;
    case 7:
      nameText(cert.subjectText(), out, length);
      return 1;
    case 8:
      textWithCapacity(cert.publicKeyHex(), out, length);
      return 1;
    case 9:
      return extensionValue(cert, out, length) ? 1 : 0;
    default:
      return 0;
  }
}

// Only modes 1 to 3 carry a filter text; every other mode ignores filterText and filterLength.
bool needsFilterText(std::uint32_t mode) { return mode >= 1 && mode <= 3; }

}  // namespace

// Lets the user pick a store entry for keyUse and the filter, copies its names, provider type, key
// spec and certificate out, then makes it current.
void ORVSelCert(std::uint32_t keyUse, std::uint32_t filterMode, const char* filterText, std::uint32_t filterLength,
                char* providerName, char* containerName, std::uint32_t* providerType, std::uint32_t* keySpec,
                unsigned char* certificate, std::uint32_t* certificateLength) {
  guarded([&] {
    require(providerName != nullptr && containerName != nullptr && providerType != nullptr && keySpec != nullptr &&
            certificateLength != nullptr);
    ChoiceRequest request{keyUse, filterMode, {}};
    if (needsFilterText(filterMode)) {
      require(filterText != nullptr);
      // The subject filter is read as a terminated string with filterLength ignored; the other two
      // modes take exactly filterLength bytes, which must be positive.
      if (filterMode == static_cast<std::uint32_t>(FilterMode::Subject)) {
        request.filterText = filterText;
      } else {
        require(filterLength > 0);
        request.filterText = std::string_view(filterText, filterLength);
      }
    }
    const StoreEntry chosen = selectFromUserStore(request);
    copyName(chosen.providerName, providerName);
    copyName(chosen.containerName, containerName);
    *providerType = chosen.providerType;
    *keySpec = chosen.keySpec;
    // *certificateLength is set even with a null certificate buffer, so the caller learns the size
    // either way.
    if (certificate != nullptr) std::memcpy(certificate, chosen.certificate.data(), chosen.certificate.size());
    *certificateLength = static_cast<std::uint32_t>(chosen.certificate.size());
    // Reached only after every output was written, so a failure earlier leaves makeCurrent
    // uncalled.
    makeCurrent(chosen);
  });
}

int ORVCertGetItemInfo(const unsigned char* certificate, std::uint32_t certificateLength, std::uint32_t item,
                       char* out, std::uint32_t* length) {
  return guarded([&] {
    // Bad item numbers and missing pointers return 0 rather than throwing, while a zero
    // certificateLength still throws BadArgument.
    if (certificate == nullptr || length == nullptr || item < 1 || item > 9) return 0;
    require(certificateLength > 0);
    // The certificate is decoded again on every call; nothing is kept between items.
    const Certificate cert(std::span(certificate, certificateLength));
    return itemInfo(cert, item, out, length);
  });
}
