// The conversions of libTurvex.so beside their references, in one run:
//
//   NarrowImage of a 12-megapixel JPEG     vs  a `convert -resize N% -quality 75` loop
//     to under 200 KB (child process:          at 90 %, 80 %, ... until the file is under
//     time and peak RSS)                        the limit (ImageMagick; same sizes, same quality)
//   ConvertImageToPdf of that picture      vs  `lp` of the same picture to the same queue,
//     to a cups-pdf queue                       waiting for the job and its file
//   ConvertDocToPdf of a 10-page document  vs  LibreOffice's own start-up with a fresh profile
//                                               (one line opened and saved as text) + `lp` of
//                                               the document's PDF to the same queue
//
// The queues are this run's own (tests/transfer/print_queues.sh), removed at
// the end. Needs root (lpadmin), cupsd, LibreOffice, ImageMagick.
//
//   convert_bench [--quick]     --quick: one round each, for a smoke run
#include <QApplication>
#include <QImage>
#include <QPainter>
#include <QRandomGenerator>
#include <algorithm>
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
#include "tests/support/test_env.h"
#include "transfer/Turvex.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// The narrowing target in bytes, used both as NarrowImage's limit and as the threshold of the
// convert loop.
constexpr int kLimit = 200 * 1000;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "convert_bench: %s\n", what.c_str());
  std::exit(1);
}

double seconds(Clock::time_point since) { return std::chrono::duration<double>(Clock::now() - since).count(); }

// Takes its argument by copy and sorts it. For an even count it picks the upper middle value, and
// with one round it returns that round's value.
double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

int sh(const std::string& command) { return vz::test::run(command); }

using vz::test::libDir;
using vz::test::sourceDir;

// Opens the library from the library directory and resolves the three conversions. Failing to open
// the library, or any missing export, ends the program.
struct Turvex {
  vz::DynamicLibrary library;
  TurvexNarrowImageFn narrow = nullptr;
  TurvexConvertToPdfFn doc = nullptr;
  TurvexConvertToPdfFn image = nullptr;
  Turvex() {
    if (!library.open((libDir() / TURVEX_LIBRARY).string())) die(library.error());
    narrow = library.function<TurvexNarrowImageFn>(TURVEX_NARROW_IMAGE);
    doc = library.function<TurvexConvertToPdfFn>(TURVEX_CONVERT_DOC_TO_PDF);
    image = library.function<TurvexConvertToPdfFn>(TURVEX_CONVERT_IMAGE_TO_PDF);
    if (narrow == nullptr || doc == nullptr || image == nullptr) die("the exports are missing");
  }
};

// A photograph's worth of detail: smooth colour fields, edges and a little grain.
void makePhoto(const fs::path& path) {
  // 4000 by 3000 pixels gives the 12 megapixels. The fixed seed below yields the same picture
  // every run, so rounds and runs compare alike.
  QImage photo(4000, 3000, QImage::Format_RGB32);
  QPainter painter(&photo);
  QLinearGradient sky(0, 0, 0, 3000);
  sky.setColorAt(0, QColor(90, 140, 210));
  sky.setColorAt(1, QColor(230, 200, 150));
  painter.fillRect(photo.rect(), sky);
  QRandomGenerator random(12);
  for (int i = 0; i < 400; ++i) {
    // Or-ing in 0xff000000 forces the alpha byte to opaque, whatever the random value.
    painter.setBrush(QColor::fromRgb(random.generate() | 0xff000000u));
    painter.setPen(Qt::NoPen);
    painter.drawEllipse(random.bounded(4000), random.bounded(3000), 40 + random.bounded(400), 40 + random.bounded(400));
  }
  painter.end();
  for (int y = 0; y < photo.height(); ++y) {
    auto* line = reinterpret_cast<QRgb*>(photo.scanLine(y));
    for (int x = 0; x < photo.width(); ++x) {
      // Grain from -8 to +8 is added equally to all three channels of each pixel, then clamped to
      // 0..255.
      const int grain = static_cast<int>(random.bounded(17)) - 8;
      const QRgb p = line[x];
      line[x] = qRgb(std::clamp(qRed(p) + grain, 0, 255), std::clamp(qGreen(p) + grain, 0, 255),
                     std::clamp(qBlue(p) + grain, 0, 255));
    }
  }
  if (!photo.save(QString::fromStdString(path.string()), "JPEG", 90)) die("cannot write the photo");
}

struct Run {
  double seconds = 0;
  double peakMiB = 0;
};

// Times the whole child from spawn to exit and takes its peak RSS from the exit record. A nonzero
// exit ends the program with the child's output; argv needs at least two entries for that message.
Run runChild(const std::vector<std::string>& argv) {
  const auto start = Clock::now();
  vz::test::ChildProcess child(argv);
  const std::string output = child.readAll();
  const vz::test::ChildProcess::Exit exit = child.wait();
  if (!exit.exitedWith(0)) die("child failed: " + argv[0] + " " + argv[1] + "\n" + output);
  return {seconds(start), exit.peakMiB};
}

