// The PDF conversions of libTurvex.so against the real print system: the
// build tree's cups-pdf queues (print_queues.sh, a CTest fixture), LibreOffice
// and Qt printing; windows offscreen, answered by the scripted operator.
// Each test has its own private temporary directory (XDG_RUNTIME_DIR) and
// its own lpoptions (HOME), so the user's default printer is its own.
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <QApplication>
#include <QColor>
#include <QDialog>
#include <QImage>
#include <QKeyEvent>
#include <QPainter>
#include <QPointer>
#include <QTimer>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "common/dynamic_library.h"
#include "tests/support/child_process.h"
#include "tests/support/test_env.h"
#include "transfer/Turvex.h"
#include "transfer/convert/conversions.h"
#include "transfer/convert/cups_pdf.h"
#include "transfer/convert/office_process.h"
#include "transfer/convert/print_system.h"
#include "ui/testing/operator.h"
#include "ui/testing/screenshot.h"

namespace vz::test {
namespace {

namespace fs = std::filesystem;
using transfer::OfficeDocument;
using ui::Answer;
using ui::Icon;
using ui::testing::box;
using ui::testing::Operator;
using ui::testing::Reply;
using ui::testing::Shown;
using ui::testing::window;

constexpr char kLite[] = "Simpo PDF Creator Lite";

std::string queuePrefix() {
  const char* prefix = std::getenv("VZ_PRINT_QUEUES");
  return prefix != nullptr ? prefix : "vz-unset";
}
std::string plainQueue() { return queuePrefix() + "-plain"; }
std::string nowhereQueue() { return queuePrefix() + "-nowhere"; }

Shown mask() { return window("CDialog_Mask", "正在转换中 请稍候"); }
Shown warning(const std::string& text) { return box("PDF 转换", text, Icon::Warning); }

struct PdfInfo {
  int pages = 0;
  double width = 0;   // points
  double height = 0;
};

PdfInfo pdfInfo(const fs::path& pdf) {
  std::string out;
  EXPECT_EQ(run("pdfinfo '" + pdf.string() + "'", &out), 0) << out;
  PdfInfo info;
  const std::size_t pages = out.find("Pages:");
  if (pages != std::string::npos) info.pages = std::atoi(out.c_str() + pages + 6);
  const std::size_t size = out.find("Page size:");
  if (size != std::string::npos) std::sscanf(out.c_str() + size + 10, " %lf x %lf", &info.width, &info.height);
  return info;
}

// The text of the page as a reader sees it: the office suite's print
// output carries no text layer (its fonts have no character map), so the
// page is rendered (pdftoppm) and read back (tesseract).
std::string pageText(const fs::path& pdf, const fs::path& dir) {
  const fs::path base = dir / "text";
  EXPECT_EQ(run("pdftoppm -q -r 150 -gray -png -singlefile '" + pdf.string() + "' '" + base.string() + "'"), 0);
  std::string out;
  EXPECT_EQ(run("tesseract '" + base.string() + ".png' - 2>/dev/null", &out), 0);
  return out;
}

QImage rendered(const fs::path& pdf, const fs::path& dir) {
  const fs::path base = dir / "page";
  EXPECT_EQ(run("pdftoppm -q -r 30 -png -singlefile '" + pdf.string() + "' '" + base.string() + "'"), 0);
  return QImage(QString::fromStdString(base.string() + ".png"));
}

// 400 × 300, grey, with a red 100 × 75 block in its top-left corner.
QImage markedPicture() {
  QImage picture(400, 300, QImage::Format_RGB32);
  picture.fill(QColor(128, 128, 128));
  QPainter(&picture).fillRect(0, 0, 100, 75, Qt::red);
  return picture;
}

bool reddish(QRgb pixel) { return qRed(pixel) > 200 && qGreen(pixel) < 80 && qBlue(pixel) < 80; }

// Waits until the started process runs its program (the name is the parent's until then).
void waitForName(pid_t pid, const std::string& name) {
  const fs::path comm = "/proc/" + std::to_string(pid) + "/comm";
  for (int tries = 0; tries < 200 && readFile(comm) != name + "\n"; ++tries)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(readFile(comm), name + "\n");
}

// The calling thread without the capabilities that let root write any file.
class WithoutFileOverride {
 public:
  WithoutFileOverride() {
    header_.version = _LINUX_CAPABILITY_VERSION_3;
    ::syscall(SYS_capget, &header_, saved_);
    __user_cap_data_struct reduced[2] = {saved_[0], saved_[1]};
    reduced[0].effective &= ~((1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH) | (1u << CAP_FOWNER));
    ::syscall(SYS_capset, &header_, reduced);
  }
  ~WithoutFileOverride() { ::syscall(SYS_capset, &header_, saved_); }
  WithoutFileOverride(const WithoutFileOverride&) = delete;
  WithoutFileOverride& operator=(const WithoutFileOverride&) = delete;

