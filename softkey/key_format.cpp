/*
 * Turns key records, single objects and the plug table into byte records and back, throwing
 * FormatError on anything malformed. Writers push fields through a ByteWriter in a fixed order,
 * and sealed() appends a SHA-256 of everything written. Readers start with openRecord, which
 * checks size, magic and digest before any field is read. They then pull the same fields in the
 * same order through need(), so a short read throws rather than yielding a default. Every reader
 * ends with expectEnd, and key records get the same id checks on write and on read. Both key
 * versions are parsed; only the newest is written.
 */
#include "softkey/key_format.h"

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>

#include "common/byte_io.h"

namespace vz::softkey {
namespace {

// Both magics are eight bytes, so openRecord's header is 8 + 4 = 12 bytes and the smallest file it
// accepts is 12 + 32 = 44 bytes.
constexpr std::string_view kKeyMagic = "VZSOFTKY";
constexpr std::string_view kPlugMagic = "VZSKSLOT";
constexpr std::uint32_t kPlugVersion = 1;
constexpr std::uint32_t kFirstKeyVersion = 1;  // PIN verifiers, every object in clear
constexpr std::uint32_t kKeyVersion = 2;       // wrapped data keys, private objects sealed
// SHA-256 output length, used for the trailing file digest and as the only nonzero length a PIN
// digest may have.
constexpr std::size_t kDigestSize = 32;
// Text lengths go into a single length byte, so 255 is the most that can be encoded.
constexpr std::size_t kMaxText = 255;
constexpr std::size_t kMaxSalt = 64;
constexpr std::uint32_t kMaxPinIterations = 1000000;  // a damaged count must not stall C_Login
// 60 bytes in all, which still fits the one-byte length prefix written by putShortBytes.
constexpr std::size_t kWrappedKeySize = 32 + 12 + 16;  // data key, nonce, tag
// Nonce plus tag alone, 28 bytes; boxes below this are refused both when writing and when reading.
constexpr std::size_t kMinSealedBox = 12 + 16;

using Digest = std::array<std::uint8_t, kDigestSize>;

// One-shot OpenSSL digest. A failure or an unexpected output length throws instead of returning
// the zero-filled array.
Digest sha256(std::span<const std::uint8_t> data) {
  Digest digest{};
  unsigned int size = 0;
  if (EVP_Digest(data.data(), data.size(), digest.data(), &size, EVP_sha256(), nullptr) != 1 || size != kDigestSize) {
    throw FormatError("SHA-256 is not available");
  }
  return digest;
}

// ---- writing ----

void putText(ByteWriter& out, const std::string& text, const char* what) {
  // The check comes before the cast to one byte, so the length never wraps; a 300-byte text would
  // otherwise be recorded as 44.
  if (text.size() > kMaxText) throw FormatError(std::string(what) + " is longer than 255 bytes");
  out.u8(static_cast<std::uint8_t>(text.size()));
  out.text(text);
}

// Every caller's limit (64, 32, 60) is below 256, so the length byte is exact. An empty value is
// written as a single zero byte.
void putShortBytes(ByteWriter& out, const Bytes& bytes, std::size_t limit, const char* what) {
  if (bytes.size() > limit) throw FormatError(std::string(what) + " is too long");
  out.u8(static_cast<std::uint8_t>(bytes.size()));
  out.bytes(bytes);
}

// Field order must match getPin exactly. An unset PIN writes zero-length salt, digest and wrapped
// key, which getPin reads back as empty.
void putPin(ByteWriter& out, const PinRecord& pin) {
  putShortBytes(out, pin.salt, kMaxSalt, "PIN salt");
  putShortBytes(out, pin.digest, kDigestSize, "PIN digest");
  out.u32(pin.iterations);
  out.u32(pin.failures);
  putShortBytes(out, pin.wrappedKey, kWrappedKeySize, "wrapped data key");
}

// Numbers leave the host word for a fixed 64-bit little-endian one.
void putAttribute(ByteWriter& out, CK_ATTRIBUTE_TYPE type, const Bytes& value) {
  // Unknown types and ill-formed values are refused here, so the writer never produces a record
  // that getAttributeValue would reject on the next read.
  const auto shape = attributeShape(type);
  if (!shape || !isWellFormed(*shape, value)) throw FormatError("attribute " + std::to_string(type) + " cannot be stored");
  if (value.size() > kMaxAttributeSize) throw FormatError("attribute " + std::to_string(type) + " is too large");
  out.u64(type);
  // Numbers always take 8 bytes whatever the host's CK_ULONG width, because the reader accepts a
  // number attribute only at exactly 8 bytes.
  if (*shape == AttributeShape::Number) {
    out.u32(8);
    out.u64(*numberOf(value));
  } else {
    out.u32(static_cast<std::uint32_t>(value.size()));
    out.bytes(value);
  }
}

void putObject(ByteWriter& out, const StoredObject& object) {
  if (object.attributes.size() > kMaxAttributesPerObject) throw FormatError("object has too many attributes");
  // Mirrors the check at the end of getObject, so an object without a numeric CKA_CLASS can
  // neither be written nor read.
  if (!numberOf(object.value(CKA_CLASS))) throw FormatError("object without a class");
  out.u64(object.id);
  out.u32(static_cast<std::uint32_t>(object.attributes.size()));
  // Attributes come from a std::map, so they are written in ascending type order and cannot
  // repeat.
  for (const auto& [type, value] : object.attributes) putAttribute(out, type, value);
}

// The digest covers magic, version and body. The size check runs after the digest is appended, so
// the cap applies to the whole file, as in openRecord.
Bytes sealed(ByteWriter& out) {
  const Digest digest = sha256(out.data());
  out.bytes(digest);
  if (out.data().size() > kKeyCapacity) throw FormatError("the record is larger than the key's capacity");
  return out.take();
}

// ---- reading ----

template <typename T>
T need(std::optional<T> value, const char* what) {
  // Turns a ByteReader read that came up short into a FormatError naming the field being read.
  if (!value) throw FormatError(std::string("truncated at ") + what);
  return *value;
}

std::span<const std::uint8_t> needBytes(ByteReader& in, std::uint64_t n, const char* what) {
  return need(in.bytes(n), what);
}

std::string getText(ByteReader& in, const char* what) {
  // The one-byte prefix caps text at 255 bytes, so no extra limit is needed when reading.
  const auto size = need(in.u8(), what);
  const auto bytes = needBytes(in, size, what);
  return std::string(bytes.begin(), bytes.end());
}

Bytes getShortBytes(ByteReader& in, std::size_t limit, const char* what) {
  const auto size = need(in.u8(), what);
  // The limit is checked before the bytes are read, so an oversized length fails with "too long"
  // rather than "truncated".
  if (size > limit) throw FormatError(std::string(what) + " is too long");
  const auto bytes = needBytes(in, size, what);
  return Bytes(bytes.begin(), bytes.end());
}

PinRecord getPin(ByteReader& in, std::uint32_t version) {
  PinRecord pin;
  pin.salt = getShortBytes(in, kMaxSalt, "PIN salt");
  pin.digest = getShortBytes(in, kDigestSize, "PIN digest");
  // A digest is either empty (no verifier) or exactly 32 bytes; getShortBytes only caps it at 32.
  if (!pin.digest.empty() && pin.digest.size() != kDigestSize) throw FormatError("PIN digest has the wrong size");
  pin.iterations = need(in.u32(), "PIN iterations");
  // A PIN without a verifier may have zero iterations. A stored verifier needs at least one
  // iteration, and more than a million is refused.
  if (pin.iterations > kMaxPinIterations || (!pin.digest.empty() && pin.iterations == 0)) {
    throw FormatError("PIN iteration count is out of range");
  }
  pin.failures = need(in.u32(), "PIN failures");
  // Version-1 records have no wrapped-key field, so for them wrappedKey stays empty.
  if (version >= kKeyVersion) {
    pin.wrappedKey = getShortBytes(in, kWrappedKeySize, "wrapped data key");
    if (!pin.wrappedKey.empty() && pin.wrappedKey.size() != kWrappedKeySize) {
      throw FormatError("wrapped data key has the wrong size");
    }
    // A wrapped key, like a verifier, needs a nonzero iteration count.
    if (!pin.wrappedKey.empty() && pin.iterations == 0) throw FormatError("PIN iteration count is out of range");
  }
  return pin;
}

Bytes getAttributeValue(ByteReader& in, CK_ATTRIBUTE_TYPE type) {
  const auto shape = attributeShape(type);
  if (!shape) throw FormatError("unknown attribute " + std::to_string(type));
  const auto size = need(in.u32(), "attribute size");
  // The size is checked before any bytes are taken, so a length up to 4 GiB in a small file fails
  // as "too large" before it can fail as "truncated".
  if (size > kMaxAttributeSize) throw FormatError("attribute " + std::to_string(type) + " is too large");
  const auto bytes = needBytes(in, size, "attribute value");
  if (*shape == AttributeShape::Number) {
    if (size != 8) throw FormatError("number attribute " + std::to_string(type) + " is not 8 bytes");
    // size is exactly 8 here, so this read cannot come up empty and the dereference has a value.
    const auto wide = *ByteReader(bytes).u64();
    // Where CK_ULONG is 32 bits, a stored value above 4294967295 is refused rather than cut down.
    if (wide > std::numeric_limits<CK_ULONG>::max()) throw FormatError("number attribute does not fit this platform");
    return numberValue(static_cast<CK_ULONG>(wide));
  }
  Bytes value(bytes.begin(), bytes.end());
  // Non-number shapes are validated by isWellFormed after the bytes are copied out.
  if (!isWellFormed(*shape, value)) throw FormatError("attribute " + std::to_string(type) + " is malformed");
  return value;
}

StoredObject getObject(ByteReader& in) {
  StoredObject object;
  object.id = need(in.u64(), "object id");
  const auto count = need(in.u32(), "attribute count");
  // The count is capped before the loop, so a damaged count cannot drive up to four billion
  // iterations.
  if (count > kMaxAttributesPerObject) throw FormatError("object has too many attributes");
  for (std::uint32_t i = 0; i < count; ++i) {
    const auto wideType = need(in.u64(), "attribute type");
    // Types are stored as 64 bits; on a 32-bit CK_ULONG platform, wider ones are refused before
    // narrowing.
    if (wideType > std::numeric_limits<CK_ATTRIBUTE_TYPE>::max()) throw FormatError("attribute type out of range");
    const auto type = static_cast<CK_ATTRIBUTE_TYPE>(wideType);
    // emplace reports false when the type is already present, so a repeated attribute is an error
    // rather than first-one-wins.
    if (!object.attributes.emplace(type, getAttributeValue(in, type)).second) {
      throw FormatError("attribute " + std::to_string(type) + " appears twice");
    }
  }
  if (!numberOf(object.value(CKA_CLASS))) throw FormatError("object without a class");
  return object;
}

// Checks the magic, version (from oldest to newest) and digest; returns a
// reader over the body after the version.
ByteReader openRecord(std::span<const std::uint8_t> file, std::string_view magic, const char* what,
                      std::uint32_t oldest, std::uint32_t newest, std::uint32_t& version) {
  const std::size_t header = magic.size() + 4;
  // The size cap comes first, so oversized input is refused without being hashed.
  if (file.size() > kKeyCapacity) throw FormatError(std::string(what) + " is larger than any valid one");
  if (file.size() < header + kDigestSize) throw FormatError(std::string(what) + " is truncated");
  // Both size checks have run, so the file is at least 44 bytes and this 8-byte compare stays
  // within it. A foreign file gets "not a …" rather than a digest mismatch.
  if (std::memcmp(file.data(), magic.data(), magic.size()) != 0) throw FormatError(std::string("not a ") + what);
  // The body is everything but the last 32 bytes; the digest must equal SHA-256 of the body.
  const auto body = file.first(file.size() - kDigestSize);
  const Digest digest = sha256(body);
  if (std::memcmp(digest.data(), file.data() + body.size(), kDigestSize) != 0) {
    throw FormatError(std::string(what) + " is damaged (digest mismatch)");
  }
  ByteReader in(body);
  in.skip(magic.size());
  version = need(in.u32(), "version");
  // The version is handed back through the reference so the caller can pick which fields follow;
  // bounds are inclusive.
  if (version < oldest || version > newest) throw FormatError(std::string(what) + " has an unknown version");
  return in;
}

void expectEnd(const ByteReader& in, const char* what) {
  if (!in.atEnd()) throw FormatError(std::string("stray bytes after the ") + what);
}

// Ids grow along each list, stay below the next free one, and no id is both
// in clear and sealed.
void checkObjectIds(const KeyRecord& key) {
  // Because last starts at 0, id 0 is refused, and the strict comparison rules out both disorder
  // and repeats. For example, ids 1, 3, 2 fail at 2, and id 5 fails when nextObjectId is 5.
  const auto ascending = [&](const auto& list) {
    std::uint64_t last = 0;
    for (const auto& object : list) {
      if (object.id <= last || object.id >= key.nextObjectId) throw FormatError("object ids out of order");
      last = object.id;
    }
  };
  ascending(key.objects);
  ascending(key.sealedObjects);
  // Both lists are now known ascending, so one forward-moving iterator suffices. With clear ids 1,
  // 4 and sealed ids 2, 4: for 2 it stops at 4 with no match, and for 4 it finds 4 and throws.
  auto clear = key.objects.begin();
  for (const auto& sealed : key.sealedObjects) {
    while (clear != key.objects.end() && clear->id < sealed.id) ++clear;
    if (clear != key.objects.end() && clear->id == sealed.id) throw FormatError("object id both sealed and in clear");
  }
}

}  // namespace

const Bytes& StoredObject::value(CK_ATTRIBUTE_TYPE type) const {
  // A function-local static lets absent attributes return a reference that stays valid for the
  // caller.
  static const Bytes kEmpty;
  const auto it = attributes.find(type);
  return it == attributes.end() ? kEmpty : it->second;
}

CK_ULONG StoredObject::number(CK_ATTRIBUTE_TYPE type, CK_ULONG otherwise) const {
  // Falls back to otherwise whenever numberOf yields nothing, whether the attribute is absent or
  // its value is not a number.
  return numberOf(value(type)).value_or(otherwise);
}

bool isValidSerial(const std::string& serial) {
  // ASCII only; bytes outside these ranges, including any UTF-8 sequence, make the serial invalid.
  return !serial.empty() && serial.size() <= 16 && std::all_of(serial.begin(), serial.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
  });
}

