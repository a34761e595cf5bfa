// DownUrlFile's transfers without their windows: the PDF path's whole-file
// GET, and the request path's POST, head, and piecewise reading.
#include <gtest/gtest.h>

#include <curl/curl.h>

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

// Builds a reply of the raw text followed by `pattern` generated bytes, the same bytes
// patternText(pattern) yields, so a stored file can be compared byte for byte.
ScriptedReply reply(const std::string& raw, std::uint64_t pattern = 0) { return {raw, pattern, false, false}; }

// Far more than any bound below: a body that does not end.
constexpr std::uint64_t kEndless = 1ull << 40;
// One mebibyte: the most a bounded transfer may store.
constexpr std::uint64_t kBound = 1u << 20;
// UINT64_MAX stands for no bound at all.
constexpr std::uint64_t kNoBound = UINT64_MAX;

// Counts the directory's entries, so a test can show that no temporary file sits beside the
// destination.
std::size_t entriesIn(const std::filesystem::path& dir) {
  return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator(dir), {}));
}
std::string headWithLength(std::uint64_t length) {
  // With `Connection: close`, the body ends when the server closes the connection.
  return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(length) + "\r\nConnection: close\r\n\r\n";
}

TEST(DownloadPathTest, PdfUrlsAreRecognisedInAnyCase) {
  // The test expects a case-insensitive check that the whole string ends in ".pdf": a query string
  // after it, or a missing dot, defeats it.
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
        // Progress may repeat a count but never go back; the last call must report the full 300000
        // bytes as both received and total.
        EXPECT_GE(received, lastReceived);
        lastReceived = received;
        lastTotal = total;
      },
      {}, kBound);
  EXPECT_TRUE(whole);
  EXPECT_EQ(test::readFile(destination_), test::patternText(300000));
  EXPECT_EQ(lastReceived, 300000u);
  EXPECT_EQ(lastTotal, 300000u);
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.requests()[0].method, "GET");
}

TEST_F(WholeFileTest, FailuresLeaveTheDestinationAsItWasAndNothingBeside) {
  const std::string earlier = "earlier content";
  struct Case {
    const char* what;
    ScriptedReply reply;
  };
  // A body is refused when its length is unknown, the status is an error, it ends early, or its
  // announced length exceeds kBound. The refusal holds even when the body matches the announced
  // length.
  const Case cases[] = {
      {"unknown length: not known to be whole", reply("HTTP/1.0 200 OK\r\n\r\n", 5000)},
      {"error status", reply(httpReply("no such file", "404 Not Found"))},
      {"early end", reply(headWithLength(1000) + "only part")},
      {"endless body without a length", reply("HTTP/1.0 200 OK\r\n\r\n", kEndless)},
      {"announced length above the bound", reply(headWithLength(kBound + 1), kBound + 1)},
      {"announced length above the bound, endless body", reply(headWithLength(1ull << 40), kEndless)},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.what);
    // The destination is rewritten before each case, so every failure must leave the earlier
    // content in place.
    test::writeFile(destination_, earlier);
    RawHttpServer server([&](const test::RecordedRequest&) { return test.reply; });
    EXPECT_FALSE(downloadWholeFile(server.url("/doc.pdf"), destination_, {}, {}, kBound));
    EXPECT_EQ(test::readFile(destination_), earlier);
    // Only out.pdf may remain in the directory.
    EXPECT_EQ(entriesIn(dir_.path()), 1u) << "no temporary left";
  }
}

TEST_F(WholeFileTest, AnEndlessBodyStopsAtTheBound) {
  RawHttpServer server([](const test::RecordedRequest&) { return reply("HTTP/1.0 200 OK\r\n\r\n", kEndless); });
  std::uint64_t received = 0;
  EXPECT_FALSE(downloadWholeFile(
      server.url("/doc.pdf"), destination_, [&](std::uint64_t bytes, std::uint64_t) { received = bytes; }, {}, kBound));
  // The bound is checked as data arrives, so the count may pass it by up to one libcurl write
  // chunk before the transfer stops.
  EXPECT_LE(received, kBound + static_cast<std::uint64_t>(CURL_MAX_WRITE_SIZE));
  // There was no destination before this call, and a failed transfer must not create one.
  EXPECT_FALSE(std::filesystem::exists(destination_));
  EXPECT_TRUE(std::filesystem::is_empty(dir_.path()));
}

TEST_F(WholeFileTest, StopEndsTheTransferAndLeavesNothing) {
  // The head announces 100000 bytes but only 10 follow, and the reply's third flag is set. The
  // progress callback requests a stop as soon as any byte has arrived.
  RawHttpServer server([](const test::RecordedRequest&) { return ScriptedReply{headWithLength(100000), 10, true, false}; });
  std::stop_source stop;
  EXPECT_FALSE(downloadWholeFile(
      server.url("/doc.pdf"), destination_, [&](std::uint64_t received, std::uint64_t) {
        if (received > 0) stop.request_stop();
      },
      stop.get_token(), kBound));
  EXPECT_FALSE(std::filesystem::exists(destination_));
  EXPECT_TRUE(std::filesystem::is_empty(dir_.path()));
}

class PostedDownloadTest : public testing::Test {
 protected:
  // parseUrl's result is dereferenced without a check, so only URLs it accepts may be passed here.
  ParsedUrl url(const std::string& text) { return std::move(*parseUrl(text)); }
  test::TempDir dir_;
  std::filesystem::path destination_ = dir_ / "out.bin";
};

