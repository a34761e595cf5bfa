// The certificates on the open key, numbered in the order of the token's search.
#include <algorithm>
#include <cstring>
#include <optional>

#include "tokenstore/Olbrith.h"
#include "tokenstore/cryptoki.h"

namespace vz::olbrith {
namespace {

// A container name is at most 200 bytes; the caller's buffer has no stated size.
constexpr std::size_t kMaxContainerName = 200;

// The value of one attribute of the certificate at position index; nothing
// when there is no such certificate or the attribute cannot be read.
std::optional<pkcs11::Bytes> certificateAttribute(CK_SESSION_HANDLE session, unsigned index, CK_ATTRIBUTE_TYPE type) {
  const auto certificates = tokenObjects(session, CKO_CERTIFICATE);
  pkcs11::Bytes value;
  if (index >= certificates.size() || calls(session).attribute(certificates[index], type, value) != CKR_OK) {
    return std::nullopt;
  }
  return value;
}

}  // namespace
}  // namespace vz::olbrith

using namespace vz::olbrith;

int GetCertCount(unsigned long session, unsigned char* count) {
  if (count == nullptr || cryptoki() == nullptr) return 0;
  const std::size_t found = tokenObjects(session, CKO_CERTIFICATE).size();
  if (found == 0) return 0;
  *count = static_cast<unsigned char>(found > 255 ? 255 : found);
  return 1;
}

int ReadCert(unsigned long session, unsigned char index, unsigned char* buffer, unsigned long* length) {
  if (length == nullptr || cryptoki() == nullptr) return 0;
  const auto der = certificateAttribute(session, index, CKA_VALUE);
  if (!der) return 0;
  if (*length == 0) {  // size query: the DER length and its terminator
    *length = der->size() + 1;
    return 1;
  }
  if (buffer == nullptr || *length < der->size() + 1) return 0;
  std::memcpy(buffer, der->data(), der->size());
  buffer[der->size()] = 0;
  return 1;
}

int GetContainterName(unsigned long session, unsigned char index, char* name) {
  if (name == nullptr || cryptoki() == nullptr) return 0;
  const auto id = certificateAttribute(session, index, CKA_ID);
  // The identifier is the container name followed by two bytes that are not part of it.
  if (!id || id->size() <= 2) return 0;
  const std::size_t length = std::min(id->size() - 2, kMaxContainerName);
  std::memcpy(name, id->data(), length);
  return name[0] != '\0' ? 1 : 0;
}
