// The two files of a key directory, defined here and nowhere else:
//
//   <serial>.key  one software key: its token fields, PIN records and objects
//   slots         the plug table: which key sits in which slot
//
// Both are little-endian binary records that end with the SHA-256 digest of
// everything before it, so a damaged file is refused rather than half-read.
// Files are only ever replaced whole (common/atomic_file.h).
#pragma once

#include <p11-kit/pkcs11.h>

#include <cstdint>
#include <map>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "softkey/attributes.h"

namespace vz::softkey {

// Upper bounds that keep a damaged or hostile file from claiming absurd sizes.
// A key holds at most kKeyCapacity bytes of file, like the memory of a real key.
inline constexpr std::size_t kKeyCapacity = 8u << 20;
inline constexpr std::size_t kMaxAttributeSize = 1u << 20;
inline constexpr std::size_t kMaxObjects = 10000;
inline constexpr std::size_t kMaxAttributesPerObject = 128;
inline constexpr std::size_t kMaxPlugEntries = 4096;

// A file that is not a well-formed record; what() says where and why.
class FormatError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// One object on the key. Attribute values are kept in the host's own
// representation (CK_ULONG as the platform word), as PKCS#11 hands them over.
struct StoredObject {
  std::uint64_t id = 0;  // unique on its key; ids grow with creation order
  std::map<CK_ATTRIBUTE_TYPE, Bytes> attributes;

  bool has(CK_ATTRIBUTE_TYPE type) const { return attributes.count(type) != 0; }
  // The value, or an empty one when the object lacks the attribute.
  const Bytes& value(CK_ATTRIBUTE_TYPE type) const;
  bool flag(CK_ATTRIBUTE_TYPE type) const { return booleanOf(value(type)); }
  CK_ULONG number(CK_ATTRIBUTE_TYPE type, CK_ULONG otherwise = CK_UNAVAILABLE_INFORMATION) const;

  friend bool operator==(const StoredObject&, const StoredObject&) = default;
};

// A PIN as the key keeps it (softkey/pin.h): the salt and iteration count of
// its PBKDF2 derivation, the key's data key wrapped under the derived key (or,
// in a key of the first format, the derived key itself as a verifier), and
// the count of wrong tries since the last right one. Neither: no PIN set.
struct PinRecord {
  Bytes salt;
  Bytes digest;      // verifier only
  std::uint32_t iterations = 0;
  std::uint32_t failures = 0;
  Bytes wrappedKey;  // AES-256-GCM box of the data key

  friend bool operator==(const PinRecord&, const PinRecord&) = default;
};

// A private object as the key file keeps it: the object's record (see
// serializeObject) in an AES-256-GCM box under the key's data key, bound to
// the key's uid and the object's id.
struct SealedObject {
  std::uint64_t id = 0;
  Bytes box;

  friend bool operator==(const SealedObject&, const SealedObject&) = default;
};

struct KeyRecord {
  std::uint64_t uid = 0;         // random, fixed at creation: tells a re-created key from the old one
  std::uint64_t generation = 0;  // grows with every write
  std::string serial;            // up to 16 characters, also the file name
  std::string label, manufacturer, model;
  std::uint32_t retryLimit = 10;  // wrong PINs before a PIN locks
  PinRecord userPin, soPin;
  std::uint64_t nextObjectId = 1;
  std::vector<StoredObject> objects;         // in clear, in creation order
  std::vector<SealedObject> sealedObjects;   // the private ones, in creation order

  std::size_t objectCount() const { return objects.size() + sealedObjects.size(); }

  friend bool operator==(const KeyRecord&, const KeyRecord&) = default;
};

struct PlugEntry {
  CK_SLOT_ID slot = 0;
  std::string serial;

  friend bool operator==(const PlugEntry&, const PlugEntry&) = default;
};

struct PlugTable {
  CK_SLOT_ID nextSlot = 1;  // slot ids are never handed out twice in one directory
  std::vector<PlugEntry> entries;

  friend bool operator==(const PlugTable&, const PlugTable&) = default;
};

// Throw FormatError on anything but a complete, well-formed record. Text
// fields are limited to 255 bytes; the serial must pass isValidSerial. Keys
// are written in the second format (wrapped data keys, sealed objects) and
// read in both.
Bytes serializeKey(const KeyRecord& key);
KeyRecord parseKey(std::span<const std::uint8_t> file);

// One object's record alone: what a sealed object's box holds.
Bytes serializeObject(const StoredObject& object);
StoredObject parseObject(std::span<const std::uint8_t> record);

Bytes serializePlugTable(const PlugTable& table);
PlugTable parsePlugTable(std::span<const std::uint8_t> file);

// 1 to 16 characters of A-Z, a-z, 0-9, "-" and "_": safe as a file name and
// as the token's blank-padded serial number field.
bool isValidSerial(const std::string& serial);

}  // namespace vz::softkey