// Runs in a child of this program, so NarrowImage's time and peak memory are measured apart from
// this process's Qt state and picture. The arguments are source, byte limit and output, and the
// library's 1 maps to exit 0.
int childNarrow(char** argv) {
  Turvex turvex;
  return turvex.narrow(argv[2], std::atoi(argv[3]), argv[4]) == 1 ? 0 : 1;
}

// Each pass resizes the original, not the previous result, at the next lower scale and stops at
// the first output under kLimit. If even 10 % is too big, the script exits 1, which runChild
// treats as a failure.
std::string narrowScript(const fs::path& source, const fs::path& out) {
  return "for s in 90 80 70 60 50 40 30 20 10; do convert '" + source.string() + "' -resize $s% -quality 75 '" +
         out.string() + "'; [ $(stat -c %s '" + out.string() + "') -lt " + std::to_string(kLimit) +
         " ] && exit 0; done; exit 1";
}

void benchNarrow(const fs::path& dir, const std::string& self, int rounds) {
  const fs::path photo = dir / "photo.jpg";
  std::vector<double> ours, theirs;
  double ourPeak = 0, theirPeak = 0;
  // Ours and theirs alternate within each round. Times are kept per round for the medians, and
  // peak RSS is the highest seen.
  for (int i = 0; i < rounds; ++i) {
    const Run our = runChild({self, "--narrow", photo.string(), std::to_string(kLimit), (dir / "ours.jpg").string()});
    const Run their = runChild({"sh", "-c", narrowScript(photo, dir / "theirs.jpg")});
    ours.push_back(our.seconds);
    theirs.push_back(their.seconds);
    ourPeak = std::max(ourPeak, our.peakMiB);
    theirPeak = std::max(theirPeak, their.peakMiB);
  }
  // The reported dimensions and sizes come from the files of the last round.
  const QImage ourResult(QString::fromStdString((dir / "ours.jpg").string()));
  const QImage theirResult(QString::fromStdString((dir / "theirs.jpg").string()));
  std::printf("NarrowImage 12 MP JPEG (%ju bytes) to < %d bytes: %.2f s, %ux%u, %ju bytes, peak RSS %.0f MiB\n",
              static_cast<std::uintmax_t>(fs::file_size(photo)), kLimit, median(ours), ourResult.width(),
              ourResult.height(), static_cast<std::uintmax_t>(fs::file_size(dir / "ours.jpg")), ourPeak);
  std::printf("  convert -resize loop:                            %.2f s, %ux%u, %ju bytes, peak RSS %.0f MiB\n",
              median(theirs), theirResult.width(), theirResult.height(),
              static_cast<std::uintmax_t>(fs::file_size(dir / "theirs.jpg")), theirPeak);
  std::printf("  ratio %.2f (target <= 1.5), peak RSS target < 256 MiB\n", median(ours) / median(theirs));
}

