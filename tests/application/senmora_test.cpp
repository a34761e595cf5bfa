// The seal application as a user meets it: the real window offscreen, the
// software key, libOlbrith.so, libPellix.so and libTurvex.so, and the
// reference server as a process of its own. The scripted operator fills the
// form, answers every window and box, and records what the user saw.
#include <gtest/gtest.h>

#include <QApplication>
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <regex>
#include <thread>

#include "application/main_window.h"
#include "common/config.h"
#include "tests/application/senmora_fixture.h"
#include "tests/support/softkey_fixture.h"
#include "tests/support/raw_http_server.h"
#include "ui/testing/screenshot.h"
#include "ui/window.h"

namespace vz::test::senmora {
namespace {

using application::CSenmoraDlg;
using application::SenmoraSettings;
using application::UploadWorkers;
using ui::Answer;
using ui::testing::Operator;

constexpr char kPin[] = "12345678";
constexpr char kHolder[] = "示范单位";
constexpr std::size_t kLimit = 5u * 1024u * 1024u;

class SenmoraTest : public testing::Test {
 protected:
  void SetUp() override {
    settings_.uploadUrl = server_.uploadUrl();
    settings_.caRootBase64 = config::caRootBase64();
    settings_.platformCertBase64 = config::platformCertBase64();
    settings_.packageDir = work_ / "packages";
    std::filesystem::create_directories(settings_.packageDir);
    settings_.timing.tick = std::chrono::milliseconds(50);
    settings_.timing.start = std::chrono::milliseconds(20);
  }

  void plugKey(const std::string& serial = "VZ0001") {
    SoftKeySpec spec;
    spec.serial = serial;
    spec.userPin = kPin;
    keys_.createKey(spec);
  }

  std::filesystem::path archive(const std::string& name, std::size_t size = 4000) {
    return writeArchive(work_ / name, size);
  }

  // Shows the main window until the operator closes it; its form then.
  FormState runProgram(UploadWorkers& workers) {
    CSenmoraDlg window(settings_, workers);
    ui::runModal(window);
    lastPackage_ = window.lastPackage();
    return formOf(window);
  }
  FormState runProgram() { return runProgram(workers_); }

  std::vector<std::filesystem::path> packages() const {
    std::vector<std::filesystem::path> found;
    for (const auto& entry : std::filesystem::directory_iterator(settings_.packageDir)) found.push_back(entry.path());
    return found;
  }

  // The replies of one whole application after the form is filled, up to
  // the success question.
  void answerThroughUpload(const std::filesystem::path& file, const FormInput& input = {}) {
    op_.answer(fillForm(input).then(browse()).then(submit()))
        .answer(Reply::chooseFile(file))
        .answer(typePin(kPin))
        .answer(press(Answer::Ok));  // the holder question
  }

  std::vector<Shown> wholeApplication() const {
    return {fileDialog(), pinWindow(), holderQuestion(kHolder), progressWindow(), uploadWindow()};
  }

