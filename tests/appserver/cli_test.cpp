// The appserver program: it serves on the port it is given (any free one
// with 0), its operator commands work on the same data directory while it
// runs, and SIGTERM stops it cleanly.
#include <signal.h>

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "tests/support/server_fixture.h"
#include "tests/support/child_process.h"
#include "transfer/upload.h"

namespace vz::test {
namespace {

// Full path of the appserver program in the build's binary directory; every test here runs that
// program rather than linking its code.
std::string appserver() { return (binDir() / "appserver").string(); }

TEST(AppServerProgram, ServesAndStopsCleanlyOnSigterm) {
  TempDir data;
  // Port 0 lets the program pick any free port, so the test learns the real port only from the
  // banner line read next.
  ChildProcess server({appserver(), "serve", "--data", data.path().string(), "--port", "0", "--quiet", "--platform-key",
                (sourceDir() / "data" / "platform.key").string()});
  const std::string banner = server.readLine();
  std::smatch match;
  ASSERT_TRUE(std::regex_search(banner, match, std::regex("on http://127\\.0\\.0\\.1:([0-9]+)$"))) << banner;
  const std::string url = "http://127.0.0.1:" + match[1].str() + "/SealUserApply/getDownloadList.jsp";
  writeFile(data / "challenge", "1111111111");
  // "AAAA" is valid Base64 but no sign result, so the refusal proves that the program answers HTTP
  // on the reported port without any signing key.
  const std::string reply = transfer::uploadFile({url, (data / "challenge").string(), "c.sig", "FIELD",
                                                  "UKID=NOBODY,SIGNVAL=AAAA", ","})
                                .text;
  EXPECT_EQ(reply, "REFUSED: SIGNVAL is not a file sign result: 错误的数据类型");

  // On SIGTERM the program must print its stop line and then exit with status 0.
  server.signal(SIGTERM);
  EXPECT_EQ(server.readLine(), "appserver: stopped");
  EXPECT_TRUE(server.wait().exitedWith(0));
}

TEST(AppServerProgram, OperatorCommandsReportTheirFailures) {
  TempDir data;
  std::string output;
  // Listing an empty data directory still succeeds and prints the tab-separated heading.
  EXPECT_EQ(run(appserver() + " list --data " + data.path().string(), &output), 0);
  EXPECT_TRUE(output.starts_with("id\treceived\tstate")) << output;
  EXPECT_NE(run(appserver() + " state --data " + data.path().string() +
                    " --id 00000000-0000-4000-8000-000000000000 --set 2",
                &output),
            0);
  EXPECT_NE(output.find("there is no application 00000000-0000-4000-8000-000000000000"), std::string::npos) << output;
  // Usage errors (an unknown command, a port above 65535) exit with 2, apart from the nonzero
  // status of a failing command.
  EXPECT_EQ(run(appserver() + " frobnicate", &output), 2);
  EXPECT_NE(output.find("unknown command frobnicate"), std::string::npos);
  EXPECT_EQ(run(appserver() + " serve --data " + data.path().string() + " --port 70000", &output), 2);
  EXPECT_NE(output.find("--port takes a number from 0 to 65535"), std::string::npos);
}

TEST(AppServerProgram, RefusesToStartWithAKeyOfAnotherCertificate) {
  TempDir data;
  std::string output;
  // The CA root key does not match the platform certificate, so startup fails with exit status 1.
  EXPECT_EQ(run(appserver() + " serve --port 0 --data " + data.path().string() + " --platform-key " +
                    (sourceDir() / "data" / "ca-root.key").string(),
                &output),
            1);
  EXPECT_NE(output.find("does not belong to the platform certificate"), std::string::npos) << output;
}

}  // namespace
}  // namespace vz::test
