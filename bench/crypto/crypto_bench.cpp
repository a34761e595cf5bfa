// The crypto module's speed and memory beside its references, in one run:
//
//   ORVGetFileDigest, 1 GiB file        vs  sha1sum             (child processes: time, peak RSS)
//     and the progress job's display thread CPU share during it
//   ORVGetDigest, 64 MiB in memory      vs  EVP_Digest on the same buffer
//   ORVEncryptFile / ORVDecryptFile,    vs  openssl enc -des-ede3-ecb -nopad
//     256 MiB with a certificate            (child processes: time, peak RSS)
//   ORVEncryptData / ORVDecryptData,    vs  EVP DES-EDE3-ECB on the same buffer
//     16 MiB in place
//   ORVSignData / ORVVerifyData, 1 KiB  vs  C_Sign on the same key / EVP_PKEY_verify (median latency)
//
// Throughputs compare the best of several runs of each side (the machine is
// shared); latencies compare medians.
//
// The keys come from a software USB key made in a private temporary
// directory; the bench logs in to it first (as a token store holding the key
// open would), so the module asks for no PIN. Windows open offscreen.
//
//   crypto_bench [--quick]     --quick: smaller sizes, for a smoke run
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/dynamic_library.h"
#include "common/openssl_ptr.h"
#include "common/pkcs11_module.h"
#include "crypto/Pellix.h"
#include "tests/support/child_process.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using Bytes = std::vector<unsigned char>;

namespace {

// Serial of the software key that prepare() creates and enrols; benchSignatures() derives the
// private key's CKA_ID from it, so the two must stay in step.
constexpr char kSerial[] = "VZBENCH000000001";
constexpr char kPin[] = "12345678";
// The openssl reference takes the key as hex through -K, while the module and evpDes3 take kKey's
// raw 24 bytes; both constants must name the same key or the reference ciphers differ from the
// module's.
const std::string kKeyHex = "303132333435363738396162636465666768696a6b6c6d6e";  // "0123456789abcdefghijklmn"
const std::string kKey = "0123456789abcdefghijklmn";

// Any failure ends the process with status 1; in a child, that makes runChild() in the driver die
// too, with the child's output.
[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "crypto_bench: %s\n", what.c_str());
  std::exit(1);
}

// Steady-clock seconds as a double; every timing in this file, throughput or latency, is taken
// with it.
double secondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Sorts a copy and takes the upper middle: for five values that is index 2, for four values index
// 2 (the larger of the two middle ones).
double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// The machine is shared: the fastest of several runs is the one least
// disturbed, for the module and its reference alike.
double best(const std::vector<double>& values) { return *std::min_element(values.begin(), values.end()); }

// The build tree is the parent of the directory holding this executable; lib/ and bin/ under it
// give the module and the softkey tool.
fs::path buildDir() { return fs::path(vz::ownDirectory()).parent_path(); }

// ---- child processes ------------------------------------------------------

struct ChildRun {
  // Wall time from spawning the child to its exit, so it includes process start and the reading of
  // its output.
  double seconds = 0;
  // Peak resident memory as the child's exit status reports it, compared between module and
  // reference.
  double peakMiB = 0;
  std::string output;
};

// Runs argv with the driver's environment; its time, peak RSS and stdout.
ChildRun runChild(const std::vector<std::string>& argv) {
  const auto start = Clock::now();
  vz::test::ChildProcess child(argv);
  ChildRun run;
  // Reading all output before wait() lets a child that writes much finish instead of blocking on a
  // full pipe.
  run.output = child.readAll();
  const vz::test::ChildProcess::Exit exit = child.wait();
  run.seconds = secondsSince(start);
  run.peakMiB = exit.peakMiB;
  // The message uses argv[0] and argv[1], so every argv passed here has at least two words.
  if (!exit.exitedWith(0)) die("child failed: " + argv[0] + " " + argv[1] + "\n" + run.output);
  return run;
}

