// Seeds for the seal slot fuzzer: slot contents written by the slot layout's
// own writer (the worked layout among them) and the first bytes of slots.
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "seals/slots/seal_slots.h"

namespace {

void write(const std::filesystem::path& path, const std::vector<std::uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: seals_fuzz_seeds DIR\n";
    return 2;
  }
  const std::filesystem::path dir = std::filesystem::path(argv[1]) / "seal_slot";
  std::filesystem::create_directories(dir);
  using vz::protocol::parseSealPackage;
  using vz::protocol::writeSealPackage;
  const std::vector<std::uint8_t> worked = {0x03, 0x58, 0x59, 0x5A, 0x01, 0x02, 0xF1, 0xF2, 0xF3, 0xF4, 0xF5};
  const auto content = vz::seals::buildSlotContent(*parseSealPackage(worked), "AB");
  write(dir / "worked-content", content);
  write(dir / "worked-slot", vz::seals::slotImage(content));
  const auto longName = vz::seals::buildSlotContent(
      *parseSealPackage(writeSealPackage("label", {1, 2}, std::vector<std::uint8_t>(300, 0x47))), std::string(198, 'N'));
  write(dir / "long-name-content", longName);
  write(dir / "long-name-slot", vz::seals::slotImage(longName));
  return 0;
}
