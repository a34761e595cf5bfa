// The softkey tool's commands, as a user types them.
#include <gtest/gtest.h>

#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <regex>

#include "tests/softkey/p11_test_util.h"
#include "tests/support/softkey_fixture.h"
#include "tests/support/test_env.h"

namespace vz::softkey::test {
namespace {

using vz::test::shellQuote;
using vz::test::SoftKeyDir;

struct Result {
  int status;
  std::string output;
};

// Runs the tool; with faults, its module fails as SOFTKEY_FAULT says.
Result softkey(const SoftKeyDir& keys, const std::string& args, const std::string& faults = "") {
  // With no faults the tool runs under `env -u SOFTKEY_FAULT`, so a SOFTKEY_FAULT value inherited
  // from the test runner cannot inject failures. With faults, the spec is shell-quoted into an
  // assignment in front of the tool.
  const std::string environment = faults.empty() ? "env -u SOFTKEY_FAULT " : "SOFTKEY_FAULT=" + shellQuote(faults) + " ";
  Result result;
  // The whole command is one shell string, so every path is quoted. `args` is appended unquoted,
  // which lets cases add redirections such as `< /dev/null`.
  result.status = vz::test::run(environment + shellQuote(vz::test::softkeyTool().string()) + " --dir " +
                                    shellQuote(keys.path().string()) + " " + args,
                                &result.output);
  return result;
}

// The tool asks for PINs that are not given; tests always give them.
constexpr const char* kPins = " --pin 12345678 --so-pin 87654321";

// One key directory carries state through every step, so the order matters. VZ-A is created
// plugged and takes slot 1. VZ-B is created unplugged and has none until `plug` gives it slot 2.
TEST(Tool, CreateListPlugUnplugDelete) {
  SoftKeyDir keys;
  EXPECT_EQ(keys.tool(std::string("create VZ-A --label 'Unit key' --retries 5 --manufacturer 'Microsoft Co' --model M1") +
                      kPins),
            "created key VZ-A, plugged in slot 1\n");
  EXPECT_EQ(keys.tool(std::string("create VZ-B --unplugged") + kPins), "created key VZ-B\n");
  // VZ-B shows what the tool fills in when no options are given, including 10 tries per PIN. VZ-A
  // shows 5/5 from `--retries 5`.
  EXPECT_EQ(keys.tool("list"),
            "VZ-A slot=1 label=\"Unit key\" manufacturer=\"Microsoft Co\" model=\"M1\" user-pin-tries=5/5 "
            "so-pin-tries=5/5 objects=0\n"
            "VZ-B slot=- label=\"Demo Key\" manufacturer=\"Vidozozir\" model=\"SoftKey\" user-pin-tries=10/10 "
            "so-pin-tries=10/10 objects=0\n");
  EXPECT_EQ(keys.tool("plug VZ-B"), "VZ-B plugged in slot 2\n");
  EXPECT_EQ(keys.tool("plug VZ-B"), "VZ-B plugged in slot 2\n") << "plugging twice changes nothing";
  EXPECT_EQ(keys.tool("unplug VZ-A"), "VZ-A unplugged\n");
  // A second unplug is not an error, but it prints a different line from the first.
  EXPECT_EQ(keys.tool("unplug VZ-A"), "VZ-A was not plugged in\n");
  EXPECT_EQ(keys.tool("delete VZ-B"), "deleted key VZ-B\n");
  EXPECT_FALSE(std::filesystem::exists(keys.keyFile("VZ-B")));
  // Opening the module here sees no slots: VZ-A was unplugged and VZ-B was deleted, so the delete
  // must also have unplugged VZ-B.
  Module module;
  EXPECT_TRUE(module.slots().empty()) << "the deleted key was pulled out first";
}

TEST(Tool, EnrolAndObjects) {
  SoftKeyDir keys;
  // This key gets its own user PIN instead of kPins, so `enrol` and `objects` below must pass
  // 11112222.
  keys.tool("create VZ-E --pin 11112222 --so-pin 87654321");
  // Enrolled object labels are "VZ-" followed by the serial and a role, so serial VZ-E yields
  // VZ-VZ-E-SIGN and VZ-VZ-E-ENC.
  EXPECT_EQ(keys.tool("enrol VZ-E --pin 11112222 --holder '某某市某某局' --organisation 'City Office'"),
            "enrolled VZ-VZ-E-SIGN (signing)\nenrolled VZ-VZ-E-ENC (encryption)\n");
  // Without a PIN only public objects are listed: exactly four lines and no private key.
  const std::string publicView = keys.tool("objects VZ-E");
  EXPECT_EQ(std::count(publicView.begin(), publicView.end(), '\n'), 4) << publicView;
  EXPECT_EQ(publicView.find("private-key"), std::string::npos);
  EXPECT_NE(publicView.find("subject=\"CN=某某市某某局,O=City Office,C=CN\""), std::string::npos) << publicView;
  const std::string all = keys.tool("objects VZ-E --pin 11112222");
  // The literal "\\\\x00" becomes the regex `\\x00`, which matches the text `\x00`, so the tool
  // prints the id's two trailing zero bytes as escapes. The signing key may only sign; the
  // encryption key may decrypt and unwrap.
  EXPECT_TRUE(std::regex_search(all, std::regex("private-key label=\"VZ-VZ-E-SIGN\" token=yes private=yes "
                                                "id=\"VZ-VZ-E-SIGN\\\\x00\\\\x00\" sign=yes decrypt=no unwrap=no")))
      << all;
  EXPECT_TRUE(std::regex_search(all, std::regex("private-key label=\"VZ-VZ-E-ENC\" token=yes private=yes "
                                                "id=\"VZ-VZ-E-ENC\\\\x00\\\\x00\" sign=no decrypt=yes unwrap=yes")))
      << all;
}

// VZ-A already exists for every case, which is what makes the duplicate create fail. Usage errors
// (bad option value, unknown command, wrong argument count, unknown option) exit 2; failures of
// well-formed commands exit 1. Messages match as substrings, e.g. only "is longer than 32 bytes"
// for the 33-character label.
TEST(Tool, ReportsErrorsPrecisely) {
  SoftKeyDir keys;
  keys.tool(std::string("create VZ-A") + kPins);
  const struct {
    const char* args;
    int status;
    const char* message;
  } cases[] = {
      {"create VZ-A --pin 12345678 --so-pin 87654321", 1, "a key \"VZ-A\" already exists"},
      {"create 'bad serial' --pin 12345678 --so-pin 87654321", 1, "serial \"bad serial\" must be 1 to 16 characters"},
      {"create VZ-C --pin 123 --so-pin 87654321", 1, "user PIN must have 4 to 64 characters"},
      {"create VZ-C --label 012345678901234567890123456789012 --pin 12345678 --so-pin 87654321", 1,
       "is longer than 32 bytes"},
      {"create VZ-C --retries many --pin 12345678 --so-pin 87654321", 2, "--retries needs a number"},
      {"plug VZ-NONE", 1, "no key \"VZ-NONE\""},
      {"delete VZ-NONE", 1, "no key \"VZ-NONE\""},
      {"enrol VZ-A --pin 00000000", 1, "C_Login: PIN 码不正确 (CKR_PIN_INCORRECT"},
      {"enrol VZ-A --ca-key /nonexistent", 1, "cannot read /nonexistent"},
      {"frobnicate", 2, "unknown command frobnicate"},
      {"create", 2, "create takes 1 argument(s)"},
      {"list --pin 1", 2, "unknown option --pin for list"},
  };
  for (const auto& c : cases) {
    const Result result = softkey(keys, c.args);
    EXPECT_EQ(result.status, c.status) << c.args << "\n" << result.output;
    EXPECT_NE(result.output.find(c.message), std::string::npos) << c.args << "\n" << result.output;
  }
  // After the unplug, enrol cannot find a token with that serial. Only the message is checked
  // here, not the status.
  keys.unplug("VZ-A");
  const Result unplugged = softkey(keys, "enrol VZ-A");
  EXPECT_NE(unplugged.output.find("no token with serial VZ-A"), std::string::npos) << unplugged.output;
}

// Each case starts from a fresh directory and key, so objects left by one fault cannot affect the
// next. `list` then shows how many objects the failed enrol left behind.
TEST(Tool, ModuleFailuresReachTheUserAndLeaveNoHalfPair) {
  const struct {
    const char* faults;
    const char* message;
    const char* left;
  } cases[] = {
      {"C_GenerateKeyPair=CKR_DEVICE_MEMORY", "C_GenerateKeyPair: USBKEY 存储空间不足 (CKR_DEVICE_MEMORY", "objects=0"},
      // The signing certificate cannot be stored: its key pair goes again.
      {"C_CreateObject=CKR_DEVICE_ERROR@1", "C_CreateObject: USBKEY 设备错误 (CKR_DEVICE_ERROR", "objects=0"},
      // The encryption pair fails after the signing pair is complete: that one stays whole.
      {"C_GenerateKeyPair=CKR_FUNCTION_FAILED@2", "C_GenerateKeyPair: USBKEY 操作失败 (CKR_FUNCTION_FAILED",
       "objects=3"},
  };
  for (const auto& c : cases) {
    SoftKeyDir keys;
    keys.tool(std::string("create VZ-A") + kPins);
    const Result result = softkey(keys, "enrol VZ-A --pin 12345678", c.faults);
    EXPECT_EQ(result.status, 1) << c.faults << "\n" << result.output;
    EXPECT_NE(result.output.find(c.message), std::string::npos) << result.output;
    // On failure, the full object listing is printed to show what was left.
    EXPECT_NE(keys.tool("list").find(c.left), std::string::npos) << keys.tool("objects VZ-A --pin 12345678");
  }
}

TEST(Tool, TakesPinsFromTheEnvironmentOrAFileAndNeverGuessesOne) {
  SoftKeyDir keys;
  const auto pinFile = keys.path() / "pin.txt";
  vz::test::writeFile(pinFile, "新口令2468\n");
  // Empty faults keep SOFTKEY_FAULT unset. The user PIN comes from a file that ends in a newline.
  // The SO PIN variable is not yet set, so this create must fail.
  const Result created = softkey(keys, "create VZ-P --pin-file " + shellQuote(pinFile.string()) +
                                           " --so-pin-env VZ_SO_PIN", "");
  EXPECT_NE(created.status, 0) << "VZ_SO_PIN is not set yet:\n" << created.output;
  EXPECT_NE(created.output.find("the environment variable VZ_SO_PIN (the SO PIN) is not set"), std::string::npos)
      << created.output;
  // `run` is called directly so that VZ_SO_PIN is in the tool's environment. The enrol below logs
  // in with the file's PIN without its newline and succeeds, so the line end read from the file is
  // not part of the PIN.
  EXPECT_EQ(vz::test::run("VZ_SO_PIN=87654321 " + shellQuote(vz::test::softkeyTool().string()) + " --dir " +
                          shellQuote(keys.path().string()) + " create VZ-P --pin-file " +
                          shellQuote(pinFile.string()) + " --so-pin-env VZ_SO_PIN"),
            0);
  EXPECT_EQ(vz::test::run("VZ_PIN='新口令2468' " + shellQuote(vz::test::softkeyTool().string()) + " --dir " +
                          shellQuote(keys.path().string()) + " enrol VZ-P --pin-env VZ_PIN"),
            0);
  EXPECT_NE(keys.tool("objects VZ-P --pin-file " + shellQuote(pinFile.string())).find("private-key"), std::string::npos);

  // Stdin from /dev/null is not a terminal, so the tool has no way to prompt and must refuse.
  // Every case exits 2. HOME is set, yet `--pin` together with `--pin-env` is still rejected as
  // two sources.
  const struct {
    const char* args;
    const char* message;
  } cases[] = {
      {"create VZ-Q --so-pin 87654321 < /dev/null", "no user PIN given: use --pin-env VAR or --pin-file FILE"},
      {"enrol VZ-P < /dev/null", "no user PIN given"},
      {"create VZ-Q --pin 12345678 --pin-env HOME --so-pin 87654321", "give the user PIN one way only"},
      {"create VZ-Q --pin 12345678 --so-pin-file /nonexistent", "cannot read the SO PIN from /nonexistent"},
  };
  for (const auto& c : cases) {
    const Result result = softkey(keys, c.args);
    EXPECT_EQ(result.status, 2) << c.args << "\n" << result.output;
    EXPECT_NE(result.output.find(c.message), std::string::npos) << c.args << "\n" << result.output;
  }
  // None of the refused creates left a key file behind.
  EXPECT_FALSE(std::filesystem::exists(keys.keyFile("VZ-Q")));
  const std::string help = keys.tool("--help");
  // The warning is matched across its line wrap, including the indentation of the continuation
  // line.
  EXPECT_NE(help.find("WARNING: other users of this machine can\n                   read a command line"),
            std::string::npos)
      << help;
}

// The tool on a terminal of its own: it asks for each PIN twice, and the
// terminal shows none of what was typed.
struct TerminalRun {
  int status = -1;
  std::string transcript;
};

// forkpty makes a pseudo-terminal the child's controlling terminal, so the tool sees a terminal
// and prompts. The pointers point into the child's own argv strings, which stay unchanged until
// exec. `_exit(127)` ends a child whose exec failed without running the test process's exit
// handlers.
TerminalRun onTerminal(const SoftKeyDir& keys, const std::vector<std::string>& args,
                       const std::vector<std::pair<std::string, std::string>>& answers) {
  int terminal = -1;
  const pid_t child = forkpty(&terminal, nullptr, nullptr, nullptr);
  if (child == 0) {
    std::vector<std::string> argv = {vz::test::softkeyTool().string(), "--dir", keys.path().string()};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> pointers;
    for (auto& arg : argv) pointers.push_back(arg.data());
    pointers.push_back(nullptr);
    execv(pointers[0], pointers.data());
    _exit(127);
  }
  TerminalRun run;
  // If fork fails, the result has status -1 and an empty transcript.
  if (child < 0) return run;
  std::size_t answered = 0;
  // The deadline ends a run whose prompts never match.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  for (;;) {
    // The next answer is typed only when the transcript ends with its prompt, so answers go out in
    // order and only once the tool asks. For example, when "user PIN: " arrives, "13572468\n" is
    // written and `answered` becomes 1; the next answer then waits for "user PIN again: ".
    if (answered < answers.size() && run.transcript.size() >= answers[answered].first.size() &&
        run.transcript.rfind(answers[answered].first) != std::string::npos &&
        run.transcript.rfind(answers[answered].first) + answers[answered].first.size() == run.transcript.size()) {
      const std::string typed = answers[answered++].second + "\n";
      if (write(terminal, typed.data(), typed.size()) != static_cast<ssize_t>(typed.size())) break;
    }
    pollfd ready{terminal, POLLIN, 0};
    // The one-second timeout lets the loop recheck the deadline. On a timeout, revents is zero and
    // the loop continues.
    if (poll(&ready, 1, 1000) < 0 || std::chrono::steady_clock::now() > deadline) break;
    // POLLHUP is also accepted so that the read below can see the end.
    if ((ready.revents & (POLLIN | POLLHUP)) == 0) continue;
    char buffer[256];
    const ssize_t n = read(terminal, buffer, sizeof buffer);
    if (n <= 0) break;  // EIO once the child has gone
    run.transcript.append(buffer, static_cast<std::size_t>(n));
  }
  // Closing the master end before waitpid. A child that did not exit normally reports status -1.
  close(terminal);
  int status = 0;
  waitpid(child, &status, 0);
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

// The transcript holds everything the terminal showed. If echo were on, the typed PINs would
// appear in it, so finding no trace of "1357" or "8642" shows echo was off. Logging in through the
// module then proves both PINs were stored as typed.
TEST(Tool, AsksForPinsOnTheTerminalWithoutEcho) {
  SoftKeyDir keys;
  const TerminalRun created = onTerminal(keys, {"create", "VZ-T"},
                                         {{"user PIN: ", "13572468"},
                                          {"user PIN again: ", "13572468"},
                                          {"SO PIN: ", "86427531"},
                                          {"SO PIN again: ", "86427531"}});
  EXPECT_EQ(created.status, 0) << created.transcript;
  EXPECT_NE(created.transcript.find("created key VZ-T"), std::string::npos) << created.transcript;
  EXPECT_EQ(created.transcript.find("1357"), std::string::npos) << "echoed:\n" << created.transcript;
  EXPECT_EQ(created.transcript.find("8642"), std::string::npos) << "echoed:\n" << created.transcript;
  Module module;
  const CK_SESSION_HANDLE session = module.open(module.slotOf("VZ-T"));
  EXPECT_CKR(CKR_OK, module.login(session, "13572468"));
  EXPECT_CKR(CKR_OK, module->C_Logout(session));
  EXPECT_CKR(CKR_OK, module.login(session, "86427531", CKU_SO));

  // Only two answers are given. The tool must stop at the mismatch, exit 2 before asking for the
  // SO PIN, and leave no key file.
  const TerminalRun mistyped =
      onTerminal(keys, {"create", "VZ-U"}, {{"user PIN: ", "13572468"}, {"user PIN again: ", "13572469"}});
  EXPECT_EQ(mistyped.status, 2) << mistyped.transcript;
  EXPECT_NE(mistyped.transcript.find("the two user PINs differ"), std::string::npos) << mistyped.transcript;
  EXPECT_FALSE(std::filesystem::exists(keys.keyFile("VZ-U")));
}

TEST(Tool, HelpExplainsEveryCommand) {
  SoftKeyDir keys;
  const std::string help = keys.tool("--help");
  // The overall help lists each command indented by two spaces. `rfind(prefix, 0) == 0` checks
  // that a command's own help starts with its usage line.
  for (const char* command : {"create", "enrol", "import", "list", "objects", "tokens", "plug", "unplug", "delete"}) {
    EXPECT_NE(help.find(std::string("  ") + command), std::string::npos) << command;
    const std::string text = keys.tool(std::string(command) + " --help");
    EXPECT_EQ(text.rfind(std::string("usage: softkey ") + command, 0), 0u) << text;
  }
  EXPECT_NE(keys.tool("enrol --help").find("--ca-cert"), std::string::npos);
}

}  // namespace
}  // namespace vz::softkey::test
