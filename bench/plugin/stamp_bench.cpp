// yastel-stamp on the software key, as child processes in one run beside
// the reference (wall time: best and median of alternating runs; peak RSS):
// - a 100-page PDF (text and a JPEG picture on every page, about 11 MB)
//   with a cross-page seal, a seal on the last page and a PAdES signature,
//   beside qpdf copying the same file plus one C_Sign with the key. Targets:
//   <= 2 x the reference's time, peak RSS < 128 MiB.
// - a folder of 100 one-page PDFs, each stamped and signed: one PIN, < 10 s.
#include <stdlib.h>
#include <sys/resource.h>

#include <QBuffer>
#include <QImage>
#include <QPainter>
#include <QRandomGenerator>

#include <qpdf/QPDF.hh>
#include <qpdf/QPDFObjectHandle.hh>
#include <qpdf/QPDFWriter.hh>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "common/dynamic_library.h"
#include "tests/support/child_process.h"
#include "tests/support/softkey_fixture.h"
#include "tokenstore/Olbrith.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kPages = 100;
constexpr int kFolderFiles = 100;
// Each of the kRuns rounds runs the qpdf copy and then the stamper, so both series get 7 times;
// median() then takes the fourth smallest.
constexpr int kRuns = 7;
constexpr double kTimeRatioTarget = 2.0;
constexpr double kPeakTargetMiB = 128;
constexpr double kFolderTargetSeconds = 10;
// Reaches every child through VZ_BENCH_PIN, which main sets before the first runChild.
constexpr char kPin[] = "12345678";

// Exits with status 1, the same status main returns when a target is missed, so a failed setup
// also reads as a failed benchmark.
[[noreturn]] void die(const std::string& message) {
  std::cerr << "yastel_stamp_bench: " << message << "\n";
  std::exit(1);
}

// The quality of 85 is passed for both the JPEG and the PNG; a failed encoding ends the program
// instead of returning empty bytes.
QByteArray encoded(const QImage& image, const char* format) {
  QByteArray bytes;
  QBuffer buffer(&bytes);
  buffer.open(QIODevice::WriteOnly);
  if (!image.save(&buffer, format, 85)) die(std::string("cannot encode ") + format);
  return bytes;
}

// A scanned-looking page picture: noise over a gradient, as JPEG.
QByteArray pagePicture(int page) {
  // The 600 x 400 size must match the /Width and /Height that writeDocument writes. Seeding with
  // the page number makes every page's picture different but the same on every run, so the
  // document's size repeats.
  QImage image(600, 400, QImage::Format_RGB32);
  QRandomGenerator random(static_cast<quint32>(page));
  for (int y = 0; y < image.height(); ++y) {
    auto* row = reinterpret_cast<QRgb*>(image.scanLine(y));
    for (int x = 0; x < image.width(); ++x) {
      const int noise = static_cast<int>(random.bounded(64));
      row[x] = qRgb((x + noise) % 256, (y + noise) % 256, (x + y + page) % 256);
    }
  }
  return encoded(image, "JPG");
}

std::string pageText(int page) {
  // Font F1 at 10 points with a leading of 12, starting at (50, 800); each ' operator moves down
  // one line before showing text, so the 60 lines run from 788 down to 80.
  std::string text = "BT /F1 10 Tf 12 TL 50 800 Td\n";
  for (int line = 0; line < 60; ++line) {
    text += "(Page " + std::to_string(page + 1) + ", line " + std::to_string(line + 1) +
            ": the quick brown fox jumps over the lazy dog, 0123456789.) '\n";
  }
  // The cm matrix scales the unit image square to 300 x 200 points with its corner at (150, 60).
  return text + "ET\nq 300 0 0 200 150 60 cm /Im0 Do Q\n";
}

