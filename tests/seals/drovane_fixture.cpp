/*
 * Support code for the seal-manager window tests. It runs a reference appserver child process, or
 * a scripted HTTP server that answers with replies the test sets. Through the crypto module it
 * builds key certificates, seal packages and encrypted seal replies, and it submits applications
 * through the dynamically loaded transfer library. DrovaneTest builds the CDrovaneDlg window
 * lazily from its settings, so useServer must be called before dialog() for the new address to
 * apply; its read-only accessors expect dialog() to have run already. seen() hands back only the
 * windows shown since its last call, leaving out progress windows.
 */
#include "tests/seals/drovane_fixture.h"

#include <QComboBox>
#include <QEventLoop>
#include <QImage>
#include <QLabel>
#include <QListWidget>
#include <QPainter>
#include <QPushButton>
#include <QTableWidget>
#include <QTimer>
#include <algorithm>
#include <atomic>
#include <csignal>
#include <map>
#include <mutex>
#include <regex>

#include "application/record/application_record.h"
#include "common/base64.h"
#include "common/config.h"
#include "common/dynamic_library.h"
#include "common/gbk.h"
#include "common/guid.h"
#include "crypto/Pellix.h"
#include "seals/manager/single_key.h"
#include "seals/protocol/seal_lists.h"
#include "seals/protocol/server_protocol.h"
#include "tokenstore/Olbrith.h"
#include "transfer/Turvex.h"
#include "ui/testing/screenshot.h"

