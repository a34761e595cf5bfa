// The seal slots on the key: three files of the key's file store,
// "ORVBmpFile1" to "ORVBmpFile3", 8192 bytes each. The one definition of their
// layout, shared by the seal manager (which writes them) and the signing
// plug-in (which reads them):
//
//   0      4        c: little-endian length word, the content bytes that follow
//   4      1        n: length of the seal name (at most 198)
//   5      n        seal name: GBK bytes, no terminating zero
//   5+n    2        picture tag (as in the seal package)
//   7+n    c-n-3    picture bytes (as in the seal package)
//   4+c    ...      not part of the seal (zeros, or the tail of an earlier seal)
//
// A slot whose length word or name length contradicts the slot (c > 8188,
// n > c - 3, n > 198) is unreadable: its name reads as empty and its content
// as nothing. A slot is occupied when its file exists and its name is not empty.
//
// The key operations take the session handle of an open key (Olbrith's
// OpenDevice); opening and closing the key is the caller's.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "seals/protocol/seal_package.h"

namespace vz::seals {

inline constexpr std::size_t kSlotCount = 3;
inline constexpr std::array<const char*, kSlotCount> kSlotFileNames = {"ORVBmpFile1", "ORVBmpFile2", "ORVBmpFile3"};

inline constexpr std::size_t kSlotFileBytes = protocol::kSealSlotBytes;   // 8192
inline constexpr std::size_t kLengthWordBytes = 4;
inline constexpr std::size_t kMaxContentBytes = kSlotFileBytes - kLengthWordBytes;  // 8188
inline constexpr std::size_t kMaxSealName = protocol::kMaxSlotSealName;  // 198
// Name length byte and picture tag: the content bytes besides name and picture.
inline constexpr std::size_t kContentOverhead = 3;

// ---- the slot content (no key involved) ------------------------------------

struct SlotContentView {
  std::span<const std::uint8_t> name;  // GBK
  protocol::PictureTag tag{};
  std::span<const std::uint8_t> picture;
  // Tag and picture: the bytes that follow the name, as the signing host gets them.
  std::span<const std::uint8_t> afterName;
};

// Takes content (the c bytes behind the length word) apart; nothing when it is
// unreadable (c > 8188, fewer than 3 bytes, n > c - 3 or n > 198).
std::optional<SlotContentView> parseSlotContent(std::span<const std::uint8_t> content);

// The seal name as a slot can keep it: names longer than 198 bytes are cut
// after the last whole GBK character that fits (a lead byte 0x81-0xFE and
// the byte after it are one character), so no half character is stored.
std::string_view slotSealName(std::string_view gbkName);

// Slot content for a seal package installed under a seal name: the name length
// byte, the name (cut as slotSealName does), then everything behind the
// package label. Its size may pass kMaxContentBytes: storing refuses that.
std::vector<std::uint8_t> buildSlotContent(const protocol::SealPackageView& package, std::string_view gbkName);

// What a store writes at offset 0 in one write: the length word and the content.
std::vector<std::uint8_t> slotImage(std::span<const std::uint8_t> content);

// The bytes a reader fetches from offset 0 to learn a slot's name: the length
// word and the 200-byte window of the name length byte and the name.
inline constexpr std::size_t kSlotHeadBytes = kLengthWordBytes + 200;
// The seal name in those bytes; empty when the slot is empty or unreadable.
std::string sealNameOf(std::span<const std::uint8_t> slotHead);

// ---- the slots of an open key -----------------------------------------------

using SlotIndex = std::size_t;                         // 0, 1, 2 for "ORVBmpFile1" .. "ORVBmpFile3"
using SealNames = std::array<std::string, kSlotCount>;  // GBK; empty for an empty or unreadable slot

// The three seal names, slot 1 first. A slot that is missing, cannot be read
// or is unreadable gives an empty name.
SealNames readSealNames(unsigned long session);

// The content of one slot (c bytes, checked with parseSlotContent); nothing
// when the file is missing, a read fails or the slot is unreadable.
std::optional<std::vector<std::uint8_t>> readSlotContent(unsigned long session, SlotIndex slot);

// The first slot whose name is empty (for an installation), and the first
// slot that holds exactly this name (names compare byte for byte).
std::optional<SlotIndex> firstFreeSlot(const SealNames& names);
std::optional<SlotIndex> findSlot(const SealNames& names, std::string_view gbkName);

enum class StoreOutcome {
  Stored,
  TooLarge,      // 4 + c would pass the slot: nothing written
  CreateFailed,  // the slot file could not be made
  WriteFailed,   // the key refused the write: the slot is as it was
};
// Writes the slot image (length word and content) at offset 0 in a single
// write, so that a failure leaves the slot as it was; a missing slot file is
// created first (8192 zero bytes) and removed again when the write then fails.
StoreOutcome storeSlotContent(unsigned long session, SlotIndex slot, std::span<const std::uint8_t> content);

// Removes the slot file; false when it does not exist or stays.
bool deleteSlot(unsigned long session, SlotIndex slot);

}  // namespace vz::seals