TEST_F(PostedDownloadTest, PostsAnEmptyFormAndReadsTheWholeBodyInPieces) {
  // Three whole buffers plus 12345 bytes, so the body ends partway through a fourth buffer.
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
                           {}, kNoBound));
  EXPECT_EQ(test::readFile(destination_), test::patternText(size));
  // No piece is larger than kDownloadPiece, and the full pieces alone number at least size /
  // kDownloadPiece.
  EXPECT_EQ(largest, kDownloadPiece);
  EXPECT_GE(pieces, size / kDownloadPiece);

  ASSERT_EQ(server.requests().size(), 1u);
  const test::RecordedRequest request = server.requests()[0];
  // The request is a POST of an empty form: urlencoded content type, length 0, no body, the
  // literal user agent "User-Agent", and the target kept with its query.
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.target, "/get?file=7&k=v");
  EXPECT_EQ(request.headers.at("content-type"), "application/x-www-form-urlencoded");
  EXPECT_EQ(request.headers.at("content-length"), "0");
  EXPECT_EQ(request.headers.at("user-agent"), "User-Agent");
  EXPECT_EQ(request.body, "");
}

TEST_F(PostedDownloadTest, NoStartWithoutALengthOrWithAnErrorStatus) {
  // A start is refused when the body has no Content-Length (including chunked encoding) or when
  // the status is 404 or 500.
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
  // An ftp URL aimed at the plain server makes one TLS attempt and never sends an HTTP request.
  RawHttpServer server([](const test::RecordedRequest&) { return reply(httpReply("plain")); });
  EXPECT_FALSE(startPostedDownload(url("ftp://127.0.0.1:" + std::to_string(server.port()) + "/f")).has_value());
  EXPECT_EQ(server.tlsAttempts(), 1u);
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(PostedDownloadTest, FailuresLeaveTheDestinationAsItWasAndNothingBeside) {
  struct Case {
    const char* what;
    ScriptedReply reply;
    std::uint64_t bound;
  };
  // Every case starts, and then readIntoFile fails: zero length, a close after 40000 of 100000
  // bytes, or an announced length above the bound, which fails before any byte is read.
  const Case cases[] = {
      {"zero length", reply(headWithLength(0)), kNoBound},
      {"early close", reply(headWithLength(100000), 40000), kNoBound},
      {"announced length above the bound: nothing is read", reply(headWithLength(kBound + 1), kEndless), kBound},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.what);
    test::writeFile(destination_, "old");
    RawHttpServer server([&](const test::RecordedRequest&) { return test.reply; });
    auto started = startPostedDownload(url(server.url("/f")));
    ASSERT_TRUE(started.has_value());
    EXPECT_FALSE(readIntoFile(*started->request, started->total, destination_, {}, {}, test.bound));
    EXPECT_EQ(test::readFile(destination_), "old");
    EXPECT_EQ(entriesIn(dir_.path()), 1u) << "no partial file left";
  }
}

TEST_F(PostedDownloadTest, ALyingLengthStoresExactlyWhatWasAnnounced) {
  // The server keeps sending after the announced 10000 bytes; readIntoFile stores exactly 10000
  // and succeeds.
  RawHttpServer server([](const test::RecordedRequest&) { return reply(headWithLength(10000), kEndless); });
  auto started = startPostedDownload(url(server.url("/f")));
  ASSERT_TRUE(started.has_value());
  EXPECT_TRUE(readIntoFile(*started->request, started->total, destination_, {}, {}, kBound));
  EXPECT_EQ(test::readFile(destination_), test::patternText(10000));
}

TEST_F(PostedDownloadTest, UnwritableDestinationStoresNothing) {
  RawHttpServer server([](const test::RecordedRequest&) { return reply(headWithLength(10), 10); });
  auto started = startPostedDownload(url(server.url("/f")));
  ASSERT_TRUE(started.has_value());
  // The parent directory does not exist, so the read must fail.
  EXPECT_FALSE(readIntoFile(*started->request, started->total, dir_ / "missing" / "out.bin", {}, {}, kNoBound));
}

TEST(DownloadLimitTest, TheConfiguredLimitWithinTheFreeSpaceLessTheReserve) {
  test::TempDir dir;
  // The result is the smaller of the configured limit and the free space less a reserve. A limit
  // of 1000 stays 1000; UINT64_MAX comes out lower; a path with no existing file system gives 0.
  EXPECT_EQ(downloadLimitFor(dir / "out", 1000), 1000u);
  const std::uint64_t all = downloadLimitFor(dir / "out", UINT64_MAX);
  EXPECT_LT(all, UINT64_MAX) << "bounded by the free space";
  EXPECT_EQ(downloadLimitFor(dir / "missing" / "out", 1000), 0u) << "no file system to measure: nothing fits";
}

TEST(DownloadLimitTest, TheEnvironmentOverridesTheBuiltInTwoGibibytes) {
  const struct {
    const char* value;
    std::uint64_t limit;
  } cases[] = {{nullptr, 2ull << 30}, {"12345", 12345}, {"0", 0}, {"12k", 2ull << 30}, {"", 2ull << 30}};
  for (const auto& c : cases) {
    // ScopedEnv sets or unsets the variable for this case only and restores it when the iteration
    // ends.
    test::ScopedEnv limit("VIDOZOZIR_DOWNLOAD_LIMIT", c.value ? std::optional<std::string>(c.value) : std::nullopt);
    EXPECT_EQ(configuredDownloadLimit(), c.limit) << (c.value ? c.value : "(unset)");
  }
}

}  // namespace
}  // namespace vz::transfer
