// ListToken + OpenDevice + CloseDevice, the opening round of every action,
// through p11-kit's proxy with three modules registered (the software key,
// SoftHSM2 with an initialised token and its spare, OpenSC as its package
// registers it) beside the software key's module reached directly. Target:
// ratio ≤ 1.5.
//
// Each side runs in a child process of its own (the token store keeps the
// module it was given for the life of the process), the p11-kit side in a
// p11-kit configuration of its own (tests/support/p11kit_home.h): as another
// user when this runs as root. Sides alternate; each reports the median of
// its rounds, and the best median of each side counts.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/support/p11kit_home.h"
#include "tests/support/softhsm_fixture.h"
#include "tests/support/softkey_fixture.h"
#include "tokenstore/Olbrith.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kRounds = 200;
constexpr int kRuns = 5;

// The child: kRounds opening rounds on the one key; prints the median in µs.
int measure() {
  std::vector<std::vector<char>> buffers(OLBRITH_LIST_BUFFERS, std::vector<char>(500));
  std::vector<char*> serials;
  for (auto& buffer : buffers) serials.push_back(buffer.data());
  std::vector<double> micros;
  for (int round = 0; round < kRounds; ++round) {
    const auto start = Clock::now();
    unsigned long count = 0, session = 0;
    if (ListToken(serials.data(), &count) != 1 || count != 1 || OpenDevice(&session, serials[0]) != 1) {
      std::fprintf(stderr, "round %d: no single key to open (ListToken count %lu)\n", round, count);
      return 1;
    }
    CloseDevice(session);
    micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  std::nth_element(micros.begin(), micros.begin() + kRounds / 2, micros.end());
  std::printf("%.1f\n", micros[kRounds / 2]);
  return 0;
}

double runSide(const std::string& command) {
  FILE* child = popen(command.c_str(), "r");
  if (child == nullptr) throw std::runtime_error("cannot start " + command);
  double median = -1;
  if (std::fscanf(child, "%lf", &median) != 1) median = -1;
  if (pclose(child) != 0 || median < 0) throw std::runtime_error("the measuring child failed: " + command);
  return median;
}

int compare() {
  vz::test::SoftKeyDir keys;
  vz::test::SoftKeySpec spec;
  spec.serial = "VZBENCHP11KIT001";
  keys.createKey(spec);  // enrolled: certificates and key pairs on the key, as users have them
  vz::test::SoftHsmDir hsm;
  hsm.initToken({.label = "Bench HSM"});
  vz::test::P11KitHome home;
  const std::filesystem::path staged = home.stage({"p11kit_bench"}, {"libOlbrith.so", "libsoftkey-pkcs11.so"});
  const std::string softkey = (staged / "lib" / "libsoftkey-pkcs11.so").string();
  home.registerModule("vidozozir-softkey", softkey);
  home.registerModule("softhsm2", vz::test::softhsmModule());
  home.handOver(keys.path());
  home.handOver(hsm.path());
  const std::vector<std::string> common = {"SOFTKEY_DIR=" + keys.path().string(),
                                           "SOFTHSM2_CONF=" + hsm.configFile().string(), "-VIDOZOZIR_TOKEN_URI",
                                           "-SOFTKEY_FAULT"};
  auto side = [&](const std::string& module) {
    std::vector<std::string> env = common;
    env.push_back("VIDOZOZIR_PKCS11_MODULE=" + module);
    return home.shellCommand({(staged / "bin" / "p11kit_bench").string(), "--measure"}, env);
  };
  const std::string direct = side(softkey);
  const std::string proxy = side("p11-kit");
  double bestDirect = 1e300, bestProxy = 1e300;
  for (int run = 0; run < kRuns; ++run) {
    bestDirect = std::min(bestDirect, runSide(direct));
    bestProxy = std::min(bestProxy, runSide(proxy));
  }
  std::printf("ListToken + OpenDevice + CloseDevice, median of %d rounds, best of %d runs\n", kRounds, kRuns);
  std::printf("  software key directly        %8.1f us\n", bestDirect);
  std::printf("  p11-kit proxy, three modules %8.1f us\n", bestProxy);
  std::printf("  ratio %.2f (target <= 1.5)\n", bestProxy / bestDirect);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    if (argc > 1 && std::strcmp(argv[1], "--measure") == 0) return measure();
    return compare();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "p11kit_bench: %s\n", e.what());
    return 1;
  }
}
