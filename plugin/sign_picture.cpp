#include "plugin/sign_picture.h"

#include <algorithm>
#include <optional>
#include <utility>

#include "plugin/Yastel.h"
#include "plugin/seal_chooser.h"
#include "plugin/windows.h"
#include "seals/slots/seal_slots.h"
#include "ui/application_scope.h"

namespace vz::yastel {
namespace {

constexpr char kNoSeal[] = "此USBKEY中没有印章图像数据";

// What a size query chose and reported, kept until the next call.
struct RememberedSeal {
  seals::SlotIndex slot = 0;
  unsigned long reportedSize = 0;
};
std::optional<RememberedSeal> gRemembered;

// The slot of the seal to use: the only one, or the one the user chooses.
std::optional<seals::SlotIndex> chooseSlot(unsigned long session) {
  const seals::SealNames names = seals::readSealNames(session);
  const auto occupied = std::count_if(names.begin(), names.end(), [](const auto& name) { return !name.empty(); });
  if (occupied == 0) {
    warn(kNoSeal);
    return std::nullopt;
  }
  if (occupied == 1) {
    return static_cast<seals::SlotIndex>(
        std::find_if(names.begin(), names.end(), [](const auto& name) { return !name.empty(); }) - names.begin());
  }
  std::optional<std::string> chosen;
  if (ui::withWindows([&] { chosen = chooseSeal(names); }) || !chosen) return std::nullopt;
  // The lowest slot holding the chosen name (two slots may share one).
  return seals::findSlot(names, *chosen).value_or(seals::kSlotCount - 1);
}

}  // namespace

int readSignPicture(unsigned long session, unsigned char* picture, unsigned long* length) {
  if (length == nullptr) return 0;
  if (picture == nullptr) gRemembered.reset();
  // A fetch consumes the seal its size query remembered, whatever happens next.
  const std::optional<RememberedSeal> remembered = std::exchange(gRemembered, std::nullopt);
  const std::optional<seals::SlotIndex> slot = remembered ? remembered->slot : chooseSlot(session);
  if (!slot) return 0;

  // The content is read and checked whole, also for the size query, so that
  // a slot whose length word or name contradicts it yields 0 at once.
  const std::optional<std::vector<std::uint8_t>> content = seals::readSlotContent(session, *slot);
  if (!content) return 0;
  const std::optional<seals::SlotContentView> seal = seals::parseSlotContent(*content);
  if (!seal) return 0;

  if (picture == nullptr) {
    gRemembered = RememberedSeal{*slot, content->size()};
    *length = content->size();
    return 1;
  }
  const std::size_t resultSize = 1 + seal->afterName.size();  // c - n
  // The host made its buffer as large as the size query said: a seal that
  // grew since then (replaced in between) must not overrun it.
  if (remembered && resultSize > remembered->reportedSize) return 0;
  picture[0] = YASTEL_PICTURE_MARK;
  std::copy(seal->afterName.begin(), seal->afterName.end(), picture + 1);
  *length = resultSize;
  return 1;
}

}  // namespace vz::yastel
