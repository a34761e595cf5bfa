// Every change is on disk, whole, before the call returns; a writer killed at
// any moment leaves the old or the new key file; processes sharing a key
// directory see each other's changes.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <set>
#include <thread>

#include "softkey/key_format.h"
#include "tests/softkey/p11_test_util.h"
#include "tests/support/child_process.h"
#include "tests/support/softkey_fixture.h"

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

// The writer child: says "ready" once its first write is on disk, then
// replaces the object's value until it is killed.
vz::test::ChildProcess startWriter(const std::string& serial, const std::string& label) {
  return vz::test::ChildProcess(
      {childProgram().string(), vz::test::softkeyModule().string(), "writer", serial, label});
}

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
    vz::test::ChildProcess writer = startWriter("DURABLE", "slot");
    ASSERT_EQ(writer.readLine(), "ready");
    std::this_thread::sleep_for(std::chrono::microseconds(round * 250 + (round % 7) * 37));
    writer.signal(SIGKILL);
    writer.wait();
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
