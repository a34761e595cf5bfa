#include "seals/slots/seal_slots.h"

#include "common/byte_io.h"
#include "tokenstore/Olbrith.h"

namespace vz::seals {
namespace {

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
  std::array<std::uint8_t, kSlotHeadBytes> head{};
  if (!readBytes(session, slot, 0, head)) return {};
  return sealNameOf(head);
}

}  // namespace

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
