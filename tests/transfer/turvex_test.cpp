// libTurvex.so through its exports, loaded by name as the programs load it:
// the upload's reply warning, and both download paths with their windows
// driven by the scripted operator.
#include <gtest/gtest.h>

#include <ostream>

#include <QDialog>
#include <QEventLoop>
#include <QProgressBar>
#include <QTimer>
#include <atomic>
#include <thread>

#include "common/dynamic_library.h"
#include "tests/support/test_env.h"
#include "tests/support/raw_http_server.h"
#include "transfer/Turvex.h"
#include "ui/dialog_units.h"
#include "ui/testing/operator.h"

namespace vz::test {
namespace {

using ui::Answer;
using ui::Icon;
using ui::testing::box;
using ui::testing::Operator;
using ui::testing::Reply;
using ui::testing::Shown;
using ui::testing::window;

// Status line and headers announcing `length` body bytes, with no body; callers append the body
// themselves or let the scripted server stream a pattern after it. Connection: close makes the end
// of the connection the end of the reply.
std::string headWithLength(std::uint64_t length) {
  return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(length) + "\r\nConnection: close\r\n\r\n";
}
// Wraps raw reply bytes in a ScriptedReply. Tests that pass a nonzero pattern compare the stored
// file with patternText of the same size, so the pattern is the body that follows `raw`. Tests set
// holdOpen where the transfer must still be waiting when the window is dismissed.
ScriptedReply send(const std::string& raw, std::uint64_t pattern = 0, bool holdOpen = false) {
  return {raw, pattern, holdOpen, false};
}

// Loads the library by file name from libDir(), as the programs do, and resolves both exports.
// Each test gets its own TempDir holding a ten-byte "challenge" file, which is the upload payload.
class TurvexTest : public testing::Test {
 protected:
  void SetUp() override {
    // ASSERT in SetUp stops the test before any call goes through an unresolved pointer.
    ASSERT_TRUE(turvex_.open((libDir() / TURVEX_LIBRARY).string())) << turvex_.error();
    upload_ = turvex_.function<TurvexUploadFileFn>(TURVEX_UPLOAD_FILE);
    download_ = turvex_.function<TurvexDownUrlFileFn>(TURVEX_DOWN_URL_FILE);
    ASSERT_NE(upload_, nullptr);
    ASSERT_NE(download_, nullptr);
    // The challenge file is the only entry in dir_ until a test writes more; the cancel and bound
    // tests count directory entries on that basis.
    writeFile(dir_ / "challenge", "1111111111");
  }

  // Uploads the challenge file as "x.sig" in form field FIELD, with the items UKID=K and SIGNVAL=S
  // split on ",", and returns the reply text.
  std::string upload(const RawHttpServer& server) {
    return upload_(server.url("/SealUserApply/getDownloadList.jsp"), (dir_ / "challenge").string(), "x.sig", "FIELD",
                   "UKID=K,SIGNVAL=S", ",");
  }

