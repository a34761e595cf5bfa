// The cost of one call, for hosts that sign, seal and open many times, under
// Xvfb, in both kinds of host, beside the references of one run:
//
//   ORVSignData 1 KiB                 vs  C_Sign on the same key (the key held by a second session)
//   ORVEncryptData 64 bytes           vs  the window floor + RSA wrap and DES-EDE3 of 64 bytes (EVP)
//   ORVDecryptData 64 bytes           vs  the window floor + C_Decrypt of a wrapped key + DES-EDE3
//   the window floor                  =   showing and closing one progress window with an empty job
//   the first call                        (the PIN window, C_Login with the key's PIN derivation)
//   C_Login alone                         (the key's PIN derivation, in a process of its own)
//
// Hosts: "qt" makes its own QApplication before calling; "plain" has none,
// so Pellix makes one (and keeps it). The PIN is typed once, into the PIN
// window, by a thread of the host that finds the window through Qt.
//
//   call_cost_bench [--quick] [--soak N]
//
// VIDOZOZIR_PKCS11_MODULE and SOFTKEY_TOOL, when set, name the software key's
// module and tool of another build to measure with (by default this tree's).
//
// --soak N runs N rounds of sign + verify + encrypt + decrypt in one plain
// host and reports resident memory, descriptors and threads (from /proc/self)
// after every tenth of the rounds, with the names of the threads.
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <QApplication>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/dynamic_library.h"
#include "common/openssl_ptr.h"
#include "common/pkcs11_module.h"
#include "crypto/Pellix.h"
#include "progress/job_window.h"
#include "tests/support/child_process.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using Bytes = std::vector<unsigned char>;

namespace {

constexpr char kSerial[] = "VZBENCH000000017";
constexpr char kPin[] = "12345678";

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "call_cost_bench: %s\n", what.c_str());
  std::exit(1);
}

double msSince(Clock::time_point start) { return std::chrono::duration<double, std::milli>(Clock::now() - start).count(); }

double median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

fs::path buildDir() { return fs::path(vz::ownDirectory()).parent_path(); }

// ---- the host side ----------------------------------------------------------

// Types the PIN into the PIN window once, from a thread of the host: it
// waits for the Qt application (the host's, or the one Pellix makes) and
// queues the typing onto its GUI thread until a PIN window took it.
class PinTypist {
 public:
  PinTypist() : thread_([this] { run(); }) {}
  ~PinTypist() {
    stop_ = true;
    thread_.join();
  }
  bool typed() const { return typed_; }

 private:
  void run() {
    while (!stop_ && !typed_) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      QCoreApplication* application = QCoreApplication::instance();
      if (application == nullptr) continue;
      QMetaObject::invokeMethod(application, [this] { typeIntoPinWindow(); }, Qt::QueuedConnection);
    }
  }
  void typeIntoPinWindow() {
    if (typed_) return;
    for (QWidget* window : QApplication::topLevelWidgets()) {
      if (!window->isVisible() || !QString(window->metaObject()->className()).contains("CDlgInputPin")) continue;
      auto* edit = window->findChild<QLineEdit*>();
      auto* ok = window->findChild<QPushButton*>("IDOK");
      if (edit == nullptr || ok == nullptr) continue;
      edit->setText(kPin);
      typed_ = true;
      ok->click();
    }
  }
  std::atomic<bool> stop_{false};
  std::atomic<bool> typed_{false};
  std::thread thread_;
};

Bytes selectCertificate(std::uint32_t keyUse) {
  char provider[300], container[300];
  std::uint32_t type = 0, spec = 0, length = 0;
  unsigned char certificate[4096];
  ORVSelCert(keyUse, 0, nullptr, 0, provider, container, &type, &spec, certificate, &length);
  return Bytes(certificate, certificate + length);
}

