// Writes seed inputs for the application server's fuzz targets, made by the
// writers of the formats themselves with the demo platform key.
//   appserver_fuzz_seeds <output dir> <demo PKI dir>
#include <fcntl.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>

#include "application/record/application_record.h"
#include "common/base64.h"
#include "common/unique_fd.h"
#include "crypto/core/envelope.h"
#include "crypto/core/file_io.h"
#include "crypto/core/sha1.h"
#include "crypto/core/sign_result.h"
#include "seals/protocol/seal_lists.h"
#include "seals/protocol/seal_package.h"

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;
using namespace vz;

namespace {

// Writes the bytes unchanged in binary, replacing any earlier file; a failed write throws, which
// main reports with exit code 1.
void write(const fs::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("cannot write " + path.string());
}
std::string text(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }
// Views the string's bytes without copying; the span is valid only while the string lives.
std::span<const std::uint8_t> bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Reads the whole Base64 file and decodes it into the certificate bytes that wrap the seeds'
// session keys.
Bytes platformCertificate(const fs::path& pki) {
  std::ifstream in(pki / "platform-cert.b64");
  std::stringstream all;
  all << in.rdbuf();
  return base64::decode(all.str());
}

// Each reply comes from the matching writer, so every seed is a reply that the readers must
// accept.
void protocolSeeds(const fs::path& dir, const Bytes& cert) {
  const std::vector<protocol::MadeSeal> seals = {{"A1B2", "\xb9\xab\xd5\xc2"}, {"C3D4", "AB"}};
  write(dir / "download-list", protocol::downloadListReply(seals));
  const std::vector<protocol::ApplicationState> states = {{"2026-01-01 00:00:00", "AB", "1"},
                                                          {"2026-01-02 00:00:00", "CD", "7"}};
  write(dir / "states", protocol::applicationStatesReply(states));
  const Bytes package = protocol::writeSealPackage("XYZ", {1, 2}, bytes("GIF89a-picture"));
  const crypto::SessionKey key = crypto::SessionKey::generate();
  const crypto::EnvelopeRecipient recipient = crypto::wrapSessionKey(cert, key);
  // The seal package is encrypted under a fresh session key wrapped for the platform certificate,
  // in the form a download reply carries.
  write(dir / "seal", protocol::sealDownloadReply(crypto::sealData(package, key, &recipient)));
}

void recordSeeds(const fs::path& dir) {
  write(dir / "record", application::writeApplicationRecord({"a.zip", "N", "P", "S", "U", "K0123456789ABCDE", "RU5D",
                                                             "U0lHTg==", "0"}));
}

void signedRequestSeeds(const fs::path& dir, const fs::path& pki, const Bytes& cert) {
  const std::string time = "2026-01-01 00:00:00";
  // The digest covers the challenge and the signing time, the same ones the signed-request fuzzer
  // checks against.
  const crypto::Sha1Digest digest = crypto::sha1Of(bytes("1111111111"), bytes(time));
  crypto::KeyFilePrivateKey key(pki / "platform.key");
  const Bytes signature = key.signSha1(digest);
  crypto::SignResultContent content;
  content.type = crypto::kFileSignResult;
  content.certificate = cert;
  content.digest = digest;
  content.signature = signature;
  content.fileName = bytes("orvtmp.sig");
  content.time = bytes(time);
  const Bytes record = crypto::writeSignResult(content);
  // With a leading 0 the fuzzer takes the rest as the SIGNVAL text, so it is stored in Base64;
  // with a leading 1 the fuzzer encodes the rest itself, so the raw record follows.
  write(dir / "base64", std::string(1, '\0') + base64::encode(record));
  write(dir / "raw", std::string(1, '\1') + text(record));
}

void packageSeeds(const fs::path& dir, const Bytes& cert) {
  const fs::path source = dir / ".source";
  // A zip local-header signature and 60 filler bytes, 64 in all, which matches the length passed
  // to sealFile.
  write(source, std::string("PK\x03\x04", 4) + std::string(60, 'z'));
  const crypto::SessionKey key = crypto::SessionKey::generate();
  const crypto::EnvelopeRecipient recipient = crypto::wrapSessionKey(cert, key);
  UniqueFd in = crypto::openForReading(source);
  UniqueFd out(::open((dir / "zip").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  // The stored name matches the record file name that the package fuzzer checks against.
  crypto::sealFile(in.get(), 64, bytes("name.zip"), out.get(), key, &recipient, nullptr);
  fs::remove(source);
}

}  // namespace

// Exits with 2 on wrong usage and 1 on any exception; all four target folders are made before any
// seed is written.
int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: appserver_fuzz_seeds <output dir> <demo PKI dir>\n";
    return 2;
  }
  try {
    const fs::path out = argv[1], pki = argv[2];
    for (const char* target : {"seal_protocol", "application_record", "signed_request", "application_package"}) {
      fs::create_directories(out / target);
    }
    const Bytes cert = platformCertificate(pki);
    protocolSeeds(out / "seal_protocol", cert);
    recordSeeds(out / "application_record");
    signedRequestSeeds(out / "signed_request", pki, cert);
    packageSeeds(out / "application_package", cert);
  } catch (const std::exception& e) {
    std::cerr << "appserver_fuzz_seeds: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
