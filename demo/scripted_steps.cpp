/*
 * Runs one scripted step of the walk-through inside the process's QApplication. Each step queues
 * Replies on an Operator, one for each window it expects, then opens the real program's window or
 * runs its tool. Afterwards it prints what was shown, requires that the operator met nothing
 * unexpected and used every reply, and compares the last message box with the program's success
 * text. Any failed check throws, and runScriptedStep turns the exception into one "failed:" line
 * and status 1.
 */
#include "demo/scripted_steps.h"

#include <QComboBox>
#include <QEventLoop>
#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QTableWidget>
#include <QTimer>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <ostream>
#include <sstream>
#include <stdexcept>

#include "application/main_window.h"
#include "application/messages.h"
#include "application/upload.h"
#include "plugin/stamp/stamp_tool.h"
#include "seals/manager/drovane_dialog.h"
#include "seals/manager/messages.h"
#include "ui/testing/operator.h"
#include "ui/testing/screenshot.h"
#include "ui/window.h"

namespace vz::demo {
namespace {

namespace fs = std::filesystem;
using ui::Answer;
using ui::testing::Operator;
using ui::testing::Reply;
using ui::testing::Shown;

// Thrown by the checks here; runScriptedStep catches it like any std::exception.
struct StepFailed : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Numbered pictures of one step: pictures/<step>-01-<what>.png, ...
class Pictures {
 public:
  Pictures(const Layout& layout, std::string step, std::ostream& out)
      : dir_(layout.pictures()), step_(std::move(step)), out_(out) {}

  // Runs when a Reply is built, not when its window appears, so the number and the printed
  // "picture" line follow the order of building. For example, the third call for step "drovane"
  // with "pin" gives pictures/drovane-03-pin.png.
  fs::path next(const std::string& what) {
    char number[16];
    // The pre-increment makes the first picture 01.
    std::snprintf(number, sizeof number, "-%02d-", ++count_);
    const fs::path png = dir_ / (step_ + number + what + ".png");
    out_ << "picture " << png.string() << '\n';
    return png;
  }
  Reply grab(const std::string& what) { return Reply::grab(next(what)); }
  // Saves a window that is already open right away, unlike grab, whose Reply goes to the operator.
  void grabNow(QWidget& window, const std::string& what) {
    std::string error;
    if (!ui::testing::grabToPng(window, next(what), &error)) throw StepFailed("cannot save a picture: " + error);
  }

