// Sign results from outside bytes: parsed as data and as file records, the
// end rules applied, the carried certificate decoded and used to verify, and
// the time and name handed out into the fixed buffers the callers give
// (64 and 260 bytes).
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "crypto/core/failure.h"
#include "crypto/core/sha1.h"
#include "crypto/core/sign_result.h"

using namespace vz::crypto;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> record(data, size);
  try {
    const SignResult parsed = parseSignResult(record, {kDataSignResult, kFileSignResult});
    if (parsed.time.data() + parsed.time.size() > data + size) __builtin_trap();
    checkSignResultEnd(parsed);
    verifySignResult(parsed, sha1Of(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>("challenge"), 9),
                                    parsed.time));
  } catch (const Failure&) {
  }
  try {
    const auto time = signTimeOf(record);
    char buffer[kMaxSignTime];
    std::memcpy(buffer, time.data(), time.size());
  } catch (const Failure&) {
  }
  try {
    const std::string name = fileNameOf(record);
    char buffer[kMaxSignFileName + 1];
    std::memcpy(buffer, name.c_str(), name.size() + 1);
  } catch (const Failure&) {
  }
  return 0;
}