  TempDir dir_;
  DynamicLibrary turvex_;
  TurvexUploadFileFn upload_ = nullptr;
  TurvexDownUrlFileFn download_ = nullptr;
};

// The SIGNVAL search shows that each name=value item becomes its own form part. An empty shown
// list means a reply of normal size opens no window.
TEST_F(TurvexTest, UploadFileSendsTheFormAndReturnsTheReply) {
  RawHttpServer server([](const RecordedRequest&) { return send(httpReply("ORVB####ORVE")); });
  Operator op;
  EXPECT_EQ(upload(server), "ORVB####ORVE");
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_NE(server.requests()[0].body.find("name=\"SIGNVAL\"\r\n\r\nS\r\n"), std::string::npos);
  EXPECT_TRUE(op.shown().empty());
}

// 1536 * 1024 = 1,572,864 bytes are announced and sent. The result is cut to the first 1,048,576
// bytes, and exactly one warning box appears, which the operator dismisses with Ok.
TEST_F(TurvexTest, ReplyOverOneMebibyteIsWarnedAboutAndCut) {
  RawHttpServer server([](const RecordedRequest&) { return send(headWithLength(1536 * 1024) + std::string(1536 * 1024, 'r')); });
  Operator op;
  op.answer(Reply::press(Answer::Ok));
  EXPECT_EQ(upload(server), std::string(1024 * 1024, 'r'));
  EXPECT_EQ(op.shown(), (std::vector<Shown>{box("", "返回值长度超过1M！", Icon::Warning)}));
}

// The seal application program uploads from a worker thread while its window
// keeps the GUI thread in its event loop.
TEST_F(TurvexTest, WarningFromAWorkerThreadOpensOnTheGuiThread) {
  // HTTP/1.0 with no Content-Length, so the 1,100,000-byte size only shows while reading; it still
  // passes 1,048,576 and triggers the warning.
  RawHttpServer server([](const RecordedRequest&) { return send("HTTP/1.0 200 OK\r\n\r\n" + std::string(1100000, 'w')); });
  Operator op;
  op.answer(Reply::press(Answer::Ok));
  std::string reply;
  std::atomic<bool> done{false};
  // The GUI thread runs its own loop while the worker uploads, so the warning can open there. The
  // 10 ms poll quits the loop once `done` is set, and join comes before reading `reply` so that
  // the worker's write is complete.
  QEventLoop loop;
  std::thread worker([&] {
    reply = upload(server);
    done = true;
  });
  QTimer poll;
  QObject::connect(&poll, &QTimer::timeout, [&] {
    if (done) loop.quit();
  });
  poll.start(10);
  loop.exec();
  worker.join();
  EXPECT_EQ(reply.size(), 1024u * 1024u);
  EXPECT_EQ(op.shown(), (std::vector<Shown>{box("", "返回值长度超过1M！", Icon::Warning)}));
}

TEST_F(TurvexTest, RequestPathStoresTheWholeFileBehindItsWindow) {
  // 2,097,152 + 77 = 2,097,229 bytes, so the file is not a whole number of mebibytes.
  const std::uint64_t size = 2 * 1024 * 1024 + 77;
  RawHttpServer server([&](const RecordedRequest&) { return send(headWithLength(size), size); });
  Operator op;
  QSize shownSize;
  bool frameless = false;
  // The action records the window's size and frameless flag while it is shown; `.in` limits it to
  // the CDialog_PressDownload window.
  op.answer(Reply::act(
                [&](QWidget& w) {
                  shownSize = w.size();
                  frameless = w.windowFlags().testFlag(Qt::FramelessWindowHint);
                },
                "measure")
                .in("CDialog_PressDownload"));
  EXPECT_EQ(download_(server.url("/download?id=9"), (dir_ / "file.bin").string(), "", ""), 1);
  EXPECT_EQ(readFile(dir_ / "file.bin"), patternText(size));
  ASSERT_EQ(op.shown().size(), 1u);
  EXPECT_EQ(op.shown()[0].className, "CDialog_PressDownload");
  QDialog probe;
  // The expected pixels come from 256x28 dialog units converted with a fresh QDialog's font, so
  // the check holds whatever default font the platform gives.
  EXPECT_EQ(shownSize, ui::DialogBaseUnits::of(probe.font()).toPixels(QSize(256, 28)));
  EXPECT_TRUE(frameless);
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.requests()[0].method, "POST");
}

// The request path follows redirects as the document path does: 307 and 308
// repeat the POST, 301, 302 and 303 go on with a GET (libcurl's default, as
// browsers do), at most ten in a row.
TEST_F(TurvexTest, RequestPathFollowsRedirects) {
  const std::uint64_t size = 70000;
  struct Case {
    std::string status;
    std::string method;  // of the request after the redirect
  };
  for (const Case& c : {Case{"301 Moved Permanently", "GET"}, Case{"302 Found", "GET"}, Case{"303 See Other", "GET"},
                        Case{"307 Temporary Redirect", "POST"}, Case{"308 Permanent Redirect", "POST"}}) {
    SCOPED_TRACE(c.status);
    // Every target other than /moved gets the redirect, so exactly two requests are expected: the
    // POST and the one that follows the redirect.
    RawHttpServer server([&](const RecordedRequest& request) {
      if (request.target != "/moved") {
        return send("HTTP/1.1 " + c.status + "\r\nLocation: /moved\r\nContent-Length: 5\r\nConnection: close\r\n\r\nmoved");
      }
      return send(headWithLength(size), size);
    });
    Operator op;
    // The window is left to close when the transfer finishes.
    op.answer(Reply::leaveAlone().in("CDialog_PressDownload"));
    EXPECT_EQ(download_(server.url("/download?id=9"), (dir_ / "file.bin").string(), "", ""), 1);
    EXPECT_EQ(readFile(dir_ / "file.bin"), patternText(size));
    const std::vector<RecordedRequest> requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[1].target, "/moved");
    EXPECT_EQ(requests[1].method, c.method);
  }
}

