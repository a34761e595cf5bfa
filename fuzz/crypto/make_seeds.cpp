// Writes seed inputs for the crypto fuzz targets: well-formed envelopes and
// sign results (with and without a recipient or digest field) made by the
// core itself with the demo platform key.
//   crypto_fuzz_seeds <output dir> <demo PKI dir>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>

#include "common/base64.h"
#include "crypto/core/envelope.h"
#include "crypto/core/file_io.h"
#include "crypto/core/sha1.h"
#include "crypto/core/sign_result.h"

namespace fs = std::filesystem;
using namespace vz::crypto;
using Bytes = std::vector<std::uint8_t>;

namespace {

// Truncates any existing file. A failed write throws std::runtime_error, which main reports before
// exiting with 1.
void write(const fs::path& path, const Bytes& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

// Reads the whole of platform-cert.b64 in the PKI directory as text and returns the base64-decoded
// certificate bytes. Every envelope seed is wrapped for this certificate.
Bytes platformCertificate(const fs::path& pki) {
  std::ifstream in(pki / "platform-cert.b64");
  std::stringstream text;
  text << in.rdbuf();
  return vz::base64::decode(text.str());
}

Bytes text(const std::string& s) { return Bytes(s.begin(), s.end()); }

// All three envelopes share one freshly generated session key. "seventeen bytes!!" is 17 bytes and
// "sixteen bytes..." is 16, so the shared seeds straddle a 16-byte length. Only recipient-40
// carries the key wrapped for the certificate; the others pass nullptr and get no recipient field.
void dataEnvelopes(const fs::path& dir, const Bytes& cert) {
  const SessionKey key = SessionKey::generate();
  const auto recipient = wrapSessionKey(cert, key);
  write(dir / "shared-17", sealData(text("seventeen bytes!!"), key, nullptr));
  write(dir / "shared-16", sealData(text("sixteen bytes..."), key, nullptr));
  write(dir / "recipient-40", sealData(Bytes(40, 0x41), key, &recipient));
}

// Seals the same 100-byte source twice under one key: first with no recipient (shared-100), then
// with the wrapped key (recipient-100). The temporary .source file is removed afterwards.
void fileEnvelopes(const fs::path& dir, const Bytes& cert) {
  const SessionKey key = SessionKey::generate();
  const auto recipient = wrapSessionKey(cert, key);
  const fs::path source = dir / ".source";
  write(source, Bytes(100, 0x42));
  // The null pointer is cast so that both list elements have the same type, which the braced list
  // needs to deduce its element type.
  for (const auto* r : {static_cast<const EnvelopeRecipient*>(nullptr), &recipient}) {
    vz::UniqueFd in = openForReading(source);
    const fs::path target = dir / (r ? "recipient-100" : "shared-100");
    vz::UniqueFd out(::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    // The length 100 must equal the size of the source written above.
    sealFile(in.get(), 100, text("name.zip"), out.get(), key, r, nullptr);
  }
  fs::remove(source);
}

// The digest covers "challenge" and the time text, which is the same input the sign result fuzzer
// verifies against. This lets the seeds pass verification and reach the code behind it.
void signResults(const fs::path& dir, const Bytes& cert, const fs::path& pki) {
  KeyFilePrivateKey key(pki / "platform.key");
  const Bytes time = text("2020-02-26 09:05:00");
  const Sha1Digest digest = sha1Of(text("challenge"), time);
  const Bytes signature = key.signSha1(digest);
  // A data result carries an empty name field, while the file result below carries "orvtmp.sig".
  write(dir / "data", writeSignResult({kDataSignResult, cert, digest, signature, {}, time}));
  const Bytes name = text("orvtmp.sig");
  write(dir / "file", writeSignResult({kFileSignResult, cert, digest, signature, name, time}));
  // Bytes are appended after a complete data result, so the fuzzer starts with a record that has
  // content past its last field.
  Bytes trailing = writeSignResult({kDataSignResult, cert, digest, signature, {}, time});
  trailing.insert(trailing.end(), {3, 0, 0, 0, 0x78, 0x79, 0x7A});  // length 3, "xyz"
  write(dir / "data-trailing", trailing);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: crypto_fuzz_seeds <output dir> <demo PKI dir>\n";
    return 2;
  }
  try {
    const fs::path out = argv[1], pki = argv[2];
    // One subdirectory per fuzz target, each filled by one of the functions below.
    for (const char* sub : {"data_envelope", "file_envelope", "sign_result"}) fs::create_directories(out / sub);
    const Bytes cert = platformCertificate(pki);
    dataEnvelopes(out / "data_envelope", cert);
    fileEnvelopes(out / "file_envelope", cert);
    signResults(out / "sign_result", cert, pki);
  } catch (const std::exception& e) {
    std::cerr << "crypto_fuzz_seeds: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
