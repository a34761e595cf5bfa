// ORVReadSignPic as a signing host calls it, a size query and its fetch, with
// one seal on the software key (and the enrolled certificates and keys, and
// ten other files), beside the floor under it: the same slot reads made
// directly through the key library.
#include <benchmark/benchmark.h>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "plugin/Yastel.h"
#include "tests/support/softkey_fixture.h"
#include "tokenstore/Olbrith.h"

namespace {

constexpr char kSlot[] = "ORVBmpFile1";
constexpr unsigned long kSlotSize = 8192;
constexpr std::size_t kPictureBytes = 6000;  // a seal picture of a realistic size
const std::string kName = "SealName";

unsigned long openTheOneKey() {
  std::vector<std::vector<char>> buffers(OLBRITH_LIST_BUFFERS, std::vector<char>(500));
  std::vector<char*> serials;
  for (auto& b : buffers) serials.push_back(b.data());
  unsigned long count = 0;
  unsigned long session = 0;
  if (ORVListToken(serials.data(), &count) != 1 || count != 1 || ORVOpenDevice(&session, serials[0]) != 1) {
    throw std::runtime_error("cannot open the benchmark key");
  }
  return session;
}

// A key directory with one enrolled key, one seal in slot 1 and ten other
// files; the key stays open (as a host keeps it) for the whole run.
class BenchKey {
 public:
  BenchKey() {
    keys_.createKey();
    session_ = openTheOneKey();
    for (int i = 1; i <= 10; ++i) CreFileEx(session_, 512, ("OtherFile" + std::to_string(i)).c_str());
    std::vector<unsigned char> slot;
    const auto c = static_cast<std::uint32_t>(1 + kName.size() + 2 + kPictureBytes);
    for (int shift = 0; shift < 32; shift += 8) slot.push_back(static_cast<unsigned char>(c >> shift));
    slot.push_back(static_cast<unsigned char>(kName.size()));
    slot.insert(slot.end(), kName.begin(), kName.end());
    slot.insert(slot.end(), {0x01, 0x02});
    slot.resize(4 + c, 0x5A);
    if (CreFileEx(session_, kSlotSize, kSlot) != 1 || WriteFile(session_, 0, slot.data(), slot.size(), kSlot) != 1) {
      throw std::runtime_error("cannot write the seal");
    }
  }
  ~BenchKey() { ORVCloseDevice(session_); }
  BenchKey(const BenchKey&) = delete;
  BenchKey& operator=(const BenchKey&) = delete;
  unsigned long session() const { return session_; }

 private:
  vz::test::SoftKeyDir keys_;
  unsigned long session_ = 0;
};

BenchKey& benchKey() {
  static BenchKey key;
  return key;
}

void BM_ReadSignPic(benchmark::State& state) {
  const unsigned long session = benchKey().session();
  std::vector<unsigned char> picture(kSlotSize);
  for (auto _ : state) {
    unsigned long length = 0;
    if (ORVReadSignPic(session, nullptr, &length) != 1) state.SkipWithError("size query failed");
    if (ORVReadSignPic(session, picture.data(), &length) != 1) state.SkipWithError("fetch failed");
    benchmark::DoNotOptimize(picture.data());
  }
}

// The floor: the reads any slot reader makes (three names, then the chosen
// slot's length word and content) straight through the key library.
void BM_DirectSlotReads(benchmark::State& state) {
  const unsigned long session = benchKey().session();
  std::vector<unsigned char> buffer(kSlotSize);
  for (auto _ : state) {
    for (const char* file : {"ORVBmpFile1", "ORVBmpFile2", "ORVBmpFile3"}) {
      if (ExistFiles(session, file) == 1) ReadFileBytes(session, 0, buffer.data(), 204, file);
    }
    for (int round = 0; round < 2; ++round) {  // size query and fetch each read the slot
      ExistFiles(session, kSlot);
      ReadFileBytes(session, 0, buffer.data(), 4, kSlot);
      ReadFileBytes(session, 4, buffer.data(), 1 + kName.size() + 2 + kPictureBytes, kSlot);
    }
    benchmark::DoNotOptimize(buffer.data());
  }
}

BENCHMARK(BM_ReadSignPic)->Unit(benchmark::kMillisecond)->Repetitions(9)->ReportAggregatesOnly(true);
BENCHMARK(BM_DirectSlotReads)->Unit(benchmark::kMillisecond)->Repetitions(9)->ReportAggregatesOnly(true);

}  // namespace

BENCHMARK_MAIN();