TEST_F(TurvexTest, RequestPathGivesUpAfterTenRedirects) {
  RawHttpServer server([](const RecordedRequest& request) {
    // substr(5) skips "/hop/"; for "/hop/0" the size is 6 > 5, so hop is 0 and the Location is
    // /hop/1. Every reply redirects again.
    const int hop = request.target.size() > 5 ? std::stoi(request.target.substr(5)) : 0;
    return send("HTTP/1.1 307 Temporary Redirect\r\nLocation: /hop/" + std::to_string(hop + 1) +
                "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  });
  Operator op;
  EXPECT_EQ(download_(server.url("/hop/0"), (dir_ / "file.bin").string(), "", ""), 0);
  // 11 = the first request plus ten followed redirects. The eleventh redirect is not followed, and
  // the call gives 0 without any window.
  EXPECT_EQ(server.requests().size(), 11u);
  EXPECT_TRUE(op.shown().empty());
}

// One failing request-path reply: the raw bytes, the pattern bytes that follow them, whether the
// progress window appears, and the file content expected afterwards.
struct RequestPathCase {
  const char* label;
  std::string raw;
  std::uint64_t pattern;
  bool windowShown;
  std::optional<std::string> fileAfter;  // nothing: no file
};
// Makes gtest print the label instead of the case's raw bytes.
void PrintTo(const RequestPathCase& c, std::ostream* out) { *out << c.label; }

class RequestPathFailureTest : public TurvexTest, public testing::WithParamInterface<RequestPathCase> {};

TEST_P(RequestPathFailureTest, GivesZero) {
  const RequestPathCase& c = GetParam();
  RawHttpServer server([&](const RecordedRequest&) { return send(c.raw, c.pattern); });
  Operator op;
  EXPECT_EQ(download_(server.url("/f"), (dir_ / "out.bin").string(), "", ""), 0);
  EXPECT_EQ(op.shown().size(), c.windowShown ? 1u : 0u);
  if (c.fileAfter) {
    EXPECT_EQ(readFile(dir_ / "out.bin"), *c.fileAfter);
  } else {
    EXPECT_FALSE(std::filesystem::exists(dir_ / "out.bin"));
  }
}

// A missing Content-Length and an error status fail before any window opens. A zero length, and a
// close after 20,000 of 50,000 announced bytes, fail after the window has opened. No case leaves a
// file.
INSTANTIATE_TEST_SUITE_P(
    Cases, RequestPathFailureTest,
    testing::Values(
        RequestPathCase{"NoContentLength", "HTTP/1.0 200 OK\r\n\r\nsome body", 0, false, std::nullopt},
        RequestPathCase{"ErrorStatus", httpReply("gone", "410 Gone"), 0, false, std::nullopt},
        RequestPathCase{"ContentLengthZero", headWithLength(0), 0, true, std::nullopt},
        RequestPathCase{"EarlyClose", headWithLength(50000), 20000, true, std::nullopt}),
    [](const testing::TestParamInfo<RequestPathCase>& testCase) { return testCase.param.label; });

TEST_F(TurvexTest, UnparsableUrlIsReported) {
  Operator op;
  op.answer(Reply::press(Answer::Ok));
  // A string that cannot be parsed as a URL gives 0 and one warning box, which is dismissed with
  // Ok.
  EXPECT_EQ(download_("no url at all", (dir_ / "out.bin").string(), "", ""), 0);
  EXPECT_EQ(op.shown(), (std::vector<Shown>{box("", "AfxParseURL Error", Icon::Warning)}));
}

TEST_F(TurvexTest, RequestPathCancelLeavesNothing) {
  // 30,000 of the 100,000 announced bytes are sent and the connection stays open, so the transfer
  // is still waiting when Escape arrives.
  RawHttpServer server([](const RecordedRequest&) { return send(headWithLength(100000), 30000, true); });
  Operator op;
  // Answers in order: Escape in the progress window, then Ok in the question box, which confirms
  // the cancel.
  op.answer(Reply::escape().in("CDialog_PressDownload")).answer(Reply::press(Answer::Ok));
  EXPECT_EQ(download_(server.url("/f"), (dir_ / "out.bin").string(), "", ""), 0);
  EXPECT_EQ(op.shown(), (std::vector<Shown>{window("CDialog_PressDownload", ""), box("", "是否取消", Icon::Question)}));
  EXPECT_FALSE(std::filesystem::exists(dir_ / "out.bin"));
  // A count of 1 shows that no partial or temporary file is left beside the challenge file.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_.path()), {}), 1) << "only the challenge file";
}

// An endless body, or one announced beyond the bound, gives 0 and leaves the
// destination as it was, with nothing beside it.
TEST_F(TurvexTest, DownloadsStopAtTheConfiguredBound) {
  // Sets the download bound to 200,000 bytes for this test.
  ScopedEnv bound("VIDOZOZIR_DOWNLOAD_LIMIT", "200000");
  // 2^40 pattern bytes: the server would stream about a tebibyte, so only the bound can end the
  // transfer.
  const std::uint64_t endless = 1ull << 40;
  struct Case {
    const char* what;
    std::string path;
    std::string head;
    std::size_t windows;
  };
  // The PDF path opens its window (count 1) even when refused. The request path refuses a 1 GiB
  // announcement before showing anything (count 0).
  const Case cases[] = {
      {"PDF path, no length", "/a.pdf", "HTTP/1.0 200 OK\r\n\r\n", 1},
      {"PDF path, announced beyond the bound", "/a.pdf", headWithLength(1ull << 30), 1},
      {"request path, announced beyond the bound", "/f", headWithLength(1ull << 30), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::filesystem::path destination = dir_ / "kept.bin";
    // "earlier" is written first, so the test shows that a refused download does not overwrite an
    // existing file.
    writeFile(destination, "earlier");
    RawHttpServer server([&](const RecordedRequest&) { return send(c.head, endless); });
    Operator op;
    EXPECT_EQ(download_(server.url(c.path), destination.string(), "", ""), 0);
    EXPECT_EQ(op.shown().size(), c.windows);
    EXPECT_EQ(readFile(destination), "earlier");
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_.path()), {}), 2) << "the challenge file and kept.bin";
  }
}

TEST_F(TurvexTest, PdfPathStoresTheWholeFile) {
  RawHttpServer server([](const RecordedRequest&) { return send(headWithLength(70000), 70000); });
  Operator op;
  int barValue = -1;
  // The bar is read on QDialog::finished; 100 shows it reached full before the dialog closed.
  op.answer(Reply::act(
                [&](QWidget& w) {
                  // Look at the bar once the transfer has ended.
                  QObject::connect(static_cast<QDialog*>(&w), &QDialog::finished,
                                   [&w, &barValue] { barValue = w.findChild<QProgressBar*>()->value(); });
                },
                "watch the bar")
                .in("CDialog_Press"));
  // A capitalised .PDF suffix still selects the PDF path, as the CDialog_Press window and the GET
  // request show.
  EXPECT_EQ(download_(server.url("/docs/Manual.PDF"), (dir_ / "manual.pdf").string(), "", ""), 1);
  EXPECT_EQ(readFile(dir_ / "manual.pdf"), patternText(70000));
  EXPECT_EQ(barValue, 100);
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.requests()[0].method, "GET");
  EXPECT_EQ(server.requests()[0].target, "/docs/Manual.PDF");
}

