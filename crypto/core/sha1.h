// SHA-1 digests of data and of files (the digest that the sign results carry).
#pragma once

#include <cstdint>
#include <span>

#include "crypto/core/openssl.h"
#include "crypto/core/rsa.h"
#include "crypto/core/steps.h"

namespace vz::crypto {

// Files and large buffers are hashed in pieces of this size.
inline constexpr std::size_t kDigestStep = 1024 * 1024;

class Sha1 {
 public:
  Sha1();
  void update(std::span<const std::uint8_t> bytes);
  Sha1Digest finish();

 private:
  EvpMdCtxPtr ctx_;
};

// SHA-1 of data followed by extra, in one pass.
Sha1Digest sha1Of(std::span<const std::uint8_t> data, std::span<const std::uint8_t> extra = {});
// The same over the data in steps of kDigestStep, reporting each step.
Sha1Digest sha1OfInSteps(std::span<const std::uint8_t> data, std::span<const std::uint8_t> extra, StepSink* sink);
// SHA-1 of an open file's content from its current position to its end,
// followed by extra; read in pieces of kDigestStep, never whole.
Sha1Digest sha1OfFile(int fd, std::span<const std::uint8_t> extra, StepSink* sink);

}  // namespace vz::crypto
