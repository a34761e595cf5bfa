/*
 * Gives each test a fresh SoftHSM2 token directory and configuration in a temporary directory. For
 * the object's lifetime it also sets three environment variables, restored by the ScopedEnv
 * members. initToken drives softhsm2-util and the softkey tool. It takes the new slot from the
 * first tool's output, then finds that slot's serial in the second's token listing, and can enrol
 * the token.
 */
#include "tests/support/softhsm_fixture.h"

#include <regex>
#include <stdexcept>

#include "tests/support/softkey_fixture.h"

namespace vz::test {
namespace {

// Runs a command; throws when it fails.
std::string runOrFail(const std::string& command) {
  std::string output;
  // run() gives the exit status and collects the command's output, which goes into the error text
  // on failure.
  const int status = run(command, &output);
  if (status != 0) throw std::runtime_error(command + " failed (" + std::to_string(status) + "):\n" + output);
  return output;
}

std::string softkeyOnSoftHsm(const std::string& args) {
  // env -u SOFTKEY_FAULT runs the tool without that variable, and --module points it at SoftHSM2
  // explicitly.
  return runOrFail("env -u SOFTKEY_FAULT " + shellQuote(softkeyTool().string()) + " " + args + " --module " +
                   shellQuote(softhsmModule().string()));
}

}  // namespace

// The ScopedEnv members are declared after dir_, so dir_.path() already exists when their values
// are built.
SoftHsmDir::SoftHsmDir()
    : config_("SOFTHSM2_CONF", (dir_.path() / "softhsm2.conf").string()),
      module_("VIDOZOZIR_PKCS11_MODULE", softhsmModule().string()),
      tokenUri_("VIDOZOZIR_TOKEN_URI", kEveryToken) {
  std::filesystem::create_directory(dir_.path() / "tokens");
  // Tokens are stored as files in the tokens subdirectory created just above, and only errors are
  // logged.
  writeFile(configFile(), "directories.tokendir = " + (dir_.path() / "tokens").string() +
                              "\nobjectstore.backend = file\nlog.level = ERROR\nslots.removable = false\n");
}

SoftHsmDir::~SoftHsmDir() = default;

const std::filesystem::path& SoftHsmDir::path() const { return dir_.path(); }
std::filesystem::path SoftHsmDir::configFile() const { return dir_.path() / "softhsm2.conf"; }

std::string SoftHsmDir::initToken(const SoftHsmTokenSpec& spec) {
  const std::string initialised =
      runOrFail("softhsm2-util --init-token --free --label " + shellQuote(spec.label) + " --so-pin " +
                shellQuote(spec.soPin) + " --pin " + shellQuote(spec.userPin));
  std::smatch slot;
  // For example, output saying "reassigned to slot 123" gives slot[1] = "123", which is then
  // looked up in the softkey tool's token listing.
  if (!std::regex_search(initialised, slot, std::regex("reassigned to slot ([0-9]+)"))) {
    throw std::runtime_error("softhsm2-util did not name the new token's slot:\n" + initialised);
  }
  const std::string tokens = softkeyOnSoftHsm("tokens");
  std::smatch serial;
  if (!std::regex_search(tokens, serial, std::regex("slot=" + slot[1].str() + " serial=\"([^\"]*)\""))) {
    throw std::runtime_error("no token in slot " + slot[1].str() + ":\n" + tokens);
  }
  if (spec.enrol) {
    softkeyOnSoftHsm("enrol " + shellQuote(serial[1]) + " --pin " + shellQuote(spec.userPin) + " --holder " +
                     shellQuote(spec.holder));
  }
  // serial[1] is the text between the quotes after "serial=", for the slot found above.
  return serial[1];
}

}  // namespace vz::test