TEST_F(TurvexTest, PdfPathCancelDuringTheTransferLeavesNothing) {
  // Only 1,000 of 100,000 bytes arrive and the connection stays open, so the transfer stalls until
  // it is cancelled.
  RawHttpServer server([](const RecordedRequest&) { return send(headWithLength(100000), 1000, true); });
  Operator op;
  // reject() leads to the same cancel question that Escape does, and the following Ok confirms it.
  op.answer(Reply::act(
                [](QWidget& w) {
                  // Escape once the transfer is under way (it starts after 500 ms).
                  QTimer::singleShot(900, &w, [&w] { static_cast<QDialog&>(w).reject(); });
                },
                "escape later")
                .in("CDialog_Press"))
      .answer(Reply::press(Answer::Ok));
  EXPECT_EQ(download_(server.url("/a.pdf"), (dir_ / "a.pdf").string(), "", ""), 0);
  EXPECT_EQ(op.shown(), (std::vector<Shown>{window("CDialog_Press", ""), box("", "是否取消", Icon::Question)}));
  // A single recorded request shows the transfer had started before the cancel.
  EXPECT_EQ(server.requests().size(), 1u);
  std::vector<std::string> left;
  for (const auto& entry : std::filesystem::directory_iterator(dir_.path())) left.push_back(entry.path().filename());
  EXPECT_EQ(left, std::vector<std::string>{"challenge"});  // no file, no temporary
}

