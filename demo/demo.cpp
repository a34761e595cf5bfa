// The main job of the system on its built-in defaults, step by step, on a
// software USB key in a fresh demo key directory: the program behind
// `./dev demo`. It grows with the system towards the whole life of a seal.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "common/dynamic_library.h"
#include "tokenstore/Olbrith.h"

namespace {

namespace fs = std::filesystem;

// The serial of the software key that prepareKey creates. Later steps open whichever single key
// ListToken reports.
constexpr char kSerial[] = "VZDEMO0000000001";
constexpr char kPin[] = "12345678";
// The name of the token file that useTokenFiles creates, writes, reads back and deletes.
constexpr char kSlot[] = "ORVBmpFile1";

// Numbers the steps that say prints, counting from 1.
int step = 0;

void say(const std::string& what) { std::printf("\n[%d] %s\n", ++step, what.c_str()); }
void detail(const std::string& what) { std::printf("    %s\n", what.c_str()); }

// Any failure ends the process at once with status 1, and nothing that was opened is closed first.
[[noreturn]] void fail(const std::string& why) {
  std::fprintf(stderr, "demo failed: %s\n", why.c_str());
  std::exit(1);
}

// Used with the toolkit's calls, which report success as 1.
void require(bool ok, const std::string& what) {
  if (!ok) fail(what);
  detail("ok");
}

// Runs the softkey tool that lies beside this program.
void softkey(const std::string& arguments) {
  // The tool's path comes from this program's own directory, so the demo does not depend on PATH.
  // The arguments go to the shell unescaped, which is why the label is quoted.
  const std::string command = (fs::path(vz::ownDirectory()) / "softkey").string() + " " + arguments;
  detail("$ softkey " + arguments);
  // Flushes this program's buffered output so it appears before the child's output.
  std::fflush(stdout);
  if (std::system(command.c_str()) != 0) fail("softkey " + arguments);
}

void prepareKey(const fs::path& keyDir) {
  say("A fresh demo key directory: " + keyDir.string());
  // Removing the directory first gives each run a fresh key directory with no key left from an
  // earlier run.
  fs::remove_all(keyDir);
  fs::create_directories(keyDir);
  // The softkey children that system starts inherit SOFTKEY_DIR from this process's environment.
  setenv("SOFTKEY_DIR", keyDir.c_str(), 1);
  detail("ok");

  say("Create a software USB key and enrol it under the demo CA (signing and encryption certificates)");
  softkey(std::string("create ") + kSerial + " --label 'Demo Key' --pin " + kPin + " --so-pin 87654321");
  softkey(std::string("enrol ") + kSerial + " --pin " + kPin + " --holder 示范单位");
}

unsigned long openTheOneKey() {
  say("List the plugged keys (ListToken)");
  // Each serial gets its own zero-filled 500-byte buffer, and serials holds pointers to them for
  // ListToken to fill.
  std::vector<std::vector<char>> buffers(OLBRITH_LIST_BUFFERS, std::vector<char>(500, 0));
  std::vector<char*> serials;
  for (auto& buffer : buffers) serials.push_back(buffer.data());
  unsigned long count = 0;
  require(ListToken(serials.data(), &count) == 1, "ListToken");
  detail(std::to_string(count) + " key(s); first serial \"" + std::string(serials[0]) + "\"");
  // Any count other than one stops the demo, because the following steps use only serials[0].
  if (count != 1) fail("exactly one key must be plugged in");

  say("Open the key (OpenDevice)");
  unsigned long session = 0;
  require(OpenDevice(&session, serials[0]) == 1, "OpenDevice");
  return session;
}

void showKey(unsigned long session) {
  say("Read its serial number (GetCardID)");
  char serial[100] = {};
  // length starts as the size of serial, and its value after the call is printed.
  unsigned long length = 100;
  require(GetCardID(session, serial, &length) == 1, "GetCardID");
  detail("serial \"" + std::string(serial) + "\", length " + std::to_string(length));

  say("Check its PIN (VerifyPin), a wrong one first");
  const std::string wrong = "0000";
  // A wrong PIN being accepted or refused is only shown here, not required.
  detail("wrong PIN accepted: " +
         std::string(VerifyPin(session, reinterpret_cast<const unsigned char*>(wrong.data()), 4) ? "yes" : "no"));
  // sizeof kPin - 1 leaves out the terminating null, so 9 - 1 = 8 bytes are passed.
  require(VerifyPin(session, reinterpret_cast<const unsigned char*>(kPin), sizeof kPin - 1) == 1, "VerifyPin");
}

void useTokenFiles(unsigned long session) {
  say(std::string("Create the token file ") + kSlot + " of 8192 bytes (CreFileEx)");
  // The file is created only when ExistFiles reports it missing.
  if (ExistFiles(session, kSlot) == 0) require(CreFileEx(session, 8192, kSlot) == 1, "CreFileEx");

  say("Write 11 bytes at offset 4 (WriteFile) and read them back (ReadFileBytes)");
  const std::string text = "hello, seal";
  // Writes at offset 4 of the 8192-byte file, so bytes 4 to 14 hold the 11 characters.
  require(WriteFile(session, 4, reinterpret_cast<const unsigned char*>(text.data()), text.size(), kSlot) == 1,
          "WriteFile");
  // back is sized to the text, so the comparison covers exactly the 11 bytes read.
  std::string back(text.size(), '\0');
  require(ReadFileBytes(session, 4, reinterpret_cast<unsigned char*>(back.data()), back.size(), kSlot) == 1,
          "ReadFileBytes");
  detail("read \"" + back + "\"");
  if (back != text) fail("the bytes read back differ");

  say("Delete the file (DelFiles)");
  require(DelFiles(session, kSlot) == 1, "DelFiles");
  // Whether the file still exists after deletion is only shown, not required.
  detail(std::string("still there: ") + (ExistFiles(session, kSlot) ? "yes" : "no"));
}

}  // namespace

int main(int argc, char** argv) {
  // The work directory is the first argument, or else vidozozir-demo under the system temp
  // directory. The key directory is its softkey subdirectory.
  const fs::path work = argc > 1 ? fs::path(argv[1]) : fs::temp_directory_path() / "vidozozir-demo";
  std::printf("Vidozozir demo in %s\n", work.c_str());
  prepareKey(work / "softkey");
  const unsigned long session = openTheOneKey();
  showKey(session);
  useTokenFiles(session);
  say("Close the key (CloseDevice)");
  // The session is closed only when every step succeeded, because a failing step exits through
  // fail.
  require(CloseDevice(session) == 1, "CloseDevice");
  std::printf("\nThe demo ran to its end.\n");
  return 0;
}