 private:
  __user_cap_header_struct header_{};
  __user_cap_data_struct saved_[2]{};
};

class PdfConversionTest : public testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dir_ / "runtime");
    fs::permissions(dir_ / "runtime", fs::perms::owner_all);
    fs::create_directories(dir_ / "home");
    ASSERT_TRUE(turvex_.open((libDir() / TURVEX_LIBRARY).string())) << turvex_.error();
    doc_ = turvex_.function<TurvexConvertToPdfFn>(TURVEX_CONVERT_DOC_TO_PDF);
    xls_ = turvex_.function<TurvexConvertToPdfFn>(TURVEX_CONVERT_XLS_TO_PDF);
    image_ = turvex_.function<TurvexConvertToPdfFn>(TURVEX_CONVERT_IMAGE_TO_PDF);
    ASSERT_TRUE(doc_ != nullptr && xls_ != nullptr && image_ != nullptr);
    ASSERT_TRUE(transfer::cups::findPrinter(plainQueue())) << "the print queues fixture did not run";
  }

  fs::path document(const std::string& fixture, const std::string& name) {
    const fs::path path = dir_ / name;
    fs::copy_file(sourceDir() / "tests/transfer/documents" / fixture, path, fs::copy_options::overwrite_existing);
    return path;
  }
  // Qt writes PNG and JPEG; ImageMagick makes the GIF (Qt only reads GIF).
  fs::path picture(const std::string& name, const char* format) {
    const fs::path path = dir_ / name;
    if (std::string(format) == "GIF") {
      const fs::path png = dir_ / (name + ".png");
      EXPECT_TRUE(markedPicture().save(QString::fromStdString(png.string()), "PNG"));
      EXPECT_EQ(run("convert '" + png.string() + "' '" + path.string() + "'"), 0);
      return path;
    }
    EXPECT_TRUE(markedPicture().save(QString::fromStdString(path.string()), format));
    return path;
  }
  fs::path outputDir() const { return dir_ / "runtime" / "vidozozir"; }

  int convert(OfficeDocument kind, const fs::path& from, const fs::path& to, const std::string& printer) {
    return (kind == OfficeDocument::Word ? doc_ : xls_)(from.string(), to.string(), printer);
  }

  TempDir dir_;
  ScopedEnv runtime_{"XDG_RUNTIME_DIR", (dir_ / "runtime").string()};
  ScopedEnv home_{"HOME", (dir_ / "home").string()};
  DynamicLibrary turvex_;
  TurvexConvertToPdfFn doc_ = nullptr;
  TurvexConvertToPdfFn xls_ = nullptr;
  TurvexConvertToPdfFn image_ = nullptr;
};

// --- pictures ------------------------------------------------------------

