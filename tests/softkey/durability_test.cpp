// Every change is on disk, whole, before the call returns; a writer killed at
// any moment leaves the old or the new key file; processes sharing a key
// directory see each other's changes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <set>
#include <thread>

#include "softkey/key_format.h"
#include "tests/softkey/p11_test_util.h"
#include "tests/support/softkey_fixture.h"

extern char** environ;

namespace vz::softkey::test {
namespace {

using vz::test::SoftKeyDir;
using vz::test::SoftKeySpec;

std::string child(const std::vector<std::string>& args) {
  std::string command = vz::test::shellQuote(childProgram().string()) + " " +
                        vz::test::shellQuote(vz::test::softkeyModule().string());
  for (const auto& arg : args) command += " " + vz::test::shellQuote(arg);
  std::string output;
  EXPECT_EQ(vz::test::run(command, &output), 0) << command << "\n" << output;
  return output;
}

// The writer child, started with a pipe on its standard output.
class Writer {
 public:
  Writer(const std::string& serial, const std::string& label) {
    int out[2];
    if (pipe(out) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    const std::string program = childProgram().string();
    const std::string module = vz::test::softkeyModule().string();
    std::vector<char*> argv = {const_cast<char*>(program.c_str()), const_cast<char*>(module.c_str()),
                               const_cast<char*>("writer"), const_cast<char*>(serial.c_str()),
                               const_cast<char*>(label.c_str()), nullptr};
    const int spawned = posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    output_ = out[0];
    if (spawned != 0) throw std::runtime_error("cannot start the writer");
  }
  ~Writer() {
    kill();
    close(output_);
  }
  // Blocks until the writer has made its first write.
  bool ready() {
    char line[6] = {};
    std::size_t got = 0;
    while (got < 6) {
      const ssize_t n = read(output_, line + got, 6 - got);
      if (n <= 0) return false;
      got += static_cast<std::size_t>(n);
    }
    return std::string(line, 6) == "ready\n";
  }
  void kill() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  int output_ = -1;
};

bool uniform(const Bytes& value) {
  return !value.empty() && std::all_of(value.begin(), value.end(), [&](std::uint8_t b) { return b == value[0]; });
}

TEST(Durability, AWriterKilledAtAnyMomentLeavesAWholeKeyFile) {
  SoftKeyDir keys;
  keys.createKey(plainKey("DURABLE"));
  {
    Module module;
    const CK_SESSION_HANDLE session = module.open(module.slotOf("DURABLE"));
    CK_OBJECT_HANDLE object = CK_INVALID_HANDLE;
    ASSERT_CKR(CKR_OK, module.createData(session, "slot", Bytes(64 * 1024, 0), &object));
  }
  // Kill timings spread over the write cycle: from right after the first write
  // to well into the stream of replacements.
  constexpr int kRounds = 40;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    Writer writer("DURABLE", "slot");
    ASSERT_TRUE(writer.ready());
    std::this_thread::sleep_for(std::chrono::microseconds(round * 250 + (round % 7) * 37));
    writer.kill();
    const std::string file = vz::test::readFile(keys.keyFile("DURABLE"));
    KeyRecord key;
    ASSERT_NO_THROW(key = parseKey(std::span(reinterpret_cast<const std::uint8_t*>(file.data()), file.size())));
    ASSERT_EQ(key.objects.size(), 1u);
    const Bytes& value = key.objects[0].value(CKA_VALUE);
    EXPECT_EQ(value.size(), 64u * 1024);
    EXPECT_TRUE(uniform(value)) << "a value from one write, never a mix";
    EXPECT_NE(value[0], 0) << "the first write was on disk before the writer said ready";
  }
  // The module reads the key after all that, and a next write clears what dead writers left.
  Module module;
  const CK_SESSION_HANDLE session = module.open(module.slotOf("DURABLE"));
  CK_OBJECT_HANDLE object = CK_INVALID_HANDLE;
  ASSERT_CKR(CKR_OK, module.createData(session, "after", {1}, &object));
  for (const auto& entry : std::filesystem::directory_iterator(keys.path())) {
    const std::string name = entry.path().filename().string();
    EXPECT_EQ(name.rfind(".DURABLE.key.", 0), std::string::npos) << "left behind: " << name;
  }
}

TEST(Durability, AChangeIsOnDiskWhenTheCallReturns) {
  KeyInSession fixture("ON-DISK");
  auto& keys = fixture.keys;
  auto& module = fixture.module;
  const CK_SESSION_HANDLE session = fixture.session;
  CK_OBJECT_HANDLE object = CK_INVALID_HANDLE;
  ASSERT_CKR(CKR_OK, module.createData(session, "file", bytesOf("before"), &object));
  const std::string file = vz::test::readFile(keys.keyFile("ON-DISK"));
  const KeyRecord key = parseKey(std::span(reinterpret_cast<const std::uint8_t*>(file.data()), file.size()));
  ASSERT_EQ(key.objects.size(), 1u);
  EXPECT_EQ(key.objects[0].value(CKA_VALUE), bytesOf("before"));
  EXPECT_EQ(child({"read", "ON-DISK", "file"}), "before");
}

TEST(SharedDirectory, ProcessesSeeEachOthersChanges) {
  KeyInSession fixture("SHARED");
  auto& keys = fixture.keys;
  auto& module = fixture.module;
  const CK_SESSION_HANDLE session = fixture.session;
  CK_OBJECT_HANDLE object = CK_INVALID_HANDLE;
  ASSERT_CKR(CKR_OK, module.createData(session, "file", bytesOf("first"), &object));

  // Same length each time: only the change counter tells these files apart
  // when the writes fall within one tick of the file clock.
  for (const char* text : {"AAAAA", "BBBBB", "CCCCC"}) {
    child({"write", "SHARED", "file", text});
    EXPECT_EQ(module.attribute(session, object, CKA_VALUE), bytesOf(text)) << "this process sees the other's write";
  }
  Bytes mine = bytesOf("mine!");
  CK_ATTRIBUTE value = {CKA_VALUE, mine.data(), mine.size()};
  ASSERT_CKR(CKR_OK, module->C_SetAttributeValue(session, object, &value, 1));
  EXPECT_EQ(child({"read", "SHARED", "file"}), "mine!");

  // A key pulled by another process ends this one's sessions.
  keys.tool("unplug SHARED");
  EXPECT_CKR(CKR_DEVICE_REMOVED, module->C_SetAttributeValue(session, object, &value, 1));
}

TEST(SharedDirectory, WritersInSeveralProcessesLoseNothing) {
  KeyInSession fixture("MANY");
  auto& module = fixture.module;
  const CK_SESSION_HANDLE session = fixture.session;
  // Two other processes and this one create objects at the same time.
  const std::string command = vz::test::shellQuote(childProgram().string()) + " " +
                              vz::test::shellQuote(vz::test::softkeyModule().string()) + " create MANY ";
  std::string output;
  std::thread others([&] {
    EXPECT_EQ(vz::test::run("(" + command + "first 30 & " + command + "second 30 & wait)", &output), 0) << output;
  });
  for (int i = 0; i < 30; ++i) {
    CK_OBJECT_HANDLE object = CK_INVALID_HANDLE;
    EXPECT_CKR(CKR_OK, module.createData(session, "mine-" + std::to_string(i), {1}, &object));
  }
  others.join();
  std::set<std::string> labels;
  for (CK_OBJECT_HANDLE object : module.find(session)) {
    const Bytes label = module.attribute(session, object, CKA_LABEL);
    labels.emplace(label.begin(), label.end());
  }
  EXPECT_EQ(labels.size(), 90u);
  for (const char* prefix : {"first-29", "second-29", "mine-29"}) EXPECT_EQ(labels.count(prefix), 1u) << prefix;
}

}  // namespace
}  // namespace vz::softkey::test