// A second session on the key, through the module directly: the reference
// C_Sign and C_Decrypt. The key is logged in for the process by then (the
// token keeps one login per process), so this session logs in nothing.
class DirectKey {
 public:
  DirectKey() {
    std::string error;
    module_ = vz::Pkcs11Module::load(std::getenv("VIDOZOZIR_PKCS11_MODULE"), &error);
    if (!module_) die(error);
    auto* p11 = module_->functions();
    const CK_RV rv = p11->C_Initialize(nullptr);
    if (rv != CKR_OK && rv != CKR_CRYPTOKI_ALREADY_INITIALIZED) die("C_Initialize failed");
    CK_SLOT_ID slots[8];
    CK_ULONG count = 8;
    if (p11->C_GetSlotList(CK_TRUE, slots, &count) != CKR_OK || count == 0) die("no key");
    if (p11->C_OpenSession(slots[0], CKF_SERIAL_SESSION, nullptr, nullptr, &session_) != CKR_OK) die("no session");
  }
  CK_FUNCTION_LIST* p11() const { return module_->functions(); }
  CK_SESSION_HANDLE session() const { return session_; }
  CK_OBJECT_HANDLE privateKey(const std::string& id) const {
    CK_OBJECT_CLASS privateClass = CKO_PRIVATE_KEY;
    Bytes value(id.begin(), id.end());
    value.push_back(0);
    value.push_back(0);
    CK_ATTRIBUTE pattern[] = {{CKA_CLASS, &privateClass, sizeof privateClass}, {CKA_ID, value.data(), value.size()}};
    CK_OBJECT_HANDLE key = CK_INVALID_HANDLE;
    CK_ULONG found = 0;
    p11()->C_FindObjectsInit(session_, pattern, 2);
    p11()->C_FindObjects(session_, &key, 1, &found);
    p11()->C_FindObjectsFinal(session_);
    if (found != 1) die("no private key " + id + " (the key is not logged in?)");
    return key;
  }

 private:
  std::unique_ptr<vz::Pkcs11Module> module_;
  CK_SESSION_HANDLE session_ = CK_INVALID_HANDLE;
};

// The window floor: a progress window whose job has nothing to do.
class FloorWindow : public vz::progress::JobWindow {
 public:
  explicit FloorWindow(vz::progress::Job& job) : JobWindow(job) {
    auto* layout = new QVBoxLayout(this);
    auto* bar = new QProgressBar(this);
    layout->addWidget(bar);
    setProgressBar(*bar);
  }
};

double windowFloorMs() {
  vz::progress::Job job(1, [](vz::progress::Worker& worker) { worker.processed(1); });
  const auto start = Clock::now();
  FloorWindow window(job);
  window.run();
  return msSince(start);
}

struct Operations {
  Bytes signing, encryption;
  Bytes data1k = Bytes(1024, 0x5A);
  Bytes record = Bytes(5000);

  void sign(std::uint32_t* length) {
    *length = static_cast<std::uint32_t>(record.size());
    ORVSignData(data1k.data(), data1k.size(), nullptr, 0, record.data(), length);
  }
  void verify(std::uint32_t length) { ORVVerifyData(data1k.data(), data1k.size(), record.data(), length); }
  // 64 bytes sealed for the key's encryption certificate and opened again.
  Bytes seal() {
    Bytes buffer(8192, 0x33);
    std::uint64_t length = 64;
    ORVEncryptData(buffer.data(), &length, buffer.size(), encryption.data(),
                   static_cast<std::uint32_t>(encryption.size()), nullptr, 0);
    buffer.resize(length);
    return buffer;
  }
  void open(Bytes envelope) {
    std::uint64_t length = envelope.size();
    ORVDecryptData(envelope.data(), &length, nullptr, 0);
    if (length != 64) die("decrypted length");
  }
};

// A 24-byte key wrapped (RSA PKCS#1 v1.5) for the certificate's public key.
Bytes wrapFor(const Bytes& certificateDer) {
  const unsigned char* der = certificateDer.data();
  const vz::X509Ptr cert(d2i_X509(nullptr, &der, static_cast<long>(certificateDer.size())));
  const vz::EvpPkeyPtr publicKey(cert ? X509_get_pubkey(cert.get()) : nullptr);
  if (!publicKey) die("certificate");
  const unsigned char key[24] = {1, 2, 3};
  Bytes wrapped(512);
  std::size_t wrappedLength = wrapped.size();
  const vz::EvpPkeyCtxPtr ctx(EVP_PKEY_CTX_new(publicKey.get(), nullptr));
  if (!ctx || EVP_PKEY_encrypt_init(ctx.get()) != 1 || EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) != 1 ||
      EVP_PKEY_encrypt(ctx.get(), wrapped.data(), &wrappedLength, key, sizeof key) != 1) {
    die("wrap");
  }
  wrapped.resize(wrappedLength);
  return wrapped;
}

// DES-EDE3-ECB of 64 bytes.
void des3Of64() {
  const unsigned char key[24] = {1, 2, 3};
  EVP_CIPHER_CTX* cipher = EVP_CIPHER_CTX_new();
  unsigned char in[64] = {}, out[80];
  int outLength = 0;
  EVP_EncryptInit_ex(cipher, EVP_des_ede3_ecb(), nullptr, key, nullptr);
  EVP_CIPHER_CTX_set_padding(cipher, 0);
  EVP_EncryptUpdate(cipher, out, &outLength, in, sizeof in);
  EVP_CIPHER_CTX_free(cipher);
}

