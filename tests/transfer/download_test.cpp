// DownUrlFile's transfers without their windows: the PDF path's whole-file
// GET, and the request path's POST, head, and piecewise reading.
#include <gtest/gtest.h>

#include <stop_token>
#include <string>

#include "tests/support/test_env.h"
#include "tests/support/raw_http_server.h"
#include "transfer/download.h"

namespace vz::transfer {
namespace {

using test::httpReply;
using test::RawHttpServer;
using test::ScriptedReply;

ScriptedReply reply(const std::string& raw, std::uint64_t pattern = 0) { return {raw, pattern, false, false}; }
std::string headWithLength(std::uint64_t length) {
  return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(length) + "\r\nConnection: close\r\n\r\n";
}

TEST(DownloadPathTest, PdfUrlsAreRecognisedInAnyCase) {
  EXPECT_TRUE(namesPdf("http://h/a.pdf"));
  EXPECT_TRUE(namesPdf("http://h/a.PDF"));
  EXPECT_TRUE(namesPdf(".Pdf"));
  EXPECT_FALSE(namesPdf("http://h/a.pdf?x=1"));
  EXPECT_FALSE(namesPdf("http://h/apdf"));
  EXPECT_FALSE(namesPdf("pdf"));
}

class WholeFileTest : public testing::Test {
 protected:
  test::TempDir dir_;
  std::filesystem::path destination_ = dir_ / "out.pdf";
};

TEST_F(WholeFileTest, CompleteFileWithKnownLengthIsStoredAndCounts) {
  RawHttpServer server([](const test::RecordedRequest&) { return reply(headWithLength(300000), 300000); });
  std::uint64_t lastReceived = 0, lastTotal = 0;
  const bool whole = downloadWholeFile(
      server.url("/doc.pdf"), destination_,
      [&](std::uint64_t received, std::uint64_t total) {
        EXPECT_GE(received, lastReceived);
        lastReceived = received;
        lastTotal = total;
      },
      {});
  EXPECT_TRUE(whole);
  EXPECT_EQ(test::readFile(destination_), test::patternText(300000));
  EXPECT_EQ(lastReceived, 300000u);
  EXPECT_EQ(lastTotal, 300000u);
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.requests()[0].method, "GET");
}

TEST_F(WholeFileTest, UnknownLengthIsStoredButDoesNotCount) {
  RawHttpServer server([](const test::RecordedRequest&) { return reply("HTTP/1.0 200 OK\r\n\r\n", 5000); });
  EXPECT_FALSE(downloadWholeFile(server.url("/doc.pdf"), destination_, {}, {}));
  EXPECT_EQ(test::readFile(destination_), test::patternText(5000));
}

TEST_F(WholeFileTest, FailuresLeaveTheDestinationAsItWas) {
  const std::string earlier = "earlier content";
  const ScriptedReply failures[] = {
      reply(httpReply("no such file", "404 Not Found")),
      reply(headWithLength(1000) + "only part"),
  };
  for (const ScriptedReply& failure : failures) {
    test::writeFile(destination_, earlier);
    RawHttpServer server([&](const test::RecordedRequest&) { return failure; });
    EXPECT_FALSE(downloadWholeFile(server.url("/doc.pdf"), destination_, {}, {}));
    EXPECT_EQ(test::readFile(destination_), earlier);
  }
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_.path()), {}), 1);  // no temporary left
}

TEST_F(WholeFileTest, StopEndsTheTransferAndLeavesNothing) {
  RawHttpServer server([](const test::RecordedRequest&) { return ScriptedReply{headWithLength(100000), 10, true, false}; });
  std::stop_source stop;
  EXPECT_FALSE(downloadWholeFile(
      server.url("/doc.pdf"), destination_, [&](std::uint64_t received, std::uint64_t) {
        if (received > 0) stop.request_stop();
      },
      stop.get_token()));
  EXPECT_FALSE(std::filesystem::exists(destination_));
  EXPECT_TRUE(std::filesystem::is_empty(dir_.path()));
}

class PostedDownloadTest : public testing::Test {
 protected:
  ParsedUrl url(const std::string& text) { return std::move(*parseUrl(text)); }
  test::TempDir dir_;
  std::filesystem::path destination_ = dir_ / "out.bin";
};

