/*
 * Supports end-to-end tests of the application: a child appserver on a system-chosen loopback
 * port, read back through its list command, plus archives of exact sizes and a port that refuses
 * connections. AppServerProcess takes its port from the first line the child prints and stops the
 * child with SIGTERM when destroyed. The Reply helpers chain typing and button presses scoped to a
 * dialog class. The Shown helpers match windows and message boxes by class, title, text and icon.
 */
#include "tests/application/senmora_fixture.h"

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>

#include <QComboBox>
#include <QLineEdit>
#include <regex>
#include <sstream>
#include <stdexcept>

#include "common/unique_fd.h"

namespace vz::test::senmora {
namespace {

std::filesystem::path appserver() { return binDir() / "appserver"; }

// getline keeps empty fields between separators but yields no empty last part after a trailing
// one: with ',' as separator, "a,,b" gives three parts and "a," gives one.
std::vector<std::string> split(const std::string& line, char separator) {
  std::vector<std::string> parts;
  std::stringstream stream(line);
  for (std::string part; std::getline(stream, part, separator);) parts.push_back(part);
  return parts;
}

}  // namespace

AppServerProcess::AppServerProcess() {
  // Port 0 lets the system pick a free port; the child's first line must end with the loopback
  // URL, from which the port is taken, or the constructor throws.
  process_ = std::make_unique<ChildProcess>(std::vector<std::string>{
      appserver().string(), "serve", "--data", data_.path().string(), "--port", "0", "--quiet", "--platform-key",
      (sourceDir() / "data" / "platform.key").string()});
  const std::string banner = process_->readLine();
  std::smatch match;
  if (!std::regex_search(banner, match, std::regex("on http://127\\.0\\.0\\.1:([0-9]+)$"))) {
    throw std::runtime_error("appserver did not start: " + banner);
  }
  port_ = std::stoi(match[1].str());
}

AppServerProcess::~AppServerProcess() {
  // Waits after the signal so the child has exited before the destructor returns.
  process_->signal(SIGTERM);
  process_->wait();
}

std::string AppServerProcess::uploadUrl() const {
  return "http://127.0.0.1:" + std::to_string(port_) + "/SealUserApply/doupload.jsp";
}

std::vector<ListedApplication> AppServerProcess::applications() const {
  std::string output;
  // Runs list through the shell against the same data directory, with stderr merged into the
  // output so a failure message carries it.
  if (run(appserver().string() + " list --data " + data_.path().string() + " 2>&1", &output) != 0) {
    throw std::runtime_error("appserver list failed: " + output);
  }
  std::vector<ListedApplication> listed;
  const std::vector<std::string> lines = split(output, '\n');
  // Each line after the header must have exactly 11 tab-separated fields, of which 1 and 3 are not
  // kept and the last is split at its final " at " into two values.
  for (std::size_t i = 1; i < lines.size(); ++i) {  // after the column names
    const std::vector<std::string> c = split(lines[i], '\t');
    if (c.size() != 11) throw std::runtime_error("unexpected list line: " + lines[i]);
    const std::size_t at = c[10].rfind(" at ");
    listed.push_back({c[0], c[2], c[4], c[5], c[6], c[7], c[8], c[9], c[10].substr(0, at), c[10].substr(at + 4)});
  }
  return listed;
}

std::filesystem::path writeArchive(const std::filesystem::path& path, std::size_t size) {
  // The leading bytes depend on whether the extension is .rar; resize then pads or truncates, so a
  // size below the prefix length gives a shorter file and 0 an empty one.
  const std::string magic = path.extension() == ".rar" ? std::string("Rar!\x1a\x07\x00", 7) : std::string("PK\x03\x04", 4);
  std::string bytes = magic;
  bytes.resize(size);
  // The rest is a fixed, position-derived pattern, so every run writes the same bytes.
  for (std::size_t i = magic.size(); i < size; ++i) bytes[i] = static_cast<char>((i * 131 + (i >> 9)) & 0xFF);
  writeFile(path, bytes);
  return path;
}

int closedPort() {
  // The kernel assigns a free loopback port to this port-0 bind and getsockname reads it back;
  // connections to it are refused until another socket binds it.
  const UniqueFd probe(::socket(AF_INET, SOCK_STREAM, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (!probe || ::bind(probe.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::getsockname(probe.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    throw std::runtime_error("no loopback port");
  }
  return ntohs(address.sin_port);  // bound, never listening, closed on return
}

Reply fillForm(const FormInput& input) {
  Reply reply = Reply::act(
      [type = input.sealType](QWidget& window) {
        if (type >= 0) window.findChild<QComboBox*>("sealTypeCombo")->setCurrentIndex(type);
      },
      "choose seal type " + std::to_string(input.sealType));
  const std::pair<const std::string*, const char*> edits[] = {
      {&input.sealName, "sealNameEdit"}, {&input.contactName, "contactNameEdit"}, {&input.phone, "phoneEdit"}};
  for (const auto& [text, control] : edits) {
    // An edit is typed into only when its text is non-empty.
    if (!text->empty()) reply = reply.then(Reply::type(*text).on(control));
  }
  return reply.in("CSenmoraDlg");
}

Reply browse() { return Reply::press("浏览").in("CSenmoraDlg"); }
Reply submit() { return Reply::press("提交申请").in("CSenmoraDlg"); }
Reply closeMainWindow() { return Reply::press("关闭").in("CSenmoraDlg"); }
Reply typePin(const std::string& pin) { return Reply::type(pin).then(Reply::press(ui::Answer::Ok)).in("CDialog_Pin"); }
Reply press(ui::Answer answer) { return Reply::press(answer); }

// Each descriptor must match the window class and title the application shows, character for
// character.
Shown mainWindow() { return ui::testing::window("CSenmoraDlg", "印章制作申请"); }
Shown fileDialog() { return ui::testing::window("QFileDialog", "打开"); }
Shown pinWindow() { return ui::testing::window("CDialog_Pin", "请输入USBKEY的PIN码"); }
Shown progressWindow() { return ui::testing::window("CDialog_Progress", "正在计算所需时间，请稍后......"); }
Shown uploadWindow() { return ui::testing::window("CDialog_Upload", "正在上传中，请稍后"); }
Shown warning(const std::string& text) { return ui::testing::box("印章申请", text, ui::Icon::Warning); }
Shown applicationBox(const std::string& text) { return ui::testing::box("Senmora", text, ui::Icon::None); }
Shown holderQuestion(const std::string& holder) {
  return ui::testing::box("印章申请",
                          "提示：此USBKEY属于 " + holder + "\n  若无误请点击 确定 按钮继续，点击 取消 按钮停止申请操作",
                          ui::Icon::Question);
}
Shown uploadedQuestion() {
  return ui::testing::box("印章申请",
                          "申请资料上传成功，管理人员会在5个工作日内处理完毕您的申请 \n 是否继续申请制作其他印章？",
                          ui::Icon::Question);
}
Shown pinTooShort() { return ui::testing::box("PIN码长度不能小于4", "", ui::Icon::Warning); }
Shown uploadTooLong() { return ui::testing::box("", "上传时间超过2分钟，是否继续上传？", ui::Icon::Question); }

FormState formOf(QWidget& mainWindow) {
  const auto text = [&](const char* name) { return mainWindow.findChild<QLineEdit*>(name)->text().toStdString(); };
  auto* combo = mainWindow.findChild<QComboBox*>("sealTypeCombo");
  // An unselected combo box (index -1) reads as an empty type rather than its current text.
  return FormState{combo->currentIndex() < 0 ? std::string() : combo->currentText().toStdString(),
                   text("sealNameEdit"),
                   text("archivePathEdit"),
                   text("unitNameEdit"),
                   text("contactNameEdit"),
                   text("phoneEdit")};
}

}  // namespace vz::test::senmora
