/*
 * A scripted operator for tests. Each Operator installs itself as an application-wide event
 * filter, and only the newest one alive reacts to non-spontaneous Show and Hide events of
 * top-level dialogs. Each shown dialog is recorded as a Shown entry. When the front queued Reply
 * fits the dialog, that reply is popped and its actions run later through a queued call, acting on
 * controls found by role, label or object name among the dialog's own visible controls. A dialog
 * with no fitting reply, a failing action or a window left open past idleLimit_ is recorded
 * through fail and then cancelled. A generation counter, raised on every show, hide, apply and
 * cancel, lets a pending idle check tell that something has happened since it was armed.
 */
#include "ui/testing/operator.h"

#ifdef VZ_OPERATOR_REPORTS_TO_GTEST
#include <gtest/gtest.h>
#endif

#include <QAbstractButton>
#include <QAbstractItemView>
#include <QApplication>
#include <QDialog>
#include <QDialogButtonBox>
#include <QFileDialog>
#include <QKeyEvent>
#include <QLineEdit>
#include <QMessageBox>
#include <QMouseEvent>
#include <QPushButton>
#include <QRegularExpression>
#include <QTimer>
#include <algorithm>
#include <cstdio>
#include <ostream>
#include <stdexcept>

#include "ui/testing/screenshot.h"
#include "ui/window.h"