TEST_F(PdfConversionTest, PicturesBecomeOnePageWithThePictureTurnedClockwiseOverThePage) {
  struct Case {
    const char* name;
    const char* format;
    std::string printer;
  };
  for (const Case& c : {Case{"photo.png", "PNG", "simpo pdf creator lite"}, Case{"photo.jpg", "JPEG", kLite},
                        Case{"photo.gif", "GIF", plainQueue()}}) {
    SCOPED_TRACE(c.name);
    const fs::path target = dir_ / "photo.pdf";
    writeFile(target, "an older file");
    Operator op;
    ASSERT_EQ(image_(picture(c.name, c.format).string(), target.string(), c.printer), 1);
    EXPECT_EQ(op.shown(), std::vector<Shown>{mask()});
    const PdfInfo info = pdfInfo(target);
    EXPECT_EQ(info.pages, 1);
    EXPECT_GT(info.height, info.width);  // the printer's portrait paper
    const QImage page = rendered(target, dir_.path());
    ASSERT_FALSE(page.isNull());
    // Turned clockwise, the marked top-left corner is now the top-right one,
    // stretched over the whole page: a quarter of its width, a quarter of its height.
    const int w = page.width();
    const int h = page.height();
    EXPECT_TRUE(reddish(page.pixel(w * 7 / 8 - 2, h / 8))) << "top right";
    EXPECT_FALSE(reddish(page.pixel(w / 8, h / 8))) << "top left";
    EXPECT_FALSE(reddish(page.pixel(w * 7 / 8 - 2, h * 7 / 8))) << "bottom right";
    EXPECT_FALSE(reddish(page.pixel(w * 5 / 8, h / 8))) << "beyond a quarter of the width";
    EXPECT_FALSE(reddish(page.pixel(w * 7 / 8 - 2, h * 3 / 8))) << "beyond a quarter of the height";
  }
  EXPECT_TRUE(fs::is_empty(outputDir()));  // the printer's file was moved away
}

TEST_F(PdfConversionTest, PictureConversionRefusesBeforePrinting) {
  writeFile(dir_ / "notes.png", "no picture here");
  fs::create_directories(dir_ / "locked.pdf" / "inside");
  fs::create_directories(dir_ / "folder.png");
  const std::string good = picture("photo.png", "PNG").string();
  const std::string target = (dir_ / "out.pdf").string();
  struct Case {
    std::string picture;
    std::string target;
    std::string printer;
    std::string message;
  };
  for (const Case& c : {Case{good, target, "No Such PDF Printer", "指定的打印机无法初始化"},
                        Case{good, (dir_ / "locked.pdf").string(), kLite, "目标PDF文件已存在且无法删除！"},
                        Case{(dir_ / "none.png").string(), target, kLite, "要转换的图像文件不存在！"},
                        Case{(dir_ / "folder.png").string(), target, kLite, "获取图像信息失败1！"},
                        Case{(dir_ / "notes.png").string(), target, kLite, "获取图像信息失败2！"}}) {
    SCOPED_TRACE(c.message);
    Operator op;
    op.answer(Reply::press(Answer::Ok));
    EXPECT_EQ(image_(c.picture, c.target, c.printer), 0);
    EXPECT_EQ(op.shown(), std::vector<Shown>{warning(c.message)});
  }
  EXPECT_FALSE(fs::exists(target));
}

// The please-wait window: on top, no close box, deaf to Escape, Enter and
// the close request, open while the conversion prints; grabbed for a look.
TEST_F(PdfConversionTest, PleaseWaitWindowStaysUntilTheConversionEnds) {
  QPointer<QDialog> mask;
  bool found = false;
  bool stayedOpen = false;
  Qt::WindowFlags flags;
  bool grabbed = false;
  std::string grabError;
  QTimer look;
  look.setInterval(20);
  QObject::connect(&look, &QTimer::timeout, [&] {
    for (QWidget* widget : QApplication::topLevelWidgets()) {
      auto* dialog = qobject_cast<QDialog*>(widget);
      if (found || dialog == nullptr || dialog->objectName() != "CDialog_Mask" || !dialog->isVisible()) continue;
      found = true;
      mask = dialog;
      flags = dialog->windowFlags();
      grabbed = ui::testing::grabToPng(*dialog, ui::testing::screenshotPath("CDialog_Mask"), &grabError);
      for (const int key : {Qt::Key_Escape, Qt::Key_Return}) {
        QKeyEvent press(QEvent::KeyPress, key, Qt::NoModifier);
        QApplication::sendEvent(dialog, &press);
      }
      dialog->close();
      stayedOpen = dialog->isVisible();
    }
  });
  look.start();
  Operator op;
  ASSERT_EQ(image_(picture("photo.png", "PNG").string(), (dir_ / "out.pdf").string(), kLite), 1);
  look.stop();
  ASSERT_TRUE(found);
  EXPECT_TRUE(stayedOpen);
  EXPECT_TRUE(mask.isNull());  // closed and gone when the call returned
  EXPECT_TRUE(flags & Qt::WindowStaysOnTopHint);
  EXPECT_FALSE(flags & Qt::WindowCloseButtonHint);
  EXPECT_FALSE(flags & Qt::WindowSystemMenuHint);
  EXPECT_TRUE(grabbed) << grabError;
}