TEST_F(PostedDownloadTest, PostsAnEmptyFormAndReadsTheWholeBodyInPieces) {
  const std::uint64_t size = 3 * HttpPullRequest::kMaxBuffered + 12345;
  RawHttpServer server([&](const test::RecordedRequest&) { return reply(headWithLength(size), size); });
  auto started = startPostedDownload(url(server.url("/get?file=7&k=v")));
  ASSERT_TRUE(started.has_value());
  EXPECT_EQ(started->total, size);
  std::uint64_t pieces = 0, largest = 0;
  EXPECT_TRUE(readIntoFile(*started->request, started->total, destination_,
                           [&](std::uint64_t bytes) {
                             ++pieces;
                             largest = std::max(largest, bytes);
                           },
                           {}));
  EXPECT_EQ(test::readFile(destination_), test::patternText(size));
  EXPECT_EQ(largest, kDownloadPiece);
  EXPECT_GE(pieces, size / kDownloadPiece);

  ASSERT_EQ(server.requests().size(), 1u);
  const test::RecordedRequest request = server.requests()[0];
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.target, "/get?file=7&k=v");
  EXPECT_EQ(request.headers.at("content-type"), "application/x-www-form-urlencoded");
  EXPECT_EQ(request.headers.at("content-length"), "0");
  EXPECT_EQ(request.headers.at("user-agent"), "User-Agent");
  EXPECT_EQ(request.body, "");
}

TEST_F(PostedDownloadTest, NoStartWithoutALengthOrWithAnErrorStatus) {
  const ScriptedReply refusals[] = {
      reply("HTTP/1.0 200 OK\r\n\r\nbody without length"),
      reply("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n3\r\nabc\r\n0\r\n\r\n"),
      reply(httpReply("missing", "404 Not Found")),
      reply(httpReply("broken", "500 Internal Server Error")),
  };
  for (const ScriptedReply& refusal : refusals) {
    RawHttpServer server([&](const test::RecordedRequest&) { return refusal; });
    EXPECT_FALSE(startPostedDownload(url(server.url("/f"))).has_value()) << refusal.bytes;
  }
}

TEST_F(PostedDownloadTest, OtherSchemesGoOverTls) {
  RawHttpServer server([](const test::RecordedRequest&) { return reply(httpReply("plain")); });
  EXPECT_FALSE(startPostedDownload(url("ftp://127.0.0.1:" + std::to_string(server.port()) + "/f")).has_value());
  EXPECT_EQ(server.tlsAttempts(), 1u);
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(PostedDownloadTest, ZeroLengthCreatesAnEmptyFileAndDoesNotCount) {
  test::writeFile(destination_, "old");
  RawHttpServer server([](const test::RecordedRequest&) { return reply(headWithLength(0)); });
  auto started = startPostedDownload(url(server.url("/f")));
  ASSERT_TRUE(started.has_value());
  EXPECT_EQ(started->total, 0u);
  EXPECT_FALSE(readIntoFile(*started->request, 0, destination_, {}, {}));
  EXPECT_EQ(test::readFile(destination_), "");
}

TEST_F(PostedDownloadTest, EarlyCloseLeavesThePartialFile) {
  RawHttpServer server([](const test::RecordedRequest&) { return reply(headWithLength(100000), 40000); });
  auto started = startPostedDownload(url(server.url("/f")));
  ASSERT_TRUE(started.has_value());
  EXPECT_FALSE(readIntoFile(*started->request, started->total, destination_, {}, {}));
  EXPECT_EQ(test::readFile(destination_), test::patternText(40000));
}

TEST_F(PostedDownloadTest, UnwritableDestinationStoresNothing) {
  RawHttpServer server([](const test::RecordedRequest&) { return reply(headWithLength(10), 10); });
  auto started = startPostedDownload(url(server.url("/f")));
  ASSERT_TRUE(started.has_value());
  EXPECT_FALSE(readIntoFile(*started->request, started->total, dir_ / "missing" / "out.bin", {}, {}));
}

}  // namespace
}  // namespace vz::transfer
