// The software key against SoftHSM2, same operations in one run:
//   Session      open a session, read the token information, close it
//   FindAll      find all 100 objects of a logged-in token and read three
//                attributes of each, lengths first (as Olbrith reads them)
//   Sign         RSA-2048 CKM_RSA_PKCS over a SHA-1 DigestInfo
//   Decrypt      RSA-2048 CKM_RSA_PKCS of a 24-byte session key
// Both tokens are enrolled by the same code (two RSA-2048 pairs with their
// certificates) and then filled with data objects up to 100 objects.
// After the runs, the ratio software key / SoftHSM2 of each operation.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>

#include "common/dynamic_library.h"
#include "softkey/enrolment.h"
#include "softkey/pkcs11_client.h"

namespace {

namespace fs = std::filesystem;
using namespace vz::softkey;
using vz::EvpPkeyCtxPtr;
using vz::X509Ptr;

// Compares the software key's PKCS#11 module with SoftHSM2 by timing the same raw Cryptoki calls
// against each. Setup creates a software key directory and a SoftHSM2 token directory, enrols both
// with the same softkey tool, and builds one Target per module; each Target holds a logged-in
// session, the object count padded to 100, both private keys and a ciphertext for its encryption
// certificate. Setup is built once by setup(), which main calls before registering anything, so a
// failed setup ends with status 1 instead of failing inside a benchmark. Each operation is
// registered twice, as "name/softkey" and "name/softhsm", and RatioReporter divides the two real
// times afterwards.
constexpr const char* kPin = "12345678";
constexpr const char* kSoPin = "87654321";
constexpr std::size_t kObjects = 100;

void shell(const std::string& command) {
  // Output is sent to /dev/null; any nonzero status from system() throws with the command.
  if (std::system((command + " >/dev/null").c_str()) != 0) throw std::runtime_error("failed: " + command);
}

// Single quotes keep a path with spaces as one shell word.
std::string quoted(const std::string& text) { return "'" + text + "'"; }

// One enrolled token of a module, logged in, with its keys found.
class Target {
 public:
  Target(const std::string& module, const std::string& serial) : cryptoki_(module) {
    const auto slot = cryptoki_.findToken(serial);
    if (!slot) throw std::runtime_error("no token " + serial + " in " + module);
    slot_ = *slot;
    session_ = std::make_unique<TokenSession>(cryptoki_, slot_, true);
    session_->login(kPin);
    // An empty template matches every object the logged-in session can see; if 6 already exist,
    // objects object-6 to object-99 are created, 94 in all, each with 64 bytes of its own index.
    const auto existing = session_->find({});
    for (std::size_t i = existing.size(); i < kObjects; ++i) {
      session_->create({numberAttribute(CKA_CLASS, CKO_DATA), flagAttribute(CKA_TOKEN, true),
                        flagAttribute(CKA_PRIVATE, false), textAttribute(CKA_LABEL, "object-" + std::to_string(i)),
                        bytesAttribute(CKA_VALUE, Bytes(64, static_cast<std::uint8_t>(i)))});
    }
    // A key is looked up by the CKA_ID derived from its container name; anything other than
    // exactly one match throws.
    signingKey_ = privateKey(containerName(serial, KeyUse::Signing));
    decryptionKey_ = privateKey(containerName(serial, KeyUse::Encryption));
    encrypted_ = encryptForCertificate(containerName(serial, KeyUse::Encryption));
  }

  const Cryptoki& cryptoki() const { return cryptoki_; }
  CK_SLOT_ID slot() const { return slot_; }
  CK_SESSION_HANDLE session() const { return session_->handle(); }
  CK_OBJECT_HANDLE signingKey() const { return signingKey_; }
  CK_OBJECT_HANDLE decryptionKey() const { return decryptionKey_; }
  // Non-const because C_Decrypt takes a non-const byte pointer to its input.
  Bytes& encrypted() { return encrypted_; }

 private:
  CK_OBJECT_HANDLE privateKey(const std::string& container) const {
    const auto found = session_->find({numberAttribute(CKA_CLASS, CKO_PRIVATE_KEY),
                                       bytesAttribute(CKA_ID, containerId(container))});
    if (found.size() != 1) throw std::runtime_error("no private key " + container);
    return found[0];
  }