// lp of file to queue; returns when the job has completed and its PDF is in outDir.
double lpAndWait(const std::string& queue, const fs::path& file, const std::string& title, const fs::path& pdf) {
  // The old PDF is removed first, so a file left from an earlier round cannot end the wait.
  fs::remove(pdf);
  const auto start = Clock::now();
  if (sh("lp -d '" + queue + "' -t '" + title + "' '" + file.string() + "' >/dev/null") != 0) die("lp failed");
  // The wait ends only when the file exists and lpstat lists no job for the queue, since grep -q .
  // fails on empty output. It polls every 20 ms and gives up after 120 s, and the time includes
  // submitting the job.
  while (!fs::exists(pdf) || sh("lpstat -o '" + queue + "' | grep -q .") == 0) {
    if (seconds(start) > 120) die("lp: no " + pdf.string());
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return seconds(start);
}

class Queues {
 public:
  // The tag carries this process's pid, so the queue names differ from those of other runs. The
  // script sets the queues up under out_, and cleanup removes them without checking its exit
  // status.
  Queues(fs::path out) : out_(std::move(out)), tag_("bench" + std::to_string(::getpid())) {
    if (sh(script() + " setup " + tag_ + " '" + out_.string() + "'") != 0) die("cannot set up the print queues");
  }
  ~Queues() { sh(script() + " cleanup " + tag_ + " '" + out_.string() + "'"); }
  std::string plain() const { return "vz-" + tag_ + "-plain"; }
  fs::path plainOut() const { return out_ / "plain"; }

 private:
  // The script path is quoted for the shell, as are the output paths passed to it.
  static std::string script() { return "'" + (sourceDir() / "tests/transfer/print_queues.sh").string() + "'"; }
  fs::path out_;
  std::string tag_;
};

void benchImage(const fs::path& dir, const Queues& queues, int rounds) {
  Turvex turvex;
  const fs::path photo = dir / "photo.jpg";
  std::vector<double> ours, theirs;
  for (int i = 0; i < rounds; ++i) {
    auto start = Clock::now();
    // Our conversion is timed from the call to its return. The reference is then timed until its
    // job completes and its file appears.
    if (turvex.image(photo.string(), (dir / "photo.pdf").string(), queues.plain()) != 1) die("ConvertImageToPdf");
    ours.push_back(seconds(start));
    // Both reference jobs are titled reference and awaited as reference.pdf in the plain queue's
    // output directory.
    theirs.push_back(lpAndWait(queues.plain(), photo, "reference", queues.plainOut() / "reference.pdf"));
  }
  std::printf("ConvertImageToPdf 12 MP JPEG: %.2f s; lp of the picture and its job: %.2f s; ratio %.2f (target <= 1.3)\n",
              median(ours), median(theirs), median(ours) / median(theirs));
}

void benchDocument(const fs::path& dir, const Queues& queues, int rounds) {
  // Ten pages of text, as a Word document and as the PDF of the same document.
  {
    std::ofstream text(dir / "tenpages.txt");
    // 580 lines make the ten pages, 58 to a page.
    for (int line = 1; line <= 580; ++line) text << "Line " << line << " of the ten-page benchmark document.\n";
  }
  // The one-line file used to time a bare LibreOffice start-up.
  std::ofstream(dir / "oneline.txt") << "One line.\n";
  const std::string profile = "-env:UserInstallation=file://" + (dir / "setup-profile").string();
  // The .docx and the reference PDF are made once, outside the timed rounds, with a profile
  // separate from the per-round ones.
  if (sh("cd '" + dir.string() + "' && soffice --headless " + profile +
         " --convert-to docx tenpages.txt >/dev/null 2>&1 && soffice --headless " + profile +
         " --convert-to pdf tenpages.docx >/dev/null 2>&1") != 0)
    die("LibreOffice cannot make the document");
  std::string pages;
  // Keeps the Pages line from pdfinfo to show beside our result.
  vz::test::run("pdfinfo '" + (dir / "tenpages.pdf").string() + "' | grep Pages", &pages);
  Turvex turvex;
  std::vector<double> ours, startups, prints;
  for (int i = 0; i < rounds; ++i) {
    auto start = Clock::now();
    if (turvex.doc((dir / "tenpages.docx").string(), (dir / "out.pdf").string(), queues.plain()) != 1)
      die("ConvertDocToPdf");
    ours.push_back(seconds(start));
    // A new profile directory each round, removed after the round, so every start-up pays the
    // first-run cost.
    const fs::path fresh = dir / ("profile-" + std::to_string(i));
    start = Clock::now();
    // Start-up with a fresh profile, one line opened and written out, end.
    if (sh("cd '" + dir.string() + "' && soffice --headless -env:UserInstallation=file://" + fresh.string() +
           " --convert-to txt:Text --outdir '" + (dir / "startup").string() + "' oneline.txt >/dev/null 2>&1") != 0)
      die("LibreOffice start-up");
    startups.push_back(seconds(start));
    fs::remove_all(fresh);
    prints.push_back(lpAndWait(queues.plain(), dir / "tenpages.pdf", "reference", queues.plainOut() / "reference.pdf"));
  }
  std::string ourPages;
  vz::test::run("pdfinfo '" + (dir / "out.pdf").string() + "' | grep Pages", &ourPages);
  // The reference is the sum of two medians, not the median of per-round sums.
  const double reference = median(startups) + median(prints);
  std::printf("ConvertDocToPdf 10-page .docx (%s): %.2f s\n", ourPages.substr(0, ourPages.find('\n')).c_str(),
              median(ours));
  std::printf("  LibreOffice start-up (fresh profile, one line) %.2f s + lp of its PDF (%s) and its job %.2f s = %.2f s\n",
              median(startups), pages.substr(0, pages.find('\n')).c_str(), median(prints), reference);
  std::printf("  ratio %.2f (target <= 1.3)\n", median(ours) / reference);
}

}  // namespace

int main(int argc, char** argv) {
  // The child mode is handled before Qt is set up, so the child only loads the library. It needs
  // the photo, the limit and the output after the flag.
  if (argc >= 5 && std::strcmp(argv[1], "--narrow") == 0) return childNarrow(argv);
  const bool quick = argc > 1 && std::strcmp(argv[1], "--quick") == 0;
  // The final argument 0 keeps any platform already set in the environment.
  setenv("QT_QPA_PLATFORM", "offscreen", 0);
  QApplication application(argc, argv);
  vz::test::TempDir dir;
  const std::string self = (fs::path(vz::ownDirectory()) / "convert_bench").string();
  makePhoto(dir / "photo.jpg");
  // Narrowing runs before the queues exist, since it prints nothing.
  benchNarrow(dir.path(), self, quick ? 1 : 3);
  fs::create_directories(dir / "runtime");
  // Owner-only permissions, as XDG_RUNTIME_DIR requires.
  fs::permissions(dir / "runtime", fs::perms::owner_all);
  setenv("XDG_RUNTIME_DIR", (dir / "runtime").c_str(), 1);
  setenv("HOME", dir.path().c_str(), 1);  // the default printer swap stays in this run's lpoptions
  // Built after HOME and XDG_RUNTIME_DIR are set, and declared after dir, so the queues are
  // removed before the temporary directory is.
  const Queues queues(dir / "queues");
  benchImage(dir.path(), queues, quick ? 1 : 3);
  benchDocument(dir.path(), queues, quick ? 1 : 3);
  return 0;
}
