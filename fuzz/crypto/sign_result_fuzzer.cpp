// Sign results from outside bytes: parsed as data and as file records, the
// end rules applied, and the carried certificate decoded and used to verify.
#include <cstddef>
#include <cstdint>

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
  return 0;
}
