/*
 * Drives the softkey command-line tool against a private key directory for tests. A SoftKeyDir
 * owns a TempDir. Through two ScopedEnv members it points SOFTKEY_DIR at that directory and
 * VIDOZOZIR_PKCS11_MODULE at the software key module for as long as it lives. Each key operation
 * builds a command line with shellQuote and goes through tool(), which runs it with run() and
 * turns a nonzero status into std::runtime_error, so creation, plugging and queries share one
 * failure path.
 */
#include "tests/support/softkey_fixture.h"

#include <regex>
#include <stdexcept>

namespace vz::test {

// Wraps the text in single quotes, inside which the shell treats nothing as special; each embedded
// quote becomes '\'' (close, escaped quote, reopen). Example: it's becomes 'it'\''s'.
std::string shellQuote(const std::string& text) {
  std::string quoted = "'";
  for (char c : text) {
    if (c == '\'') {
      quoted += "'\\''";
    } else {
      quoted += c;
    }
  }
  return quoted + "'";
}

std::filesystem::path softkeyTool() { return binDir() / "softkey"; }

// dir_ is declared before keyDir_, so the directory exists before its path goes into SOFTKEY_DIR;
// destruction runs in reverse, restoring both variables before the directory is removed.
SoftKeyDir::SoftKeyDir()
    : keyDir_("SOFTKEY_DIR", dir_.path().string()),
      module_("VIDOZOZIR_PKCS11_MODULE", softkeyModule().string()) {}

SoftKeyDir::~SoftKeyDir() = default;

const std::filesystem::path& SoftKeyDir::path() const { return dir_.path(); }

std::string SoftKeyDir::tool(const std::string& args) {
  // env -u drops SOFTKEY_FAULT for the tool alone, so a fault already set by the test cannot make
  // setup commands fail. args is appended as it stands, so callers quote each word themselves.
  const std::string command = "env -u SOFTKEY_FAULT " + shellQuote(softkeyTool().string()) + " --dir " +
                              shellQuote(dir_.path().string()) + " " + args;
  std::string output;
  const int status = run(command, &output);
  // run gives -1 when popen fails or the tool did not exit normally, so those cases throw as well,
  // with the captured output in the message.
  if (status != 0) {
    throw std::runtime_error("softkey " + args + " failed (" + std::to_string(status) + "):\n" + output);
  }
  return output;
}

void SoftKeyDir::createKey(const SoftKeySpec& spec) {
  tool("create " + shellQuote(spec.serial) + " --label " + shellQuote(spec.label) + " --pin " +
       shellQuote(spec.userPin) + " --so-pin " + shellQuote(spec.soPin) + " --retries " +
       std::to_string(spec.pinRetries) + " --manufacturer " + shellQuote(spec.manufacturer) + " --model " +
       shellQuote(spec.model));
  // Enrolment is a second tool call after creation and passes the same user PIN.
  if (spec.enrol) {
    tool("enrol " + shellQuote(spec.serial) + " --pin " + shellQuote(spec.userPin) + " --holder " +
         shellQuote(spec.holder));
  }
}

void SoftKeyDir::plug(const std::string& serial) { tool("plug " + shellQuote(serial)); }
void SoftKeyDir::unplug(const std::string& serial) { tool("unplug " + shellQuote(serial)); }
void SoftKeyDir::deleteKey(const std::string& serial) { tool("delete " + shellQuote(serial)); }

// Only builds the path from the serial; nothing checks that the file exists.
std::filesystem::path SoftKeyDir::keyFile(const std::string& serial) const {
  return dir_.path() / (serial + ".key");
}

unsigned SoftKeyDir::userPinTriesLeft(const std::string& serial) {
  const std::string listing = tool("list");
  std::smatch match;
  // Matches a listing line that starts with the serial and a space, and captures the digits after
  // user-pin-tries= up to the slash. Example: a line for PIN00001 containing user-pin-tries=3/
  // yields 3. The serial is inserted into the pattern as regex text.
  const std::regex line("(^|\\n)" + serial + " [^\\n]* user-pin-tries=([0-9]+)/");
  if (!std::regex_search(listing, match, line)) {
    throw std::runtime_error("softkey list does not show " + serial + ":\n" + listing);
  }
  // match[2] is the digit group; match[1] is only the line start or the newline before the serial.
  return static_cast<unsigned>(std::stoul(match[2].str()));
}

}  // namespace vz::test
