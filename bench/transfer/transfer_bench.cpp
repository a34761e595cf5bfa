// The transfer library beside curl, in one run, on loopback:
//
//   UploadFile of a 5 MiB file          vs  curl -F of the same file
//     (to a server that reads and drops the body; median of several runs;
//      curl's own %{time_total}, so its process start is not counted)
//   DownUrlFile of 256 MiB (request     vs  curl -o
//     path: window, reader thread in        (each in a child process: time of
//     4095-byte pieces, display thread,      the transfer, peak RSS)
//     in a Qt program)
//
//   transfer_bench [--quick]     --quick: smaller sizes, for a smoke run
#include <QApplication>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "common/dynamic_library.h"
#include "tests/support/child_process.h"
#include "tests/support/raw_http_server.h"
#include "transfer/Turvex.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "transfer_bench: %s\n", what.c_str());
  std::exit(1);
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

fs::path libDir() { return fs::path(vz::ownDirectory()).parent_path() / "lib"; }

struct Turvex {
  vz::DynamicLibrary library;
  TurvexUploadFileFn upload = nullptr;
  TurvexDownUrlFileFn download = nullptr;
  Turvex() {
    if (!library.open((libDir() / TURVEX_LIBRARY).string())) die(library.error());
    upload = library.function<TurvexUploadFileFn>(TURVEX_UPLOAD_FILE);
    download = library.function<TurvexDownUrlFileFn>(TURVEX_DOWN_URL_FILE);
    if (upload == nullptr || download == nullptr) die("the exports are missing");
  }
};

struct ChildRun {
  std::string output;
  double peakMiB = 0;
};

// Runs argv to its end; its standard output and peak RSS.
ChildRun runChild(const std::vector<std::string>& argv) {
  vz::test::ChildProcess child(argv);
  ChildRun run{child.readAll(), 0};
  const vz::test::ChildProcess::Exit exit = child.wait();
  if (!exit.exitedWith(0)) die("child failed: " + argv[0] + " " + argv[1] + "\n" + run.output);
  run.peakMiB = exit.peakMiB;
  return run;
}

// One field of /proc/self/status in MiB ("VmRSS:", "RssAnon:").
double statusMiB(const char* field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  const std::size_t length = std::strlen(field);
  while (std::getline(status, line)) {
    if (line.compare(0, length, field) == 0) return std::atof(line.c_str() + length) / 1024.0;
  }
  return 0;
}

// The peak of the process's private anonymous memory (heap, stacks: what the
// download itself holds, without the shared library pages every Qt program
// maps), sampled every 2 ms while it lives.
class AnonymousPeak {
 public:
  AnonymousPeak()
      : sampler_([this] {
          while (!stop_) {
            peak_ = std::max(peak_.load(), statusMiB("RssAnon:"));
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
          }
        }) {}
  double stop() {
    stop_ = true;
    sampler_.join();
    return peak_;
  }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<double> peak_{0};
  std::thread sampler_;
};

// Child: DownUrlFile of url into destination in a Qt program (as the seal
// programs are); prints the result, the seconds the call took and the
// resident size just before it.
int childDownload(int argc, char** argv) {
  const char* url = argv[2];
  const char* destination = argv[3];
  setenv("QT_QPA_PLATFORM", "offscreen", 0);
  QApplication application(argc, argv);
  Turvex turvex;
  const double before = statusMiB("VmRSS:");
  AnonymousPeak anonymous;
  const auto start = Clock::now();
  const int result = turvex.download(url, destination, "", "");
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  std::printf("result=%d seconds=%.4f before=%.1f anonymous=%.1f\n", result, seconds, before, anonymous.stop());
  return result == 1 ? 0 : 1;
}