  SoftKeyDir keys_;
  TempDir work_;
  AppServerProcess server_;
  UploadWorkers workers_;
  SenmoraSettings settings_;
  std::optional<application::Package> lastPackage_;
  Operator op_;
};

std::vector<Shown> concat(std::vector<Shown> a, const std::vector<Shown>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST_F(SenmoraTest, AWholeApplicationIsStoredWithTheTypedValuesAndTheArchiveByteForByte) {
  plugKey("VZ0001");
  const std::filesystem::path file = archive("申请资料.zip", 70000);
  FormInput input;
  input.sealName = "  示范单位合同专用章  ";
  answerThroughUpload(file, input);
  op_.answer(press(Answer::Cancel));  // no further application: the window closes
  const FormState form = runProgram();

  EXPECT_EQ(op_.shown(), concat({mainWindow()}, concat(wholeApplication(), {uploadedQuestion()})));
  EXPECT_EQ(form.unitName, kHolder);
  const std::vector<ListedApplication> stored = server_.applications();
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].sealName, "示范单位合同专用章");
  EXPECT_EQ(stored[0].sealType, "0");
  EXPECT_EQ(stored[0].unit, kHolder);
  EXPECT_EQ(stored[0].contact, "张三");
  EXPECT_EQ(stored[0].phone, "010-12345678");
  EXPECT_EQ(stored[0].key, "\"VZ0001          \"");
  EXPECT_EQ(stored[0].archiveName, "申请资料.zip");
  EXPECT_EQ(stored[0].state, "1 等待审核");
  EXPECT_EQ(readFile(stored[0].archive), readFile(file));
  ASSERT_TRUE(lastPackage_.has_value());
  EXPECT_TRUE(std::filesystem::exists(lastPackage_->path));  // the package stays
}

TEST_F(SenmoraTest, TwoApplicationsInARowUseTwoPackagesAndTheResetKeepsTheSealType) {
  plugKey();
  FormInput first;
  first.sealType = 1;
  answerThroughUpload(archive("a.zip"), first);
  FormState afterReset;
  op_.answer(press(Answer::Ok))  // the success question: go on
      .answer(Reply::act([&](QWidget& window) { afterReset = formOf(window); }, "read the form").in("CSenmoraDlg"));
  FormInput second;
  second.sealType = -1;  // kept from the first
  second.sealName = "张三";
  answerThroughUpload(archive("b.rar"), second);
  op_.answer(press(Answer::Cancel));
  runProgram();

  EXPECT_EQ(afterReset.sealType, "人名章");
  EXPECT_EQ(afterReset.sealName + afterReset.archivePath + afterReset.unitName + afterReset.contactName +
                afterReset.phone,
            "");
  const std::vector<ListedApplication> stored = server_.applications();
  ASSERT_EQ(stored.size(), 2u);
  for (const ListedApplication& application : stored) EXPECT_EQ(application.sealType, "1");
  const std::vector<std::filesystem::path> made = packages();
  ASSERT_EQ(made.size(), 2u);
  EXPECT_NE(made[0].filename(), made[1].filename());
  for (const auto& package : made) {
    EXPECT_TRUE(std::regex_match(package.filename().string(),
                                 std::regex("[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}\\.enc")))
        << package;
  }
}

// Whatever keeps the key's serial from being read shows its application
// boxes and nothing else, whatever the form holds.
TEST_F(SenmoraTest, TheKeyIsCheckedBeforeTheForm) {
  struct Case {
    const char* name;
    int keys;
    std::string fault;  // injected into the key's module in this process
    std::vector<std::string> messages;
  };
  const std::string serialFailed = "获取USBKEY 设备序号失败！";
  const Case cases[] = {
      {"no key", 0, "", {"请插入USBKEY后再试", serialFailed}},
      {"two keys", 2, "", {"请只保留一个USBKEY与电脑连接", serialFailed}},
      {"listing fails", 1, "C_GetSlotList=CKR_DEVICE_ERROR", {"列举设备时发生错误", serialFailed}},
      {"opening fails", 1, "C_OpenSession=CKR_DEVICE_ERROR", {"打开USBKEY失败", serialFailed}},
      {"the serial cannot be read", 1, "C_GetTokenInfo=CKR_DEVICE_ERROR@2", {serialFailed}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SoftKeyDir keys;
    for (int i = 0; i < c.keys; ++i) {
      SoftKeySpec spec;
      spec.serial = "VZ000" + std::to_string(i);
      spec.enrol = false;
      keys.createKey(spec);
    }
    const ScopedEnv fault("SOFTKEY_FAULT", c.fault.empty() ? std::nullopt : std::optional<std::string>(c.fault));
    Operator op;
    op.answer(submit());
    std::vector<Shown> expected{mainWindow()};
    for (const std::string& message : c.messages) {
      op.answer(press(Answer::Ok));
      expected.push_back(applicationBox(message));
    }
    op.answer(closeMainWindow());
    runProgram();
    EXPECT_EQ(op.shown(), expected);
  }
  EXPECT_TRUE(server_.applications().empty());
}

// Each fault of the form stops the submission with one warning, before the
// PIN is asked and before anything is encrypted.
TEST_F(SenmoraTest, TheFormIsCheckedInOrderAndRefusesValuesTheRecordCannotCarry) {
  plugKey();
  struct Case {
    const char* name;
    FormInput input;
    bool chooseArchive;
    std::string archiveName;
    std::string message;
  };
  const auto with = [](auto change) {
    FormInput input;
    change(input);
    return input;
  };
  const Case cases[] = {
      {"no seal type", with([](FormInput& i) { i.sealType = -1; i.sealName = ""; }), false, "a.zip",
       "请选择要申请的印章类型"},
      {"no seal name", with([](FormInput& i) { i.sealName = ""; i.phone = ""; }), true, "a.zip", "请输入印章名称"},
      {"blank seal name", with([](FormInput& i) { i.sealName = "   "; }), true, "a.zip", "请输入印章名称"},
      {"no archive", with([](FormInput& i) { i.contactName = ""; }), false, "a.zip", "请选择您要上传的申请资料"},
      {"no contact name", with([](FormInput& i) { i.contactName = ""; i.phone = ""; }), true, "a.zip",
       "请选输入联系人姓名"},
      {"no phone", with([](FormInput& i) { i.phone = ""; }), true, "a.zip", "请输入联系人电话"},
      {"comma in the seal name", with([](FormInput& i) { i.sealName = "示范单位,合同章"; }), true, "a.zip",
       "印章全称中不能含有逗号“,”，请修改后再提交"},
      {"comma in the contact name", with([](FormInput& i) { i.contactName = "张三,李四"; }), true, "a.zip",
       "联系人姓名中不能含有逗号“,”，请修改后再提交"},
      {"comma in the phone", with([](FormInput& i) { i.phone = "010-1,010-2"; }), true, "a.zip",
       "联系人电话中不能含有逗号“,”，请修改后再提交"},
      {"comma in the archive name", FormInput{}, true, "资料,一.zip", "申请资料文件名中不能含有逗号“,”，请修改后再提交"},
      {"no GBK form", with([](FormInput& i) { i.sealName = "示范单位😀章"; }), true, "a.zip",
       "印章全称中含有无法提交的字符，请修改后再提交"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Operator op;
    const std::filesystem::path file = archive(c.archiveName);
    Reply main = fillForm(c.input);
    if (c.chooseArchive) main = main.then(browse());
    op.answer(main.then(submit()));
    if (c.chooseArchive) op.answer(Reply::chooseFile(file));
    op.answer(press(Answer::Ok)).answer(closeMainWindow());
    runProgram();
    std::vector<Shown> expected{mainWindow()};
    if (c.chooseArchive) expected.push_back(fileDialog());
    expected.push_back(warning(c.message));
    EXPECT_EQ(op.shown(), expected);
  }
  EXPECT_TRUE(packages().empty());
  EXPECT_EQ(keys_.userPinTriesLeft("VZ0001"), 10u);
}

TEST_F(SenmoraTest, AShortPinKeepsThePinWindowOpenAndAWrongOneIsRefusedByTheKey) {
  plugKey();
  const std::filesystem::path file = archive("a.zip");
  // Three characters: the window stays; then cancelled: nothing more.
  op_.answer(fillForm({}).then(browse()).then(submit()))
      .answer(Reply::chooseFile(file))
      .answer(Reply::type("123").then(Reply::press(Answer::Ok)).in("CDialog_Pin"))
      .answer(press(Answer::Ok))
      .answer(Reply::act([](QWidget& window) { EXPECT_TRUE(window.isVisible()); }, "see it open")
                  .then(Reply::press(Answer::Cancel))
                  .in("CDialog_Pin"))
      .answer(submit())
      .answer(typePin("87654321"))
      .answer(press(Answer::Ok))
      .answer(closeMainWindow());
  const FormState form = runProgram();

  EXPECT_EQ(op_.shown(), (std::vector<Shown>{mainWindow(), fileDialog(), pinWindow(), pinTooShort(), pinWindow(),
                                             warning("认证USBKEY的PIN码失败")}));
  EXPECT_EQ(keys_.userPinTriesLeft("VZ0001"), 9u);  // the short PIN never reached the key
  EXPECT_EQ(form.sealName, "示范单位合同专用章");   // the form keeps what was typed
  EXPECT_TRUE(packages().empty());
}

TEST_F(SenmoraTest, AnArchiveOverTheLimitCannotBeChosenAndKeepsTheFormerOne) {
  const std::filesystem::path small = archive("small.zip"), other = archive("other.rar");
  const std::filesystem::path big = archive("big.zip", 6'000'000);
  std::vector<std::string> paths;
  const Reply readPath = Reply::act([&](QWidget& window) { paths.push_back(formOf(window).archivePath); }, "read");
  op_.answer(browse()
                 .then(readPath)
                 .then(browse())
                 .then(readPath)
                 .then(browse())
                 .then(readPath)
                 .then(browse())
                 .then(readPath)
                 .in("CSenmoraDlg"))
      .answer(Reply::chooseFile(small))
      .answer(Reply::chooseFile(big))
      .answer(press(Answer::Ok))
      .answer(Reply::chooseFile(other))
      .answer(Reply::escape())  // the file dialog cancelled: nothing changes
      .answer(closeMainWindow());
  runProgram();

  EXPECT_EQ(op_.shown(), (std::vector<Shown>{mainWindow(), fileDialog(), fileDialog(),
                                             ui::testing::box("印章申请", "您的申请资料包大小超过5M，请缩小后再上传",
                                                              ui::Icon::Information),
                                             fileDialog(), fileDialog()}));
  EXPECT_EQ(paths, (std::vector<std::string>{small.string(), small.string(), other.string(), other.string()}));
}

// Exactly 5 MiB is sent whole; an archive that grew one byte past it after
// it was chosen is refused before anything is encrypted.
TEST_F(SenmoraTest, AnArchiveOfExactlyTheLimitIsSentAndOneByteMoreIsRefused) {
  plugKey();
  const std::filesystem::path file = archive("limit.zip", kLimit);
  answerThroughUpload(file);
  op_.answer(press(Answer::Ok));  // success: go on with the next
  const Reply grow = Reply::act([&](QWidget&) { writeArchive(file, kLimit + 1); }, "grow the archive");
  op_.answer(fillForm({}).then(browse()).then(grow).then(submit()))
      .answer(Reply::chooseFile(file))
      .answer(typePin(kPin))
      .answer(press(Answer::Ok))
      .answer(press(Answer::Ok))
      .answer(closeMainWindow());
  runProgram();

  EXPECT_EQ(op_.shown(), concat(concat({mainWindow()}, wholeApplication()),
                                {uploadedQuestion(), fileDialog(), pinWindow(), holderQuestion(kHolder),
                                 warning("申请资料文件超过5M大小，请缩小后再提交")}));
  const std::vector<ListedApplication> stored = server_.applications();
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(std::filesystem::file_size(stored[0].archive), kLimit);
  EXPECT_EQ(packages().size(), 1u);
}

// A key without certificates issued under the CA root: the crypto module's
// own text, in a warning, and nothing is encrypted.
TEST_F(SenmoraTest, AKeyWithoutCertificatesStopsAtTheCertificateChoice) {
  SoftKeySpec spec;
  spec.serial = "VZ0002";
  spec.userPin = kPin;
  spec.enrol = false;
  keys_.createKey(spec);
  op_.answer(fillForm({}).then(browse()).then(submit()))
      .answer(Reply::chooseFile(archive("a.zip")))
      .answer(typePin(kPin))
      .answer(press(Answer::Ok))
      .answer(closeMainWindow());
  runProgram();

  EXPECT_EQ(op_.shown(),
            (std::vector<Shown>{mainWindow(), fileDialog(), pinWindow(), warning("未找到任何证书")}));
  EXPECT_TRUE(packages().empty());
}

TEST_F(SenmoraTest, CancellingTheHolderQuestionSendsNothing) {
  plugKey();
  op_.answer(fillForm({}).then(browse()).then(submit()))
      .answer(Reply::chooseFile(archive("a.zip")))
      .answer(typePin(kPin))
      .answer(press(Answer::Cancel))
      .answer(closeMainWindow());
  const FormState form = runProgram();

  EXPECT_EQ(op_.shown(), (std::vector<Shown>{mainWindow(), fileDialog(), pinWindow(), holderQuestion(kHolder)}));
  EXPECT_TRUE(packages().empty());
  EXPECT_TRUE(server_.applications().empty());
  EXPECT_EQ(form.unitName, "");
}

// A refusing server, a server that is down, a Turvex that cannot be loaded:
// the upload window closes at the next tick and the failure is reported.
TEST_F(SenmoraTest, AnUploadThatFailsIsReportedAndTheFormKept) {
  plugKey();
  struct Case {
    const char* name;
    std::function<void(SenmoraSettings&)> change;
    std::string library = TURVEX_LIBRARY;
  };
  const Case cases[] = {
      // Enveloped for another certificate: the server cannot open the package.
      {"refused", [](SenmoraSettings& s) { s.platformCertBase64 = config::caRootBase64(); }},
      {"down", [](SenmoraSettings& s) { s.uploadUrl = "http://127.0.0.1:" + std::to_string(closedPort()) + "/x"; }},
      {"no Turvex", [](SenmoraSettings&) {}, "libTurvexMissing.so"},
  };
  const SenmoraSettings standard = settings_;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    settings_ = standard;
    c.change(settings_);
    UploadWorkers workers([&](const application::UploadRequest& request) {
      return application::postPackage(request, c.library);
    });
    Operator op;
    op.answer(fillForm({}).then(browse()).then(submit()))
        .answer(Reply::chooseFile(archive("a.zip")))
        .answer(typePin(kPin))
        .answer(press(Answer::Ok))
        .answer(press(Answer::Ok))
        .answer(closeMainWindow());
    const auto started = std::chrono::steady_clock::now();
    const FormState form = runProgram(workers);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));  // no two-minute wait
    EXPECT_EQ(op.shown(), concat(concat({mainWindow()}, wholeApplication()),
                                 {warning("申请资料上传失败，请稍后重试或联系技术人员")}));
    EXPECT_EQ(form.sealName, "示范单位合同专用章");
    EXPECT_EQ(form.phone, "010-12345678");
  }
  EXPECT_TRUE(server_.applications().empty());
}

