/*
 * Wraps an OpenSSL EVP SHA-1 context and hashes buffers or files in kDigestStep pieces, reporting
 * each piece to a step sink. Every helper hashes extra after the content, which is how the time
 * text joins the signed digest. A Sha1 takes one sequence of update calls followed by one finish.
 */
#include "crypto/core/sha1.h"

#include <fcntl.h>

#include <memory>

#include "crypto/core/file_io.h"

namespace vz::crypto {

Sha1::Sha1() : ctx_(EVP_MD_CTX_new()) {
  checkOpenSsl(ctx_ != nullptr && EVP_DigestInit_ex(ctx_.get(), EVP_sha1(), nullptr) == 1, "创建 SHA-1 摘要");
}

void Sha1::update(std::span<const std::uint8_t> bytes) {
  // An empty span skips the OpenSSL call, so an empty extra costs nothing.
  if (bytes.empty()) return;
  checkOpenSsl(EVP_DigestUpdate(ctx_.get(), bytes.data(), bytes.size()) == 1, "计算 SHA-1 摘要");
}

Sha1Digest Sha1::finish() {
  Sha1Digest digest{};
  unsigned int length = 0;
  // A reported length other than 20 bytes also counts as a failure.
  checkOpenSsl(EVP_DigestFinal_ex(ctx_.get(), digest.data(), &length) == 1 && length == digest.size(),
               "读取 SHA-1 摘要");
  return digest;
}

Sha1Digest sha1Of(std::span<const std::uint8_t> data, std::span<const std::uint8_t> extra) {
  Sha1 sha;
  sha.update(data);
  sha.update(extra);
  return sha.finish();
}

Sha1Digest sha1OfInSteps(std::span<const std::uint8_t> data, std::span<const std::uint8_t> extra, StepSink* sink) {
  Sha1 sha;
  while (!data.empty()) {
    // For example, 2.5 MiB of data gives pieces of 1, 1 and 0.5 MiB, each reported; empty data
    // reports nothing.
    const auto piece = data.first(std::min(data.size(), kDigestStep));
    sha.update(piece);
    data = data.subspan(piece.size());
    reportStep(sink, piece.size());
  }
  sha.update(extra);
  return sha.finish();
}

Sha1Digest sha1OfFile(int fd, std::span<const std::uint8_t> extra, StepSink* sink) {
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  // The 1 MiB buffer is left uninitialised, since only the bytes each read writes are hashed.
  const auto buffer = std::make_unique_for_overwrite<std::uint8_t[]>(kDigestStep);
  Sha1 sha;
  for (;;) {
    const std::size_t n = readUpTo(fd, buffer.get(), kDigestStep);
    // Only zero ends the loop; a short nonzero read is hashed and reading continues.
    if (n == 0) break;
    sha.update({buffer.get(), n});
    reportStep(sink, n);
  }
  sha.update(extra);
  return sha.finish();
}

}  // namespace vz::crypto