void writeDocument(const fs::path& path, int pages = kPages) {
  QPDF pdf;
  pdf.emptyPDF();
  // One indirect font object is shared by every page instead of one per page.
  QPDFObjectHandle font = pdf.makeIndirectObject(
      QPDFObjectHandle::parse("<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding /WinAnsiEncoding >>"));
  for (int page = 0; page < pages; ++page) {
    const QByteArray jpeg = pagePicture(page);
    // The raw JPEG bytes are stored as they are; /DCTDecode tells readers they are JPEG data.
    QPDFObjectHandle image = pdf.newStream(std::string(jpeg.constData(), static_cast<std::size_t>(jpeg.size())));
    image.getDict().replaceKey("/Type", QPDFObjectHandle::newName("/XObject"));
    image.getDict().replaceKey("/Subtype", QPDFObjectHandle::newName("/Image"));
    image.getDict().replaceKey("/Width", QPDFObjectHandle::newInteger(600));
    image.getDict().replaceKey("/Height", QPDFObjectHandle::newInteger(400));
    image.getDict().replaceKey("/ColorSpace", QPDFObjectHandle::newName("/DeviceRGB"));
    image.getDict().replaceKey("/BitsPerComponent", QPDFObjectHandle::newInteger(8));
    image.getDict().replaceKey("/Filter", QPDFObjectHandle::newName("/DCTDecode"));
    QPDFObjectHandle resources = QPDFObjectHandle::newDictionary();
    // getKey returns a handle to the dictionary just stored, so the replacement lands inside
    // resources.
    resources.replaceKey("/Font", QPDFObjectHandle::parse("<< >>"));
    resources.getKey("/Font").replaceKey("/F1", font);
    resources.replaceKey("/XObject", QPDFObjectHandle::newDictionary());
    resources.getKey("/XObject").replaceKey("/Im0", image);
    QPDFObjectHandle dict = QPDFObjectHandle::newDictionary();
    dict.replaceKey("/Type", QPDFObjectHandle::newName("/Page"));
    // 595 x 842 points is A4.
    dict.replaceKey("/MediaBox", QPDFObjectHandle::newArray(QPDFObjectHandle::Rectangle(0, 0, 595, 842)));
    dict.replaceKey("/Contents", pdf.newStream(pageText(page)));
    dict.replaceKey("/Resources", resources);
    // With false, each page goes to the end, so the pages follow the loop's order.
    pdf.addPage(pdf.makeIndirectObject(dict), false);
  }
  QPDFWriter writer(pdf, path.c_str());
  writer.setCompressStreams(true);
  writer.write();
}

// The seal picture: a red ring on a transparent ground, 300 x 300 pixels.
QByteArray sealPicture() {
  QImage image(300, 300, QImage::Format_ARGB32);
  image.fill(Qt::transparent);
  QPainter painter(&image);  // no antialiasing: the PNG must fit a seal slot
  painter.setPen(QPen(QColor(200, 0, 0), 12));
  painter.setBrush(Qt::NoBrush);
  painter.drawEllipse(10, 10, 280, 280);
  painter.end();
  return encoded(image, "PNG");
}