int childHost(bool qtHost, int rounds) {
  std::unique_ptr<QApplication> own;
  static int argc = 1;
  static char name[] = "host";
  static char* argv[] = {name, nullptr};
  if (qtHost) own = std::make_unique<QApplication>(argc, argv);
  Operations op;
  std::map<std::string, double> figures;
  try {
    ORVSetCert(std::string());
    op.encryption = selectCertificate(PELLIX_KEY_USE_ENCRYPTION);
    op.signing = selectCertificate(PELLIX_KEY_USE_SIGNING);
    std::uint32_t length = 0;
    {
      const PinTypist typist;
      const auto start = Clock::now();
      op.sign(&length);  // the first call: the PIN window and the login
      figures["first_sign_ms"] = msSince(start);
      if (!typist.typed()) die("the PIN window did not open");
    }
    const DirectKey direct;
    const CK_OBJECT_HANDLE signKey = direct.privateKey(std::string("VZ-") + kSerial + "-SIGN");
    const CK_OBJECT_HANDLE decryptKey = direct.privateKey(std::string("VZ-") + kSerial + "-ENC");
    Bytes info = {0x30, 0x21, 0x30, 0x09, 0x06, 0x05, 0x2b, 0x0e, 0x03, 0x02, 0x1a, 0x05, 0x00, 0x04, 0x14};
    info.resize(35, 0x11);
    Bytes wrappedKey = wrapFor(op.encryption);
    std::vector<double> sign, verify, seal, open, cSign, cDecrypt, refSeal, floor;
    for (int round = 0; round < rounds; ++round) {
      auto start = Clock::now();
      op.sign(&length);
      sign.push_back(msSince(start));
      start = Clock::now();
      op.verify(length);
      verify.push_back(msSince(start));
      start = Clock::now();
      const Bytes sealed = op.seal();
      seal.push_back(msSince(start));
      start = Clock::now();
      op.open(sealed);
      open.push_back(msSince(start));

      CK_MECHANISM mechanism{CKM_RSA_PKCS, nullptr, 0};
      unsigned char out[512];
      CK_ULONG outLength = sizeof out;
      start = Clock::now();
      if (direct.p11()->C_SignInit(direct.session(), &mechanism, signKey) != CKR_OK ||
          direct.p11()->C_Sign(direct.session(), info.data(), info.size(), out, &outLength) != CKR_OK) {
        die("C_Sign");
      }
      cSign.push_back(msSince(start));
      // What ORVDecryptData computes: the wrapped key through C_Decrypt, then 3DES.
      start = Clock::now();
      CK_ULONG plainLength = sizeof out;
      if (direct.p11()->C_DecryptInit(direct.session(), &mechanism, decryptKey) != CKR_OK ||
          direct.p11()->C_Decrypt(direct.session(), wrappedKey.data(), wrappedKey.size(), out, &plainLength) != CKR_OK) {
        die("C_Decrypt");
      }
      des3Of64();
      cDecrypt.push_back(msSince(start));
      // What ORVEncryptData computes: the wrap for the certificate, then 3DES.
      start = Clock::now();
      (void)wrapFor(op.encryption);
      des3Of64();
      refSeal.push_back(msSince(start));
      // In the same round as the calls it is compared with: the floor has
      // two modes (the window closed before or after it is mapped), and the
      // machine's load drifts between rounds.
      floor.push_back(windowFloorMs());
    }
    figures["sign_ms"] = median(sign);
    figures["verify_ms"] = median(verify);
    figures["encrypt_ms"] = median(seal);
    figures["decrypt_ms"] = median(open);
    figures["c_sign_ms"] = median(cSign);
    figures["c_decrypt_ms"] = median(cDecrypt);
    figures["ref_seal_ms"] = median(refSeal);
    figures["floor_ms"] = median(floor);
  } catch (const char* message) {
    die(message);
  }
  for (const auto& [key, value] : figures) std::printf("%s=%.4f\n", key.c_str(), value);
  return 0;
}

// ---- the soak -----------------------------------------------------------------

struct ProcessUse {
  double rssMiB = 0;
  int fds = 0;
  int threads = 0;
  std::string threadNames;  // from /proc/self/task/*/comm, to tell whose a new thread is
};

