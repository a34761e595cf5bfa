// What the application server tests need: users with key pairs and
// certificates issued under the demo CA (or under a stranger's), SIGNVALs
// made with the crypto core exactly as the crypto module makes them,
// application packages enveloped for the platform certificate, and a server
// of the test's own on a free loopback port with a data directory of its own.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <ctime>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "appserver/http_server.h"
#include "crypto/core/openssl.h"
#include "crypto/core/rsa.h"
#include "tests/support/test_env.h"

namespace vz::test {

using Bytes = std::vector<std::uint8_t>;

struct TestUser {
  std::string ukid;  // 16 characters, blank padding kept
  Bytes signCert;    // DER
  Bytes encCert;     // DER
  std::filesystem::path signKeyFile;  // PEM
  std::filesystem::path encKeyFile;   // PEM
};

// Makes a user whose two certificates the demo CA issued (or, with
// trustedIssuer false, a CA of its own). keySlot picks distinct RSA keys of
// the given size.
TestUser makeUser(const std::filesystem::path& dir, const std::string& ukid, int keySlot, bool trustedIssuer = true,
                  int keyBits = 2048);

// "%Y-%m-%d %H:%M:%S" of the local time at t, with a fraction that makes
// every text of this process distinct.
std::string signingTime(std::time_t t = std::time(nullptr));

// The Base64 of a file sign result over content, signed with the user's
// signing key at the given time, as the crypto module writes it.
std::string signValue(const TestUser& user, std::string_view content, const std::string& time = signingTime());

// The same, with the user's key read once for many signatures.
class Signer {
 public:
  explicit Signer(const TestUser& user);
  ~Signer();
  std::string signValue(std::string_view content, const std::string& time = signingTime());

 private:
  const TestUser& user_;
  std::unique_ptr<crypto::PrivateKey> key_;
};

// The platform certificate (DER) of the demo PKI.
Bytes platformCertificate();

// Writes the file envelope of content (recording name) for the recipient.
void envelopeFor(const Bytes& recipient, const std::string& content, const std::string& name,
                 const std::filesystem::path& target);

// The plaintext of a data envelope opened with the private key in keyFile.
Bytes openDataEnvelope(Bytes envelope, const std::filesystem::path& keyFile);

// size bytes that begin as a zip archive does (its local-header signature).
std::string zipBytes(std::size_t size);

// A server of the test's own on a free loopback port (on dataDir when
// given, else a fresh directory), its options adjusted by the test.
class TestServer {
 public:
  explicit TestServer(std::size_t threads = 8, const std::function<void(appserver::ServerOptions&)>& adjust = {},
                      const std::filesystem::path& dataDir = {});
  ~TestServer();
  std::string url(std::string_view path) const;
  int port() const { return port_; }
  const std::filesystem::path& dataDir() const { return dataDir_; }
  appserver::ApplicationStore& store() { return store_; }
  // Moves the server's clock on (its view of signing times and repeats).
  void advanceClock(std::chrono::seconds by) { *clockOffset_ += by.count(); }

 private:
  std::shared_ptr<std::atomic<long>> clockOffset_ = std::make_shared<std::atomic<long>>(0);
  TempDir data_;
  std::filesystem::path dataDir_;
  appserver::ApplicationStore store_;
  std::unique_ptr<appserver::AppServer> server_;
  int port_ = 0;
};

}  // namespace vz::test