  // Encrypts a 24-byte session key (all 0x42) with the certificate's public key and PKCS#1 v1.5
  // padding, the case Decrypt undoes and checks by its length. The 256-byte buffer is the size of
  // an RSA-2048 block; out is cut to the length written.
  Bytes encryptForCertificate(const std::string& container) const {
    const auto found = session_->find({numberAttribute(CKA_CLASS, CKO_CERTIFICATE),
                                       bytesAttribute(CKA_ID, containerId(container))});
    if (found.size() != 1) throw std::runtime_error("no certificate " + container);
    const Bytes der = *session_->attribute(found[0], CKA_VALUE);
    const unsigned char* in = der.data();
    // d2i_X509 moves in past the bytes it parsed, so a separate pointer is used rather than
    // der.data().
    X509Ptr certificate(d2i_X509(nullptr, &in, static_cast<long>(der.size())));
    EvpPkeyCtxPtr ctx(EVP_PKEY_CTX_new(X509_get0_pubkey(certificate.get()), nullptr));
    const Bytes key(24, 0x42);
    Bytes out(256);
    std::size_t size = out.size();
    if (!ctx || EVP_PKEY_encrypt_init(ctx.get()) != 1 || EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) != 1 ||
        EVP_PKEY_encrypt(ctx.get(), out.data(), &size, key.data(), key.size()) != 1) {
      throw std::runtime_error("cannot encrypt for " + container);
    }
    out.resize(size);
    return out;
  }

  Cryptoki cryptoki_;
  CK_SLOT_ID slot_ = 0;
  // Declared after cryptoki_, so the session is closed before the module is released.
  std::unique_ptr<TokenSession> session_;
  CK_OBJECT_HANDLE signingKey_ = CK_INVALID_HANDLE, decryptionKey_ = CK_INVALID_HANDLE;
  Bytes encrypted_;
};

// A software key directory and a SoftHSM2 token directory, each with one
// enrolled token; removed at the end.
struct Setup {
  fs::path root;
  std::unique_ptr<Target> softkey, softhsm;

  Setup() {
    char pattern[] = "/tmp/vz-softkey-bench-XXXXXX";
    if (mkdtemp(pattern) == nullptr) throw std::runtime_error("mkdtemp");
    root = pattern;
    const fs::path bin = vz::ownDirectory();
    const std::string tool = quoted((bin / "softkey").string()) + " --dir " + quoted((root / "keys").string());
    // Both steps run in one shell, the enrolment only if creation succeeded.
    shell(tool + " create BENCH0001 --pin " + kPin + " --so-pin " + kSoPin + " && " + tool + " enrol BENCH0001 --pin " +
          kPin);
    // Set before the Target below loads the software key module, pointing it at the directory the
    // tool just wrote.
    setenv("SOFTKEY_DIR", (root / "keys").c_str(), 1);
    softkey = std::make_unique<Target>((bin.parent_path() / "lib" / "libsoftkey-pkcs11.so").string(), "BENCH0001");

    const std::string hsm = "/usr/lib/softhsm/libsofthsm2.so";
    fs::create_directories(root / "tokens");
    const fs::path config = root / "softhsm2.conf";
    FILE* file = std::fopen(config.c_str(), "w");
    // The token directory lives under root, so removing root also removes the SoftHSM2 token.
    std::fprintf(file, "directories.tokendir = %s\nobjectstore.backend = file\nlog.level = ERROR\n",
                 (root / "tokens").c_str());
    std::fclose(file);
    // Must be set before softhsm2-util runs and before the module is loaded, as both read their
    // configuration from it.
    setenv("SOFTHSM2_CONF", config.c_str(), 1);
    // --free takes the first free slot; the label "bench" is what hsmSerial looks for afterwards.
    shell("softhsm2-util --init-token --free --label bench --so-pin " + std::string(kSoPin) + " --pin " + kPin);
    const std::string serial = hsmSerial(hsm);
    // The same enrolment as the software key, through the SoftHSM2 module, so both tokens hold the
    // same kinds of keys and certificates.
    shell(tool + " enrol " + serial + " --pin " + kPin + " --module " + hsm);
    softhsm = std::make_unique<Target>(hsm, serial);
  }
  ~Setup() {
    // Sessions and modules are closed before the directories under root are removed.
    softkey.reset();
    softhsm.reset();
    std::error_code ec;
    fs::remove_all(root, ec);
  }