void benchUpload(const fs::path& dir, std::size_t size, int runs) {
  vz::test::RawHttpServer sink([](const vz::test::RecordedRequest&) {
    return vz::test::ScriptedReply{vz::test::httpReply("UPLOADSUCCESS"), 0, false, true};
  });
  const fs::path file = dir / "upload.enc";
  { std::ofstream(file, std::ios::binary) << vz::test::patternText(size); }
  Turvex turvex;
  const std::string url = sink.url("/SealUserApply/doupload.jsp");
  std::vector<double> ours, curls;
  for (int i = 0; i < runs; ++i) {
    const auto start = Clock::now();
    const std::string reply = turvex.upload(url, file.string(), "upload.enc", "FIELD", "A=1,B=2", ",");
    ours.push_back(std::chrono::duration<double>(Clock::now() - start).count());
    if (reply != "UPLOADSUCCESS") die("UploadFile: " + reply);
    // Without "Expect:" curl would wait a second for a 100-continue answer.
    const ChildRun curl = runChild({"curl", "-s", "-o", "/dev/null", "-H", "Expect:", "-w", "%{time_total}", "-F", "A=1", "-F", "B=2",
                                    "-F", "FIELD=@" + file.string() + ";filename=upload.enc", url});
    curls.push_back(std::atof(curl.output.c_str()));
  }
  const double a = median(ours), b = median(curls);
  std::printf("upload %zu MiB:   UploadFile %.4f s   curl -F %.4f s   ratio %.2f   (median of %d)\n",
              size >> 20, a, b, a / b, runs);
}

void benchDownload(const fs::path& dir, std::uint64_t size, int runs) {
  vz::test::RawHttpServer source([size](const vz::test::RecordedRequest&) {
    return vz::test::ScriptedReply{
        "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(size) + "\r\nConnection: close\r\n\r\n", size, false,
        false};
  });
  const std::string url = source.url("/download?file=big");
  const std::string self = (fs::path(vz::ownDirectory()) / "transfer_bench").string();
  std::vector<double> ours, curls;
  double peak = 0, before = 0, anonymous = 0, curlPeak = 0;
  for (int i = 0; i < runs; ++i) {
    const ChildRun run = runChild({self, "--download-child", url, (dir / "ours.bin").string()});
    double seconds = 0, anonymousNow = 0;
    if (std::sscanf(run.output.c_str(), "result=1 seconds=%lf before=%lf anonymous=%lf", &seconds, &before,
                    &anonymousNow) != 3) {
      die("DownUrlFile: " + run.output);
    }
    ours.push_back(seconds);
    peak = std::max(peak, run.peakMiB);
    anonymous = std::max(anonymous, anonymousNow);
    const ChildRun curl = runChild({"curl", "-s", "-o", (dir / "curl.bin").string(), "-w", "%{time_total}", url});
    curls.push_back(std::atof(curl.output.c_str()));
    curlPeak = std::max(curlPeak, curl.peakMiB);
    if (fs::file_size(dir / "ours.bin") != size || fs::file_size(dir / "curl.bin") != size) die("incomplete download");
  }
  const double a = median(ours), b = median(curls);
  std::printf("download %llu MiB: DownUrlFile %.3f s (peak RSS %.1f MiB, %.1f MiB before the call; "
              "peak private anonymous memory %.1f MiB)   curl -o %.3f s (peak RSS %.1f MiB)   ratio %.2f   "
              "(median of %d)\n",
              static_cast<unsigned long long>(size >> 20), a, peak, before, anonymous, b, curlPeak, a / b, runs);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::strcmp(argv[1], "--download-child") == 0) return childDownload(argc, argv);
  const bool quick = argc > 1 && std::strcmp(argv[1], "--quick") == 0;
  // In memory (tmpfs) when there is one: the comparison is about the
  // transfer, not about the disk under /tmp.
  char inMemory[] = "/dev/shm/transfer-bench-XXXXXX";
  char onDisk[] = "/tmp/transfer-bench-XXXXXX";
  const char* made = mkdtemp(inMemory);
  if (made == nullptr) made = mkdtemp(onDisk);
  if (made == nullptr) die("mkdtemp failed");
  const fs::path dir = made;
  benchUpload(dir, quick ? 1 << 20 : 5 << 20, quick ? 3 : 21);
  benchDownload(dir, quick ? 16ull << 20 : 256ull << 20, quick ? 1 : 5);
  fs::remove_all(dir);
  return 0;
}