Bytes serializeKey(const KeyRecord& key) {
  if (!isValidSerial(key.serial)) throw FormatError("invalid serial \"" + key.serial + "\"");
  // The count covers clear and sealed objects together, matching the combined cap parseKey
  // enforces.
  if (key.objectCount() > kMaxObjects) throw FormatError("the key holds too many objects");
  checkObjectIds(key);
  ByteWriter out;
  out.text(kKeyMagic);
  // Records are always written at the newest version, so a version-1 key is upgraded on its first
  // write.
  out.u32(kKeyVersion);
  out.u64(key.uid);
  out.u64(key.generation);
  putText(out, key.serial, "serial");
  putText(out, key.label, "label");
  putText(out, key.manufacturer, "manufacturer");
  putText(out, key.model, "model");
  out.u32(key.retryLimit);
  putPin(out, key.userPin);
  putPin(out, key.soPin);
  out.u64(key.nextObjectId);
  out.u32(static_cast<std::uint32_t>(key.objects.size()));
  for (const auto& object : key.objects) putObject(out, object);
  out.u32(static_cast<std::uint32_t>(key.sealedObjects.size()));
  for (const auto& object : key.sealedObjects) {
    // Boxes get the same lower bound that parseKey applies on read.
    if (object.box.size() < kMinSealedBox || object.box.size() > kKeyCapacity) throw FormatError("sealed object of a wrong size");
    out.u64(object.id);
    out.u32(static_cast<std::uint32_t>(object.box.size()));
    out.bytes(object.box);
  }
  return sealed(out);
}