namespace vz::seals::test {
namespace {

using vz::test::binDir;
using vz::test::libDir;
using vz::test::writeFile;

// The value of a form field in a multipart body.
std::string formField(const std::string& body, const std::string& name) {
  // The field name is matched with its quotes and the blank line that ends the part's headers, so
  // "UKID" does not match a longer name.
  const std::string head = "name=\"" + name + "\"\r\n\r\n";
  const std::size_t start = body.find(head);
  // A missing field gives an empty string, which requests() treats as no UKID.
  if (start == std::string::npos) return {};
  const std::size_t value = start + head.size();
  // The value ends at the next CRLF; for a body ending in name="UKID"\r\n\r\nABC\r\n--b the result
  // is ABC.
  return body.substr(value, body.find("\r\n", value) - value);
}

}  // namespace

Bytes keyCertificate(std::uint32_t keyUse) {
  char provider[300] = {}, container[300] = {};
  unsigned char certificate[4096];
  // length goes in as the buffer's capacity and comes back as the certificate's size, which bounds
  // the returned bytes.
  std::uint32_t providerType = 0, keySpec = 0, length = sizeof certificate;
  const std::string root = config::caRootBase64();
  // The selection is filtered by the configured CA root, and keyUse picks the encryption or the
  // signing certificate.
  ORVSelCert(keyUse, PELLIX_FILTER_ISSUER, root.c_str(), static_cast<std::uint32_t>(root.size()), provider, container,
             &providerType, &keySpec, certificate, &length);
  return Bytes(certificate, certificate + length);
}

namespace {

std::string zipArchive() {
  // The four ZIP local-header signature bytes, then 'z' filler up to 4000 bytes.
  std::string zip("PK\x03\x04", 4);
  zip.resize(4000, 'z');
  return zip;
}

}  // namespace

// ---- the reference server --------------------------------------------------

AppServerProcess::AppServerProcess() {
  // Port 0 lets the server choose a free port, which it reports in its first output line.
  process_ = std::make_unique<vz::test::ChildProcess>(std::vector<std::string>{
      (binDir() / "appserver").string(), "serve", "--data", data_.path().string(), "--port", "0", "--quiet"});
  const std::string banner = process_->readLine();
  std::smatch match;
  // The banner's last word must be a loopback URL; its captured part becomes the address tests
  // connect to.
  if (!std::regex_search(banner, match, std::regex("on (http://127\\.0\\.0\\.1:[0-9]+)$"))) {
    ADD_FAILURE() << "appserver did not start: " << banner;
    // On failure address_ stays as it was, and the failure is recorded rather than thrown.
    return;
  }
  address_ = match[1].str();
}

AppServerProcess::~AppServerProcess() {
  // Asks the server to stop and then reaps it, so no child process outlives the fixture.
  process_->signal(SIGTERM);
  process_->wait();
}

void AppServerProcess::operatorCommand(const std::string& args) {
  std::string output;
  // Runs a one-shot appserver command against the same data directory as the running server. Only
  // the data path is quoted here, so callers must quote their own arguments.
  const int status = vz::test::run((binDir() / "appserver").string() + " " + args + " --data " +
                                       vz::test::shellQuote(data_.path().string()),
                                   &output);
  EXPECT_EQ(status, 0) << "appserver " << args << ": " << output;
}

void AppServerProcess::makeSeal(const std::string& id, const std::filesystem::path& picture, const std::string& tagHex) {
  // The picture path is quoted because it may contain spaces; the id and the tag are passed as
  // they are.
  operatorCommand("make-seal --id " + id + " --picture " + vz::test::shellQuote(picture.string()) +
                  " --label package-label --tag " + tagHex);
}

// The replies the server sends, shared between the test thread and the server's handler under one
// mutex.
struct ScriptedServer::State {
  std::mutex mutex;
  std::string downloadList, states, seal;
};

ScriptedServer::ScriptedServer() : state_(std::make_shared<State>()) {
  // The server answers from the request's head: the reply goes by address alone.
  http_ = std::make_unique<vz::test::RawHttpServer>([state = state_](const vz::test::RecordedRequest& request) {
    std::lock_guard lock(state->mutex);
    std::string body;
    // A path that matches none of the three targets gets an empty body.
    if (request.target == protocol::kDownloadListPath) body = state->downloadList;
    if (request.target == protocol::kApplicationStatesPath) body = state->states;
    if (request.target == protocol::kSealDownloadPath) body = state->seal;
    return vz::test::ScriptedReply{vz::test::httpReply(body)};
  });
}

ScriptedServer::~ScriptedServer() = default;

std::string ScriptedServer::address() const { return "http://127.0.0.1:" + std::to_string(http_->port()); }

void ScriptedServer::setDownloadListReply(std::string reply) {
  // Takes the same lock as the handler, so a reply is never read while it is half replaced.
  std::lock_guard lock(state_->mutex);
  state_->downloadList = std::move(reply);
}

void ScriptedServer::setStatesReply(std::string reply) {
  std::lock_guard lock(state_->mutex);
  state_->states = std::move(reply);
}

void ScriptedServer::setSealReply(std::string reply) {
  std::lock_guard lock(state_->mutex);
  state_->seal = std::move(reply);
}

std::vector<ScriptedServer::Request> ScriptedServer::requests() const {
  std::vector<Request> requests;
  for (const auto& request : http_->requests()) {
    const std::string ukid = formField(request.body, "UKID");
    const std::string sealId = formField(request.body, "SEALID");
    // Each request is labelled by UKID when the body has one, otherwise by SEALID; a body with
    // neither gives the label "SEALID=".
    requests.push_back({request.target, ukid.empty() ? "SEALID=" + sealId : "UKID=" + ukid, request.body});
  }
  return requests;
}

std::string downloadListReply(const std::vector<std::pair<std::string, std::string>>& seals) {
  std::vector<protocol::MadeSeal> made;
  // Seal names are given in UTF-8 and converted to GBK before they go into the protocol reply.
  for (const auto& [id, name] : seals) made.push_back({id, gbk(name)});
  return protocol::downloadListReply(made);
}

std::string sealReplyFor(const Bytes& package) {
  // The seal reply is encrypted to the key's encryption certificate, so only the plugged key can
  // open it.
  const Bytes certificate = keyCertificate(PELLIX_KEY_USE_ENCRYPTION);
  Bytes buffer(package);
  // The buffer gets room beyond the package for the encryption's output. ORVEncryptData writes the
  // real length back through length, and the resize then trims the buffer to it.
  buffer.resize(package.size() + 28 + certificate.size() + 264 + 8);
  std::uint64_t length = package.size();
  ORVEncryptData(buffer.data(), &length, buffer.size(), certificate.data(),
                 static_cast<std::uint32_t>(certificate.size()), nullptr, 0);
  buffer.resize(static_cast<std::size_t>(length));
  return protocol::sealDownloadReply(buffer);
}

Bytes sealPackage(const std::filesystem::path& picture, protocol::PictureTag tag) {
  const std::string bytes = vz::test::readFile(picture);
  // The picture file's bytes go into the package unchanged, with its label and tag.
  return protocol::writeSealPackage("package", tag, Bytes(bytes.begin(), bytes.end()));
}

std::string applyForSeal(const std::string& serverAddress, const std::string& sealNameUtf8,
                         const std::filesystem::path& workDir) {
  // A key must be plugged in, otherwise this throws before any file is written.
  const std::optional<std::string> ukid = readKeySerial(nullptr);
  if (!ukid) throw std::runtime_error("no key serial");
  const Bytes encCert = keyCertificate(PELLIX_KEY_USE_ENCRYPTION);
  const Bytes signCert = keyCertificate(PELLIX_KEY_USE_SIGNING);

  const auto archive = workDir / "application.zip";
  writeFile(archive, zipArchive());
  const std::string packageName = newGuidText() + ".enc";
  // Clears any file left under the new package name before encryption writes it.
  std::filesystem::remove(workDir / packageName);
  const Bytes platform = base64::decode(config::platformCertBase64());
  // The archive is encrypted to the platform certificate from the configuration.
  ORVEncryptFile(archive.c_str(), (workDir / packageName).c_str(), platform.data(),
                 static_cast<std::uint32_t>(platform.size()), nullptr, 0);
  const application::ApplicationRecord record{
      "application.zip",        gbk("张三"),          "13800000000",
      gbk(sealNameUtf8),        gbk("示范单位"),      *ukid,
      base64::encode(encCert),  base64::encode(signCert), std::string(application::sealTypeOf("企业公章"))};

  DynamicLibrary turvex;
  // The transfer library is loaded at run time from the library directory; a failed load throws
  // with the loader's error text.
  if (!turvex.open((libDir() / TURVEX_LIBRARY).string())) throw std::runtime_error(turvex.error());
  const auto upload = turvex.function<TurvexUploadFileFn>(TURVEX_UPLOAD_FILE);
  const std::string reply =
      upload(serverAddress + std::string(protocol::kUploadPath), (workDir / packageName).string(), packageName,
             std::string(protocol::kFileField), application::writeApplicationRecord(record), ",");
  // Anything other than the success prefix throws with the server's reply. On success the text
  // after the 14-character prefix is returned: "UPLOADSUCCESS 42" gives "42".
  if (!reply.starts_with("UPLOADSUCCESS ")) throw std::runtime_error("application refused: " + reply);
  return reply.substr(14);
}

// ---- pictures, texts, boxes --------------------------------------------------

std::filesystem::path writeSealPicture(const std::filesystem::path& path, QColor colour, int side, const char* format) {
  // A white square with a circle filled in colour and inset by 4 pixels. Its centre pixel is
  // therefore colour, which is the pixel pictureColour samples.
  QImage image(side, side, QImage::Format_RGB32);
  image.fill(Qt::white);
  QPainter painter(&image);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setBrush(colour);
  painter.setPen(QPen(colour, 3));
  painter.drawEllipse(QRect(4, 4, side - 8, side - 8));
  painter.end();
  EXPECT_TRUE(image.save(QString::fromStdString(path.string()), format)) << path;
  return path;
}

std::string gbk(const std::string& utf8) {
  const auto converted = utf8ToGbk(utf8);
  // Text that has no GBK form throws instead of being passed on.
  if (!converted) throw std::invalid_argument("no GBK form: " + utf8);
  return *converted;
}

void wait(int milliseconds) {
  // A nested event loop instead of a sleep, so the GUI keeps handling events and the replies can
  // act while the test waits.
  QEventLoop loop;
  QTimer::singleShot(milliseconds, &loop, &QEventLoop::quit);
  loop.exec();
}

// Answers the PIN window by typing kPin and pressing Ok.
Reply typePin() { return Reply::type(kPin).then(Reply::press(Answer::Ok)).in("CDlgInputPin"); }

Shown warning(const std::string& text) { return ui::testing::box(kCaption, text, Icon::Warning); }
Shown information(const std::string& text) { return ui::testing::box(kCaption, text, Icon::Information); }
Shown question(const std::string& text) { return ui::testing::box(kCaption, text, Icon::Question); }

// ---- the window ----------------------------------------------------------------

DrovaneTest::DrovaneTest()
    : runtimeDir_("XDG_RUNTIME_DIR", work.path().string()),
      settings_{"http://127.0.0.1:9", config::caRootBase64(), TURVEX_LIBRARY} {
  // Leaves owner read, write and execute only, the mode expected of a runtime directory.
  std::filesystem::permissions(work.path(), std::filesystem::perms::owner_all);
  // Clears the crypto module's certificate state at the start and again at the end of each test,
  // so tests do not share it.
  ORVClearCert();
}

DrovaneTest::~DrovaneTest() {
  // The window is destroyed before the certificates are cleared.
  window_.reset();
  ORVClearCert();
}

std::string DrovaneTest::plugKey() {
  static std::atomic<int> keysMade{0};
  const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
  // The salt comes from the suite and test names, so different tests plug keys with different
  // serials.
  const std::size_t salt = std::hash<std::string>{}(std::string(test->test_suite_name()) + test->name());
  char serial[17];
  // The serial is "DV", then 8 hex digits of the salt masked to 32 bits, then a 6-digit counter:
  // 16 characters plus the terminator. For a salt of 0x1A2B3C4D on the third key it is
  // DV1A2B3C4D000003.
  std::snprintf(serial, sizeof serial, "DV%08zX%06d", salt & 0xFFFFFFFFu, ++keysMade);
  vz::test::SoftKeySpec spec;
  spec.serial = serial;
  spec.userPin = kPin;
  keys.createKey(spec);
  return serial;
}

void DrovaneTest::useServer(const std::string& address, const std::string& transferLibrary) {
  settings_.serverAddress = address;
  settings_.transferLibrary = transferLibrary;
  // Dropping the window makes the next dialog() call build a new one from the changed settings.
  window_.reset();
}

CDrovaneDlg& DrovaneTest::dialog() {
  if (!window_) {
    window_ = std::make_unique<CDrovaneDlg>(settings_);
    // Registered before show() so that the operator leaves the main window alone instead of using
    // up an answer meant for a later window.
    op.answer(Reply::leaveAlone().in("CDrovaneDlg"));
    window_->show();
    // Marks everything shown so far as seen, so a test's first seen() call returns only what its
    // own actions open.
    seen();
  }
  return *window_;
}

void DrovaneTest::click(const char* button) {
  auto* control = dialog().findChild<QPushButton*>(button);
  // A missing or disabled button stops the test instead of clicking nothing.
  ASSERT_NE(control, nullptr) << button;
  ASSERT_TRUE(control->isEnabled()) << button << " is disabled";
  control->click();
}

bool DrovaneTest::enabled(const char* control) const {
  const auto* widget = window_->findChild<QWidget*>(control);
  // A control that does not exist counts as disabled.
  return widget != nullptr && widget->isEnabled();
}

std::vector<std::string> DrovaneTest::installedSeals() const {
  std::vector<std::string> names;
  const auto* combo = window_->findChild<QComboBox*>("installedSeals");
  // These accessors read window_ directly and do not build it, so dialog() must have been called
  // first.
  for (int i = 0; i < combo->count(); ++i) names.push_back(combo->itemText(i).toStdString());
  return names;
}

std::vector<std::string> DrovaneTest::madeSeals() const {
  std::vector<std::string> names;
  const auto* list = window_->findChild<QListWidget*>("madeSeals");
  for (int i = 0; i < list->count(); ++i) names.push_back(list->item(i)->text().toStdString());
  return names;
}

int DrovaneTest::currentSeal() const { return window_->findChild<QComboBox*>("installedSeals")->currentIndex(); }

void DrovaneTest::chooseInstalledSeal(int index) {
  window_->findChild<QComboBox*>("installedSeals")->setCurrentIndex(index);
}

void DrovaneTest::selectMadeSeal(int row) {
  auto* list = window_->findChild<QListWidget*>("madeSeals");
  // ClearAndSelect makes the given row the only selected one.
  list->setCurrentRow(row, QItemSelectionModel::ClearAndSelect);
}

void DrovaneTest::selectMadeSeal(const std::string& name) {
  const auto names = madeSeals();
  const auto found = std::find(names.begin(), names.end(), name);
  ASSERT_NE(found, names.end()) << name;
  // A name not in the list fails the test with that name.
  selectMadeSeal(static_cast<int>(found - names.begin()));
}

std::optional<QColor> DrovaneTest::pictureColour() const {
  const auto* picture = window_->findChild<QLabel*>("sealPicture");
  const QPixmap pixmap = picture->pixmap();
  // No picture gives nullopt, which compares unequal to any colour in waitForPicture.
  if (pixmap.isNull()) return std::nullopt;
  const QImage image = pixmap.toImage();
  // Samples the centre pixel, where the circle drawn by writeSealPicture lies.
  return image.pixelColor(image.width() / 2, image.height() / 2);
}

std::vector<Shown> DrovaneTest::seen() {
  // The crypto module's progress windows come and go by themselves around
  // every envelope; the sequences here are those of the seal manager.
  const auto& all = op.shown();
  std::vector<Shown> fresh;
  for (std::size_t i = seen_; i < all.size(); ++i) {
    if (all[i].className != "CDialog_Progress") fresh.push_back(all[i]);
  }
  // The index moves past the skipped progress windows as well, so none of them turn up later.
  seen_ = all.size();
  return fresh;
}

Reply DrovaneTest::previewAnd(Answer button, const std::string& screenshot) {
  // Gives the preview window 700 ms of event processing to show its picture before the grab or the
  // button press.
  Reply reply = Reply::act([](QWidget&) { wait(700); }, "wait for the preview picture");
  if (!screenshot.empty()) reply = reply.then(Reply::grab(ui::testing::screenshotPath(screenshot)));
  return reply.then(Reply::press(button)).in("CDialog_ImportNew");
}

Reply DrovaneTest::readApplications(std::vector<std::vector<std::string>>& lines, const std::string& screenshot) {
  Reply reply = Reply::act(
             [&lines](QWidget& info) {
               const auto* table = info.findChild<QTableWidget*>("applications");
               for (int row = 0; row < table->rowCount(); ++row) {
                 std::vector<std::string> line;
                 for (int column = 0; column < table->columnCount(); ++column) {
                   // Reads every cell row by row into one vector per row, in column order.
                   line.push_back(table->item(row, column)->text().toStdString());
                 }
                 lines.push_back(line);
               }
             },
             "read the lines");
  if (!screenshot.empty()) reply = reply.then(Reply::grab(ui::testing::screenshotPath(screenshot)));
  return reply.then(Reply::press(Answer::Ok)).in("CDialog_Info");
}

bool DrovaneTest::waitForPicture(QColor colour) {
  // Polls every 50 ms for up to 5 s, 100 polls, with one last check after the loop.
  for (int waited = 0; waited < 5000; waited += 50) {
    if (pictureColour() == colour) return true;
    wait(50);
  }
  return pictureColour() == colour;
}

SealNames DrovaneTest::keySealNames() const {
  // No key gives empty names, not an error.
  const auto key = SingleKey::open(nullptr);
  return key ? readSealNames(key->session()) : SealNames{};
}

std::optional<Bytes> DrovaneTest::keySlotContent(SlotIndex slot) const {
  const auto key = SingleKey::open(nullptr);
  return key ? readSlotContent(key->session(), slot) : std::nullopt;
}

void DrovaneTest::storeDirectly(SlotIndex slot, const std::string& gbkName, const Bytes& picture) {
  // Writes a slot directly on the key with a fixed label and tag, bypassing the window. The
  // package is parsed back so the slot is built from the parsed form.
  const Bytes package = protocol::writeSealPackage("label", {1, 2}, picture);
  const auto key = SingleKey::open(nullptr);
  ASSERT_TRUE(key);
  ASSERT_EQ(storeSlotContent(key->session(), slot, buildSlotContent(*protocol::parseSealPackage(package), gbkName)),
            StoreOutcome::Stored);
}

}  // namespace vz::seals::test