  static std::string hsmSerial(const std::string& module) {
    Cryptoki cryptoki(module);
    for (CK_SLOT_ID slot : cryptoki.slotsWithToken()) {
      const CK_TOKEN_INFO info = cryptoki.tokenInfo(slot);
      // PKCS#11 token information fields are fixed-length and blank-padded, not NUL-terminated, so
      // they are trimmed by their size before comparing.
      if (vz::trimPadded(info.label, sizeof info.label) == "bench") {
        return vz::trimPadded(info.serialNumber, sizeof info.serialNumber);
      }
    }
    throw std::runtime_error("SoftHSM2 shows no token \"bench\"");
  }
};

Setup& setup() {
  // Built on the first call and destroyed at program exit.
  static Setup instance;
  return instance;
}

enum class Module { SoftKey, SoftHsm };

Target& target(Module module) { return module == Module::SoftKey ? *setup().softkey : *setup().softhsm; }

void fail(benchmark::State& state, const char* what, CK_RV rv) {
  // Marks the benchmark as failed with the PKCS#11 return code's name; each caller returns right
  // after, leaving its loop.
  state.SkipWithError((std::string(what) + ": " + vz::ckrName(rv)).c_str());
}

void Session(benchmark::State& state, Module module) {
  Target& t = target(module);
  for (auto _ : state) {
    CK_SESSION_HANDLE session = CK_INVALID_HANDLE;
    CK_TOKEN_INFO info;
    // Each iteration opens a new session beside the Target's; CKF_SERIAL_SESSION must always be
    // set by the standard.
    CK_RV rv = t.cryptoki()->C_OpenSession(t.slot(), CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &session);
    if (rv == CKR_OK) rv = t.cryptoki()->C_GetTokenInfo(t.slot(), &info);
    if (rv == CKR_OK) rv = t.cryptoki()->C_CloseSession(session);
    if (rv != CKR_OK) return fail(state, "session", rv);
    benchmark::DoNotOptimize(info);
  }
}

void FindAll(benchmark::State& state, Module module) {
  Target& t = target(module);
  const CK_SESSION_HANDLE session = t.session();
  for (auto _ : state) {
    // One slot more than expected, so a 101st object shows up as count 101 and fails the check
    // instead of going unseen.
    CK_OBJECT_HANDLE found[kObjects + 1];
    CK_ULONG count = 0;
    CK_RV rv = t.cryptoki()->C_FindObjectsInit(session, nullptr, 0);
    if (rv == CKR_OK) rv = t.cryptoki()->C_FindObjects(session, found, kObjects + 1, &count);
    if (rv == CKR_OK) rv = t.cryptoki()->C_FindObjectsFinal(session);
    if (rv != CKR_OK || count != kObjects) return fail(state, "find", rv);
    for (CK_ULONG i = 0; i < count && rv == CKR_OK; ++i) {
      // With null pValue the first call only fills each ulValueLen; the second call reads the
      // values into 64-byte buffers using those lengths.
      CK_ATTRIBUTE attributes[] = {{CKA_CLASS, nullptr, 0}, {CKA_TOKEN, nullptr, 0}, {CKA_LABEL, nullptr, 0}};
      rv = t.cryptoki()->C_GetAttributeValue(session, found[i], attributes, 3);
      std::uint8_t buffers[3][64];
      for (int a = 0; a < 3; ++a) attributes[a].pValue = buffers[a];
      if (rv == CKR_OK) rv = t.cryptoki()->C_GetAttributeValue(session, found[i], attributes, 3);
      benchmark::DoNotOptimize(buffers);
    }
    if (rv != CKR_OK) return fail(state, "attributes", rv);
  }
}

