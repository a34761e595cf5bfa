/*
 * Builds what the application server tests use. makeUser creates two RSA keys for a slot and
 * certificates from either the demo CA key in the source tree or a fresh stranger key. Signer
 * hashes content and time with SHA-1, signs the digest with the key file, and packs it into a
 * sign-result record in Base64. envelopeFor and openDataEnvelope seal and open envelopes through
 * the crypto core. TestServer starts an AppServer on port 0 whose clock reads an offset it shares
 * with the test. The certificate serial and the signing-time fraction come from process-wide
 * atomic counters.
 */
#include "tests/support/server_fixture.h"

#include <fcntl.h>

#include <atomic>
#include <cstdio>
#include <stdexcept>

#include "common/base64.h"
#include "common/config.h"
#include "common/unique_fd.h"
#include "crypto/core/envelope.h"
#include "crypto/core/file_io.h"
#include "crypto/core/rsa.h"
#include "crypto/core/sha1.h"
#include "crypto/core/sign_result.h"
#include "seals/protocol/server_protocol.h"
#include "tests/support/cert_factory.h"

namespace vz::test {
namespace {

const NameEntries kDemoCaName = {
    {"C", "CN"}, {"O", "Vidozozir Demo (demo only)"}, {"CN", "Vidozozir Demo Root CA"}};

// A user's certificates carry the key usage of their role, as the demo
// enrolment issues them.
Bytes issue(const std::string& role, const std::string& ukid, EVP_PKEY* subject, EVP_PKEY* issuer,
            const NameEntries& issuerName) {
  CertSpec spec;
  // The role "sign" gets digitalSignature; any other role gets keyEncipherment and
  // dataEncipherment.
  spec.keyUsage = role == "sign" ? "digitalSignature" : "keyEncipherment,dataEncipherment";
  static std::atomic<int> serial{1};
  // The first serial byte is a counter masked to seven bits, so its high bit stays clear and the
  // DER integer stays positive. The third certificate issued gets {0x03, 0x42}.
  spec.serial = {static_cast<std::uint8_t>(serial++ & 0x7F), 0x42};
  spec.subject = {{"C", "CN"}, {"O", "测试单位"}, {"CN", role + " " + ukid}};
  spec.issuer = issuerName;
  return makeCertificate(spec, subject, issuer);
}

}  // namespace

TestUser makeUser(const std::filesystem::path& dir, const std::string& ukid, int keySlot, bool trustedIssuer,
                  int keyBits) {
  // Only the trusted case reads the demo CA's key; a stranger CA gets a key of its own, with 900
  // as rsaKey's second argument.
  const EvpPkeyPtr ca = trustedIssuer ? readPemPrivateKey(sourceDir() / "data" / "ca-root.key") : rsaKey(2048, 900);
  const NameEntries issuerName = trustedIssuer ? kDemoCaName : NameEntries{{"CN", "Stranger CA"}};
  // Slot k passes 2k and 2k+1, so no two slots, and neither role within a slot, pass the same
  // second argument to rsaKey.
  const EvpPkeyPtr signKey = rsaKey(keyBits, 2 * keySlot);
  const EvpPkeyPtr encKey = rsaKey(keyBits, 2 * keySlot + 1);
  TestUser user;
  user.ukid = ukid;
  user.signCert = issue("sign", ukid, signKey.get(), ca.get(), issuerName);
  user.encCert = issue("enc", ukid, encKey.get(), ca.get(), issuerName);
  // Key files are named by slot; slot 3 gives sign-3.pem and enc-3.pem in dir.
  user.signKeyFile = dir / ("sign-" + std::to_string(keySlot) + ".pem");
  user.encKeyFile = dir / ("enc-" + std::to_string(keySlot) + ".pem");
  writePrivateKeyPem(signKey.get(), user.signKeyFile);
  writePrivateKeyPem(encKey.get(), user.encKeyFile);
  return user;
}

std::string signingTime(std::time_t t) {
  static std::atomic<unsigned> counter{0};
  std::tm local{};
  localtime_r(&t, &local);
  char text[48];
  const std::size_t n = std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
  // strftime writes 19 characters, and the fraction follows as six digits of the counter modulo
  // 1000000; the first call appends ".000001".
  std::snprintf(text + n, sizeof text - n, ".%06u", ++counter % 1000000);
  return text;
}

std::string signValue(const TestUser& user, std::string_view content, const std::string& time) {
  return Signer(user).signValue(content, time);
}

Signer::Signer(const TestUser& user)
    : user_(user), key_(std::make_unique<crypto::KeyFilePrivateKey>(user.signKeyFile)) {}

Signer::~Signer() = default;

std::string Signer::signValue(std::string_view content, const std::string& time) {
  const auto bytes = [](std::string_view text) {
    return std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
  };
  // The digest covers the content bytes followed by the time bytes, and the same time text is
  // stored in the record.
  const crypto::Sha1Digest digest = crypto::sha1Of(bytes(content), bytes(time));
  const std::vector<std::uint8_t> signature = key_->signSha1(digest);
  crypto::SignResultContent record;
  record.type = crypto::kFileSignResult;
  record.certificate = user_.signCert;
  record.digest = digest;
  record.signature = signature;
  record.fileName = bytes(protocol::kChallengeFileName);
  record.time = bytes(time);
  return base64::encode(crypto::writeSignResult(record));
}

Bytes platformCertificate() { return base64::decode(config::platformCertBase64()); }

void envelopeFor(const Bytes& recipient, const std::string& content, const std::string& name,
                 const std::filesystem::path& target) {
  // The plaintext is written beside the target because sealFile reads from a descriptor; it is
  // removed once sealing ends.
  const std::filesystem::path source = target.string() + ".plain";
  writeFile(source, content);
  UniqueFd in = crypto::openForReading(source);
  // The envelope is created owner-only (0600) and truncated if it already exists.
  UniqueFd out(::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (!in || !out) throw std::runtime_error("cannot envelope into " + target.string());
  const crypto::SessionKey key = crypto::SessionKey::generate();
  const crypto::EnvelopeRecipient wrapped = crypto::wrapSessionKey(recipient, key);
  crypto::sealFile(in.get(), content.size(), std::span(reinterpret_cast<const std::uint8_t*>(name.data()), name.size()),
                   out.get(), key, &wrapped, nullptr);
  std::filesystem::remove(source);
}

Bytes openDataEnvelope(Bytes envelope, const std::filesystem::path& keyFile) {
  const crypto::DataEnvelope parsed = crypto::parseDataEnvelope(envelope);
  const crypto::SessionKey key =
      crypto::envelopeSessionKey(parsed.trailer, parsed.keyOrder, nullptr, [&](std::span<const std::uint8_t>) {
        return std::make_unique<crypto::KeyFilePrivateKey>(keyFile);
      });
  // The envelope buffer is decrypted in place and cut to the plaintext length that openDataInPlace
  // returns.
  envelope.resize(crypto::openDataInPlace(envelope, parsed, key, nullptr));
  return envelope;
}

std::string zipBytes(std::size_t size) {
  // The first four bytes are the zip local-header signature; the rest are i*7 cut to a char. A
  // size below 4 cuts the signature itself, so size 2 gives "PK".
  std::string zip("PK\x03\x04", 4);
  for (std::size_t i = zip.size(); i < size; ++i) zip += static_cast<char>(i * 7);
  zip.resize(size);
  return zip;
}

TestServer::TestServer(std::size_t threads, const std::function<void(appserver::ServerOptions&)>& adjust,
                       const std::filesystem::path& dataDir)
    : dataDir_(dataDir.empty() ? data_.path() : dataDir), store_(dataDir_) {
  appserver::ServerOptions options;
  options.dataDir = dataDir_;
  options.port = 0;
  options.threads = threads;
  // The lambda holds its own shared_ptr to the offset, so advanceClock's changes reach the server
  // at once while the pointer stays valid.
  options.service.clock = [offset = clockOffset_] { return std::time(nullptr) + offset->load(); };
  options.caRootBase64 = config::caRootBase64();
  options.platformCertBase64 = config::platformCertBase64();
  options.platformKeyFile = sourceDir() / "data" / "platform.key";
  // adjust runs after every default is set, so a test can replace any of them.
  if (adjust) adjust(options);
  server_ = std::make_unique<appserver::AppServer>(options);
  // start() returns the port actually bound, since port 0 asked for a free one.
  port_ = server_->start();
}

// The server stops before any member is destroyed; server_, declared after store_ and data_, is
// also destroyed before them.
TestServer::~TestServer() { server_->stop(); }

std::string TestServer::url(std::string_view path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

}  // namespace vz::test