// A server that answers only when the test lets it.
class GatedServer {
 public:
  explicit GatedServer(std::string reply)
      : server_([this, reply = std::move(reply)](const RecordedRequest&) {
          ++arrived_;
          gate_.wait();
          return ScriptedReply{httpReply(reply)};
        }) {}
  ~GatedServer() { open(); }
  std::string url() const { return server_.url("/SealUserApply/doupload.jsp"); }
  void open() {
    if (!opened_.exchange(true)) promise_.set_value();
  }
  int arrived() const { return arrived_; }

 private:
  std::promise<void> promise_;
  std::shared_future<void> gate_ = promise_.get_future().share();
  std::atomic<bool> opened_{false};
  std::atomic<int> arrived_{0};
  RawHttpServer server_;
};

// Lets the operator's action wait without stopping the windows' timers.
void processEventsFor(std::chrono::milliseconds time) {
  const auto until = std::chrono::steady_clock::now() + time;
  while (std::chrono::steady_clock::now() < until) QApplication::processEvents(QEventLoop::AllEvents, 10);
}

// After 120 ticks the window asks, once at a time (ticks go on meanwhile);
// Yes starts the count and the bar again, and a reply that comes while the
// question is open still closes the window as confirmed.
TEST_F(SenmoraTest, After120TicksTheUploadWindowAsksWhetherToGoOn) {
  plugKey();
  GatedServer server("<html>UPLOADSUCCESS 42</html>");
  settings_.uploadUrl = server.url();
  settings_.timing.tick = std::chrono::milliseconds(20);
  struct Seen {
    int ticks, bar;
  };
  std::vector<Seen> atQuestion;
  const Reply look = Reply::act(
      [&](QWidget& box) {
        const auto* upload = qobject_cast<application::CDialog_Upload*>(box.parentWidget());
        ASSERT_NE(upload, nullptr);
        atQuestion.push_back({upload->ticks(), upload->barPosition()});
        processEventsFor(std::chrono::milliseconds(300));  // about 15 ticks: no second question
      },
      "look at the upload window");
  const Reply letTheServerAnswer = Reply::act(
      [&](QWidget&) {
        server.open();
        processEventsFor(std::chrono::milliseconds(500));
      },
      "let the server answer");
  answerThroughUpload(archive("a.zip"));
  op_.answer(look.then(press(Answer::Yes)))
      .answer(look.then(letTheServerAnswer).then(press(Answer::No)))
      .answer(press(Answer::Cancel));
  runProgram();

  EXPECT_EQ(op_.shown(), concat(concat({mainWindow()}, wholeApplication()),
                                {uploadTooLong(), uploadTooLong(), uploadedQuestion()}));
  ASSERT_EQ(atQuestion.size(), 2u);
  for (const Seen& seen : atQuestion) {
    EXPECT_GE(seen.ticks, 121);
    EXPECT_LE(seen.ticks, 125);  // counted again from 0 after Yes, not on from the first question
    EXPECT_EQ(seen.bar, 1 + seen.ticks % 120);  // the bar went back with the count (it wraps past 120)
  }
  EXPECT_EQ(server_.applications().size(), 0u);  // the gated server took it, not the reference one
  EXPECT_EQ(server.arrived(), 1);
}

