/*
 * Encodes and checks the seal slot layout without touching a key. consistentHeader is the one rule
 * shared by parseSlotContent, which judges a whole content, and sealNameOf, which judges the head
 * bytes read from a slot; buildSlotContent and slotImage make what a store writes.
 */
#include "seals/slots/seal_slots.h"

#include "common/byte_io.h"

namespace vz::seals {
namespace {

// Whether a length word c and a name length n describe content that lies
// inside the slot and has room for the name and the picture tag.
bool consistentHeader(std::size_t c, std::size_t n) {
  // c >= kContentOverhead is tested before c - kContentOverhead, so the unsigned subtraction
  // cannot wrap: for c = 2 the test stops at the second clause.
  return c <= kMaxContentBytes && c >= kContentOverhead && n <= kMaxSealName && n <= c - kContentOverhead;
}

bool isGbkLeadByte(std::uint8_t byte) { return byte >= 0x81 && byte <= 0xFE; }

}  // namespace

std::optional<SlotContentView> parseSlotContent(std::span<const std::uint8_t> content) {
  ByteReader in(content);
  const std::optional<std::uint8_t> n = in.u8();
  // The content's size stands for c, so a passing check guarantees the n name bytes and both tag
  // bytes, which is why the reads below are dereferenced unchecked; c = 10 with n = 5 leaves a
  // 2-byte picture.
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
    // Example: 197 one-byte characters and then a lead byte pair would end at 199, so the name is
    // cut to 197 bytes; a lone lead byte at the very end counts as one byte.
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

std::optional<SlotIndex> firstFreeSlot(const SealNames& names) {
  for (SlotIndex slot = 0; slot < kSlotCount; ++slot) {
    // An unreadable slot also reads as an empty name, so it counts as free as well.
    if (names[slot].empty()) return slot;
  }
  return std::nullopt;
}

std::optional<SlotIndex> findSlot(const SealNames& names, std::string_view gbkName) {
  for (SlotIndex slot = 0; slot < kSlotCount; ++slot) {
    // An empty gbkName matches the first free slot.
    if (names[slot] == gbkName) return slot;
  }
  return std::nullopt;
}

std::string sealNameOf(std::span<const std::uint8_t> slotHead) {
  ByteReader in(slotHead);
  const std::optional<std::uint32_t> c = in.u32();
  const std::optional<std::uint8_t> n = in.u8();
  // A name of at most 198 bytes lies inside the 204 head bytes; a shorter slotHead makes a read
  // fail and gives an empty name.
  if (!c || !n || !consistentHeader(*c, *n)) return {};
  const auto name = in.bytes(*n);
  if (!name) return {};
  return std::string(name->begin(), name->end());
}

}  // namespace vz::seals