ProcessUse processUse() {
  ProcessUse use;
  std::ifstream statm("/proc/self/statm");
  long size = 0, resident = 0;
  statm >> size >> resident;
  use.rssMiB = static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE)) / (1 << 20);
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/fd")) ++use.fds;
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("Threads:", 0) == 0) use.threads = std::atoi(line.c_str() + 8);
  }
  for (const auto& task : fs::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    use.threadNames += (use.threadNames.empty() ? "" : ",") + name;
  }
  return use;
}

int childSoak(int rounds) {
  Operations op;
  try {
    ORVSetCert(std::string());
    op.encryption = selectCertificate(PELLIX_KEY_USE_ENCRYPTION);
    op.signing = selectCertificate(PELLIX_KEY_USE_SIGNING);
    const PinTypist typist;
    const auto start = Clock::now();
    for (int round = 1; round <= rounds; ++round) {
      std::uint32_t length = 0;
      op.sign(&length);
      op.verify(length);
      op.open(op.seal());
      if (round % std::max(1, rounds / 10) == 0) {
        const ProcessUse use = processUse();
        std::printf("round=%d rss_mib=%.3f fds=%d threads=%d (%s) seconds=%.1f\n", round, use.rssMiB, use.fds,
                    use.threads, use.threadNames.c_str(), std::chrono::duration<double>(Clock::now() - start).count());
        std::fflush(stdout);
      }
    }
  } catch (const char* message) {
    die(message);
  }
  return 0;
}

// C_Login alone, five times in a process of its own: the key's PIN derivation.
int childLogin() {
  std::string error;
  const auto module = vz::Pkcs11Module::load(std::getenv("VIDOZOZIR_PKCS11_MODULE"), &error);
  if (!module) die(error);
  auto* p11 = module->functions();
  if (p11->C_Initialize(nullptr) != CKR_OK) die("C_Initialize");
  CK_SLOT_ID slot = 0;
  CK_ULONG count = 1;
  if (p11->C_GetSlotList(CK_TRUE, &slot, &count) != CKR_OK || count == 0) die("no key");
  CK_SESSION_HANDLE session = 0;
  if (p11->C_OpenSession(slot, CKF_SERIAL_SESSION, nullptr, nullptr, &session) != CKR_OK) die("session");
  std::vector<double> login;
  for (int i = 0; i < 5; ++i) {
    const auto start = Clock::now();
    auto* pin = reinterpret_cast<CK_UTF8CHAR*>(const_cast<char*>(kPin));
    if (p11->C_Login(session, CKU_USER, pin, std::strlen(kPin)) != CKR_OK) die("C_Login");
    login.push_back(msSince(start));
    p11->C_Logout(session);
  }
  p11->C_Finalize(nullptr);
  std::printf("login_ms=%.4f\n", median(login));
  return 0;
}

// ---- the driver ------------------------------------------------------------

std::map<std::string, double> parse(const std::string& output) {
  std::map<std::string, double> values;
  std::istringstream in(output);
  for (std::string line; std::getline(in, line);) {
    const auto equals = line.find('=');
    if (equals != std::string::npos && line.find(' ') == std::string::npos) {
      values[line.substr(0, equals)] = std::atof(line.c_str() + equals + 1);
    }
  }
  return values;
}

int countLines(const fs::path& file) {
  std::ifstream in(file);
  int lines = 0;
  for (std::string line; std::getline(in, line);) ++lines;
  return lines;
}

void sh(const std::string& command) {
  if (std::system(command.c_str()) != 0) die("command failed: " + command);
}

