// UploadFile's request against a loopback server that records it byte for
// byte, and the reply texts it hands back.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <ostream>

#include <string>

#include "common/unique_fd.h"
#include "tests/support/test_env.h"
#include "tests/support/raw_http_server.h"
#include "transfer/upload.h"

namespace vz::transfer {
namespace {

using test::httpReply;
using test::RawHttpServer;
using test::ScriptedReply;

// The boundary from the Content-Type header with "--" prepended. The closing delimiter appends a
// further "--".
const std::string kDash = "-----------------------------7d4a6d158c9";  // "--" and the boundary
// The file part's Content-Type line, plus the blank line that ends the part headers.
const std::string kFileTypeLine =
    "Content-Type: image/gif, image/x-xbitmap, image/jpeg, image/pjpeg, application/x-shockwave-flash, "
    "application/vnd.ms-excel, application/msword, */*\r\n\r\n";

// One text part per name=value item; the value is passed unchanged and ends with CRLF.
std::string fieldPart(const std::string& name, const std::string& value) {
  return kDash + "\r\nContent-Disposition: form-data; name=\"" + name + "\"\r\n\r\n" + value + "\r\n";
}
// The file part followed by the closing delimiter and an extra CRLF, so every expected body ends
// with exactly one file part.
std::string filePart(const std::string& field, const std::string& fileName, const std::string& content) {
  return kDash + "\r\nContent-Disposition: form-data; name=\"" + field + "\"; filename=\"" + fileName + "\"\r\n" +
         kFileTypeLine + content + "\r\n" + kDash + "--\r\n\r\n";
}

// A 200 reply with the given body, no pattern bytes, and the connection not held open.
ScriptedReply answer(const std::string& body) { return {httpReply(body), 0, false, false}; }

class UploadTest : public testing::Test {
 protected:
  // Writes `content` to upload.bin and sends it as "f.sig" in field FIELD, with the items split on
  // ",".
  UploadRequest request(const std::string& url, const std::string& content, const std::string& fields) {
    test::writeFile(dir_ / "upload.bin", content);
    return {url, (dir_ / "upload.bin").string(), "f.sig", "FIELD", fields, ","};
  }
  test::TempDir dir_;
};

struct BodyCase {
  const char* label;
  std::string fields;
  std::string content;
  std::string expectedBody;
};
void PrintTo(const BodyCase& c, std::ostream* out) { *out << c.label; }

class UploadBodyTest : public UploadTest, public testing::WithParamInterface<BodyCase> {};

// Besides the body, it checks that Content-Length matches the body exactly and that no Expect or
// Accept header is sent.
TEST_P(UploadBodyTest, ServerReceivesExactlyTheFormBody) {
  const BodyCase& c = GetParam();
  RawHttpServer server([](const test::RecordedRequest&) { return answer("UPLOADSUCCESS"); });
  const UploadResult result = uploadFile(request(server.url("/SealUserApply/doupload.jsp"), c.content, c.fields));
  EXPECT_EQ(result.text, "UPLOADSUCCESS");
  EXPECT_FALSE(result.replyTooLong);
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  const test::RecordedRequest& r = requests[0];
  EXPECT_EQ(r.body, c.expectedBody);
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.target, "/SealUserApply/doupload.jsp");
  EXPECT_EQ(r.headers.at("content-length"), std::to_string(c.expectedBody.size()));
  EXPECT_EQ(r.headers.at("content-type"), "multipart/form-data; boundary=---------------------------7d4a6d158c9");
  EXPECT_EQ(r.headers.at("user-agent"), "DSO");
  EXPECT_EQ(r.headers.count("expect"), 0u);
  EXPECT_EQ(r.headers.count("accept"), 0u);
}

// An item splits at its first "=" only (x=y), a trailing separator adds nothing, and an empty item
// ends the list, so B=2 is dropped. An empty list leaves only the file part. Content with NUL,
// CRLF and "--" passes unchanged.
INSTANTIATE_TEST_SUITE_P(
    EdgeCases, UploadBodyTest,
    testing::Values(
        BodyCase{"WorkedExample397Bytes", "A=1", "abc", fieldPart("A", "1") + filePart("FIELD", "f.sig", "abc")},
        BodyCase{"ValueWithEquals", "A=1,B=x=y", "xyz",
                 fieldPart("A", "1") + fieldPart("B", "x=y") + filePart("FIELD", "f.sig", "xyz")},
        BodyCase{"TrailingSeparator", "A=1,B=x=y,", "xyz",
                 fieldPart("A", "1") + fieldPart("B", "x=y") + filePart("FIELD", "f.sig", "xyz")},
        BodyCase{"EmptyItemEndsList", "A=1,,B=2", "q", fieldPart("A", "1") + filePart("FIELD", "f.sig", "q")},
        BodyCase{"EmptyValue", "PHONE=", "q", fieldPart("PHONE", "") + filePart("FIELD", "f.sig", "q")},
        BodyCase{"EmptyList", "", "q", filePart("FIELD", "f.sig", "q")},
        BodyCase{"EmptyFile", "A=1", "", fieldPart("A", "1") + filePart("FIELD", "f.sig", "")},
        BodyCase{"BinaryFile", "K=%22\"", std::string("\0\r\n--\xff", 6),
                 fieldPart("K", "%22\"") + filePart("FIELD", "f.sig", std::string("\0\r\n--\xff", 6))}),
    [](const testing::TestParamInfo<BodyCase>& testCase) { return testCase.param.label; });

// 89 bytes for the A=1 part plus 308 for the file part and closing delimiter (151 of them the
// Content-Type line) make 397.
TEST_F(UploadTest, WorkedExampleAnnounces397Bytes) {
  RawHttpServer server([](const test::RecordedRequest&) { return answer("ok"); });
  uploadFile(request(server.url("/u"), "abc", "A=1"));
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.requests()[0].headers.at("content-length"), "397");
}