KeyRecord parseKey(std::span<const std::uint8_t> file) {
  std::uint32_t version = 0;
  // Accepts versions 1 through 2; the version that comes back decides below whether PIN records
  // and the sealed list carry their extra fields.
  ByteReader in = openRecord(file, kKeyMagic, "key file", kFirstKeyVersion, kKeyVersion, version);
  KeyRecord key;
  key.uid = need(in.u64(), "uid");
  key.generation = need(in.u64(), "generation");
  key.serial = getText(in, "serial");
  if (!isValidSerial(key.serial)) throw FormatError("invalid serial in key file");
  key.label = getText(in, "label");
  key.manufacturer = getText(in, "manufacturer");
  key.model = getText(in, "model");
  key.retryLimit = need(in.u32(), "retry limit");
  // Zero is refused: with a limit of zero, a PIN would presumably be locked from the start.
  if (key.retryLimit == 0) throw FormatError("retry limit is zero");
  key.userPin = getPin(in, version);
  key.soPin = getPin(in, version);
  key.nextObjectId = need(in.u64(), "next object id");
  const auto count = need(in.u32(), "object count");
  if (count > kMaxObjects) throw FormatError("the key holds too many objects");
  for (std::uint32_t i = 0; i < count; ++i) key.objects.push_back(getObject(in));
  if (version >= kKeyVersion) {
    const auto sealedCount = need(in.u32(), "sealed object count");
    // objects.size() is already at most kMaxObjects, so this subtraction cannot wrap. With 9990
    // clear objects, a sealed count of 11 is refused.
    if (sealedCount > kMaxObjects - key.objects.size()) throw FormatError("the key holds too many objects");
    for (std::uint32_t i = 0; i < sealedCount; ++i) {
      SealedObject object;
      object.id = need(in.u64(), "sealed object id");
      const auto size = need(in.u32(), "sealed object size");
      // There is no upper bound here; needBytes fails if the size runs past the body, and the body
      // is already capped at kKeyCapacity.
      if (size < kMinSealedBox) throw FormatError("sealed object is too short");
      const auto box = needBytes(in, size, "sealed object");
      object.box.assign(box.begin(), box.end());
      key.sealedObjects.push_back(std::move(object));
    }
  }
  expectEnd(in, "objects");
  // Id order is checked only once both lists are fully read.
  checkObjectIds(key);
  return key;
}