// The queue's backend cannot make its output directory: the job completes
// and no file comes; the call ends at once, with 0 and no message.
TEST_F(PdfConversionTest, AnOutputThatNeverComesEndsTheCallWithZero) {
  Operator op;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(image_(picture("photo.png", "PNG").string(), (dir_ / "out.pdf").string(), nowhereQueue()), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
  EXPECT_EQ(op.shown(), std::vector<Shown>{mask()});
  EXPECT_FALSE(fs::exists(dir_ / "out.pdf"));
}

// --- office documents ------------------------------------------------------

TEST_F(PdfConversionTest, OfficeDocumentsBecomePdfsAndTheDefaultPrinterComesBack) {
  struct Case {
    OfficeDocument kind;
    const char* fixture;
    const char* name;
    const char* jobName;  // the base name with .doc or .xls: the printer writes <base name>.pdf
    const char* text;
    std::string printer;
    std::string queue;
    std::string defaultBefore;
  };
  const std::string lite = queuePrefix() + "-lite";
  for (const Case& c :
       {Case{OfficeDocument::Word, "letter.docx", "report.DOCX", "report.doc", "Turvex letter", kLite, lite, plainQueue()},
        Case{OfficeDocument::Word, "letter.doc", "letter.doc", "letter.doc", "quick brown fox", plainQueue(), plainQueue(),
             ""},
        Case{OfficeDocument::Excel, "ledger.xlsx", "ledger.xlsx", "ledger.xls", "Apples", "simpo pdf creator lite", lite,
             nowhereQueue()},
        Case{OfficeDocument::Excel, "ledger.xls", "book.xls", "book.xls", "Pears", kLite, lite, ""}}) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(transfer::cups::setDefaultPrinter(c.defaultBefore));
    const std::string before = transfer::cups::defaultPrinter();
    const int lastJob = transfer::cups::lastJobId();
    const fs::path target = dir_ / "out.pdf";
    writeFile(target, "an older file");  // replaced
    Operator op;
    ASSERT_EQ(convert(c.kind, document(c.fixture, c.name), target, c.printer), 1);
    EXPECT_EQ(op.shown(), std::vector<Shown>{mask()});
    EXPECT_EQ(pdfInfo(target).pages, 1);
    const std::string text = pageText(target, dir_.path());
    EXPECT_NE(text.find(c.text), std::string::npos) << text;
    EXPECT_EQ(transfer::cups::defaultPrinter(), before);
    const std::vector<transfer::cups::Job> jobs = transfer::cups::jobsAfter(c.queue, lastJob);
    ASSERT_EQ(jobs.size(), 1u);
    EXPECT_EQ(jobs[0].title, c.jobName);
    fs::remove(target);
  }
}

