// The appserver program: it serves on the port it is given (any free one
// with 0), its operator commands work on the same data directory while it
// runs, and SIGTERM stops it cleanly.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "common/unique_fd.h"
#include "tests/appserver/server_fixture.h"
#include "transfer/upload.h"

extern char** environ;

namespace vz::test {
namespace {

// A program started with its standard output on a pipe.
class Child {
 public:
  explicit Child(const std::vector<std::string>& args) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    output_.reset(fds[0]);
    UniqueFd write(fds[1]);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, write.get(), STDOUT_FILENO);
    std::vector<char*> argv;
    for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    const int rc = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) throw std::runtime_error("cannot start " + args[0]);
  }
  ~Child() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  // The next line of output (without its line end); empty at the end.
  std::string line() {
    std::string text;
    char c;
    while (::read(output_.get(), &c, 1) == 1 && c != '\n') text += c;
    return text;
  }
  void signal(int number) { ::kill(pid_, number); }
  int wait() {
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return status;
  }

 private:
  pid_t pid_ = -1;
  UniqueFd output_;
};

std::string appserver() { return (binDir() / "appserver").string(); }

TEST(AppServerProgram, ServesAndStopsCleanlyOnSigterm) {
  TempDir data;
  Child server({appserver(), "serve", "--data", data.path().string(), "--port", "0", "--quiet", "--platform-key",
                (sourceDir() / "data" / "platform.key").string()});
  const std::string banner = server.line();
  std::smatch match;
  ASSERT_TRUE(std::regex_search(banner, match, std::regex("on http://127\\.0\\.0\\.1:([0-9]+)$"))) << banner;
  const std::string url = "http://127.0.0.1:" + match[1].str() + "/SealUserApply/getDownloadList.jsp";
  writeFile(data / "challenge", "1111111111");
  const std::string reply = transfer::uploadFile({url, (data / "challenge").string(), "c.sig", "FIELD",
                                                  "UKID=NOBODY,SIGNVAL=AAAA", ","})
                                .text;
  EXPECT_EQ(reply, "REFUSED: SIGNVAL is not a file sign result: 错误的数据类型");

  server.signal(SIGTERM);
  EXPECT_EQ(server.line(), "appserver: stopped");
  const int status = server.wait();
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(AppServerProgram, OperatorCommandsReportTheirFailures) {
  TempDir data;
  std::string output;
  EXPECT_EQ(run(appserver() + " list --data " + data.path().string(), &output), 0);
  EXPECT_TRUE(output.starts_with("id\treceived\tstate")) << output;
  EXPECT_NE(run(appserver() + " state --data " + data.path().string() +
                    " --id 00000000-0000-4000-8000-000000000000 --set 2",
                &output),
            0);
  EXPECT_NE(output.find("there is no application 00000000-0000-4000-8000-000000000000"), std::string::npos) << output;
  EXPECT_EQ(run(appserver() + " frobnicate", &output), 2);
  EXPECT_NE(output.find("unknown command frobnicate"), std::string::npos);
  EXPECT_EQ(run(appserver() + " serve --data " + data.path().string() + " --port 70000", &output), 2);
  EXPECT_NE(output.find("--port takes a number from 0 to 65535"), std::string::npos);
}

TEST(AppServerProgram, RefusesToStartWithAKeyOfAnotherCertificate) {
  TempDir data;
  std::string output;
  EXPECT_EQ(run(appserver() + " serve --port 0 --data " + data.path().string() + " --platform-key " +
                    (sourceDir() / "data" / "ca-root.key").string(),
                &output),
            1);
  EXPECT_NE(output.find("does not belong to the platform certificate"), std::string::npos) << output;
}

}  // namespace
}  // namespace vz::test
