// The launcher's window as a user meets it: the hint follows the chosen task,
// "开始" starts the task's program from the program directory (detached, in
// that directory, without arguments) and closes the window, a missing program
// closes it all the same with one line on standard error, the ways out start
// nothing, and the about box.
#include <gtest/gtest.h>

#include <QLabel>
#include <QPlainTextEdit>
#include <QRadioButton>
#include <chrono>
#include <sstream>
#include <thread>
#include <unistd.h>

#include "launcher/main_dialog.h"
#include "tests/support/test_env.h"
#include "ui/dialog_units.h"
#include "ui/testing/operator.h"
#include "ui/testing/screenshot.h"
#include "ui/window.h"

namespace vz::launcher::test {
namespace {

namespace fs = std::filesystem;
using vz::test::TempDir;
using vz::ui::Answer;
using vz::ui::testing::Operator;
using vz::ui::testing::Reply;
using vz::ui::testing::Shown;
using vz::ui::testing::window;

// Window title that op.shown() must report for the launcher; every test compares the list of shown
// windows against it.
constexpr char kCaption[] = "电子签章制作管理";
// Expected hint texts, compared whole with hintOf's result, so any change to the dialog's wording
// must be made here too.
constexpr char kApplyHint[] = "请确保您已经准备好所有申请资料，并将其压缩为一个压缩文件，压缩文件大小不能超过5M";
constexpr char kInstallHint[] = "请准备好您申请制作印章时使用的USBKEY，并保证本机可以连接到互联网";
// Object names of the two task radio buttons, looked up with findChild by isChecked and choose.
constexpr char kApplyRadio[] = "applyTask";
constexpr char kInstallRadio[] = "installTask";

// Reads the hint box named taskHint. toStdString gives UTF-8, which is what lets it compare equal
// to the literal hint constants above.
std::string hintOf(QWidget& window) {
  return window.findChild<QPlainTextEdit*>("taskHint")->toPlainText().toStdString();
}

bool isChecked(QWidget& window, const char* radio) { return window.findChild<QRadioButton*>(radio)->isChecked(); }

// Wraps a click on the named radio button in a Reply, described as "choose <name>" so the step can
// be told apart in the operator's reports.
Reply choose(const char* radio) {
  return Reply::act([radio](QWidget& window) { window.findChild<QRadioButton*>(radio)->click(); },
                    std::string("choose ") + radio);
}

// A stand-in for one of the programs: records its working directory, its
// number of arguments and its parent in started-<name> in that directory.
void writeStandIn(const fs::path& directory, const std::string& name) {
  // The script writes its three lines to .started and then renames the file, so started-<name>
  // only appears once it is complete and recordOf never reads half a record. pwd -P prints the
  // physical directory, which is why the test compares it with fs::canonical.
  vz::test::writeFile(directory / name,
                      "#!/bin/sh\n"
                      "{ pwd -P; echo $#; echo $PPID; } > .started && mv .started started-" + name + "\n");
  // owner_all gives the owner read, write and execute, which is enough for the launcher to run the
  // script.
  fs::permissions(directory / name, fs::perms::owner_all);
}

// What a stand-in recorded, once it has (10 s at most).
std::vector<std::string> recordOf(const fs::path& directory, const std::string& name) {
  const fs::path record = directory / ("started-" + name);
  // Polls up to 200 times, 50 ms apart (200 × 50 ms = 10 s). The polling is needed because the
  // program runs detached and may write its record after runModal has already returned.
  for (int i = 0; i < 200 && !fs::exists(record); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // An empty result means the program never started. Callers catch this with their size check.
  if (!fs::exists(record)) return {};
  std::vector<std::string> lines;
  std::istringstream in(vz::test::readFile(record));
  // One entry per line: working directory, argument count, parent process id.
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

TEST(LauncherWindow, OpensOnTheFirstTaskAndShowsTheHintOfTheChosenOne) {
  const TempDir programs;
  std::vector<std::string> hints;
  // Both flags start opposite to what the test expects, so a reply that never ran fails both
  // checks.
  bool firstChecked = false;
  bool secondChecked = true;
  QSize designed;
  QSize shown;
  QSize maximum;
  Operator op;
  // One chain runs once the dialog is shown: record the initial state, take a screenshot, switch
  // to the install task and back while reading the hint after each click, then press quit, which
  // makes runModal return Rejected.
  op.answer(Reply::act([&](QWidget& window) {
                firstChecked = isChecked(window, kApplyRadio);
                secondChecked = isChecked(window, kInstallRadio);
                hints.push_back(hintOf(window));
                // 166 × 201 dialog units are converted to pixels with the window's own font, so
                // the size check holds at any font size.
                designed = ui::DialogBaseUnits::of(window.font()).toPixels(QSize(166, 201));
                shown = window.size();
                maximum = window.maximumSize();
              })
                .then(Reply::grab(ui::testing::screenshotPath("launcher-main")))
                .then(choose(kInstallRadio))
                .then(Reply::act([&](QWidget& window) { hints.push_back(hintOf(window)); }))
                .then(choose(kApplyRadio))
                .then(Reply::act([&](QWidget& window) { hints.push_back(hintOf(window)); }))
                .then(Reply::press("退出")));
  // The program directory is an empty temporary one; this test starts nothing.
  CmainDlg dialog(programs.path());
  EXPECT_EQ(ui::runModal(dialog), QDialog::Rejected);

  // Exactly one entry shows that no message box or second window appeared.
  EXPECT_EQ(op.shown(), (std::vector<Shown>{window("CmainDlg", kCaption)}));
  EXPECT_TRUE(firstChecked);
  EXPECT_FALSE(secondChecked);
  // Three hints in order: the initial apply task, then install after its click, then apply again.
  EXPECT_EQ(hints, (std::vector<std::string>{kApplyHint, kInstallHint, kApplyHint}));
  EXPECT_EQ(shown, designed);
  // A sizing border: the window may grow beyond its designed size.
  EXPECT_GT(maximum.width(), designed.width());
  EXPECT_GT(maximum.height(), designed.height());
}

// One start scenario: the radio button to choose, the program it must start, and the other
// program, which must stay unstarted. PrintTo gives gtest a readable name for the case.
struct StartCase {
  const char* radio;
  const char* program;
  const char* other;
  friend void PrintTo(const StartCase& start, std::ostream* out) { *out << start.radio << " starts " << start.program; }
};

class LauncherStart : public ::testing::TestWithParam<StartCase> {};

TEST_P(LauncherStart, StartsTheTaskProgramDetachedInItsDirectoryWithoutArgumentsAndCloses) {
  const TempDir programs;
  // Both programs exist, so the test can tell that the chosen task starts its own program and not
  // the other one.
  writeStandIn(programs.path(), "Senmora");
  writeStandIn(programs.path(), "Drovane");
  Operator op;
  op.answer(choose(GetParam().radio).then(Reply::press("开始")));
  CmainDlg dialog(programs.path());
  ::testing::internal::CaptureStderr();
  // Starting closes the dialog as Accepted. A successful start must leave the captured standard
  // error empty.
  EXPECT_EQ(ui::runModal(dialog), QDialog::Accepted);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");

  const std::vector<std::string> record = recordOf(programs.path(), GetParam().program);
  // ASSERT stops the test before record is indexed if fewer than three lines came back.
  ASSERT_EQ(record.size(), 3u) << GetParam().program << " did not start";
  EXPECT_EQ(record[0], fs::canonical(programs.path()).string());  // working directory
  EXPECT_EQ(record[1], "0");                                      // arguments
  // The parent recorded by the script differs from this test process, so the program was not left
  // as the launcher's direct child.
  EXPECT_NE(record[2], std::to_string(getpid()));                 // not a child of the launcher
  EXPECT_FALSE(fs::exists(programs / (std::string("started-") + GetParam().other)));
  EXPECT_EQ(op.shown(), (std::vector<Shown>{window("CmainDlg", kCaption)}));
}

// Each instance is named after the program it expects: the apply task starts Senmora, the install
// task starts Drovane.
INSTANTIATE_TEST_SUITE_P(Tasks, LauncherStart,
                         ::testing::Values(StartCase{kApplyRadio, "Senmora", "Drovane"},
                                           StartCase{kInstallRadio, "Drovane", "Senmora"}),
                         [](const auto& test) { return std::string(test.param.program); });

// The program directory is empty, so Drovane, the install task's program, is missing.
TEST(LauncherWindow, AMissingProgramClosesSilentlyWithOneLineOnStandardError) {
  const TempDir programs;
  Operator op;
  op.answer(choose(kInstallRadio).then(Reply::press("开始")));
  CmainDlg dialog(programs.path());
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(ui::runModal(dialog), QDialog::Accepted);
  const std::string error = ::testing::internal::GetCapturedStderr();

  EXPECT_EQ(op.shown(), (std::vector<Shown>{window("CmainDlg", kCaption)}));  // no message box
  ASSERT_FALSE(error.empty());
  // The first newline being the last character means exactly one line, ending in a newline.
  EXPECT_EQ(error.find('\n'), error.size() - 1) << error;  // one line
  // The message carries the full path that was tried in the program directory.
  EXPECT_NE(error.find((programs / "Drovane").string()), std::string::npos) << error;
}

// The program directory is empty and PATH holds a runnable Senmora. Pressing start without
// choosing runs the initially checked apply task, whose program is Senmora.
TEST(LauncherWindow, WithoutItsOwnDirectoryTheLauncherStartsNothingFromTheSearchPath) {
  const TempDir onPath;
  writeStandIn(onPath.path(), "Senmora");
  const vz::test::ScopedEnv path("PATH", onPath.path().string());
  Operator op;
  op.answer(Reply::press("开始"));
  CmainDlg dialog{fs::path()};
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(ui::runModal(dialog), QDialog::Accepted);
  const std::string error = ::testing::internal::GetCapturedStderr();
  // A start from the search path would have succeeded without a word.
  EXPECT_NE(error.find("cannot start Senmora: the program directory is unknown\n"), std::string::npos) << error;
}

// A named way to close the dialog. The name becomes the test's suffix, and PrintTo prints the
// reply's description.
struct WayOut {
  const char* name;
  Reply reply;
  friend void PrintTo(const WayOut& way, std::ostream* out) { *out << way.reply.describe(); }
};

class LauncherWayOut : public ::testing::TestWithParam<WayOut> {};

TEST_P(LauncherWayOut, ClosesWithoutStartingAnything) {
  const TempDir programs;  // empty: a start would be tried, fail and say so at once
  Operator op;
  op.answer(GetParam().reply);
  CmainDlg dialog(programs.path());
  ::testing::internal::CaptureStderr();
  // Every way out gives Rejected and nothing on standard error; with the empty directory, any
  // start attempt would have written one.
  EXPECT_EQ(ui::runModal(dialog), QDialog::Rejected);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(op.shown(), (std::vector<Shown>{window("CmainDlg", kCaption)}));
}

// The three ways out: the quit button, the Escape key and the window's close box.
INSTANTIATE_TEST_SUITE_P(Ways, LauncherWayOut,
                         ::testing::Values(WayOut{"Quit", Reply::press("退出")}, WayOut{"Escape", Reply::escape()},
                                           WayOut{"CloseBox", Reply::closeBox()}),
                         [](const auto& test) { return std::string(test.param.name); });

TEST(LauncherWindow, TheAboutBoxNamesTheProgramAndItsVersion) {
  const TempDir programs;
  std::string text;
  bool hasIcon = false;
  Operator op;
  // Replies are used in order. The first opens the about box from the main window by its full
  // button text. The second works inside the about box. The third is tied by in() to CmainDlg and
  // quits the launcher.
  op.answer(Reply::press("关于 main(&A)..."))
      .answer(Reply::act([&](QWidget& about) {
                text = about.findChild<QLabel*>("aboutText")->text().toStdString();
                // The icon counts as present when the programIcon label holds a non-null pixmap.
                hasIcon = !about.findChild<QLabel*>("programIcon")->pixmap().isNull();
              })
                  .then(Reply::grab(ui::testing::screenshotPath("launcher-about")))
                  .then(Reply::press(Answer::Ok)))
      .answer(Reply::press("退出").in("CmainDlg"));
  CmainDlg dialog(programs.path());
  EXPECT_EQ(ui::runModal(dialog), QDialog::Rejected);

  // Both windows are listed in the order they were shown.
  EXPECT_EQ(op.shown(), (std::vector<Shown>{window("CmainDlg", kCaption), window("CAboutDlg", "关于 main")}));
  EXPECT_EQ(text, "main，1.0 版");
  EXPECT_TRUE(hasIcon);
  EXPECT_FALSE(dialog.windowIcon().isNull());
}

}  // namespace
}  // namespace vz::launcher::test
