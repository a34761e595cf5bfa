// Server replies as the seal manager reads them (outside bytes): the
// download-list, application-state and seal-download replies, the record
// cutting, and the seal package inside a downloaded envelope.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "seals/protocol/seal_lists.h"
#include "seals/protocol/seal_package.h"
#include "seals/protocol/server_protocol.h"

using namespace vz::protocol;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (const auto seals = readDownloadListReply(text)) {
    if (seals->size() > kDownloadListEntries) __builtin_trap();
    for (const MadeSeal& seal : *seals) {
      if (seal.sealName.size() > kMaxListSealName) __builtin_trap();
    }
  }
  const StatesReply states = readApplicationStatesReply(text);
  if (states.status != StatesReplyStatus::Valid && !states.states.empty()) __builtin_trap();
  if (const auto packageText = readSealDownloadReply(text)) {
    const auto envelope = decodeSealPackageText(*packageText);
    if (const auto package = parseSealPackage(envelope)) {
      if (package->label.size() + 3 + package->picture.size() != envelope.size()) __builtin_trap();
    }
  }
  for (std::size_t k = 0; k < 4; ++k) {
    const std::string_view piece = GetDelimitedToken(text, kRecordEnd, k);
    if (piece.size() > text.size()) __builtin_trap();
  }
  return 0;
}