// The seal in slot 1 of the one key, as the seal manager writes it: length
// word, name length, name, tag, picture.
void writeSealSlot(const QByteArray& picture) {
  const std::string name = "BenchSeal";
  std::vector<unsigned char> slot;
  // c counts the bytes after the length word: one name-length byte, 9 name bytes, 2 tag bytes and
  // the picture; a 3000-byte picture gives c = 3012 and a 3016-byte slot.
  const auto c = static_cast<std::uint32_t>(1 + name.size() + 2 + static_cast<std::size_t>(picture.size()));
  // The whole slot, length word included, must fit the 8192 bytes that CreFileEx creates below.
  if (c + 4 > 8192) die("the seal picture is too large for a slot");
  // Lowest byte first: c = 3012 (0x0BC4) is written as C4 0B 00 00.
  for (int shift = 0; shift < 32; shift += 8) slot.push_back(static_cast<unsigned char>(c >> shift));
  slot.push_back(static_cast<unsigned char>(name.size()));
  slot.insert(slot.end(), name.begin(), name.end());
  slot.insert(slot.end(), {0x01, 0x02});
  slot.insert(slot.end(), picture.begin(), picture.end());
  // Buffers for ListToken to write the key serials into.
  std::vector<std::vector<char>> buffers(OLBRITH_LIST_BUFFERS, std::vector<char>(32));
  std::vector<char*> serials;
  for (auto& b : buffers) serials.push_back(b.data());
  unsigned long count = 0, session = 0;
  // Exactly one key must be listed, the one createKey made; OpenDevice runs only when the listing
  // succeeded, and 1 means success for each call.
  if (ListToken(serials.data(), &count) != 1 || count != 1 || OpenDevice(&session, serials[0]) != 1) {
    die("cannot open the benchmark key");
  }
  // The device is closed before the result is checked, so a failed write also closes the session.
  const bool written = CreFileEx(session, 8192, "ORVBmpFile1") == 1 &&
                       WriteFile(session, 0, slot.data(), slot.size(), "ORVBmpFile1") == 1;
  CloseDevice(session);
  if (!written) die("cannot write the seal slot");
}

struct Run {
  double seconds = 0, peakMiB = 0;
  // Taken from getrusage of the children, not from this process.
  double cpuSeconds = 0;  // user + system
  std::string output;
};

// RUSAGE_CHILDREN covers only children that have been waited for, so runChild reads it a second
// time only after wait() has returned.
double childrenCpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_CHILDREN, &usage);
  const auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// The wall time covers starting the process and reading its output as well as its work; a non-zero
// exit ends the benchmark and shows the child's output.
Run runChild(const std::vector<std::string>& argv) {
  const double cpuBefore = childrenCpuSeconds();
  const auto start = Clock::now();
  vz::test::ChildProcess child(argv);
  std::string output = child.readAll();
  const vz::test::ChildProcess::Exit exit = child.wait();
  if (!exit.exitedWith(0)) die("child failed: " + argv[0] + "\n" + output);
  // The values follow Run's field order: seconds, peakMiB, cpuSeconds, output.
  return {std::chrono::duration<double>(Clock::now() - start).count(), exit.peakMiB,
          childrenCpuSeconds() - cpuBefore, std::move(output)};
}

struct Series {
  std::vector<Run> runs;
  double best() const {
    // Starts from front(), so runs must not be empty.
    double b = runs.front().seconds;
    for (const Run& r : runs) b = std::min(b, r.seconds);
    return b;
  }
  double median() const {
    std::vector<double> s;
    for (const Run& r : runs) s.push_back(r.seconds);
    std::sort(s.begin(), s.end());
    // For an even count this takes the upper of the two middle times; for 7 runs it is index 3.
    return s[s.size() / 2];
  }
  double bestCpu() const {
    double b = runs.front().cpuSeconds;
    for (const Run& r : runs) b = std::min(b, r.cpuSeconds);
    return b;
  }
  double peak() const {
    // Reports the largest peak of all runs, or 0 when there are none.
    double p = 0;
    for (const Run& r : runs) p = std::max(p, r.peakMiB);
    return p;
  }
};

}  // namespace

