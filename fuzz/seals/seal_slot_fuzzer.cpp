// Seal slots as the seal manager and the signing plug-in read them from a key
// (outside bytes): the name in a slot's first bytes and the slot content.
#include <cstddef>
#include <cstdint>
#include <span>

#include "seals/slots/seal_slots.h"

using namespace vz::seals;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> bytes(data, size);
  if (sealNameOf(bytes).size() > kMaxSealName) __builtin_trap();

  // The input as the content behind a length word.
  if (const auto content = parseSlotContent(bytes)) {
    if (content->name.size() > kMaxSealName || size > kMaxContentBytes) __builtin_trap();
    if (1 + content->name.size() + 2 + content->picture.size() != size) __builtin_trap();
    if (content->afterName.size() != 2 + content->picture.size()) __builtin_trap();
    // Written again under its own name, the content comes back byte for byte.
    vz::protocol::SealPackageView package;
    package.afterLabel = content->afterName;
    const std::string_view name(reinterpret_cast<const char*>(content->name.data()), content->name.size());
    const auto again = buildSlotContent(package, name);
    if (slotSealName(name).size() == name.size() &&
        !std::equal(again.begin(), again.end(), bytes.begin(), bytes.end())) {
      __builtin_trap();
    }
  }
  return 0;
}