// CPU time of each thread of this process in nanoseconds (the scheduler's
// account, finer than the clock ticks of /proc/.../stat).
std::map<int, long> threadCpuNs() {
  // Keyed by thread id; the first number of schedstat is the time the thread ran, in nanoseconds.
  std::map<int, long> ns;
  DIR* dir = opendir("/proc/self/task");
  if (dir == nullptr) return ns;
  while (dirent* entry = readdir(dir)) {
    // Skips "." and "..". A thread that exits between readdir and the read simply yields no entry.
    if (entry->d_name[0] == '.') continue;
    std::ifstream schedstat(std::string("/proc/self/task/") + entry->d_name + "/schedstat");
    long runNs = 0;
    if (schedstat >> runNs) ns[std::atoi(entry->d_name)] = runNs;
  }
  closedir(dir);
  return ns;
}

// Child: ORVGetFileDigest of a file larger than 500 MiB (a progress job),
// with every thread's CPU sampled meanwhile. Prints the display thread's and
// the GUI thread's CPU seconds.
int childFileDigest(const char* path) {
  // Threads that existed before the call, the main thread aside, are ignored below, so only
  // threads started afterwards are counted.
  const std::map<int, long> before = threadCpuNs();
  std::map<int, long> last;
  std::vector<int> order;  // new threads in the order they were first seen
  std::atomic<bool> running{true};
  // Every 5 ms the sampler keeps each new thread's latest CPU total, so a thread that exits still
  // leaves its last figure in `last`.
  std::thread sampler([&] {
    while (running) {
      for (const auto& [tid, ns] : threadCpuNs()) {
        // The main thread (tid equal to the pid) is always sampled, but it is never added to
        // `order`.
        if (before.count(tid) != 0 && tid != getpid()) continue;
        if (last.count(tid) == 0 && tid != getpid()) order.push_back(tid);
        last[tid] = ns;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  unsigned char digest[50];
  std::uint32_t length = 50;
  const auto start = Clock::now();
  // Main-thread CPU around the call gives gui_cpu: what the calling thread spent while the job
  // ran.
  const long mainBefore = threadCpuNs()[getpid()];
  try {
    ORVGetFileDigest(path, nullptr, 0, digest, &length);
  } catch (const char* message) {
    die(message);
  }
  const double wall = secondsSince(start);
  const long mainAfter = threadCpuNs()[getpid()];
  running = false;
  sampler.join();
  // The worker is the thread that hashed; the job started its display
  // thread just before it, after the application's own threads.
  int worker = -1, display = -1;
  for (int tid : order) {
    if (tid != getpid() && (worker < 0 || last[tid] > last[worker])) worker = tid;
  }
  for (int tid : order) {
    if (tid != getpid() && tid < worker && tid > display) display = tid;
  }
  constexpr double kNsPerSecond = 1e9;
  // -1 marks a thread that was not found, so the driver's percentages come out negative rather
  // than silently zero.
  auto cpu = [&](int tid) { return tid < 0 ? -1.0 : static_cast<double>(last[tid]) / kNsPerSecond; };
  std::vector<int> jobThreads = order;
  // The driver's sscanf reads the first four fields in this order; the thread count is printed but
  // not parsed.
  std::printf("wall=%.3f display_cpu=%.3f worker_cpu=%.3f gui_cpu=%.3f threads=%zu\n", wall, cpu(display), cpu(worker),
              static_cast<double>(mainAfter - mainBefore) / kNsPerSecond, jobThreads.size());
  return 0;
}

// Logs in to the bench key for the rest of the process: the module then
// finds the key open and logged in, as beside a token store, and asks no PIN.
class HeldKey {
 public:
  // Opens a session on the first slot with a token and logs in as user; the login lasts as long as
  // this object, which main() and childDecryptFile() scope around the calls that need the key.
  HeldKey() {
    std::string error;
    module_ = vz::Pkcs11Module::load(std::getenv("VIDOZOZIR_PKCS11_MODULE"), &error);
    if (!module_) die(error);
    auto* p11 = module_->functions();
    // Only CKR_OK is accepted here.
    if (p11->C_Initialize(nullptr) != CKR_OK) die("C_Initialize failed");
    CK_SLOT_ID slots[8];
    CK_ULONG count = 8;
    if (p11->C_GetSlotList(CK_TRUE, slots, &count) != CKR_OK || count == 0) die("no key");
    if (p11->C_OpenSession(slots[0], CKF_SERIAL_SESSION, nullptr, nullptr, &session_) != CKR_OK) die("no session");
    auto* pin = reinterpret_cast<CK_UTF8CHAR*>(const_cast<char*>(kPin));
    // The PIN is passed with its length and no terminator, as PKCS#11 expects.
    if (p11->C_Login(session_, CKU_USER, pin, std::strlen(kPin)) != CKR_OK) die("C_Login failed");
  }
  CK_FUNCTION_LIST* functions() const { return module_->functions(); }
  CK_SESSION_HANDLE session() const { return session_; }

  // The private key with the given CKA_ID.
  CK_OBJECT_HANDLE privateKey(const std::string& id) const {
    CK_OBJECT_CLASS privateClass = CKO_PRIVATE_KEY;
    // The pattern's CKA_ID is the id's bytes followed by two zero bytes, so the key is found only
    // if it was stored with that exact value.
    Bytes value(id.begin(), id.end());
    value.push_back(0);
    value.push_back(0);
    CK_ATTRIBUTE pattern[] = {{CKA_CLASS, &privateClass, sizeof privateClass}, {CKA_ID, value.data(), value.size()}};
    auto* p11 = functions();
    CK_OBJECT_HANDLE key = CK_INVALID_HANDLE;
    CK_ULONG found = 0;
    p11->C_FindObjectsInit(session_, pattern, 2);
    // At most one handle is asked for, so found is 0 or 1; 0 ends the run.
    p11->C_FindObjects(session_, &key, 1, &found);
    p11->C_FindObjectsFinal(session_);
    if (found != 1) die("no private key " + id);
    return key;
  }

 private:
  std::unique_ptr<vz::Pkcs11Module> module_;
  CK_SESSION_HANDLE session_ = CK_INVALID_HANDLE;
};

int childEncryptFile(const char* source, const char* target, const char* certificateFile) {
  std::ifstream in(certificateFile, std::ios::binary);
  // Reads the whole DER certificate written by benchFiles(); encryption needs only this public
  // part, so this child holds no key login.
  const Bytes certificate((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  try {
    ORVEncryptFile(source, target, certificate.data(), static_cast<std::uint32_t>(certificate.size()), nullptr, 0);
  } catch (const char* message) {
    die(message);
  }
  return 0;
}

int childDecryptFile(const char* source, const char* target) {
  // Decryption needs the private key, so this child logs in first and the module asks no PIN.
  const HeldKey key;
  try {
    ORVDecryptFile(source, target, nullptr, 0);
  } catch (const char* message) {
    die(message);
  }
  return 0;
}

// ---- the driver -------------------------------------------------------------

struct Setup {
  // Private temporary directory holding the key store, the runtime directory and every scratch
  // file; main() removes it at the end.
  fs::path dir;
  // This executable's canonical path, used to start the children.
  std::string self;
  Bytes encryptionCertificate;
  Bytes signingCertificate;
};

void writePattern(const fs::path& path, std::uint64_t size) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  std::vector<char> block(1 << 20);
  std::uint64_t state = 0x9E3779B97F4A7C15ull;
  for (std::uint64_t done = 0; done < size; done += block.size()) {
    for (std::size_t i = 0; i < block.size(); i += 8) {
      state ^= state << 13;
      state ^= state >> 7;
      state ^= state << 17;
      std::memcpy(&block[i], &state, 8);
    }
    // Each block is generated in full, but only the part below `size` is written.
    out.write(block.data(), static_cast<std::streamsize>(std::min<std::uint64_t>(block.size(), size - done)));
  }
  if (!out) die("cannot write " + path.string());
}

// Any non-zero status from the shell ends the bench; the returned string is always empty.
std::string sh(const std::string& command) {
  const int status = std::system(command.c_str());
  if (status != 0) die("command failed: " + command);
  return {};
}

Bytes selectCertificate(std::uint32_t keyUse) {
  char provider[300], container[300];
  std::uint32_t type = 0, spec = 0, length = 0;
  unsigned char certificate[4096];
  try {
    // A current certificate of that use is returned without a window; the result is copied out by
    // its reported length.
    ORVSelCert(keyUse, 0, nullptr, 0, provider, container, &type, &spec, certificate, &length);
  } catch (const char* message) {
    die(message);
  }
  return Bytes(certificate, certificate + length);
}

// Every caller passes an empty unit, and ratio is reference time over module time, so 1.0 means
// equal speed and above 1.0 means the module is faster.
void printRow(const char* what, double module, double reference, const char* unit, double ratio, const char* goal) {
  std::printf("  %-44s %10.3f %s  ref %10.3f %s  ratio %.3f  (%s)\n", what, module, unit, reference, unit, ratio, goal);
}

void benchFileDigest(const Setup& s, std::uint64_t size) {
  const fs::path file = s.dir / "digest.bin";
  writePattern(file, size);
  // This unmeasured first read puts the file in the page cache, so neither side in the rounds
  // below pays for the disk.
  runChild({"sha1sum", file.string()});  // page cache warm for both
  std::vector<double> module, reference, moduleMem, referenceMem, display, gui;
  // The reference and the module alternate within each round, so drift in the machine's load
  // touches both sides.
  for (int round = 0; round < 5; ++round) {
    const ChildRun ref = runChild({"sha1sum", file.string()});
    const ChildRun mod = runChild({s.self, "--child", "file-digest", file.string()});
    reference.push_back(ref.seconds);
    referenceMem.push_back(ref.peakMiB);
    module.push_back(mod.seconds);
    moduleMem.push_back(mod.peakMiB);
    double wall = 0, displayCpu = 0, workerCpu = 0, guiCpu = 0;
    std::sscanf(mod.output.c_str(), "wall=%lf display_cpu=%lf worker_cpu=%lf gui_cpu=%lf", &wall, &displayCpu,
                &workerCpu, &guiCpu);
    // CPU share of one core: 0.05 s of display CPU over a 2.5 s call gives 2 %.
    display.push_back(100.0 * displayCpu / wall);
    gui.push_back(100.0 * guiCpu / wall);
  }
  const double mib = static_cast<double>(size) / (1 << 20);
  std::printf("ORVGetFileDigest of %.0f MiB (best of %zu, child processes)\n", mib, module.size());
  // Example: 1024 MiB with a best module time of 2.2 s and a best sha1sum time of 2.0 s gives 465
  // and 512 MiB/s and a ratio of 0.909.
  printRow("throughput MiB/s (sha1sum)", mib / best(module), mib / best(reference), "", best(reference) / best(module),
           ">= 0.9");
  std::printf("  %-44s %10.1f MiB  sha1sum %.1f MiB  (< 64 MiB)\n", "peak RSS", median(moduleMem), median(referenceMem));
  std::printf("  %-44s %10.2f %%  GUI thread %.2f %%  (< 2 %% of one core)\n", "display thread CPU", median(display),
              median(gui));
  fs::remove(file);
}

void benchDigest(std::uint64_t size) {
  Bytes data(size);
  // A cheap fill that keeps the buffer from being all zeros; both sides hash the same bytes.
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<unsigned char>(i * 2654435761u >> 13);
  std::vector<double> module, reference;
  for (int round = 0; round < 7; ++round) {
    unsigned char digest[50];
    std::uint32_t length = 50;
    auto start = Clock::now();
    ORVGetDigest(data.data(), data.size(), nullptr, 0, digest, &length);
    module.push_back(secondsSince(start));
    unsigned int evpLength = 0;
    unsigned char evp[EVP_MAX_MD_SIZE];
    start = Clock::now();
    EVP_Digest(data.data(), data.size(), evp, &evpLength, EVP_sha1(), nullptr);
    reference.push_back(secondsSince(start));
    // Only 20 bytes are compared, the length of a SHA-1 digest, so the module's default digest
    // must be SHA-1 or the run stops.
    if (std::memcmp(evp, digest, 20) != 0) die("digests differ");
  }
  const double mib = static_cast<double>(size) / (1 << 20);
  std::printf("ORVGetDigest of %.0f MiB in memory (best of %zu)\n", mib, module.size());
  printRow("throughput MiB/s (EVP_Digest)", mib / best(module), mib / best(reference), "", best(reference) / best(module),
           ">= 0.95");
}

void benchFiles(const Setup& s, std::uint64_t size) {
  const fs::path plain = s.dir / "plain.bin", sealed = s.dir / "sealed.enc", opened = s.dir / "opened.bin";
  const fs::path refSealed = s.dir / "ref.enc", refOpened = s.dir / "ref.dec", cert = s.dir / "enc.der";
  writePattern(plain, size);
  // The encryption certificate goes into a file because the encrypt child takes it by path.
  std::ofstream(cert, std::ios::binary)
      .write(reinterpret_cast<const char*>(s.encryptionCertificate.data()),
             static_cast<std::streamsize>(s.encryptionCertificate.size()));
  std::vector<double> enc, dec, refEnc, refDec, encMem, decMem, refEncMem, refDecMem;
  for (int round = 0; round < 3; ++round) {
    // Outputs of the previous round are removed, so every child writes a new file.
    for (const auto& f : {sealed, opened, refSealed, refOpened}) fs::remove(f);
    const ChildRun e = runChild({s.self, "--child", "encrypt-file", plain.string(), sealed.string(), cert.string()});
    // -nopad needs a length that is a multiple of 8 bytes; the sizes here are whole MiB, so they
    // always are.
    const ChildRun re = runChild({"openssl", "enc", "-des-ede3-ecb", "-nopad", "-K", kKeyHex, "-in", plain.string(),
                                  "-out", refSealed.string()});
    const ChildRun d = runChild({s.self, "--child", "decrypt-file", sealed.string(), opened.string()});
    const ChildRun rd = runChild({"openssl", "enc", "-d", "-des-ede3-ecb", "-nopad", "-K", kKeyHex, "-in",
                                  refSealed.string(), "-out", refOpened.string()});
    enc.push_back(e.seconds);
    encMem.push_back(e.peakMiB);
    refEnc.push_back(re.seconds);
    refEncMem.push_back(re.peakMiB);
    dec.push_back(d.seconds);
    decMem.push_back(d.peakMiB);
    refDec.push_back(rd.seconds);
    refDecMem.push_back(rd.peakMiB);
    // Only the size is checked in every round; the content is compared once, after the last round.
    if (fs::file_size(opened) != size) die("decrypted file has the wrong size");
  }
  if (std::system(("cmp -s " + plain.string() + " " + opened.string()).c_str()) != 0) die("round trip differs");
  const double mib = static_cast<double>(size) / (1 << 20);
  std::printf("ORVEncryptFile / ORVDecryptFile of %.0f MiB with a certificate (best of %zu, child processes)\n", mib,
              enc.size());
  printRow("encrypt MiB/s (openssl enc -des-ede3-ecb)", mib / best(enc), mib / best(refEnc), "", best(refEnc) / best(enc),
           ">= 0.9");
  printRow("decrypt MiB/s (openssl enc -d)", mib / best(dec), mib / best(refDec), "", best(refDec) / best(dec),
           ">= 0.9");
  std::printf("  %-44s %10.1f / %.1f MiB  openssl %.1f / %.1f MiB  (< 32 MiB)\n", "peak RSS encrypt / decrypt",
              median(encMem), median(decMem), median(refEncMem), median(refDecMem));
  for (const auto& f : {plain, sealed, opened, refSealed, refOpened}) fs::remove(f);
}

double evpDes3(Bytes& buffer, bool encrypt) {
  const auto start = Clock::now();
  // Context creation and cleanup are inside the timing, just as each module call sets up its own
  // cipher.
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  EVP_CipherInit_ex(ctx, EVP_des_ede3_ecb(), nullptr, reinterpret_cast<const unsigned char*>(kKey.data()), nullptr,
                    encrypt ? 1 : 0);
  // With padding off, the output has the same length as the input, which lets the cipher run in
  // place; the length must be a multiple of 8.
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  int n = 0;
  EVP_CipherUpdate(ctx, buffer.data(), &n, buffer.data(), static_cast<int>(buffer.size()));
  EVP_CIPHER_CTX_free(ctx);
  return secondsSince(start);
}

void benchData(std::uint64_t size) {
  // The 64 spare bytes give room in case ORVEncryptData writes more than `size`; the capacity
  // passed is buffer.size().
  Bytes buffer(size + 64);
  std::vector<double> enc, dec, refEnc, refDec;
  for (int round = 0; round < 5; ++round) {
    // Length goes in as the plaintext size and comes back updated by each call; after the round
    // trip it must equal `size` again.
    std::uint64_t length = size;
    auto start = Clock::now();
    ORVEncryptData(buffer.data(), &length, buffer.size(), nullptr, 0, reinterpret_cast<const unsigned char*>(kKey.data()),
                   24);
    enc.push_back(secondsSince(start));
    start = Clock::now();
    ORVDecryptData(buffer.data(), &length, reinterpret_cast<const unsigned char*>(kKey.data()), 24);
    dec.push_back(secondsSince(start));
    if (length != size) die("data round trip has the wrong size");
    // By now the buffer holds plaintext again, and the reference times the same number of bytes on
    // a copy, so the module's buffer is not disturbed.
    Bytes same(buffer.begin(), buffer.begin() + static_cast<long>(size));
    refEnc.push_back(evpDes3(same, true));
    refDec.push_back(evpDes3(same, false));
  }
  const double mib = static_cast<double>(size) / (1 << 20);
  std::printf("ORVEncryptData / ORVDecryptData of %.0f MiB in place (best of %zu)\n", mib, enc.size());
  printRow("encrypt MiB/s (EVP DES-EDE3-ECB)", mib / best(enc), mib / best(refEnc), "", best(refEnc) / best(enc),
           ">= 0.9");
  printRow("decrypt MiB/s (EVP DES-EDE3-ECB)", mib / best(dec), mib / best(refDec), "", best(refDec) / best(dec),
           ">= 0.9");
}

void benchSignatures(const Setup& s, const HeldKey& key, int rounds) {
  const Bytes data(1024, 0x5A);
  Bytes record(5000);
  std::vector<double> sign, verify, directSign, directVerify;
  // The bench's key is the current certificate: no window.
  ORVSetCert(std::string());
  selectCertificate(PELLIX_KEY_USE_SIGNING);
  // Builds "VZ-VZBENCH000000001-SIGN", the CKA_ID form that privateKey() then pads with two zero
  // bytes.
  const CK_OBJECT_HANDLE privateKey = key.privateKey(std::string(kSerial).insert(0, "VZ-") + "-SIGN");
  const unsigned char* der = s.signingCertificate.data();
  const vz::X509Ptr cert(d2i_X509(nullptr, &der, static_cast<long>(s.signingCertificate.size())));
  const vz::EvpPkeyPtr publicKey(cert ? X509_get_pubkey(cert.get()) : nullptr);
  if (!publicKey) die("the signing certificate does not decode");
  // 35 bytes: these 15 fixed bytes followed by twenty 0x11 bytes; C_Sign signs all 35, and the
  // reference check below gets only the last 20.
  Bytes info = {0x30, 0x21, 0x30, 0x09, 0x06, 0x05, 0x2b, 0x0e, 0x03, 0x02, 0x1a, 0x05, 0x00, 0x04, 0x14};
  info.resize(35, 0x11);
  for (int round = 0; round < rounds; ++round) {
    std::uint32_t length = static_cast<std::uint32_t>(record.size());
    auto start = Clock::now();
    ORVSignData(data.data(), data.size(), nullptr, 0, record.data(), &length);
    sign.push_back(secondsSince(start));
    start = Clock::now();
    ORVVerifyData(data.data(), data.size(), record.data(), length);
    verify.push_back(secondsSince(start));

    CK_MECHANISM mechanism{CKM_RSA_PKCS, nullptr, 0};
    unsigned char signature[512];
    CK_ULONG signatureLength = sizeof signature;
    start = Clock::now();
    // C_SignInit is inside the timing because each one-part C_Sign needs a fresh init; this is the
    // module's floor for the comparison.
    if (key.functions()->C_SignInit(key.session(), &mechanism, privateKey) != CKR_OK ||
        key.functions()->C_Sign(key.session(), info.data(), info.size(), signature, &signatureLength) != CKR_OK) {
      die("C_Sign failed");
    }
    directSign.push_back(secondsSince(start));
    start = Clock::now();
    // A new verify context each round keeps its setup inside the measurement, as in the sign path.
    const vz::EvpPkeyCtxPtr ctx(EVP_PKEY_CTX_new(publicKey.get(), nullptr));
    const int verified = ctx && EVP_PKEY_verify_init(ctx.get()) == 1 &&
                                 EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) == 1 &&
                                 EVP_PKEY_CTX_set_signature_md(ctx.get(), EVP_sha1()) == 1
                             ? EVP_PKEY_verify(ctx.get(), signature, signatureLength, info.data() + 15, 20)
                             : 0;
    directVerify.push_back(secondsSince(start));
    if (verified != 1) die("reference verification failed");
  }
  std::printf("ORVSignData / ORVVerifyData of 1 KiB (median of %d, the key held open and logged in)\n", rounds);
  const double ms = 1000.0;
  // Overhead is the difference of the medians, not the median of per-round differences.
  std::printf("  %-44s %10.3f ms  C_Sign %.3f ms  module overhead %.3f ms  (< 1 ms)\n", "sign latency",
              median(sign) * ms, median(directSign) * ms, (median(sign) - median(directSign)) * ms);
  std::printf("  %-44s %10.3f ms  EVP_PKEY_verify %.3f ms  module overhead %.3f ms  (< 1 ms)\n", "verify latency",
              median(verify) * ms, median(directVerify) * ms, (median(verify) - median(directVerify)) * ms);
}

Setup prepare(const char* argv0) {
  Setup s;
  char pattern[] = "/tmp/vz-crypto-bench-XXXXXX";
  if (mkdtemp(pattern) == nullptr) die("mkdtemp failed");
  s.dir = pattern;
  s.self = fs::canonical("/proc/self/exe").string();
  (void)argv0;
  setenv("SOFTKEY_DIR", (s.dir / "keys").c_str(), 1);
  // Overwrites any value already set, so the bench always loads this tree's module, in itself and
  // in every child it starts.
  setenv("VIDOZOZIR_PKCS11_MODULE", (buildDir() / "lib" / "libsoftkey-pkcs11.so").c_str(), 1);
  // offscreen is set only when the caller chose no platform, so a display can still be asked for.
  setenv("QT_QPA_PLATFORM", "offscreen", 0);
  // A runtime directory is made only if none is set, with owner-only permissions.
  if (std::getenv("XDG_RUNTIME_DIR") == nullptr) {
    fs::create_directory(s.dir / "run");
    fs::permissions(s.dir / "run", fs::perms::owner_all);
    setenv("XDG_RUNTIME_DIR", (s.dir / "run").c_str(), 1);
  }
  const std::string tool = (buildDir() / "bin" / "softkey").string();
  // The key is created and enrolled before any certificate is selected; the children inherit
  // SOFTKEY_DIR and so see the same key.
  sh(tool + " create " + kSerial + " --pin " + kPin + " --so-pin 87654321 > /dev/null");
  sh(tool + " enrol " + kSerial + " --pin " + kPin + " > /dev/null");
  s.encryptionCertificate = selectCertificate(PELLIX_KEY_USE_ENCRYPTION);
  s.signingCertificate = selectCertificate(PELLIX_KEY_USE_SIGNING);
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  // Children need at least a subcommand and one argument; encrypt-file and decrypt-file also check
  // their exact counts.
  if (argc >= 4 && std::strcmp(argv[1], "--child") == 0) {
    const std::string what = argv[2];
    if (what == "file-digest") return childFileDigest(argv[3]);
    if (what == "encrypt-file" && argc == 6) return childEncryptFile(argv[3], argv[4], argv[5]);
    if (what == "decrypt-file" && argc == 5) return childDecryptFile(argv[3], argv[4]);
    die("unknown child " + what);
  }
  // --quick counts only as the sole argument; anything else gives the full sizes.
  const bool quick = argc == 2 && std::strcmp(argv[1], "--quick") == 0;
  const Setup setup = prepare(argv[0]);
  // Even the quick size of 600 MiB stays above the 500 MiB at which ORVGetFileDigest runs as a
  // progress job, so the display-thread figures still mean something.
  benchFileDigest(setup, quick ? (600ull << 20) : (1ull << 30));
  benchDigest(64ull << 20);
  benchFiles(setup, quick ? (16ull << 20) : (256ull << 20));
  benchData(16ull << 20);
  {
    const HeldKey key;
    benchSignatures(setup, key, quick ? 21 : 201);
  }
  fs::remove_all(setup.dir);
  return 0;
}
