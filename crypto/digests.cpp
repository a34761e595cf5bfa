/*
 * Computes SHA-1 digests of a buffer or a file together with extra bytes. Inputs up to
 * kWindowlessDigestLimit are hashed directly on the calling thread. Larger ones run inside
 * runProgressJob, whose StepSink reports bytes and can cancel, and the lambda stores its digest
 * through a reference capture.
 */
#include "crypto/digests.h"

#include "crypto/core/file_io.h"
#include "crypto/core/sha1.h"
#include "crypto/module_state.h"
#include "crypto/progress_job.h"

namespace vz::pellix {

using vz::crypto::Sha1Digest;

Sha1Digest digestOfData(std::span<const std::uint8_t> data, std::span<const std::uint8_t> extra) {
  // Exactly 500 MiB still takes this direct path; one byte more goes to the job.
  if (data.size() <= kWindowlessDigestLimit) return vz::crypto::sha1Of(data, extra);
  Sha1Digest digest{};
  runProgressJob(data.size(),
                 [&](vz::crypto::StepSink& steps) { digest = vz::crypto::sha1OfInSteps(data, extra, &steps); });
  return digest;
}

Sha1Digest digestOfFile(const char* path, std::span<const std::uint8_t> extra) {
  vz::UniqueFd file = vz::crypto::openForReading(path);
  if (!file) fail(vz::crypto::Code::FileError);
  const std::uint64_t size = vz::crypto::fileSize(file.get());
  if (size <= kWindowlessDigestLimit) return vz::crypto::sha1OfFile(file.get(), extra, nullptr);
  Sha1Digest digest{};
  runProgressJob(size,
                 [&](vz::crypto::StepSink& steps) { digest = vz::crypto::sha1OfFile(file.get(), extra, &steps); });
  return digest;
}

}  // namespace vz::pellix