TEST_F(UploadTest, PortAndQueryReachTheServer) {
  RawHttpServer server([](const test::RecordedRequest&) { return answer("ok"); });
  // The query reaches the server verbatim, with %41 left undecoded, and the Host header carries
  // the port.
  const UploadResult result = uploadFile(request(server.url("/SealUserApply/getDownloadList.jsp?a=1&b=%41"), "x", ""));
  EXPECT_EQ(result.text, "ok");
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.requests()[0].target, "/SealUserApply/getDownloadList.jsp?a=1&b=%41");
  EXPECT_EQ(server.requests()[0].headers.at("host"), "127.0.0.1:" + std::to_string(server.port()));
}

// Requests that must not reach the network at all.
TEST_F(UploadTest, NothingIsSentForRefusedRequests) {
  RawHttpServer server([](const test::RecordedRequest&) { return answer("ok"); });
  const std::string port = std::to_string(server.port());
  // Builds 21 items, "F0=v," through "F20=v,", which must be refused.
  const std::string tooManyFields = [] {
    std::string list;
    for (int i = 0; i < 21; ++i) list += "F" + std::to_string(i) + "=v,";
    return list;
  }();
  struct Refused {
    std::string url;
    std::string path;
    std::string fields;
  };
  const std::string file = (dir_ / "present").string();
  test::writeFile(file, "data");
  const Refused cases[] = {
      {"https://127.0.0.1:" + port + "/u", file, "A=1"},        // secure scheme
      {"HTTPS://127.0.0.1:" + port + "/u", file, "A=1"},        // in capitals too
      {"ftp://127.0.0.1:" + port + "/u", file, "A=1"},          // not HTTP
      {"127.0.0.1:" + port + "/u", file, "A=1"},                // no scheme
      {"http://", file, "A=1"},                                 // no server
      {"http://127.0.0.1:" + port + "/u", (dir_ / "missing").string(), "A=1"},  // file missing
      {"http://127.0.0.1:" + port + "/u", dir_.path().string(), "A=1"},         // a directory
      {"http://127.0.0.1:" + port + "/u", file, tooManyFields},  // 21 fields
  };
  for (const Refused& c : cases) {
    const UploadResult result = uploadFile({c.url, c.path, "f", "FIELD", c.fields, ","});
    EXPECT_EQ(result.text, "") << c.url << " " << c.path;
  }
  // Zero connections across all eight cases shows that each refusal happens before any connect.
  EXPECT_EQ(server.connections(), 0u);
}

