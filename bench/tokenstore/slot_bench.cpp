// One seal-slot write and one slot read as the seal manager does them, on the
// software key with ten other data objects present (and the enrolled
// certificates and keys): the whole open-use-close round of each action.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/dynamic_library.h"
#include "tokenstore/Olbrith.h"

namespace {

namespace fs = std::filesystem;

constexpr char kSlot[] = "ORVBmpFile1";
constexpr unsigned long kSlotSize = 8192;

unsigned long openTheOneKey() {
  std::vector<std::vector<char>> buffers(OLBRITH_LIST_BUFFERS, std::vector<char>(500));
  std::vector<char*> serials;
  for (auto& b : buffers) serials.push_back(b.data());
  unsigned long count = 0;
  unsigned long session = 0;
  if (ListToken(serials.data(), &count) != 1 || count != 1 || OpenDevice(&session, serials[0]) != 1) {
    throw std::runtime_error("cannot open the benchmark key");
  }
  return session;
}

// A key directory with one enrolled key, the slot file and ten other files.
class BenchKey {
 public:
  BenchKey() {
    char pattern[] = "/tmp/vz-slot-bench-XXXXXX";
    if (mkdtemp(pattern) == nullptr) throw std::runtime_error("mkdtemp");
    dir_ = pattern;
    const fs::path bin = vz::ownDirectory();
    setenv("SOFTKEY_DIR", dir_.c_str(), 1);
    setenv("VIDOZOZIR_PKCS11_MODULE", (bin.parent_path() / "lib" / "libsoftkey-pkcs11.so").c_str(), 1);
    const std::string tool = (bin / "softkey").string();
    if (std::system((tool + " create BENCH0001 --pin 12345678 --so-pin 87654321 >/dev/null && " + tool +
                     " enrol BENCH0001 --pin 12345678 >/dev/null").c_str()) != 0) {
      throw std::runtime_error("softkey failed");
    }
    const unsigned long session = openTheOneKey();
    for (int i = 1; i <= 10; ++i) CreFileEx(session, 512, ("OtherFile" + std::to_string(i)).c_str());
    CreFileEx(session, kSlotSize, kSlot);
    CloseDevice(session);
  }
  ~BenchKey() { fs::remove_all(dir_); }

 private:
  fs::path dir_;
};

BenchKey& benchKey() {
  static BenchKey key;
  return key;
}

void BM_SlotWrite(benchmark::State& state) {
  benchKey();
  std::vector<unsigned char> slot(kSlotSize);
  unsigned char round = 0;
  for (auto _ : state) {
    for (auto& b : slot) b = round;
    ++round;
    const unsigned long session = openTheOneKey();
    if (ExistFiles(session, kSlot) != 1) CreFileEx(session, kSlotSize, kSlot);
    if (WriteFile(session, 0, slot.data(), kSlotSize, kSlot) != 1) state.SkipWithError("WriteFile failed");
    CloseDevice(session);
  }
}

void BM_SlotRead(benchmark::State& state) {
  benchKey();
  std::vector<unsigned char> content(kSlotSize);
  for (auto _ : state) {
    const unsigned long session = openTheOneKey();
    unsigned char word[4] = {};
    if (ExistFiles(session, kSlot) != 1 || ReadFileBytes(session, 0, word, 4, kSlot) != 1 ||
        ReadFileBytes(session, 4, content.data(), kSlotSize - 4, kSlot) != 1) {
      state.SkipWithError("slot read failed");
    }
    CloseDevice(session);
    benchmark::DoNotOptimize(content.data());
  }
}

BENCHMARK(BM_SlotWrite)->Unit(benchmark::kMillisecond)->Iterations(20)->Repetitions(7)->ReportAggregatesOnly(true);
BENCHMARK(BM_SlotRead)->Unit(benchmark::kMillisecond)->Iterations(50)->Repetitions(7)->ReportAggregatesOnly(true);

}  // namespace

BENCHMARK_MAIN();
