// The scripted operator: answers every message box and modal window of a test
// in turn, from a queue of replies, and records what the user would have seen.
//
// It works through the one QApplication of the process alone (an
// application-wide event filter on Show and Hide events, queued calls into
// the window's own event loop, controls found by Qt type, object name and
// text), so it drives windows opened by any library's copy of vz_ui.
//
//   Operator op;
//   op.answer(Reply::doubleClickLine(1).then(Reply::press(Answer::Ok)))
//     .answer(Reply::press(Answer::Yes));
//   runTheAction();
//   EXPECT_EQ(op.shown(), (std::vector<Shown>{window("CDlgChooseCert", "请选择..."),
//                                             box("", "是否...？", Icon::Question)}));
//
// Rules:
// - Each window that opens takes the reply at the front of the queue. A reply
//   limited with in(name) takes only the window so named (class name without
//   namespace, caption or object name).
// - A window that opens when no reply fits fails the test at once and is
//   closed (Escape button of a box, reject() of a dialog), so nothing hangs.
// - A window that stays open after its reply takes the next reply only when
//   that reply names it with in(name), once no other window covers it.
// - A self-closing window (ui::markAutonomous) takes a reply only when the
//   reply at the front names it; otherwise it is recorded and left alone.
// - A non-autonomous window left open with nothing queued for it for the
//   idle limit (10 s by default) fails the test and is closed.
// - Replies still queued when the operator dies fail the test.
// While several operators live, the newest one acts and the others wait.
#pragma once

#include <QObject>
#include <QPointer>
#include <chrono>
#include <deque>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <iosfwd>
#include <string>
#include <vector>

#include "ui/message_box.h"

class QDialog;
class QWidget;

namespace vz::ui {
// Readable values in test failures and test names.
void PrintTo(Answer answer, std::ostream* out);
void PrintTo(Icon icon, std::ostream* out);
}  // namespace vz::ui

namespace vz::ui::testing {

// One window or box as the user saw it when it opened.
struct Shown {
  std::string className;  // "QMessageBox" for a message box
  std::string caption;     // the title as shown (ui::shownTitle): Qt's stand-in for an empty one included
  std::string text;        // message boxes only
  Icon icon = Icon::None;  // message boxes only
  friend bool operator==(const Shown&, const Shown&) = default;
};
Shown box(std::string caption, std::string text, Icon icon);
Shown window(std::string className, std::string caption);
void PrintTo(const Shown& shown, std::ostream* out);

// What the operator does to one window: one or more actions, in order.
class Reply {
 public:
  // A button by its role: the standard button of a box or of a button box,
  // else the push button named IDOK, IDCANCEL, IDYES or IDNO (OK also finds
  // the default button).
  static Reply press(Answer role);
  // A button by its text, with or without the & of its shortcut key.
  static Reply press(std::string text);
  // A line (row, first column) of the window's list, tree or table.
  static Reply clickLine(int row);
  static Reply doubleClickLine(int row);
  // Replaces the text of the window's edit field, typed key by key.
  static Reply type(std::string text);
  static Reply escape();
  static Reply closeBox();
  // Expects the window and lets it close by itself.
  static Reply leaveAlone();
  // Anything else, run on the GUI thread inside the window's event loop.
  static Reply act(std::function<void(QWidget& window)> action, std::string description = "custom action");
  // Saves the window as a PNG picture.
  static Reply grab(std::filesystem::path png);
  // Chooses this file in a file dialog (ui/file_dialog.h) and confirms it.
  static Reply chooseFile(std::filesystem::path file);

  // Then the actions of next on the same window.
  [[nodiscard]] Reply then(const Reply& next) const;
  // Only for the window with this class name, caption or object name.
  [[nodiscard]] Reply in(std::string windowName) const;
  // The last action's control by object name (for windows with several).
  [[nodiscard]] Reply on(std::string controlName) const;

  std::string describe() const;

 private:
  friend class Operator;
  enum class Kind { PressRole, PressText, Click, DoubleClick, Type, Escape, CloseBox, LeaveAlone, Act, Grab, ChooseFile };
  struct Action {
    explicit Action(Kind k) : kind(k) {}
    Kind kind;
    Answer role = Answer::Ok;
    std::string text;  // button text, typed text, description
    int row = -1;
    std::string control;
    std::function<void(QWidget&)> function;
    std::filesystem::path png;
    std::filesystem::path file;  // ChooseFile
  };
  static Reply single(Action action);
  static Reply withText(Kind kind, std::string text);
  static Reply withRow(Kind kind, int row);

  std::string window_;
  std::vector<Action> actions_;
};

class Operator : public QObject {
 public:
  Operator();
  ~Operator() override;
  Operator(const Operator&) = delete;
  Operator& operator=(const Operator&) = delete;

  Operator& answer(Reply reply);
  Operator& answer(std::initializer_list<Reply> replies);

  // Every box and window in the order they opened.
  const std::vector<Shown>& shown() const { return shown_; }
  // The message boxes alone.
  std::vector<Shown> boxes() const;
  // What went wrong; each one also failed the running test.
  const std::vector<std::string>& failures() const { return failures_; }
  std::size_t pending() const { return queue_.size(); }

  void setIdleLimit(std::chrono::milliseconds limit) { idleLimit_ = limit; }

  // Installs the live operators' filters on a newly made application.
  static void attachToApplication();

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  struct OpenWindow {
    QPointer<QDialog> window;
    bool leftAlone = false;
    bool busy = false;  // a reply is scheduled or under way
  };

  bool isCurrent() const;
  void onShown(QDialog& window);
  void onHidden(QDialog& window);
  void schedule(QDialog& window, Reply reply);
  void apply(QDialog& window, const Reply& reply);
  void perform(QDialog& window, const Reply::Action& action);
  void pump();
  void armIdleWatch();
  void fail(const std::string& message);
  void closeUnanswered(QDialog& window);
  OpenWindow* find(const QWidget* window);
  OpenWindow* topWindow();

  std::deque<Reply> queue_;
  std::vector<Shown> shown_;
  std::vector<std::string> failures_;
  std::vector<OpenWindow> open_;
  std::chrono::milliseconds idleLimit_{10000};
  unsigned long long generation_ = 0;
};

}  // namespace vz::ui::testing