TEST_F(UploadTest, ReplyIsTheBodyWhateverTheStatusCutAtAZeroByte) {
  struct ReplyCase {
    std::string raw;
    std::string expected;
  };
  // The 16-byte body is cut at its NUL, giving "ORVB####abc". The status is ignored, a body with
  // no length runs to the close, and a chunked body is decoded to "abcde".
  const ReplyCase cases[] = {
      {httpReply(std::string("ORVB####abc\0ORVE", 16)), "ORVB####abc"},
      {httpReply("Internal trouble", "500 Internal Server Error"), "Internal trouble"},
      {httpReply("", "404 Not Found"), ""},
      // No Content-Length: the body runs to the end of the connection.
      {"HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\n\r\nuntil close", "until close"},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n",
       "abcde"},
  };
  for (const ReplyCase& c : cases) {
    RawHttpServer server([&](const test::RecordedRequest&) { return ScriptedReply{c.raw, 0, false, false}; });
    EXPECT_EQ(uploadFile(request(server.url("/u"), "x", "A=1")).text, c.expected);
  }
}

TEST_F(UploadTest, ReplyIsKeptUpToOneMebibyte) {
  struct SizeCase {
    std::string head;
    std::size_t bodyBytes;
    bool tooLong;
  };
  const std::size_t mib = kMaxReplyBytes;
  // Exactly 1,048,576 bytes are kept without the flag. One byte more is flagged and cut to
  // 1,048,576. An unknown length that reaches 3 MiB is flagged too.
  const SizeCase cases[] = {
      {"HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(mib) + "\r\nConnection: close\r\n\r\n", mib, false},
      {"HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(mib + 1) + "\r\nConnection: close\r\n\r\n", mib + 1, true},
      {"HTTP/1.0 200 OK\r\n\r\n", 3 * mib, true},  // length unknown until the end
  };
  for (const SizeCase& c : cases) {
    RawHttpServer server([&](const test::RecordedRequest&) {
      return ScriptedReply{c.head + std::string(c.bodyBytes, 'r'), 0, false, false};
    });
    const UploadResult result = uploadFile(request(server.url("/u"), "x", "A=1"));
    EXPECT_EQ(result.text, std::string(std::min(c.bodyBytes, mib), 'r'));
    EXPECT_EQ(result.replyTooLong, c.tooLong) << c.bodyBytes;
  }
}

// Binds port 0 on loopback without listening and reads the port the kernel assigned; gives -1 if
// bind or getsockname fails.
int closedPort() {
  UniqueFd probe(::socket(AF_INET, SOCK_STREAM, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (::bind(probe.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::getsockname(probe.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    return -1;
  }
  return ntohs(address.sin_port);  // closed again when probe dies; nothing listens on it
}

TEST_F(UploadTest, UnreachableServerGivesLibcurlsErrorText) {
  const int port = closedPort();
  ASSERT_GT(port, 0);
  const UploadResult result = uploadFile(request("http://127.0.0.1:" + std::to_string(port) + "/u", "x", "A=1"));
  // "onnect" matches "Connect" and "connect" alike. The size check bounds the error text at 259
  // bytes.
  EXPECT_NE(result.text.find("onnect"), std::string::npos) << result.text;
  EXPECT_LE(result.text.size(), 259u);
}

TEST_F(UploadTest, ServerThatNeverAnswersIsGivenUp) {
  RawHttpServer server([](const test::RecordedRequest&) { return ScriptedReply{"", 0, true, false}; });
  // Tight TransferLimits make a connection that stays silent end in libcurl's "too slow" error
  // instead of an open-ended wait.
  const UploadResult result = uploadFile(request(server.url("/u"), "x", "A=1"), TransferLimits{5, 1});
  EXPECT_NE(result.text.find("too slow"), std::string::npos) << result.text;
  EXPECT_EQ(server.requests().size(), 1u);  // the whole request went out first
}

TEST_F(UploadTest, ConnectionDroppedMidReplyGivesAnErrorText) {
  RawHttpServer server([](const test::RecordedRequest&) {
    // 100 bytes are announced but only the 9 of "only part" are sent before the close, so libcurl
    // reports a closed transfer.
    return ScriptedReply{"HTTP/1.1 200 OK\r\nContent-Length: 100\r\nConnection: close\r\n\r\nonly part", 0, false, false};
  });
  const UploadResult result = uploadFile(request(server.url("/u"), "x", "A=1"));
  EXPECT_NE(result.text.find("transfer closed"), std::string::npos) << result.text;
}

}  // namespace
}  // namespace vz::transfer
