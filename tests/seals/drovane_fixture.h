// What the seal manager's tests share: a software key enrolled under the demo
// CA, the reference application server as a real process on a free loopback
// port with applications made through its upload address, seal pictures,
// and the seal manager's window offscreen with a scripted operator.
#pragma once

#include <gtest/gtest.h>

#include <QColor>
#include <QWidget>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "seals/manager/drovane_dialog.h"
#include "seals/slots/seal_slots.h"
#include "tests/support/child_process.h"
#include "tests/support/softkey_fixture.h"
#include "tests/support/test_env.h"
#include "tests/transfer/raw_http_server.h"
#include "ui/testing/operator.h"

namespace vz::seals::test {

using vz::test::TempDir;
using vz::ui::Answer;
using vz::ui::Icon;
using vz::ui::testing::Operator;
using vz::ui::testing::Reply;
using vz::ui::testing::Shown;
using Bytes = std::vector<std::uint8_t>;

inline constexpr char kPin[] = "12345678";
inline constexpr char kCaption[] = "印章管理";

// `appserver serve` on a free loopback port with a data directory of its own;
// stopped with SIGTERM when the object dies.
class AppServerProcess {
 public:
  AppServerProcess();
  ~AppServerProcess();
  const std::string& address() const { return address_; }  // http://127.0.0.1:<port>
  const std::filesystem::path& dataDir() const { return data_.path(); }
  // Runs an operator command ("make-seal --id ..."); fails the test when it fails.
  void operatorCommand(const std::string& args);
  void makeSeal(const std::string& id, const std::filesystem::path& picture, const std::string& tagHex = "0102");

 private:
  TempDir data_;
  std::unique_ptr<vz::test::ChildProcess> process_;
  std::string address_;
};

// A server that answers the seal manager's three requests with replies a
// test scripts (any bytes, markers or not), and records every request.
class ScriptedServer {
 public:
  ScriptedServer();
  ~ScriptedServer();
  std::string address() const;
  void setDownloadListReply(std::string reply);
  void setStatesReply(std::string reply);
  void setSealReply(std::string reply);  // for every seal download
  // The requests received, each as its path and the form field values.
  struct Request {
    std::string path;
    std::string identityField;  // "UKID=..." or "SEALID=..."
    std::string body;
  };
  std::vector<Request> requests() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
  std::unique_ptr<vz::test::RawHttpServer> http_;
};

// The download-list reply of made seals (id, UTF-8 name), and a seal-download
// reply holding a seal package enveloped for the present key.
std::string downloadListReply(const std::vector<std::pair<std::string, std::string>>& seals);
std::string sealReplyFor(const Bytes& package);
// A seal package with a picture file.
Bytes sealPackage(const std::filesystem::path& picture, protocol::PictureTag tag = {1, 2});
// The certificate of the present key for one use (PELLIX_KEY_USE_*).
Bytes keyCertificate(std::uint32_t keyUse);

// Applies for a seal with the present key, as the seal application program
// does: the key's certificates in the record, the archive enveloped for the
// platform certificate. Returns the application's id.
std::string applyForSeal(const std::string& serverAddress, const std::string& sealNameUtf8,
                         const std::filesystem::path& workDir);

// A picture file: a disc of the colour on white, side x side pixels.
std::filesystem::path writeSealPicture(const std::filesystem::path& path, QColor colour, int side = 120,
                                       const char* format = "PNG");

// GBK bytes of a UTF-8 text.
std::string gbk(const std::string& utf8);

// Processes events for the given time (timers fire, windows paint).
void wait(int milliseconds);

// The reply to the key's PIN window.
Reply typePin();

// The box the seal manager shows.
Shown warning(const std::string& text);
Shown information(const std::string& text);
Shown question(const std::string& text);

class DrovaneTest : public ::testing::Test {
 protected:
  DrovaneTest();
  ~DrovaneTest() override;

  // A key enrolled under the demo CA, with a serial of this test's own (the
  // crypto module remembers an accepted PIN per serial for the process).
  std::string plugKey();
  // The main window, made and shown on first use with the given server settings.
  CDrovaneDlg& dialog();
  void useServer(const std::string& address, const std::string& transferLibrary = "libTurvex.so");

  // Clicks a control of the window by object name; fails when it is disabled.
  void click(const char* button);
  bool enabled(const char* control) const;
  std::vector<std::string> installedSeals() const;  // the drop-down list, as shown
  std::vector<std::string> madeSeals() const;       // the list box, as shown
  int currentSeal() const;
  void chooseInstalledSeal(int index);
  void selectMadeSeal(int row);
  void selectMadeSeal(const std::string& name);  // the row showing that name
  // The colour in the middle of the shown seal picture; nothing when empty.
  std::optional<QColor> pictureColour() const;
  // Processes events until the picture shows that colour (at most 5 s on a
  // loaded machine); whether it did.
  bool waitForPicture(QColor colour);

  // The boxes and windows shown since the last call.
  std::vector<Shown> seen();
  // Replies for the preview window: wait for its picture, grab it when a
  // screenshot name is given, then press a button.
  static Reply previewAnd(Answer button, const std::string& screenshot = {});
  // Replies for the applications window: its lines (time, seal name, state) into lines, then "退出".
  static Reply readApplications(std::vector<std::vector<std::string>>& lines, const std::string& screenshot = {});

  // Slots of the present key, read directly.
  SealNames keySealNames() const;
  std::optional<Bytes> keySlotContent(SlotIndex slot) const;
  void storeDirectly(SlotIndex slot, const std::string& gbkName, const Bytes& picture);

  vz::test::SoftKeyDir keys;
  TempDir work;
  Operator op;

 private:
  vz::test::ScopedEnv runtimeDir_;
  std::unique_ptr<CDrovaneDlg> window_;
  std::size_t seen_ = 0;
  ServerSettings settings_;
};

}  // namespace vz::seals::test
