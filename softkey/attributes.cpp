/*
 * Maps each PKCS#11 attribute type the key keeps to the shape of its value, and checks, builds and
 * reads those values in the host's own byte layout. attributeShape decides whether an attribute is
 * known at all, and isWellFormed checks a caller's bytes against that shape. The value and "of"
 * helpers convert between bool or CK_ULONG and raw bytes, and each reader treats a malformed value
 * as false or nothing.
 */
#include "softkey/attributes.h"

#include <algorithm>
#include <cstring>

namespace vz::softkey {

// Any type not listed falls to the default and gives nothing, which marks the attribute as one the
// key does not keep.
std::optional<AttributeShape> attributeShape(CK_ATTRIBUTE_TYPE type) {
  switch (type) {
    case CKA_TOKEN:
    case CKA_PRIVATE:
    case CKA_MODIFIABLE:
    case CKA_COPYABLE:
    case CKA_DESTROYABLE:
    case CKA_TRUSTED:
    case CKA_SENSITIVE:
    case CKA_ENCRYPT:
    case CKA_DECRYPT:
    case CKA_WRAP:
    case CKA_UNWRAP:
    case CKA_SIGN:
    case CKA_SIGN_RECOVER:
    case CKA_VERIFY:
    case CKA_VERIFY_RECOVER:
    case CKA_DERIVE:
    case CKA_EXTRACTABLE:
    case CKA_LOCAL:
    case CKA_NEVER_EXTRACTABLE:
    case CKA_ALWAYS_SENSITIVE:
    case CKA_WRAP_WITH_TRUSTED:
    case CKA_ALWAYS_AUTHENTICATE:
      return AttributeShape::Boolean;
    case CKA_CLASS:
    case CKA_CERTIFICATE_TYPE:
    case CKA_CERTIFICATE_CATEGORY:
    case CKA_JAVA_MIDP_SECURITY_DOMAIN:
    case CKA_KEY_TYPE:
    case CKA_MODULUS_BITS:
    case CKA_KEY_GEN_MECHANISM:
      return AttributeShape::Number;
    case CKA_START_DATE:
    case CKA_END_DATE:
      return AttributeShape::Date;
    case CKA_LABEL:
    case CKA_APPLICATION:
    case CKA_VALUE:
    case CKA_OBJECT_ID:
    case CKA_ISSUER:
    case CKA_SERIAL_NUMBER:
    case CKA_SUBJECT:
    case CKA_ID:
    case CKA_URL:
    case CKA_HASH_OF_SUBJECT_PUBLIC_KEY:
    case CKA_HASH_OF_ISSUER_PUBLIC_KEY:
    case CKA_MODULUS:
    case CKA_PUBLIC_EXPONENT:
    case CKA_PRIVATE_EXPONENT:
    case CKA_PRIME_1:
    case CKA_PRIME_2:
    case CKA_EXPONENT_1:
    case CKA_EXPONENT_2:
    case CKA_COEFFICIENT:
      return AttributeShape::ByteString;
    default:
      return std::nullopt;
  }
}

bool isWellFormed(AttributeShape shape, std::span<const std::uint8_t> value) {
  switch (shape) {
    case AttributeShape::Boolean:
      // Exactly one byte, and it must be 0 or 1; a byte of 2 is rejected even though C would read
      // it as true.
      return value.size() == sizeof(CK_BBOOL) && value[0] <= 1;
    case AttributeShape::Number:
      // Only the width is checked, so every CK_ULONG value passes.
      return value.size() == sizeof(CK_ULONG);
    case AttributeShape::Date:
      // Either empty or exactly sizeof(CK_DATE) ASCII digits. Only the digits are checked, not
      // whether they form a real calendar date.
      return value.empty() ||
             (value.size() == sizeof(CK_DATE) &&
              std::all_of(value.begin(), value.end(), [](std::uint8_t c) { return c >= '0' && c <= '9'; }));
    case AttributeShape::ByteString:
      return true;
  }
  // Reached only when shape holds a value outside the four enumerators.
  return false;
}

Bytes booleanValue(bool value) { return Bytes{static_cast<std::uint8_t>(value ? CK_TRUE : CK_FALSE)}; }

Bytes numberValue(CK_ULONG value) {
  Bytes bytes(sizeof value);
  // Copies the host's byte order, so the bytes differ between little- and big-endian hosts;
  // numberOf reverses exactly this copy.
  std::memcpy(bytes.data(), &value, sizeof value);
  return bytes;
}

// A wrong size, or any byte other than CK_TRUE, reads as false.
bool booleanOf(std::span<const std::uint8_t> value) { return value.size() == 1 && value[0] == CK_TRUE; }

std::optional<CK_ULONG> numberOf(std::span<const std::uint8_t> value) {
  // A value of the wrong width gives nothing rather than a partial read.
  if (value.size() != sizeof(CK_ULONG)) return std::nullopt;
  CK_ULONG number = 0;
  std::memcpy(&number, value.data(), sizeof number);
  return number;
}

}  // namespace vz::softkey
