#include "seals/slots/seal_slots.h"

#include "common/byte_io.h"
#include "tokenstore/Olbrith.h"

namespace vz::seals {
namespace {

// Bytes a reader fetches to learn a slot's name: the length word, the name
// length byte and the longest name.
constexpr std::size_t kNameWindowBytes = kLengthWordBytes + 1 + kMaxSealName + 1;

// Whether a length word c and a name length n describe content that lies
// inside the slot and has room for the name and the picture tag.
bool consistentHeader(std::size_t c, std::size_t n) {
  return c <= kMaxContentBytes && c >= kContentOverhead && n <= kMaxSealName && n <= c - kContentOverhead;
}

bool isGbkLeadByte(std::uint8_t byte) { return byte >= 0x81 && byte <= 0xFE; }

const char* fileName(SlotIndex slot) { return kSlotFileNames.at(slot); }

bool exists(unsigned long session, SlotIndex slot) { return ExistFiles(session, fileName(slot)) == 1; }

bool readBytes(unsigned long session, SlotIndex slot, std::size_t offset, std::span<std::uint8_t> out) {
  return ReadFileBytes(session, offset, out.data(), out.size(), fileName(slot)) == 1;
}

std::optional<std::uint32_t> readLengthWord(unsigned long session, SlotIndex slot) {
  std::array<std::uint8_t, kLengthWordBytes> word{};
  if (!readBytes(session, slot, 0, word)) return std::nullopt;
  return ByteReader(word).u32();
}

// ExistFiles also answers 0 when the key's search fails: a length word that
// can be read proves the file is there, so a passing fault never makes a
// second file of the same name.
bool fileIsThere(unsigned long session, SlotIndex slot) {
  return exists(session, slot) || readLengthWord(session, slot).has_value();
}

// Removes a slot file this store made when it still holds no seal; a file
// that cannot be read, or that holds something, is left alone.
void removeIfUnwritten(unsigned long session, SlotIndex slot) {
  if (readLengthWord(session, slot) == 0u) DelFiles(session, fileName(slot));
}

std::string readSealName(unsigned long session, SlotIndex slot) {
  if (!exists(session, slot)) return {};
  std::array<std::uint8_t, kNameWindowBytes> window{};
  if (!readBytes(session, slot, 0, window)) return {};
  ByteReader in(window);
  const std::uint32_t c = *in.u32();
  const std::uint8_t n = *in.u8();
  if (!consistentHeader(c, n)) return {};
  const auto name = *in.bytes(n);  // n <= 198: always inside the window
  return std::string(name.begin(), name.end());
}

}  // namespace

std::optional<SlotContentView> parseSlotContent(std::span<const std::uint8_t> content) {
  ByteReader in(content);
  const std::optional<std::uint8_t> n = in.u8();
  if (!n || !consistentHeader(content.size(), *n)) return std::nullopt;
  SlotContentView view;
  view.name = *in.bytes(*n);
  view.afterName = content.subspan(in.position());
  const auto tag = *in.bytes(2);
  view.tag = {tag[0], tag[1]};
  view.picture = content.subspan(in.position());
  return view;
}

std::string_view slotSealName(std::string_view gbkName) {
  std::size_t end = 0;
  while (end < gbkName.size()) {
    const bool pair = isGbkLeadByte(static_cast<std::uint8_t>(gbkName[end])) && end + 1 < gbkName.size();
    const std::size_t next = end + (pair ? 2 : 1);
    if (next > kMaxSealName) break;
    end = next;
  }
  return gbkName.substr(0, end);
}

std::vector<std::uint8_t> buildSlotContent(const protocol::SealPackageView& package, std::string_view gbkName) {
  const std::string_view name = slotSealName(gbkName);
  ByteWriter out;
  out.u8(static_cast<std::uint8_t>(name.size()));
  out.text(name);
  out.bytes(package.afterLabel);
  return out.take();
}

std::vector<std::uint8_t> slotImage(std::span<const std::uint8_t> content) {
  ByteWriter out;
  out.u32(static_cast<std::uint32_t>(content.size()));
  out.bytes(content);
  return out.take();
}

SealNames readSealNames(unsigned long session) {
  SealNames names;
  for (SlotIndex slot = 0; slot < kSlotCount; ++slot) names[slot] = readSealName(session, slot);
  return names;
}

std::optional<std::vector<std::uint8_t>> readSlotContent(unsigned long session, SlotIndex slot) {
  if (!exists(session, slot)) return std::nullopt;
  const std::optional<std::uint32_t> c = readLengthWord(session, slot);
  if (!c || *c > kMaxContentBytes) return std::nullopt;  // checked before anything is allocated or read
  std::vector<std::uint8_t> content(*c);
  if (!readBytes(session, slot, kLengthWordBytes, content)) return std::nullopt;
  if (!parseSlotContent(content)) return std::nullopt;
  return content;
}

std::optional<SlotIndex> firstFreeSlot(const SealNames& names) {
  for (SlotIndex slot = 0; slot < kSlotCount; ++slot) {
    if (names[slot].empty()) return slot;
  }
  return std::nullopt;
}

std::optional<SlotIndex> findSlot(const SealNames& names, std::string_view gbkName) {
  for (SlotIndex slot = 0; slot < kSlotCount; ++slot) {
    if (names[slot] == gbkName) return slot;
  }
  return std::nullopt;
}

StoreOutcome storeSlotContent(unsigned long session, SlotIndex slot, std::span<const std::uint8_t> content) {
  if (content.size() > kMaxContentBytes) return StoreOutcome::TooLarge;
  const char* name = fileName(slot);
  const bool created = !fileIsThere(session, slot);
  if (created && CreFileEx(session, kSlotFileBytes, name) == 0) return StoreOutcome::CreateFailed;
  // Length word and content in one write: the key replaces the file's value
  // whole, so a refused write leaves no new length word over old content.
  const std::vector<std::uint8_t> image = slotImage(content);
  if (WriteFile(session, 0, image.data(), image.size(), name) == 1) return StoreOutcome::Stored;
  if (created) removeIfUnwritten(session, slot);  // the key as it was, without risking a seal
  return StoreOutcome::WriteFailed;
}

bool deleteSlot(unsigned long session, SlotIndex slot) {
  return exists(session, slot) && DelFiles(session, fileName(slot)) == 1;
}

}  // namespace vz::seals
