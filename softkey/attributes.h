// The attributes the software key knows, and how each one's value is shaped.
// The key file stores CK_ULONG values as 64-bit little-endian words whatever
// the platform's word size, so it needs the shape of every attribute it keeps.
#pragma once

#include <p11-kit/pkcs11.h>

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace vz::softkey {

using Bytes = std::vector<std::uint8_t>;

enum class AttributeShape {
  Boolean,  // one CK_BBOOL byte, 0 or 1
  Number,   // one CK_ULONG
  Date,     // a CK_DATE (8 digits) or empty
  ByteString,  // any byte string
};

// Nothing for an attribute the key does not know.
std::optional<AttributeShape> attributeShape(CK_ATTRIBUTE_TYPE type);

// Whether a value has the size and content its shape allows.
bool isWellFormed(AttributeShape shape, std::span<const std::uint8_t> value);

// Values in the host's own representation, as PKCS#11 callers pass them.
Bytes booleanValue(bool value);
Bytes numberValue(CK_ULONG value);
// Reads a well-formed value; false / nothing otherwise.
bool booleanOf(std::span<const std::uint8_t> value);
std::optional<CK_ULONG> numberOf(std::span<const std::uint8_t> value);

}  // namespace vz::softkey