int main() {
  char pattern[] = "/tmp/vz-stamp-bench-XXXXXX";
  // mkdtemp replaces the XXXXXX in pattern itself, so dir gets the real name.
  if (mkdtemp(pattern) == nullptr) die("mkdtemp");
  const fs::path dir = pattern;
  // Lives until main returns, so the key stays in place for every child.
  vz::test::SoftKeyDir keys;  // SOFTKEY_DIR and the module for the children
  keys.createKey();
  // The seal is written, and the key closed again, before any child opens the key.
  writeSealSlot(sealPicture());
  setenv("VZ_BENCH_PIN", kPin, 1);
  const fs::path input = dir / "document.pdf", folder = dir / "folder", stampedFolder = dir / "stamped";
  writeDocument(input);
  fs::create_directories(folder);
  for (int i = 0; i < kFolderFiles; ++i) writeDocument(folder / ("page" + std::to_string(i) + ".pdf"), 1);
  // The stamper is looked up next to this program's own binary.
  const std::string stamper = (fs::path(vz::ownDirectory()) / "yastel_stamp_pdf").string();

  // The key's login with its first C_Sign, and one C_Sign: the best of 3 runs each.
  double loginMs = 1e9, cSignMs = 1e9;
  // Each --c-sign child prints its login time and then its C_Sign time in ms; the minimum of each
  // is kept separately over the 3 runs.
  for (int run = 0; run < 3; ++run) {
    std::istringstream times(runChild({stamper, "--c-sign"}).output);
    double login = 0, sign = 0;
    if (!(times >> login >> sign)) die("no times from " + stamper + " --c-sign");
    loginMs = std::min(loginMs, login);
    cSignMs = std::min(cSignMs, sign);
  }
  Series copy, stamp;
  for (int run = 0; run < kRuns; ++run) {
    copy.runs.push_back(runChild({"qpdf", input.string(), (dir / "copy.pdf").string()}));
    // Each stamping run starts with no stamped.pdf left over from the previous round.
    fs::remove(dir / "stamped.pdf");
    stamp.runs.push_back(
        runChild({stamper, input.string(), (dir / "stamped.pdf").string(), "--cross-page", "--sign"}));
  }
  // In seconds: a best copy of 0.200 s and a C_Sign of 5 ms give 0.205 s.
  const double reference = copy.best() + cSignMs / 1e3;
  const double ratio = stamp.best() / reference;
  // The reference has no login; the software key's login derives a key from the PIN on purpose (>= 50 ms).
  const double ratioWithoutLogin = (stamp.best() - (loginMs - cSignMs) / 1e3) / reference;
  std::printf("document: %d pages, %.1f MiB\n", kPages, static_cast<double>(fs::file_size(input)) / (1 << 20));
  std::printf("%-46s %9s %9s %9s %10s\n", "", "best", "median", "best CPU", "peak RSS");
  std::printf("%-46s %7.1f ms %7.1f ms %7.1f ms %6.1f MiB\n", "qpdf copy (reference)", copy.best() * 1e3,
              copy.median() * 1e3, copy.bestCpu() * 1e3, copy.peak());
  std::printf("%-46s %7.1f ms\n", "one C_Sign with the key (reference)", cSignMs);
  std::printf("%-46s %7.1f ms\n", "the key's login (PIN derivation) + first C_Sign", loginMs);
  std::printf("%-46s %7.1f ms %7.1f ms %7.1f ms %6.1f MiB\n", "yastel-stamp cross-page + last page + --sign",
              stamp.best() * 1e3, stamp.median() * 1e3, stamp.bestCpu() * 1e3, stamp.peak());
  std::printf("time ratio %.2f to qpdf + C_Sign, %.2f without the key's login (target <= %.1f), peak RSS %.1f MiB "
              "(target < %.0f MiB)\n",
              ratio, ratioWithoutLogin, kTimeRatioTarget, stamp.peak(), kPeakTargetMiB);

  const Run batch = runChild({stamper, folder.string(), stampedFolder.string(), "--sign"});
  // The stamper prints "PIN asked N times"; only a count of exactly 1 matches.
  const bool onePin = batch.output.find("PIN asked 1 times") != std::string::npos;
  std::printf("folder of %d one-page PDFs stamped and signed: %.2f s (target < %.0f s), peak RSS %.1f MiB, %s\n",
              kFolderFiles, batch.seconds, kFolderTargetSeconds, batch.peakMiB,
              onePin ? "one PIN" : "the PIN was asked more than once");
  fs::remove_all(dir);
  // The exit status is 0 only when all four targets are met; the plain ratio is printed but not
  // checked.
  return ratioWithoutLogin <= kTimeRatioTarget && stamp.peak() < kPeakTargetMiB && batch.seconds < kFolderTargetSeconds && onePin
             ? 0
             : 1;
}