// The user stops waiting: the window is gone, its worker goes on; its late
// reply lands in its own slot, not in the next upload's, and the program
// waits for it before it ends.
TEST_F(SenmoraTest, AnUploadTheUserStoppedWaitingForEndsSafelyAfterItsWindow) {
  plugKey();
  std::promise<void> firstMayAnswer;
  std::shared_future<void> firstGate = firstMayAnswer.get_future().share();
  std::atomic<int> requests{0};
  // The first reply (a success) is held until the second upload is under
  // way; the second (a refusal) comes after it.
  RawHttpServer server([&](const RecordedRequest&) {
    if (++requests == 1) {
      firstGate.wait();
      return ScriptedReply{httpReply("UPLOADSUCCESS 1")};
    }
    firstMayAnswer.set_value();
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    return ScriptedReply{httpReply("REFUSED: the second one")};
  });
  settings_.uploadUrl = server.url("/SealUserApply/doupload.jsp");
  const Reply closeOnceSent = Reply::act(
      [&](QWidget& window) {
        while (requests == 0) processEventsFor(std::chrono::milliseconds(10));
        window.close();
      },
      "close it once the upload is under way");
  answerThroughUpload(archive("a.zip"));
  op_.answer(closeOnceSent.in("CDialog_Upload"))
      .answer(press(Answer::Ok))  // failed: the user gave up
      .answer(submit())
      .answer(typePin(kPin))
      .answer(press(Answer::Ok))
      .answer(press(Answer::Ok))
      .answer(closeMainWindow());
  runProgram();

  const Shown failed = warning("申请资料上传失败，请稍后重试或联系技术人员");
  EXPECT_EQ(op_.shown(), concat(concat({mainWindow()}, wholeApplication()),
                                {failed, pinWindow(), holderQuestion(kHolder), progressWindow(), uploadWindow(), failed}));
  EXPECT_EQ(requests, 2);
  workers_.waitForAll();
  EXPECT_EQ(workers_.running(), 0u);
}