namespace vz::ui::testing {
namespace {

// A failure fails the running test, or (in a program without GoogleTest, such
// as the demo) goes to standard error; failures() keeps it either way.
void report(const std::string& message) {
#ifdef VZ_OPERATOR_REPORTS_TO_GTEST
  // ADD_FAILURE records a non-fatal failure, so the test keeps running and the operator can still
  // close the window it failed on.
  ADD_FAILURE() << message;
#else
  std::fprintf(stderr, "%s\n", message.c_str());
#endif
}

// The operators alive, oldest first; the newest one acts.
std::vector<Operator*>& liveOperators() {
  // Constructors push onto this list and destructors erase from it; isCurrent compares against
  // back().
  static std::vector<Operator*> operators;
  return operators;
}

std::string toStd(const QString& text) { return text.toStdString(); }

std::string unqualified(const char* className) {
  const std::string name = className;
  // Only the text after the last "::" is kept, so "vz::ui::Window" becomes "Window" and an
  // unqualified name comes back unchanged.
  const std::size_t colon = name.rfind("::");
  return colon == std::string::npos ? name : name.substr(colon + 2);
}

std::string classNameOf(const QWidget& window) { return unqualified(window.metaObject()->className()); }

std::string describeWindow(const QWidget& window) {
  std::string text = classNameOf(window) + " \"" + toStd(window.windowTitle()) + "\"";
  // Only message boxes add their text, so failure messages can tell apart boxes that share a
  // title.
  if (const auto* box = qobject_cast<const QMessageBox*>(&window)) text += " saying \"" + toStd(box->text()) + "\"";
  return text;
}

bool isNamed(const QWidget& window, const std::string& name) {
  // A name given to in() matches the unqualified class name, the window title or the object name,
  // each compared exactly.
  return name == classNameOf(window) || name == toStd(window.windowTitle()) || name == toStd(window.objectName());
}

Icon iconOf(const QMessageBox& box) {
  switch (box.icon()) {
    case QMessageBox::Information: return Icon::Information;
    case QMessageBox::Warning:
    // Critical folds into Warning because Icon has no value of its own for it.
    case QMessageBox::Critical: return Icon::Warning;
    case QMessageBox::Question: return Icon::Question;
    case QMessageBox::NoIcon: break;
  }
  return Icon::None;
}

const char* roleName(Answer role) {
  switch (role) {
    case Answer::Ok: return "OK";
    case Answer::Cancel: return "Cancel";
    case Answer::Yes: return "Yes";
    case Answer::No: return "No";
  }
  return "?";
}

QMessageBox::StandardButton standardButtonOf(Answer role) {
  switch (role) {
    case Answer::Ok: return QMessageBox::Ok;
    case Answer::Cancel: return QMessageBox::Cancel;
    case Answer::Yes: return QMessageBox::Yes;
    case Answer::No: return QMessageBox::No;
  }
  return QMessageBox::NoButton;
}

QString controlIdOf(Answer role) {
  switch (role) {
    // These object names let a window built without QMessageBox or QDialogButtonBox still be
    // answered by role, as long as its buttons carry these names.
    case Answer::Ok: return QStringLiteral("IDOK");
    case Answer::Cancel: return QStringLiteral("IDCANCEL");
    case Answer::Yes: return QStringLiteral("IDYES");
    case Answer::No: return QStringLiteral("IDNO");
  }
  return {};
}

// Controls of this window (not of windows it owns) that the user can see.
template <typename T>
std::vector<T*> visibleControls(QWidget& window, const std::string& name = {}) {
  std::vector<T*> found;
  for (T* control : window.findChildren<T*>()) {
    // findChildren also returns widgets inside owned child windows; the window() check keeps those
    // out, and hidden controls are skipped.
    if (control->window() != &window || !control->isVisible()) continue;
    if (!name.empty() && toStd(control->objectName()) != name) continue;
    found.push_back(control);
  }
  return found;
}

// The one control of a kind the action means, or a failure text.
template <typename T>
T* theControl(QWidget& window, const std::string& name, const char* kind) {
  const std::vector<T*> controls = visibleControls<T>(window, name);
  // Exactly one match is required. Zero matches and several matches both throw, and for several
  // the message asks the reply to narrow it with on().
  if (controls.size() == 1) return controls.front();
  const std::string what = name.empty() ? std::string(kind) : std::string(kind) + " \"" + name + "\"";
  if (controls.empty()) throw std::runtime_error("no " + what + " in " + describeWindow(window));
  throw std::runtime_error(std::to_string(controls.size()) + " of " + what + " in " + describeWindow(window) +
                           "; name one with on()");
}

// "检查(&C)" is found as "检查(&C)", "检查(C)" and "检查".
bool sameLabel(const QString& label, const QString& wanted) {
  if (label == wanted) return true;
  QString plain = label;
  // The pattern strips one trailing "(&X)" mnemonic, and the second comparison drops every
  // ampersand. Together they give the three matching forms named above.
  plain.remove(QRegularExpression(QStringLiteral("\\(&.\\)$")));
  return plain == wanted || QString(label).remove(QLatin1Char('&')) == wanted;
}

QAbstractButton* buttonByRole(QWidget& window, Answer role) {
  // Search order: a message box's own standard button, then any visible button box, then a button
  // named after the role's control id, and, for Ok alone, the default push button.
  if (auto* box = qobject_cast<QMessageBox*>(&window)) return box->button(standardButtonOf(role));
  for (QDialogButtonBox* buttons : visibleControls<QDialogButtonBox>(window)) {
    // The cast carries the QMessageBox value over as a QDialogButtonBox button, whose
    // standard-button values Qt keeps equal to QMessageBox's.
    if (QAbstractButton* button = buttons->button(static_cast<QDialogButtonBox::StandardButton>(standardButtonOf(role)))) {
      return button;
    }
  }
  const std::vector<QAbstractButton*> named = visibleControls<QAbstractButton>(window, toStd(controlIdOf(role)));
  if (!named.empty()) return named.front();
  if (role == Answer::Ok) {
    for (QPushButton* button : visibleControls<QPushButton>(window)) {
      if (button->isDefault()) return button;
    }
  }
  return nullptr;
}

QAbstractButton* buttonByText(QWidget& window, const std::string& text) {
  const QString wanted = QString::fromStdString(text);
  for (QAbstractButton* button : visibleControls<QAbstractButton>(window)) {
    if (sameLabel(button->text(), wanted)) return button;
  }
  return nullptr;
}

std::string buttonTexts(QWidget& window) {
  std::string texts;
  for (QAbstractButton* button : visibleControls<QAbstractButton>(window)) {
    // Joins the labels as quoted, comma-separated text for failure messages; "none" is returned
    // when the window shows no buttons.
    texts += (texts.empty() ? "\"" : ", \"") + toStd(button->text()) + "\"";
  }
  return texts.empty() ? "none" : texts;
}

void click(QAbstractButton& button, const std::string& label) {
  // Pressing a disabled button counts as an error, so a reply cannot pass while doing nothing.
  if (!button.isEnabled()) throw std::runtime_error("button " + label + " is disabled");
  button.click();
}

void sendMouse(QWidget& target, QEvent::Type type, QPoint at) {
  // Press and double-click events report the left button as held, and the release reports none, as
  // a real click delivers them.
  const Qt::MouseButtons held = type == QEvent::MouseButtonRelease ? Qt::NoButton : Qt::LeftButton;
  QMouseEvent event(type, QPointF(at), QPointF(target.mapToGlobal(at)), Qt::LeftButton, held, Qt::NoModifier);
  QApplication::sendEvent(&target, &event);
}

void clickLine(QWidget& window, int row, const std::string& control, bool twice) {
  auto* view = theControl<QAbstractItemView>(window, control, "list, tree or table");
  const QAbstractItemModel* model = view->model();
  // Rows are counted under the view's root index, and only column 0 is clicked. A view without a
  // model gives an invalid index, and the error below then reports 0 lines.
  const QModelIndex index = model == nullptr ? QModelIndex() : model->index(row, 0, view->rootIndex());
  if (!index.isValid()) {
    const int rows = model == nullptr ? 0 : model->rowCount(view->rootIndex());
    throw std::runtime_error("line " + std::to_string(row) + " does not exist; the list has " +
                             std::to_string(rows) + " lines");
  }
  // Scrolling first makes the item's visualRect lie inside the viewport, which is where the mouse
  // events go.
  view->scrollTo(index);
  const QPoint at = view->visualRect(index).center();
  QWidget& viewport = *view->viewport();
  sendMouse(viewport, QEvent::MouseButtonPress, at);
  sendMouse(viewport, QEvent::MouseButtonRelease, at);
  // A double click sends press, release, double-click, release: the sequence Qt delivers for a
  // real one.
  if (!twice) return;
  sendMouse(viewport, QEvent::MouseButtonDblClick, at);
  sendMouse(viewport, QEvent::MouseButtonRelease, at);
}

void sendKey(QWidget& target, int key, const QString& text = {}) {
  QKeyEvent press(QEvent::KeyPress, key, Qt::NoModifier, text);
  QApplication::sendEvent(&target, &press);
  QKeyEvent release(QEvent::KeyRelease, key, Qt::NoModifier, text);
  QApplication::sendEvent(&target, &release);
}

void typeText(QWidget& window, const std::string& text, const std::string& control) {
  auto* edit = theControl<QLineEdit>(window, control, "edit field");
  if (!edit->isEnabled() || edit->isReadOnly()) throw std::runtime_error("the edit field does not take input");
  edit->setFocus(Qt::OtherFocusReason);
  // Select-all then Backspace clears the old contents through key events before the new text is
  // typed.
  edit->selectAll();
  sendKey(*edit, Qt::Key_Backspace);
  const QString typed = QString::fromStdString(text);
  for (qsizetype i = 0; i < typed.size(); ++i) {
    // A character outside the basic plane is one key press of two units.
    const qsizetype length = typed.at(i).isHighSurrogate() && i + 1 < typed.size() ? 2 : 1;
    // Each character goes as a key event with key code 0 carrying only text. For example, "a😀"
    // sends two events, the second carrying both surrogate units.
    sendKey(*edit, 0, typed.mid(i, length));
    // Skips the low surrogate already sent together with its high one.
    i += length - 1;
  }
}

void chooseFile(QWidget& window, const std::filesystem::path& file) {
  auto* dialog = qobject_cast<QFileDialog*>(&window);
  if (dialog == nullptr) throw std::runtime_error("not a file dialog");
  // selectFile puts the path into the name field; accept then judges it the way the open button
  // would.
  dialog->selectFile(QString::fromStdString(file.string()));
  static_cast<QDialog*>(dialog)->accept();  // as the open button: a missing file is refused with a box
}

void pressEscape(QWidget& window) {
  QWidget* focus = window.focusWidget();
  // Escape goes to the focused widget so it passes through normal key handling; the window itself
  // is used when nothing has focus.
  sendKey(focus != nullptr ? *focus : window, Qt::Key_Escape);
}

}  // namespace
}  // namespace vz::ui::testing

