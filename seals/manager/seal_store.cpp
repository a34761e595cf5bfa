/*
 * Opens downloaded seal packages and stores slot content on the key. openSealPackage
 * Base64-decodes the text and decrypts it in place. storeSeal checks the size, then writeSlotBytes
 * opens the key and writes. Every failure has shown its messages and ends in nothing or false.
 */
#include "seals/manager/seal_store.h"

#include "crypto/Pellix.h"
#include "seals/manager/messages.h"
#include "seals/manager/single_key.h"
#include "seals/protocol/seal_package.h"

namespace vz::seals {

std::optional<std::vector<std::uint8_t>> openSealPackage(QWidget* parent, std::string_view packageText) {
  std::vector<std::uint8_t> buffer = protocol::decodeSealPackageText(packageText);
  // In and out: the encrypted length on entry and the plain length on return. The buffer is then
  // cut to that length.
  std::uint64_t length = buffer.size();
  try {
    ORVDecryptData(buffer.data(), &length, nullptr, 0);
  } catch (const char* message) {
    text::warn(parent, message);
    return std::nullopt;
  }
  buffer.resize(static_cast<std::size_t>(length));
  return buffer;
}

bool writeSlotBytes(QWidget* parent, SlotIndex slot, std::span<const std::uint8_t> content) {
  // The length word plus the content must fit the slot file. Content of exactly kSlotFileBytes -
  // kLengthWordBytes passes; one byte more is refused before the key is opened.
  if (kLengthWordBytes + content.size() > kSlotFileBytes) {
    text::warn(parent, text::kSealTooLarge);
    return false;
  }
  const auto key = SingleKey::open(parent);
  if (!key) return false;
  switch (storeSlotContent(key->session(), slot, content)) {
    case StoreOutcome::Stored:
      return true;
    case StoreOutcome::TooLarge:
      text::warn(parent, text::kSealTooLarge);
      return false;
    case StoreOutcome::CreateFailed:
      // No message of its own here.
      return false;
    case StoreOutcome::WriteFailed:
      text::warn(parent, text::kSlotWriteFailed);
      return false;
  }
  return false;
}

bool storeSeal(QWidget* parent, SlotIndex slot, std::span<const std::uint8_t> content, StoreKind kind) {
  // An oversized seal gets two warnings in turn: the size, then the store failure.
  if (kLengthWordBytes + content.size() > kSlotFileBytes) {
    text::warn(parent, text::kSealTooLarge);
    text::warn(parent, text::kStoreFailed);
    return false;
  }
  // One write of length word and content: a failure leaves the slot as it
  // was, which is what the length word's failure message tells the user.
  if (!writeSlotBytes(parent, slot, content)) {
    // The message depends on whether the seal was installed or replaced.
    text::warn(parent, kind == StoreKind::Install ? text::kInstallLengthFailed : text::kReplaceLengthFailed);
    return false;
  }
  return true;
}

}  // namespace vz::seals
