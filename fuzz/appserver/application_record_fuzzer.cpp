// Application record texts (outside bytes: the server reads the fields of
// every upload and its own stored records): a record that reads must write
// back to a text that reads to the same record.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "application/record/application_record.h"

using namespace vz::application;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  ApplicationRecord record;
  try {
    record = readApplicationRecordText(text);
  } catch (const RecordError&) {
    return 0;
  }
  if (readApplicationRecordText(writeApplicationRecord(record)) != record) __builtin_trap();
  return 0;
}
