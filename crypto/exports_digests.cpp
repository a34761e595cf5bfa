// ORVGetDigest and ORVGetFileDigest.
#include <cstring>

#include "crypto/Pellix.h"
#include "crypto/digests.h"
#include "crypto/module_state.h"

using namespace vz::pellix;

namespace {

void deliver(const vz::crypto::Sha1Digest& digest, unsigned char* out, std::uint32_t* length) {
  // Both callers have checked *length against PELLIX_DIGEST_CAPACITY, so the full digest fits;
  // *length then becomes the bytes written.
  std::memcpy(out, digest.data(), digest.size());
  *length = static_cast<std::uint32_t>(digest.size());
}

}  // namespace

void ORVGetDigest(const unsigned char* data, std::uint64_t length, const unsigned char* extra,
                  std::uint32_t extraLength, unsigned char* digest, std::uint32_t* digestLength) {
  guarded([&] {
    // A zero length is BadArgument rather than the digest of nothing, and the capacity is checked
    // before any hashing starts.
    require(data != nullptr && length > 0 && digest != nullptr && digestLength != nullptr &&
            *digestLength >= PELLIX_DIGEST_CAPACITY);
    // Extra bytes count only when both pointer and length are given; large inputs run as a
    // progress job inside digestOfData.
    deliver(digestOfData({data, length}, extraBytes(extra, extraLength)), digest, digestLength);
  });
}

void ORVGetFileDigest(const char* path, const unsigned char* extra, std::uint32_t extraLength, unsigned char* digest,
                      std::uint32_t* digestLength) {
  guarded([&] {
    require(path != nullptr && digest != nullptr && digestLength != nullptr &&
            *digestLength >= PELLIX_DIGEST_CAPACITY);
    // Unlike ORVGetDigest there is no size check, so an empty file is hashed; an unopenable path
    // fails with FileError.
    deliver(digestOfFile(path, extraBytes(extra, extraLength)), digest, digestLength);
  });
}