namespace vz::ui {

void PrintTo(Answer answer, std::ostream* out) { *out << testing::roleName(answer); }

void PrintTo(Icon icon, std::ostream* out) {
  // Indexed by the enum's value, so the names follow Icon's order: None, Information, Warning,
  // Question.
  static const char* const names[] = {"none", "information", "warning", "question"};
  *out << names[static_cast<int>(icon)];
}

}  // namespace vz::ui

namespace vz::ui::testing {

// Operators made before the application attach when it is made (a host
// without QApplication, whose library makes one for the call).
namespace {
void attachLiveOperators() { Operator::attachToApplication(); }
}  // namespace
// Qt runs this once the core application object exists. It installs the filter of each operator
// made earlier, whose constructor found no application to install into.
Q_COREAPP_STARTUP_FUNCTION(attachLiveOperators)

Shown box(std::string caption, std::string text, Icon icon) {
  // The class name is fixed to "QMessageBox", the name onShown records for every message box, so
  // expected and recorded entries compare equal.
  return Shown{"QMessageBox", std::move(caption), std::move(text), icon};
}

Shown window(std::string className, std::string caption) {
  return Shown{std::move(className), std::move(caption), {}, Icon::None};
}

void PrintTo(const Shown& shown, std::ostream* out) {
  *out << "{" << shown.className << ", \"" << shown.caption << "\"";
  // Text and icon are printed only for message boxes, the only entries onShown fills them for.
  if (shown.className == "QMessageBox") {
    *out << ", \"" << shown.text << "\", ";
    PrintTo(shown.icon, out);
  }
  *out << "}";
}

// ---- Reply -----------------------------------------------------------------

Reply Reply::single(Action action) {
  Reply reply;
  // Each factory makes a reply of one action; then() is what joins several.
  reply.actions_.push_back(std::move(action));
  return reply;
}

Reply Reply::withText(Kind kind, std::string text) {
  Action action{kind};
  action.text = std::move(text);
  return single(std::move(action));
}

Reply Reply::withRow(Kind kind, int row) {
  Action action{kind};
  action.row = row;
  return single(std::move(action));
}

Reply Reply::press(Answer role) {
  Action action{Kind::PressRole};
  action.role = role;
  return single(std::move(action));
}

Reply Reply::press(std::string text) { return withText(Kind::PressText, std::move(text)); }
Reply Reply::clickLine(int row) { return withRow(Kind::Click, row); }
Reply Reply::doubleClickLine(int row) { return withRow(Kind::DoubleClick, row); }
Reply Reply::type(std::string text) { return withText(Kind::Type, std::move(text)); }
Reply Reply::escape() { return single(Action{Kind::Escape}); }
Reply Reply::closeBox() { return single(Action{Kind::CloseBox}); }
Reply Reply::leaveAlone() { return single(Action{Kind::LeaveAlone}); }

Reply Reply::act(std::function<void(QWidget&)> function, std::string description) {
  Reply reply = withText(Kind::Act, std::move(description));
  // An Act reply keeps its description in text, which describe() prints as it stands.
  reply.actions_.back().function = std::move(function);
  return reply;
}

Reply Reply::grab(std::filesystem::path png) {
  Action action{Kind::Grab};
  action.png = std::move(png);
  return single(std::move(action));
}

Reply Reply::chooseFile(std::filesystem::path file) {
  Action action{Kind::ChooseFile};
  action.file = std::move(file);
  return single(std::move(action));
}

Reply Reply::then(const Reply& next) const {
  // Works on a copy, so the receiver is unchanged. Only this reply's window name is kept; next's
  // is dropped.
  Reply joined = *this;
  joined.actions_.insert(joined.actions_.end(), next.actions_.begin(), next.actions_.end());
  return joined;
}

Reply Reply::in(std::string windowName) const {
  Reply limited = *this;
  limited.window_ = std::move(windowName);
  return limited;
}

Reply Reply::on(std::string controlName) const {
  Reply aimed = *this;
  // on() aims only the last action so far. In press(...).then(type(...)).on("x") only the typing
  // is aimed. On an empty reply it does nothing.
  if (!aimed.actions_.empty()) aimed.actions_.back().control = std::move(controlName);
  return aimed;
}

std::string Reply::describe() const {
  std::string text;
  for (const Action& action : actions_) {
    if (!text.empty()) text += ", then ";
    switch (action.kind) {
      case Kind::PressRole: text += std::string("press ") + roleName(action.role); break;
      case Kind::PressText: text += "press \"" + action.text + "\""; break;
      case Kind::Click: text += "click line " + std::to_string(action.row); break;
      case Kind::DoubleClick: text += "double-click line " + std::to_string(action.row); break;
      case Kind::Type: text += "type \"" + action.text + "\""; break;
      case Kind::Escape: text += "press Escape"; break;
      case Kind::CloseBox: text += "close the window"; break;
      case Kind::LeaveAlone: text += "leave it alone"; break;
      case Kind::Act: text += action.text; break;
      case Kind::Grab: text += "grab " + action.png.string(); break;
      case Kind::ChooseFile: text += "choose the file " + action.file.string(); break;
    }
    if (!action.control.empty()) text += " on " + action.control;
  }
  // The window name is added once at the end because it applies to the whole reply.
  if (!window_.empty()) text += " in " + window_;
  return text;
}

// ---- Operator --------------------------------------------------------------

Operator::Operator() {
  liveOperators().push_back(this);
  // When no application exists yet, the filter is installed later by attachToApplication.
  if (QCoreApplication* app = QCoreApplication::instance()) app->installEventFilter(this);
}

Operator::~Operator() {
  // Leaving the live list makes the previous operator current again.
  if (QCoreApplication* app = QCoreApplication::instance()) app->removeEventFilter(this);
  auto& live = liveOperators();
  live.erase(std::remove(live.begin(), live.end(), this), live.end());
  // Replies still queued at destruction are reported as a failure, each listed by describe().
  if (!queue_.empty()) {
    std::string unused;
    for (const Reply& reply : queue_) unused += "\n  " + reply.describe();
    report(std::to_string(queue_.size()) + " replies were never used:" + unused);
  }
}

void Operator::attachToApplication() {
  // Called from the startup hook, where the application exists.
  for (Operator* live : liveOperators()) QCoreApplication::instance()->installEventFilter(live);
}

Operator& Operator::answer(Reply reply) {
  queue_.push_back(std::move(reply));
  return *this;
}

Operator& Operator::answer(std::initializer_list<Reply> replies) {
  for (const Reply& reply : replies) queue_.push_back(reply);
  return *this;
}

std::vector<Shown> Operator::boxes() const {
  std::vector<Shown> found;
  std::copy_if(shown_.begin(), shown_.end(), std::back_inserter(found),
               [](const Shown& shown) { return shown.className == "QMessageBox"; });
  return found;
}

// Only the newest live operator is current; older ones ignore events while it lives.
bool Operator::isCurrent() const { return !liveOperators().empty() && liveOperators().back() == this; }

bool Operator::eventFilter(QObject* watched, QEvent* event) {
  const QEvent::Type type = event->type();
  // Spontaneous Show and Hide events come from the window system; only those Qt sends for its own
  // show and hide calls are handled.
  if ((type == QEvent::Show || type == QEvent::Hide) && !event->spontaneous() && isCurrent()) {
    auto* dialog = qobject_cast<QDialog*>(watched);
    // Only dialogs that are top-level windows count, not dialogs embedded as child widgets.
    if (dialog != nullptr && dialog->isWindow()) {
      if (type == QEvent::Show) {
        onShown(*dialog);
      } else {
        onHidden(*dialog);
      }
    }
  }
  // The event is never consumed: QObject's default returns false, so the event always reaches its
  // target.
  return QObject::eventFilter(watched, event);
}

Operator::OpenWindow* Operator::find(const QWidget* window) {
  for (OpenWindow& open : open_) {
    if (open.window == window) return &open;
  }
  return nullptr;
}

void Operator::onShown(QDialog& window) {
  ++generation_;
  Shown seen{classNameOf(window), shownTitle(window), {}, Icon::None};
  if (const auto* messageBox = qobject_cast<const QMessageBox*>(&window)) {
    seen.className = "QMessageBox";
    seen.text = toStd(messageBox->text());
    seen.icon = iconOf(*messageBox);
  }
  // The entry is recorded before any reply runs, so shown_ also lists windows that later fail or
  // are cancelled.
  shown_.push_back(seen);
  const bool autonomous = isAutonomous(window);
  open_.push_back(OpenWindow{&window, autonomous, false});

  // A reply without in() fits the next window that is not autonomous. A reply with in() fits only
  // the window it names, autonomous or not. Any other non-autonomous window fails with a message
  // naming the waiting reply.
  const bool fits = !queue_.empty() && (queue_.front().window_.empty() ? !autonomous : isNamed(window, queue_.front().window_));
  if (fits) {
    Reply reply = std::move(queue_.front());
    queue_.pop_front();
    schedule(window, std::move(reply));
    return;
  }
  // An autonomous window without a fitting reply is left to run; only non-autonomous windows fail
  // here.
  if (autonomous) return;
  if (queue_.empty()) {
    fail(describeWindow(window) + " opened with no reply queued");
  } else {
    fail(describeWindow(window) + " opened while the next reply (" + queue_.front().describe() + ") waits for " +
         queue_.front().window_);
  }
  closeUnanswered(window);
}

void Operator::onHidden(QDialog& window) {
  ++generation_;
  // Also drops entries whose window is already destroyed, so open_ holds no dangling pointers.
  open_.erase(std::remove_if(open_.begin(), open_.end(),
                             [&](const OpenWindow& open) { return open.window.isNull() || open.window == &window; }),
              open_.end());
  // A zero timer defers the check until the hide has finished and the next top window can be
  // found.
  QTimer::singleShot(0, this, [this] { pump(); });
}

void Operator::schedule(QDialog& window, Reply reply) {
  // The busy flag keeps pump and the idle watch off this window until apply clears it.
  if (OpenWindow* open = find(&window)) open->busy = true;  // no other reply until this one is done
  QPointer<QDialog> target(&window);
  // Queued rather than run now, so onShown returns and the dialog's own event loop runs the reply.
  // The QPointer skips the call if the dialog is gone by then.
  QMetaObject::invokeMethod(
      &window,
      [this, target, reply = std::move(reply)] {
        if (target) apply(*target, reply);
      },
      Qt::QueuedConnection);
}

void Operator::apply(QDialog& window, const Reply& reply) {
  ++generation_;
  QPointer<QDialog> target(&window);
  for (const Reply::Action& action : reply.actions_) {
    // Each action first checks that the window is still there and visible. A reply whose earlier
    // action closed the window therefore fails at the next action.
    if (target.isNull() || !target->isVisible()) {
      fail("the window closed before \"" + reply.describe() + "\" was done");
      break;
    }
    try {
      perform(*target, action);
    } catch (const std::exception& error) {
      fail(describeWindow(*target) + ": " + error.what() + " (reply: " + reply.describe() + ")");
      closeUnanswered(*target);
      break;
    }
  }
  // Cleared only if the window still exists; onHidden has already removed a closed window's entry.
  if (OpenWindow* open = target ? find(target) : nullptr) open->busy = false;
  // Raised again after the actions, which may have shown or hidden windows, so an idle watch armed
  // meanwhile becomes stale.
  ++generation_;
  QTimer::singleShot(0, this, [this] { pump(); });
}

void Operator::perform(QDialog& window, const Reply::Action& action) {
  switch (action.kind) {
    case Reply::Kind::PressRole: {
      QAbstractButton* button = buttonByRole(window, action.role);
      if (button == nullptr) throw std::runtime_error(std::string("no ") + roleName(action.role) + " button; buttons: " + buttonTexts(window));
      click(*button, roleName(action.role));
      break;
    }
    case Reply::Kind::PressText: {
      QAbstractButton* button = buttonByText(window, action.text);
      if (button == nullptr) throw std::runtime_error("no button \"" + action.text + "\"; buttons: " + buttonTexts(window));
      click(*button, "\"" + action.text + "\"");
      break;
    }
    case Reply::Kind::Click: clickLine(window, action.row, action.control, false); break;
    case Reply::Kind::DoubleClick: clickLine(window, action.row, action.control, true); break;
    case Reply::Kind::Type: typeText(window, action.text, action.control); break;
    case Reply::Kind::Escape: pressEscape(window); break;
    case Reply::Kind::CloseBox: window.close(); break;
    case Reply::Kind::LeaveAlone:
      // The mark keeps pump and the idle watch from failing this window while it stays open.
      if (OpenWindow* open = find(&window)) open->leftAlone = true;
      break;
    case Reply::Kind::Act: action.function(window); break;
    case Reply::Kind::ChooseFile: chooseFile(window, action.file); break;
    case Reply::Kind::Grab: {
      std::string error;
      if (!grabToPng(window, action.png, &error)) throw std::runtime_error(error);
      break;
    }
  }
}

// The window the user would act on: the modal one on top, else the newest
// one still open.
Operator::OpenWindow* Operator::topWindow() {
  // While a modal widget is active, only it counts. If it has no entry in open_, the result is
  // null and nothing is answered.
  if (QWidget* modal = QApplication::activeModalWidget()) return find(modal);
  for (auto open = open_.rbegin(); open != open_.rend(); ++open) {
    if (open->window && open->window->isVisible()) return &*open;
  }
  return nullptr;
}

// A window that stays open takes the next reply once it is on top again and
// the reply names it.
void Operator::pump() {
  if (!isCurrent()) return;
  OpenWindow* open = topWindow();
  if (open == nullptr || open->busy) return;
  QDialog* top = open->window;
  // Only a reply naming this window is taken here; unnamed replies wait for the next window to
  // open.
  if (!queue_.empty() && !queue_.front().window_.empty() && isNamed(*top, queue_.front().window_)) {
    Reply reply = std::move(queue_.front());
    queue_.pop_front();
    schedule(*open->window, std::move(reply));
    return;
  }
  // A window marked as left alone is never timed out.
  if (!open->leftAlone) armIdleWatch();
}

void Operator::armIdleWatch() {
  // The snapshot of generation_ lets the timer tell whether anything has happened since it was
  // armed.
  const unsigned long long armedAt = generation_;
  QTimer::singleShot(idleLimit_, this, [this, armedAt] {
    // Any show, hide, apply or cancel since arming makes this watch stale; a later pump arms a
    // fresh one.
    if (armedAt != generation_ || !isCurrent()) return;
    OpenWindow* open = topWindow();
    if (open == nullptr || open->busy || open->leftAlone) return;
    // Example: a dialog stays open after its reply, and the next queued reply has no in(). pump
    // takes nothing, and after idleLimit_ with no event the dialog fails and is cancelled.
    fail(describeWindow(*open->window) + " stayed open with no reply for it (a reply for a window that stays open must name it with in())");
    closeUnanswered(*open->window);
  });
}

void Operator::fail(const std::string& message) {
  // failures_ keeps every message, so a test can still check them when report only writes to
  // standard error.
  failures_.push_back(message);
  report("scripted operator: " + message);
}

void Operator::closeUnanswered(QDialog& window) {
  ++generation_;
  QPointer<QDialog> target(&window);
  // Queued, so the cancel happens after the current show or reply handling has returned.
  QMetaObject::invokeMethod(
      &window,
      [target] {
        if (target.isNull() || !target->isVisible()) return;
        auto* messageBox = qobject_cast<QMessageBox*>(target.data());
        // A message box is closed through its escape button, as if the user had pressed Escape;
        // other dialogs are rejected.
        if (messageBox != nullptr && messageBox->escapeButton() != nullptr) {
          messageBox->escapeButton()->click();
        } else {
          target->reject();
        }
        // A window that refuses to be cancelled is hidden: its modal loop ends.
        if (target && target->isVisible()) target->hide();
      },
      Qt::QueuedConnection);
}

}  // namespace vz::ui::testing