TEST_F(TurvexTest, PdfPathCancelQuestionCanBeDeclined) {
  RawHttpServer server([](const RecordedRequest&) { return send(headWithLength(5000), 5000); });
  Operator op;
  // Escape, then Cancel in the question box: the transfer goes on, the call gives 1 and the whole
  // file is stored.
  op.answer(Reply::escape().in("CDialog_Press")).answer(Reply::press(Answer::Cancel));
  EXPECT_EQ(download_(server.url("/a.pdf"), (dir_ / "a.pdf").string(), "", ""), 1);
  EXPECT_EQ(op.shown(), (std::vector<Shown>{window("CDialog_Press", ""), box("", "是否取消", Icon::Question)}));
  EXPECT_EQ(readFile(dir_ / "a.pdf"), patternText(5000));
}

TEST_F(TurvexTest, LibraryLoadsAndUnloadsPerRequest) {
  RawHttpServer server([](const RecordedRequest&) { return send(httpReply("UPLOADSUCCESS")); });
  for (int i = 0; i < 5; ++i) {
    // A fresh DynamicLibrary each iteration, destroyed at the end of it; each of the five
    // open-and-call cycles must still reach the server.
    DynamicLibrary again;
    ASSERT_TRUE(again.open((libDir() / TURVEX_LIBRARY).string())) << again.error();
    const auto upload = again.function<TurvexUploadFileFn>(TURVEX_UPLOAD_FILE);
    ASSERT_NE(upload, nullptr);
    EXPECT_EQ(upload(server.url("/u"), (dir_ / "challenge").string(), "c.sig", "FIELD", "A=1", ","), "UPLOADSUCCESS");
  }
  EXPECT_EQ(server.requests().size(), 5u);
}

}  // namespace
}  // namespace vz::test