 private:
  fs::path dir_;
  std::string step_;
  std::ostream& out_;
  int count_ = 0;
};

void processEvents(std::chrono::milliseconds time) {
  QEventLoop loop;
  // A local loop runs for the given time so that the windows' timers, queued signals and the
  // operator's replies are handled; the single shot ends it.
  QTimer::singleShot(time, &loop, &QEventLoop::quit);
  loop.exec();
}

// A box's text on one line: its line breaks as single spaces.
std::string oneLine(const std::string& text) {
  std::string line;
  for (const char c : text) {
    // Carriage returns are dropped and line feeds become spaces, so "a\r\nb" reads "a b".
    if (c == '\r') continue;
    line += c == '\n' ? ' ' : c;
  }
  return line;
}

void printShown(const std::vector<Shown>& shown, std::ostream& out) {
  for (const Shown& s : shown) {
    if (s.className == "QMessageBox") {
      out << "box \"" << s.caption << "\": " << oneLine(s.text) << '\n';
    } else {
      out << "window " << s.className << " \"" << s.caption << "\"\n";
    }
  }
}

// The operator's own failures (a window nobody expected, a reply never used).
void requireOperatorDone(const Operator& op) {
  // Only the first of the operator's failures is reported.
  if (!op.failures().empty()) throw StepFailed(op.failures().front());
  if (op.pending() != 0) throw StepFailed(std::to_string(op.pending()) + " expected windows never opened");
}

// The text of the last box shown, on one line.
std::string lastBoxText(const Operator& op) {
  const std::vector<Shown> boxes = op.boxes();
  // Empty when no box was shown, so any comparison with an expected text then fails.
  return boxes.empty() ? std::string() : oneLine(boxes.back().text);
}

// ---- Senmora ---------------------------------------------------------------

Reply fillTheForm(Pictures& pictures) {
  return Reply::act(
             [](QWidget& window) {
               auto* types = window.findChild<QComboBox*>("sealTypeCombo");
               // The seal type is chosen by its visible text.
               types->setCurrentIndex(types->findText(QString::fromUtf8(kSealType)));
             },
             std::string("choose ") + kSealType)
      .then(Reply::type(kSealName).on("sealNameEdit"))
      .then(Reply::type(kContact).on("contactNameEdit"))
      .then(Reply::type(kPhone).on("phoneEdit"))
      .then(Reply::press("浏览"))
      .then(pictures.grab("form"))
      .then(Reply::press("提交申请"))
      .in("CSenmoraDlg");
}

void applyInSenmora(const Layout& layout, std::ostream& out) {
  Pictures pictures(layout, "senmora", out);
  // The file dialog opens, and is pictured, before the filled form is.
  const Reply chooseArchive = pictures.grab("archive").then(Reply::chooseFile(layout.archive()));
  Operator op;
  // The replies answer, in turn, the form, the file dialog, the PIN window and then two message
  // boxes.
  op.answer(fillTheForm(pictures))
      .answer(chooseArchive)
      .answer(Reply::type(kPin).then(pictures.grab("pin")).then(Reply::press(Answer::Ok)).in("CDialog_Pin"))
      .answer(pictures.grab("holder").then(Reply::press(Answer::Ok)))
      .answer(pictures.grab("uploaded").then(Reply::press(Answer::Cancel)));  // no other seal: the window closes

  application::SenmoraSettings settings = application::SenmoraSettings::fromConfiguration();
  // Packages go under the demo folder's work directory, which is created first.
  settings.packageDir = layout.work() / "packages";
  fs::create_directories(settings.packageDir);
  application::UploadWorkers workers;
  {
    // The window is destroyed at the end of this block, and only then are the upload workers it
    // was given waited on.
    application::CSenmoraDlg window(settings, workers);
    ui::runModal(window);
  }
  workers.waitForAll();
  printShown(op.shown(), out);
  requireOperatorDone(op);
  // Success means the last box matches the uploaded message, with both compared on one line.
  if (lastBoxText(op) != oneLine(application::text::kUploaded)) throw StepFailed("the application was not uploaded: " + lastBoxText(op));
  out << "outcome the application was uploaded\n";
}

// ---- Drovane ---------------------------------------------------------------

class DrovaneSession {
 public:
  DrovaneSession(const Layout& layout, std::ostream& out)
      : out_(out), pictures_(layout, "drovane", out), window_(seals::ServerSettings::fromConfiguration()) {
    // The main window is answered by being left alone, so it stays open while its buttons are
    // pressed.
    op_.answer(Reply::leaveAlone().in("CDrovaneDlg"));
    window_.show();
    // 100 ms lets the shown window settle before the first picture.
    processEvents(std::chrono::milliseconds(100));
  }
  ~DrovaneSession() { window_.hide(); }
  DrovaneSession(const DrovaneSession&) = delete;
  DrovaneSession& operator=(const DrovaneSession&) = delete;

  Operator& op() { return op_; }
  Pictures& pictures() { return pictures_; }
  seals::CDrovaneDlg& window() { return window_; }

  // Presses a button of the main window; the boxes it shows must end with the expected one.
  void press(const char* button, const std::string& expectedBox) {
    auto* control = window_.findChild<QPushButton*>(button);
    if (control == nullptr || !control->isEnabled()) {
      throw StepFailed(std::string("the button ") + button + " is not there to press");
    }
    // Only the windows and boxes shown after this click are printed.
    const std::size_t before = op_.shown().size();
    control->click();
    processEvents(std::chrono::milliseconds(50));
    printShown(std::vector<Shown>(op_.shown().begin() + static_cast<std::ptrdiff_t>(before), op_.shown().end()), out_);
    requireOperatorDone(op_);
    // An empty expected text skips the comparison, as it does for the applications window.
    if (!expectedBox.empty() && lastBoxText(op_) != oneLine(expectedBox)) {
      throw StepFailed(control->text().toStdString() + ": \"" + lastBoxText(op_) + "\" instead of \"" + expectedBox + "\"");
    }
  }

  Reply pressOk(const std::string& picture) { return pictures_.grab(picture).then(Reply::press(Answer::Ok)); }

  void selectMadeSeal(const std::string& name) {
    auto* list = window_.findChild<QListWidget*>("madeSeals");
    // The first exact match is selected; no match throws.
    const auto found = list->findItems(QString::fromStdString(name), Qt::MatchExactly);
    if (found.isEmpty()) throw StepFailed("the made seal " + name + " is not in the downloaded list");
    list->setCurrentItem(found.front(), QItemSelectionModel::ClearAndSelect);
  }

  // The installed seal's picture follows half a second after it becomes current.
  void waitForSealPicture() {
    const auto* picture = window_.findChild<QLabel*>("sealPicture");
    // Polls every 50 ms for at most 5000 ms, about 100 rounds.
    for (int waited = 0; waited < 5000 && picture->pixmap().isNull(); waited += 50) {
      processEvents(std::chrono::milliseconds(50));
    }
    if (picture->pixmap().isNull()) throw StepFailed("the installed seal's picture does not show");
  }