int driver(bool quick, int soakRounds) {
  char pattern[] = "/tmp/vz-call-cost-XXXXXX";
  if (mkdtemp(pattern) == nullptr) die("mkdtemp failed");
  const fs::path dir = pattern;
  setenv("SOFTKEY_DIR", (dir / "keys").c_str(), 1);
  // Another software key (module and tool of one build) may be measured instead.
  setenv("VIDOZOZIR_PKCS11_MODULE", (buildDir() / "lib" / "libsoftkey-pkcs11.so").c_str(), 0);
  unsetenv("QT_QPA_PLATFORM");
  unsetenv("WAYLAND_DISPLAY");
  fs::create_directory(dir / "run");
  fs::permissions(dir / "run", fs::perms::owner_all);
  setenv("XDG_RUNTIME_DIR", (dir / "run").c_str(), 1);
  const char* otherTool = std::getenv("SOFTKEY_TOOL");
  const std::string tool = otherTool != nullptr ? otherTool : (buildDir() / "bin" / "softkey").string();
  setenv("VZ_BENCH_PIN", kPin, 1);
  setenv("VZ_BENCH_SO_PIN", "87654321", 1);
  sh(tool + " create " + kSerial + " --pin-env VZ_BENCH_PIN --so-pin-env VZ_BENCH_SO_PIN > /dev/null");
  sh(tool + " enrol " + kSerial + " --pin-env VZ_BENCH_PIN > /dev/null");

  vz::test::ChildProcess xvfb({"Xvfb", "-displayfd", "1", "-nolisten", "tcp", "-screen", "0", "1024x768x24"});
  const std::string display = ":" + xvfb.readLine();
  setenv("DISPLAY", display.c_str(), 1);
  const std::string self = fs::canonical("/proc/self/exe").string();
  const int rounds = quick ? 15 : 101;

  const auto run = [&](const std::vector<std::string>& argv, const std::string& stderrName) {
    std::string command;
    for (const std::string& word : argv) command += "'" + word + "' ";
    command += "2> '" + (dir / stderrName).string() + "'";
    vz::test::ChildProcess child({"/bin/sh", "-c", command});
    const std::string output = child.readAll();
    if (!child.wait().exitedWith(0)) die("child failed: " + command + "\n" + output);
    return output;
  };

  const auto login = parse(run({self, "--child", "login"}, "login.err"));
  std::printf("call_cost_bench under Xvfb %s, software key, median of %d calls after the first\n", display.c_str(),
              rounds);
  std::printf("  C_Login alone (the key's PIN derivation)          %8.2f ms\n", login.at("login_ms"));
  for (const char* host : {"qt", "plain"}) {
    const std::string errName = std::string(host) + ".err";
    const auto f = parse(run({self, "--child", "host", host, std::to_string(rounds)}, errName));
    const double floor = f.at("floor_ms");
    std::printf("host %s (%s)\n", host, std::strcmp(host, "qt") == 0 ? "its own QApplication" : "no QApplication");
    std::printf("  first ORVSignData (PIN window + login)             %8.2f ms\n", f.at("first_sign_ms"));
    std::printf("  ORVSignData 1 KiB                                  %8.3f ms  C_Sign %.3f ms  overhead %.3f ms "
                "(target <= 0.5)\n",
                f.at("sign_ms"), f.at("c_sign_ms"), f.at("sign_ms") - f.at("c_sign_ms"));
    std::printf("  ORVVerifyData 1 KiB                                %8.3f ms\n", f.at("verify_ms"));
    std::printf("  window floor (one progress window, empty job)      %8.3f ms\n", floor);
    std::printf("  ORVEncryptData 64 B                                %8.3f ms  floor + wrap/3DES %.3f ms  over %.3f ms "
                "(target <= 0.5)\n",
                f.at("encrypt_ms"), floor + f.at("ref_seal_ms"), f.at("encrypt_ms") - floor - f.at("ref_seal_ms"));
    std::printf("  ORVDecryptData 64 B                                %8.3f ms  floor + C_Decrypt %.3f ms  over %.3f ms "
                "(target <= 0.5)\n",
                f.at("decrypt_ms"), floor + f.at("c_decrypt_ms"), f.at("decrypt_ms") - floor - f.at("c_decrypt_ms"));
    std::printf("  lines on the host's standard error                 %8d\n", countLines(dir / errName));
  }
  if (soakRounds > 0) {
    const std::string output = run({self, "--child", "soak", std::to_string(soakRounds)}, "soak.err");
    std::printf("soak, plain host, %d rounds of sign + verify + encrypt + decrypt\n%s", soakRounds, output.c_str());
    std::printf("  lines on the host's standard error: %d\n", countLines(dir / "soak.err"));
  }
  xvfb.signal(SIGTERM);
  xvfb.wait();
  fs::remove_all(dir);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 3 && std::strcmp(argv[1], "--child") == 0) {
    const std::string what = argv[2];
    if (what == "login") return childLogin();
    if (what == "host" && argc == 5) return childHost(std::strcmp(argv[3], "qt") == 0, std::atoi(argv[4]));
    if (what == "soak" && argc == 4) return childSoak(std::atoi(argv[3]));
    die("unknown child " + what);
  }
  bool quick = false;
  int soak = 0;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--quick") == 0) quick = true;
    if (std::strcmp(argv[i], "--soak") == 0 && i + 1 < argc) soak = std::atoi(argv[++i]);
  }
  return driver(quick, soak);
}