// The program's windows are gone while the upload still runs: the program
// waits for it, and still answers what the transfer asks on the GUI thread
// meanwhile (Turvex warns of a reply over 1 MiB) instead of hanging.
TEST_F(SenmoraTest, ClosingTheProgramWhileAnUploadRunsWaitsForItsEnd) {
  plugKey();
  GatedServer server("UPLOADSUCCESS " + std::string(1536 * 1024, 'x'));
  settings_.uploadUrl = server.url();
  answerThroughUpload(archive("a.zip"));
  op_.answer(Reply::act(
                 [&](QWidget& window) {
                   while (server.arrived() == 0) processEventsFor(std::chrono::milliseconds(10));
                   window.close();
                 },
                 "close it once the upload is under way")
                 .in("CDialog_Upload"))
      .answer(press(Answer::Ok))
      .answer(closeMainWindow());
  runProgram();  // the windows are gone, the upload is not
  EXPECT_EQ(workers_.running(), 1u);

  op_.answer(press(Answer::Ok));  // the long reply's warning, shown while the program waits
  std::thread answerLater([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    server.open();
  });
  const auto started = std::chrono::steady_clock::now();
  workers_.waitForAll();
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(250));
  EXPECT_EQ(workers_.running(), 0u);
  answerLater.join();
  EXPECT_EQ(op_.shown().back(), ui::testing::box("", "返回值长度超过1M！", ui::Icon::Warning));
}