  std::string currentSeal() const {
    return window_.findChild<QComboBox*>("installedSeals")->currentText().toStdString();
  }

 private:
  std::ostream& out_;
  Operator op_;
  Pictures pictures_;
  seals::CDrovaneDlg window_;
};

// The applications window's lines into out, then "退出".
Reply readApplications(Pictures& pictures, std::ostream& out) {
  return Reply::act(
             [&out](QWidget& info) {
               const auto* table = info.findChild<QTableWidget*>("applications");
               for (int row = 0; row < table->rowCount(); ++row) {
                 // Each row prints as "application | v1 | v2 …", one value for each column.
                 out << "application";
                 for (int column = 0; column < table->columnCount(); ++column) {
                   out << " | " << table->item(row, column)->text().toStdString();
                 }
                 out << '\n';
               }
             },
             "read the applications")
      .then(pictures.grab("applications"))
      .then(Reply::press(Answer::Ok))
      .in("CDialog_Info");
}

void installInDrovane(const Layout& layout, std::ostream& out) {
  DrovaneSession drovane(layout, out);
  namespace text = seals::text;
  drovane.pictures().grabNow(drovane.window(), "start");

  // Each press requires that every queued reply was used, so a button's answers are queued just
  // before it is pressed.
  drovane.op().answer(drovane.pressOk("no-seals-yet"));
  drovane.press("readSealListButton", text::kNoSeals);

  drovane.op()
      .answer(Reply::type(kPin).then(drovane.pictures().grab("pin")).then(Reply::press(Answer::Ok)).in("CDlgInputPin"))
      .answer(drovane.pressOk("list-downloaded"));
  drovane.press("downloadSealListButton", text::kListDownloaded);
  drovane.pictures().grabNow(drovane.window(), "made-seals");

  drovane.selectMadeSeal(kSealName);
  drovane.op()
      .answer(Reply::act([](QWidget&) { processEvents(std::chrono::milliseconds(700)); }, "wait for the preview")
                  .then(drovane.pictures().grab("preview"))
                  .then(Reply::press(Answer::Ok))
                  .in("CDialog_ImportNew"))
      .answer(drovane.pressOk("stored"));
  drovane.press("installSealButton", text::kStored);
  drovane.waitForSealPicture();
  if (drovane.currentSeal() != kSealName) throw StepFailed("the key shows \"" + drovane.currentSeal() + "\"");
  drovane.pictures().grabNow(drovane.window(), "installed");
  out << "outcome the seal " << kSealName << " is installed and shown\n";

  drovane.op().answer(readApplications(drovane.pictures(), out));
  // The applications window is closed with OK, and no box text is expected.
  drovane.press("myApplicationsButton", "");
}

// ---- yastel-stamp ----------------------------------------------------------

void stampTheContract(const Layout& layout, std::ostream& out) {
  Pictures pictures(layout, "stamp", out);
  Operator op;
  op.answer(Reply::type(kPin).then(pictures.grab("pin")).then(Reply::press(Answer::Ok)).in("CDlgInputPin"));
  std::ostringstream toolOut, toolErr;
  // The tool runs in this process, with the sample as input and the stamped PDF as output; its PIN
  // window is the one the operator answers.
  const int status = stamp::runStampTool({layout.samplePdf().string(), layout.stampedPdf().string()}, toolOut, toolErr);
  printShown(op.shown(), out);
  // The tool's standard output is always echoed; its error output appears only in the failure.
  out << toolOut.str();
  requireOperatorDone(op);
  if (status != 0) throw StepFailed("yastel-stamp: " + toolErr.str());
  out << "outcome " << layout.stampedPdf().filename().string() << " stamped and signed\n";
}

}  // namespace

int runScriptedStep(const std::string& step, const Layout& layout, std::ostream& out) {
  // An unknown step prints a failed line and returns 2, like a wrong command line.
  const std::map<std::string, std::function<void(const Layout&, std::ostream&)>> steps = {
      {"senmora", applyInSenmora}, {"drovane", installInDrovane}, {"stamp", stampTheContract}};
  const auto found = steps.find(step);
  if (found == steps.end()) {
    out << "failed: no scripted step " << step << '\n';
    return 2;
  }
  try {
    found->second(layout, out);
    return 0;
  } catch (const std::exception& error) {
    // The reason is kept to one line, so the step ends with a single failed line.
    out << "failed: " << oneLine(error.what()) << '\n';
    return 1;
  }
}

}  // namespace vz::demo
