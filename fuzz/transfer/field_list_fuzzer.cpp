// Field lists and the upload body built from them: the first byte gives the
// separator's length (0 to 3), the separator follows, then the list. The
// items together can be no longer than the list, the limit of 20 must hold,
// and the body's preamble must hold every part.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "transfer/form/field_list.h"
#include "transfer/form/multipart_body.h"

using namespace vz::transfer;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t separatorLength = std::min<std::size_t>(data[0] % 4, size - 1);
  const std::string_view separator(reinterpret_cast<const char*>(data) + 1, separatorLength);
  const std::string_view list(reinterpret_cast<const char*>(data) + 1 + separatorLength, size - 1 - separatorLength);
  const auto fields = splitFieldList(list, separator);
  std::size_t itemBytes = 0;
  std::size_t expectedPreamble = 0;
  const std::size_t partStart = 2 + kFormBoundary.size() + 2;
  for (const FormField& field : fields) {
    // A named item had its "="; "=x" and "x" both give an empty name.
    itemBytes += field.name.size() + field.value.size() + (field.name.empty() ? 0 : 1) + separator.size();
    expectedPreamble += partStart + std::string_view("Content-Disposition: form-data; name=\"\"\r\n\r\n").size() +
                        field.name.size() + field.value.size() + 2;
  }
  if (itemBytes > list.size() + separator.size() + 1) __builtin_trap();
  const auto limited = formFieldsOf(list, separator);
  if (limited.has_value() != (fields.size() <= kMaxFormFields)) __builtin_trap();
  const std::string preamble = formPreamble(fields, "FIELD", "f.sig");
  if (preamble.size() <= expectedPreamble || !preamble.ends_with("*/*\r\n\r\n")) __builtin_trap();
  return 0;
}