TEST_F(PdfConversionTest, OfficeConversionRefusesBeforePrinting) {
  const fs::path docx = document("letter.docx", "report.docx");
  const fs::path readOnly = document("letter.docx", "readonly.docx");
  fs::permissions(readOnly, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
  fs::create_directories(dir_ / "locked.pdf" / "inside");
  fs::create_directories(outputDir() / "stale.pdf" / "inside");  // where the printer would write stale.docx's PDF
  fs::permissions(outputDir(), fs::perms::owner_all);               // as private as the library makes it
  const fs::path stale = document("letter.docx", "stale.docx");
  const fs::path target = dir_ / "out.pdf";
  ASSERT_TRUE(transfer::cups::setDefaultPrinter(plainQueue()));
  struct Case {
    OfficeDocument kind;
    fs::path document;
    fs::path target;
    std::string printer;
    std::string program;
    std::string message;
  };
  const std::string noOffice = (dir_ / "no-office" / "soffice").string();
  for (const Case& c : {
           Case{OfficeDocument::Word, docx, target, "No Such PDF Printer", "", "初始化转换环境失败1"},
           Case{OfficeDocument::Word, dir_ / "missing.docx", target, kLite, "", "无法打开要转换的文件"},
           Case{OfficeDocument::Excel, readOnly, target, kLite, "", "无法打开要转换的文件"},
           Case{OfficeDocument::Word, stale, target, kLite, "", "磁盘I/O失败"},
           Case{OfficeDocument::Word, docx, dir_ / "locked.pdf", kLite, "", "目标PDF文件已经存在且无法删除"},
           Case{OfficeDocument::Word, docx, target, kLite, noOffice, "无法打开MS WORD"},
           Case{OfficeDocument::Excel, docx, target, kLite, noOffice, "初始化EXCEL失败"},
       }) {
    SCOPED_TRACE(c.message);
    const ScopedEnv program("VIDOZOZIR_OFFICE_PROGRAM", c.program.empty() ? std::nullopt : std::optional(c.program));
    Operator op;
    op.answer(Reply::press(Answer::Ok));
    if (c.document == readOnly) {
      const WithoutFileOverride asAUser;  // root could write the read-only document
      EXPECT_EQ(convert(c.kind, c.document, c.target, c.printer), 0);
    } else {
      EXPECT_EQ(convert(c.kind, c.document, c.target, c.printer), 0);
    }
    EXPECT_EQ(op.shown(), std::vector<Shown>{warning(c.message)});
    EXPECT_EQ(transfer::cups::defaultPrinter(), plainQueue());
  }
  EXPECT_FALSE(fs::exists(target));
}

// A running LibreOffice (its process is soffice.bin) stops a conversion
// before anything else; the name is matched with its case.
TEST_F(PdfConversionTest, ARunningOfficeProgramStopsTheConversion) {
  fs::copy_file("/bin/sleep", dir_ / "soffice.bin");
  fs::copy_file("/bin/sleep", dir_ / "SOFFICE.BIN");
  const ScopedEnv program("VIDOZOZIR_OFFICE_PROGRAM", (dir_ / "no-office" / "soffice").string());
  const fs::path docx = document("letter.docx", "letter.docx");
  {
    ChildProcess office({(dir_ / "soffice.bin").string(), "30"});
    waitForName(office.pid(), "soffice.bin");
    Operator op;
    op.answer(Reply::press(Answer::Ok));
    EXPECT_EQ(convert(OfficeDocument::Word, docx, dir_ / "out.pdf", "No Such PDF Printer"), 0);
    EXPECT_EQ(op.shown(), std::vector<Shown>{warning("请关闭已经打开的 OFFICE 程序")});
    EXPECT_EQ(::kill(office.pid(), 0), 0) << "the user's office program is left alone";
  }
  ChildProcess upper({(dir_ / "SOFFICE.BIN").string(), "30"});
  waitForName(upper.pid(), "SOFFICE.BIN");
  Operator op;
  op.answer(Reply::press(Answer::Ok));
  EXPECT_EQ(convert(OfficeDocument::Word, docx, dir_ / "out.pdf", "No Such PDF Printer"), 0);
  EXPECT_EQ(op.shown(), std::vector<Shown>{warning("初始化转换环境失败1")});
}

// Hosts without Qt: without a display the office conversion runs without
// windows and the picture conversion (Qt printing) declines; with one, the
// library makes its own application for the call.
TEST_F(PdfConversionTest, APlainProgramConvertsWithAndWithoutADisplay) {
  const fs::path workbook = document("ledger.xls", "book.xls");
  const fs::path photo = picture("photo.png", "PNG");
  const auto call = [&](const std::string& environment, const char* name, const fs::path& from) {
    fs::remove(dir_ / "out.pdf");
    std::string out;
    run("env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM " + environment + " '" +
            (binDir() / "transfer_plain_caller").string() + "' '" + libDir().string() + "' " + name + " '" +
            from.string() + "' '" + (dir_ / "out.pdf").string() + "' '" + kLite + "' 2>/dev/null",
        &out);
    return out;
  };
  EXPECT_EQ(call("", TURVEX_CONVERT_XLS_TO_PDF, workbook), "1\n");
  EXPECT_EQ(pdfInfo(dir_ / "out.pdf").pages, 1);
  EXPECT_EQ(call("", TURVEX_CONVERT_IMAGE_TO_PDF, photo), "0\n");
  // With an application of the library's own making: under the sanitizers
  // clang 14's LeakSanitizer crashes at this host's exit while it scans
  // thread-local storage of plug-ins Qt has unloaded, so leaks are not
  // checked for this one call (the in-process tests check the same path).
  EXPECT_EQ(call("QT_QPA_PLATFORM=offscreen ASAN_OPTIONS=detect_leaks=0", TURVEX_CONVERT_IMAGE_TO_PDF, photo), "1\n");
  EXPECT_EQ(pdfInfo(dir_ / "out.pdf").pages, 1);
}

// --- the pieces -------------------------------------------------------------

TEST(OfficeBaseName, DropsTheLongExtensionOrFourCharacters) {
  struct Case {
    const char* file;
    OfficeDocument kind;
    const char* base;
  };
  for (const Case& c : {Case{"report.DOCX", OfficeDocument::Word, "report"}, Case{"a.docx", OfficeDocument::Word, "a"},
                        Case{"a.doc", OfficeDocument::Word, "a"}, Case{"a.rtf", OfficeDocument::Word, "a"},
                        Case{"book.xls", OfficeDocument::Excel, "book"}, Case{"book.XLSX", OfficeDocument::Excel, "book"},
                        Case{"book.docx", OfficeDocument::Excel, "book."}, Case{"notes.text", OfficeDocument::Word, "notes."},
                        Case{"abc", OfficeDocument::Word, ""}}) {
    EXPECT_EQ(transfer::officeBaseName(c.file, c.kind), c.base) << c.file;
  }
}

// The names the library expects are the names the cups-pdf backend writes.
TEST(CupsPdfOutputName, MatchesWhatTheBackendWrites) {
  const std::optional<transfer::cups::Printer> printer = transfer::cups::findPrinter(plainQueue());
  ASSERT_TRUE(printer);
  const std::optional<fs::path> conf = transfer::cupspdf::settingsFile(printer->deviceUri);
  ASSERT_TRUE(conf);
  const transfer::cupspdf::Settings settings = transfer::cupspdf::readSettings(*conf);
  TempDir dir;
  writeFile(dir / "page.txt", "a page\n");
  const std::vector<std::string> titles = {"report",          "Microsoft Word - report", "/tmp/a b/photo.png",
                                           "book.xls",        "报告 1.docx",              "a:b*c?.tiff",
                                           std::string(80, 'x') + ".txt"};
  std::vector<fs::path> expected;
  for (const std::string& title : titles) {
    const std::optional<std::string> name = transfer::cupspdf::outputName(title, settings);
    ASSERT_TRUE(name) << title;
    expected.push_back(settings.out / *name);
    fs::remove(expected.back());
    ASSERT_EQ(run("lp -d '" + plainQueue() + "' -t '" + title + "' '" + (dir / "page.txt").string() + "'"), 0);
  }
  for (std::size_t i = 0; i < titles.size(); ++i) {
    for (int tries = 0; tries < 200 && !fs::exists(expected[i]); ++tries)
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_TRUE(fs::exists(expected[i])) << titles[i] << " -> " << expected[i];
    fs::remove(expected[i]);
  }
}

// Ending the office suite ends what the conversion started and nothing else.
TEST(OfficeRun, EndsItsOwnProcessGroupOnly) {
  TempDir dir;
  ChildProcess users({"sleep", "30"});
  pid_t started = 0;
  {
    transfer::OfficeRun run({"sh", "-c", "sleep 30 & echo $! > '" + (dir / "child").string() + "'; wait"},
                            dir / "errors.txt");
    for (int tries = 0; tries < 100 && (!fs::exists(dir / "child") || readFile(dir / "child").empty()); ++tries)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(run.wait(std::chrono::milliseconds(100)));  // still running: ended
    started = static_cast<pid_t>(std::stol(readFile(dir / "child")));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  std::string state;
  run("awk '{print $3}' /proc/" + std::to_string(started) + "/stat 2>/dev/null", &state);
  EXPECT_TRUE(state.empty() || state[0] == 'Z') << "the suite's own child still runs";
  EXPECT_EQ(::kill(users.pid(), 0), 0) << "the user's process was ended";
}

}  // namespace
}  // namespace vz::test