// Bare putObject bytes with no magic, version or digest.
Bytes serializeObject(const StoredObject& object) {
  ByteWriter out;
  putObject(out, object);
  return out.take();
}

StoredObject parseObject(std::span<const std::uint8_t> record) {
  ByteReader in(record);
  StoredObject object = getObject(in);
  expectEnd(in, "object");
  return object;
}

Bytes serializePlugTable(const PlugTable& table) {
  if (table.entries.size() > kMaxPlugEntries) throw FormatError("too many plugged keys");
  ByteWriter out;
  out.text(kPlugMagic);
  out.u32(kPlugVersion);
  out.u64(table.nextSlot);
  out.u32(static_cast<std::uint32_t>(table.entries.size()));
  for (const auto& entry : table.entries) {
    // Slot ids must stay below nextSlot, the same rule parsePlugTable applies.
    if (entry.slot >= table.nextSlot) throw FormatError("slot id beyond the next free one");
    out.u64(entry.slot);
    putText(out, entry.serial, "serial");
  }
  return sealed(out);
}

PlugTable parsePlugTable(std::span<const std::uint8_t> file) {
  std::uint32_t version = 0;
  ByteReader in = openRecord(file, kPlugMagic, "plug table", kPlugVersion, kPlugVersion, version);
  PlugTable table;
  const auto next = need(in.u64(), "next slot");
  // nextSlot is narrowed to CK_SLOT_ID only after the range check.
  if (next > std::numeric_limits<CK_SLOT_ID>::max()) throw FormatError("slot id out of range");
  table.nextSlot = static_cast<CK_SLOT_ID>(next);
  const auto count = need(in.u32(), "entry count");
  if (count > kMaxPlugEntries) throw FormatError("too many plugged keys");
  for (std::uint32_t i = 0; i < count; ++i) {
    PlugEntry entry;
    entry.slot = static_cast<CK_SLOT_ID>(need(in.u64(), "slot id"));
    entry.serial = getText(in, "serial");
    if (entry.slot >= table.nextSlot) throw FormatError("slot id beyond the next free one");
    if (!isValidSerial(entry.serial)) throw FormatError("invalid serial in plug table");
    // A pairwise scan over entries, bounded by the 4096-entry cap. Both a repeated slot and a
    // repeated serial are refused.
    for (const auto& other : table.entries) {
      if (other.slot == entry.slot || other.serial == entry.serial) throw FormatError("plug table lists a slot twice");
    }
    table.entries.push_back(std::move(entry));
  }
  expectEnd(in, "plug entries");
  return table;
}

}  // namespace vz::softkey