void Sign(benchmark::State& state, Module module) {
  Target& t = target(module);
  // 15 prefix bytes plus 20 bytes of 0xA5 make a 35-byte DigestInfo, signed as given by
  // CKM_RSA_PKCS.
  Bytes digestInfo = {0x30, 0x21, 0x30, 0x09, 0x06, 0x05, 0x2b, 0x0e, 0x03, 0x02, 0x1a, 0x05, 0x00, 0x04, 0x14};
  digestInfo.resize(digestInfo.size() + 20, 0xA5);
  for (auto _ : state) {
    CK_MECHANISM mechanism{CKM_RSA_PKCS, nullptr, 0};
    std::uint8_t signature[512];
    CK_ULONG size = sizeof signature;
    // A successful single-part C_Sign ends the operation, so every iteration calls C_SignInit
    // again; Decrypt works the same way.
    CK_RV rv = t.cryptoki()->C_SignInit(t.session(), &mechanism, t.signingKey());
    if (rv == CKR_OK) rv = t.cryptoki()->C_Sign(t.session(), digestInfo.data(), digestInfo.size(), signature, &size);
    if (rv != CKR_OK) return fail(state, "sign", rv);
  }
}

void Decrypt(benchmark::State& state, Module module) {
  Target& t = target(module);
  for (auto _ : state) {
    CK_MECHANISM mechanism{CKM_RSA_PKCS, nullptr, 0};
    std::uint8_t plain[512];
    CK_ULONG size = sizeof plain;
    CK_RV rv = t.cryptoki()->C_DecryptInit(t.session(), &mechanism, t.decryptionKey());
    if (rv == CKR_OK) {
      rv = t.cryptoki()->C_Decrypt(t.session(), t.encrypted().data(), t.encrypted().size(), plain, &size);
    }
    // A successful call that returns other than the 24 bytes encrypted in the Target also counts
    // as a failure.
    if (rv != CKR_OK || size != 24) return fail(state, "decrypt", rv);
  }
}

// C_Login with the user PIN (after a C_Logout, which costs next to
// nothing): the software key derives its PIN key here, once per login.
void Login(benchmark::State& state, Module module) {
  Target& t = target(module);
  std::string pin = kPin;
  for (auto _ : state) {
    // Login state belongs to the token, not the session; each iteration ends logged in, so later
    // benchmarks on this Target still find their keys usable.
    CK_RV rv = t.cryptoki()->C_Logout(t.session());
    if (rv == CKR_OK) {
      rv = t.cryptoki()->C_Login(t.session(), CKU_USER, reinterpret_cast<CK_UTF8CHAR*>(pin.data()), pin.size());
    }
    if (rv != CKR_OK) return fail(state, "login", rv);
  }
}

// The console report, and after it the ratio of each operation.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  // Colours only on a terminal, so that a log reads cleanly.
  RatioReporter() : ConsoleReporter(isatty(STDOUT_FILENO) ? OO_Defaults : OO_None) {}
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    // The real time per iteration in the chosen unit, microseconds for every benchmark here, keyed
    // by the full name such as "Sign/softkey".
    for (const auto& run : runs) times_[run.benchmark_name()] = run.GetAdjustedRealTime();
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    std::printf("\nsoftware key / SoftHSM2 (real time; <= 1.0: the software key is no slower)\n");
    for (const char* operation : {"Session", "FindAll", "Sign", "Decrypt", "Login"}) {
      const std::string name = operation;
      // operator[] yields 0 for a name that did not run, so the theirs > 0 test skips that line;
      // with 12.0 and 8.0 µs the ratio printed is 1.50.
      const double mine = times_[name + "/softkey"], theirs = times_[name + "/softhsm"];
      if (theirs > 0) std::printf("  %-8s %6.2f\n", operation, mine / theirs);
    }
  }

 private:
  std::map<std::string, double> times_;
};

}  // namespace

int main(int argc, char** argv) {
  // Removes the library's own flags from argc and argv before anything else reads them.
  benchmark::Initialize(&argc, argv);
  try {
    setup();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "softkey_bench: %s\n", e.what());
    return 1;
  }
  for (const auto& [name, function] :
       std::initializer_list<std::pair<const char*, void (*)(benchmark::State&, Module)>>{
           {"Session", Session}, {"FindAll", FindAll}, {"Sign", Sign}, {"Decrypt", Decrypt}, {"Login", Login}}) {
    benchmark::RegisterBenchmark((std::string(name) + "/softkey").c_str(), function, Module::SoftKey)
        ->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark((std::string(name) + "/softhsm").c_str(), function, Module::SoftHsm)
        ->Unit(benchmark::kMicrosecond);
  }
  RatioReporter reporter;
  // Runs every registered benchmark, or those a filter flag selects, through the ratio reporter.
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
