// What the seal application tests share: the reference server as a process
// of its own (its operator command tells what it stored), an archive of the
// size a test needs, and the windows and boxes of the program as the user
// sees them, with the replies that fill and submit its form.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "application/main_window.h"
#include "tests/support/child_process.h"
#include "tests/support/test_env.h"
#include "ui/testing/operator.h"

namespace vz::test::senmora {

using ui::testing::Reply;
using ui::testing::Shown;

// One line of `appserver list`.
struct ListedApplication {
  std::string id, state, sealName, sealType, unit, contact, phone, key, archiveName;
  std::filesystem::path archive;  // the archive the server took out of the package
};

// `appserver serve` on a free loopback port with a data directory of its own.
class AppServerProcess {
 public:
  AppServerProcess();
  ~AppServerProcess();
  std::string uploadUrl() const;
  std::vector<ListedApplication> applications() const;

 private:
  TempDir data_;
  std::unique_ptr<ChildProcess> process_;
  int port_ = 0;
};

// A file of size bytes that begins as a zip archive does (a rar archive for
// a name ending in ".rar").
std::filesystem::path writeArchive(const std::filesystem::path& path, std::size_t size);

// A loopback port where nobody listens.
int closedPort();

// What the user types and picks.
struct FormInput {
  int sealType = 0;  // index in the list; -1: left as it is
  std::string sealName = "示范单位合同专用章";
  std::string contactName = "张三";
  std::string phone = "010-12345678";
};

// Types the form into the main window, leaving what is empty untouched.
Reply fillForm(const FormInput& input);
// Presses "浏览" in the main window; the next reply answers the file dialog.
Reply browse();
Reply submit();
Reply closeMainWindow();
Reply typePin(const std::string& pin);
Reply press(ui::Answer answer);

// The windows and boxes of the program.
Shown mainWindow();
Shown fileDialog();
Shown pinWindow();
Shown progressWindow();  // the crypto module's, while it encrypts
Shown uploadWindow();
Shown warning(const std::string& text);
Shown applicationBox(const std::string& text);
Shown holderQuestion(const std::string& holder);
Shown uploadedQuestion();
Shown pinTooShort();
Shown uploadTooLong();

// The main window's controls, read after it closed or inside a reply.
struct FormState {
  std::string sealType, sealName, archivePath, unitName, contactName, phone;
};
FormState formOf(QWidget& mainWindow);

}  // namespace vz::test::senmora