TEST_F(SenmoraTest, Screenshots) {
  plugKey();
  using ui::testing::screenshotPath;
  GatedServer server("UPLOADSUCCESS 9");
  settings_.uploadUrl = server.url();
  const Reply someTicks = Reply::act([](QWidget&) { processEventsFor(std::chrono::milliseconds(1500)); }, "wait");
  const Reply answer = Reply::act([&](QWidget&) { server.open(); }, "let the server answer");
  op_.answer(fillForm({}).then(browse()).then(Reply::grab(screenshotPath("senmora-main"))).then(submit()))
      .answer(Reply::chooseFile(archive("申请资料.zip")))
      .answer(Reply::type(kPin).then(Reply::grab(screenshotPath("senmora-pin"))).then(press(Answer::Ok)).in("CDialog_Pin"))
      .answer(press(Answer::Ok))
      .answer(someTicks.then(Reply::grab(screenshotPath("senmora-upload"))).then(answer).in("CDialog_Upload"))
      .answer(press(Answer::Cancel));
  runProgram();
  for (const char* name : {"senmora-main", "senmora-pin", "senmora-upload"}) {
    EXPECT_TRUE(std::filesystem::exists(screenshotPath(name))) << name;
  }
}

}  // namespace
}  // namespace vz::test::senmora
