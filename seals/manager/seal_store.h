// Opening a downloaded seal package with the key, and storing a seal into a
// slot with the messages the user sees.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "seals/slots/seal_slots.h"

class QWidget;

namespace vz::seals {

// The seal package of a package text (the seal-download payload): Base64
// decoded, then opened with the private key on the key that the envelope
// names. The crypto module's failure is shown as a warning; nothing then.
std::optional<std::vector<std::uint8_t>> openSealPackage(QWidget* parent, std::string_view packageText);

// Opens the one key and writes the slot image (length word and content) in a
// single write; a missing slot file is made first. Shows the key's message,
// "印模文件大小超过8K，请联系技术人员" or "将印模文件写入UK时出错，请联系技术人员";
// a slot file that cannot be made shows nothing of its own.
bool writeSlotBytes(QWidget* parent, SlotIndex slot, std::span<const std::uint8_t> content);

enum class StoreKind { Install, Replace };

// Stores slot content into a slot, refusing a seal that does not fit. On a
// failure the slot is as it was and the operation's failure message has been
// shown; on success the caller reads the seals again and reports it.
bool storeSeal(QWidget* parent, SlotIndex slot, std::span<const std::uint8_t> content, StoreKind kind);

}  // namespace vz::seals
