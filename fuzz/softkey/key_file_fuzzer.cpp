// libFuzzer target for the key directory's two file formats (softkey/key_format.h)
// and the object record that a sealed object's box holds.
//
// Each input is read as it lies on disk (digest included), and again sealed
// with a matching digest, so that the fuzzer reaches every field behind the
// digest check. Whatever parses must write back to a file that parses to the
// same record.
#include <openssl/evp.h>

#include <cstdlib>

#include "softkey/key_format.h"

namespace {

using vz::softkey::Bytes;
using vz::softkey::FormatError;

Bytes sealed(const std::uint8_t* data, std::size_t size) {
  Bytes file(data, data + size);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(data, size, digest, &length, EVP_sha256(), nullptr) != 1) std::abort();
  file.insert(file.end(), digest, digest + length);
  return file;
}

template <typename Parse, typename Serialize>
void roundTrip(std::span<const std::uint8_t> file, Parse parse, Serialize serialize) {
  try {
    const auto record = parse(file);
    if (!(parse(serialize(record)) == record)) std::abort();  // written differently from what was read
  } catch (const FormatError&) {
    // A refused file: the expected outcome for nearly every input.
  }
}

void readBoth(std::span<const std::uint8_t> file) {
  roundTrip(file, vz::softkey::parseKey, vz::softkey::serializeKey);
  roundTrip(file, vz::softkey::parsePlugTable, vz::softkey::serializePlugTable);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  readBoth(std::span(data, size));
  // A sealed object's record, as it comes out of its box.
  roundTrip(std::span(data, size), vz::softkey::parseObject, vz::softkey::serializeObject);
  const Bytes withDigest = sealed(data, size);
  readBoth(withDigest);
  return 0;
}
