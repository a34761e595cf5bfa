// The cups-pdf settings text and the file name made of a job title: the
// first byte splits the input into settings text and title.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "transfer/convert/cups_pdf.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
  const std::size_t split = std::min<std::size_t>(data[0], input.size());
  const vz::transfer::cupspdf::Settings settings = vz::transfer::cupspdf::parseSettings(input.substr(0, split));
  const std::optional<std::string> name = vz::transfer::cupspdf::outputName(std::string(input.substr(split)), settings);
  if (!name) return 0;
  // A plain file name: ".pdf" after at most Truncate kept characters, never a path.
  if (name->size() < 5 || name->substr(name->size() - 4) != ".pdf") std::abort();
  if (name->size() - 4 > static_cast<std::size_t>(settings.truncate)) std::abort();
  if (name->find('/') != std::string::npos || name->front() == '_') std::abort();
  return 0;
}
