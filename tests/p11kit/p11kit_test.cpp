// Keys reached through p11-kit's proxy, with the software key's module and
// SoftHSM2 (an initialised token and its spare) registered as a desktop
// registers them, beside the modules the machine registers (OpenSC's, when
// installed): the token store, the seal manager and the certificate store see the
// software keys plugged in, or the token a URI names, and nothing else.
// p11kit_client does the looking, in a p11-kit configuration of its own.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "common/config.h"
#include "tests/support/p11kit_home.h"
#include "tests/support/softhsm_fixture.h"
#include "tests/support/softkey_fixture.h"

namespace vz::test {
namespace {

namespace fs = std::filesystem;

constexpr char kFirst[] = "VZP11KIT00000001";
constexpr char kSecond[] = "VZP11KIT00000002";
constexpr char kHsmPin[] = "24681357";
constexpr char kHsmLabel[] = "HSM Key";

class ThroughP11Kit : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* serial : {kFirst, kSecond}) {
      SoftKeySpec spec;
      spec.serial = serial;
      spec.enrol = false;
      keys.createKey(spec);
    }
    hsmSerial = hsm.initToken({.label = kHsmLabel, .userPin = kHsmPin, .enrol = true});
    staged = home.stage({"p11kit_client"}, {"libOlbrith.so", "libPellix.so", "libsoftkey-pkcs11.so"});
    home.registerModule("vidozozir-softkey", staged / "lib" / "libsoftkey-pkcs11.so");
    home.registerModule("softhsm2", softhsmModule());  // the name the softhsm2 package registers it by
    handOverKeys();
  }

  void handOverKeys() {
    home.handOver(keys.path());
    home.handOver(hsm.path());
  }

  // Runs the client's cases (its staged copy, in the home's p11-kit
  // configuration; or the build tree's, as this process runs); the client
  // checks what it sees against serials (and the other expectations).
  enum class Client { Staged, BuildTree };
  void expectClient(const std::string& cases, const std::vector<std::string>& serials,
                    std::vector<std::string> env = {}, Client client = Client::Staged) {
    std::string joined;
    for (const std::string& serial : serials) joined += (joined.empty() ? "" : ",") + serial;
    env.insert(env.end(), {"SOFTKEY_DIR=" + keys.path().string(), "SOFTHSM2_CONF=" + hsm.configFile().string(),
                           "VZ_EXPECT_SERIALS=" + joined, "QT_QPA_PLATFORM=offscreen", "-SOFTKEY_FAULT"});
    const std::vector<std::string> argv = {
        ((client == Client::Staged ? staged : buildDir()) / "bin" / "p11kit_client").string(), "--gtest_filter=" + cases};
    std::string command = client == Client::Staged ? home.shellCommand(argv, env) : asThisUser(argv, env);
    std::string output;
    const int status = run(command, &output);
    EXPECT_EQ(status, 0) << output;
    const auto ran = std::count(cases.begin(), cases.end(), ':') + 1;  // a misspelt case would pass unseen
    EXPECT_NE(output.find("[  PASSED  ] " + std::to_string(ran) + " test"), std::string::npos) << output;
  }

  static std::vector<std::string> throughP11Kit(const std::string& uri = {}) {
    return {"VIDOZOZIR_PKCS11_MODULE=p11-kit", uri.empty() ? "-VIDOZOZIR_TOKEN_URI" : "VIDOZOZIR_TOKEN_URI=" + uri};
  }

  static std::string asThisUser(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
    std::string command = "env";
    for (const std::string& setting : env) {
      if (setting[0] == '-') command += " -u " + shellQuote(setting.substr(1));
    }
    for (const std::string& setting : env) {
      if (setting[0] != '-') command += " " + shellQuote(setting);
    }
    for (const std::string& word : argv) command += " " + shellQuote(word);
    return command;
  }

  SoftKeyDir keys;
  SoftHsmDir hsm;
  P11KitHome home;
  fs::path staged;
  std::string hsmSerial;
};

constexpr char kKeyCases[] = "Client.ListsTheKeysAndOpensEach:Client.SealManagerTellsWhatIsWrongWithTheKeys";

TEST_F(ThroughP11Kit, CountsThePluggedSoftwareKeysAndNothingElse) {
  expectClient(kKeyCases, {kFirst, kSecond}, throughP11Kit());
  keys.unplug(kSecond);
  handOverKeys();
  expectClient(kKeyCases, {kFirst}, throughP11Kit());
  keys.unplug(kFirst);
  handOverKeys();
  expectClient(kKeyCases, {}, throughP11Kit());
}

TEST_F(ThroughP11Kit, AUriNamingSoftHsmsTokenMakesItTheKeyThatPellixSignsWith) {
  const std::vector<std::string> env = {"VIDOZOZIR_PKCS11_MODULE=p11-kit", "VIDOZOZIR_TOKEN_URI=pkcs11:token=HSM%20Key",
                                        std::string("VZ_KEY_PIN=") + kHsmPin,
                                        "VZ_EXPECT_PROVIDER=SoftHSM project SoftHSM v2"};
  expectClient(std::string(kKeyCases) + ":Client.PellixSignsWithTheKey", {hsmSerial}, env);
}

TEST_F(ThroughP11Kit, AUriThatMatchesNoTokenLeavesNoKey) {
  for (const char* uri : {"pkcs11:token=Nobody", "pkcs11:token=%ZZ"}) {
    SCOPED_TRACE(uri);
    expectClient(kKeyCases, {}, throughP11Kit(uri));
  }
}

// Unconfigured, the libraries run from the build tree reach the software key
// alone; their copies elsewhere, as an install places them, reach p11-kit's
// proxy (the URI names SoftHSM2's token, which only the proxy shows).
TEST_F(ThroughP11Kit, TheBuiltInModuleIsTheSoftwareKeyInTheBuildTreeAndP11KitOnceInstalled) {
  const std::vector<std::string> env = {"-VIDOZOZIR_PKCS11_MODULE", "VIDOZOZIR_TOKEN_URI=pkcs11:token=HSM%20Key"};
  expectClient(kKeyCases, {}, env, Client::BuildTree);
  expectClient(kKeyCases, {hsmSerial}, env, Client::Staged);
}

// What the install puts in share/p11-kit/modules registers the installed
// software key with p11-kit: GnuTLS's p11tool lists its token.
TEST_F(ThroughP11Kit, P11ToolSeesTheSoftwareKeyThroughTheInstalledRegistration) {
#ifdef VZ_MODULE_NEEDS_SANITIZER_RUNTIME
  GTEST_SKIP() << "p11tool cannot load a module built with the sanitizers; the normal build runs this";
#endif
  TempDir prefix;
  std::string output;
  ASSERT_EQ(run("cmake -DCMAKE_INSTALL_PREFIX=" + shellQuote(prefix.path().string()) + " -P " +
                    shellQuote((buildDir() / "softkey" / "cmake_install.cmake").string()),
                &output),
            0)
      << output;
  const fs::path registration = prefix / "share/p11-kit/modules/vidozozir-softkey.module";
  ASSERT_TRUE(fs::exists(registration)) << output;
  std::smatch named;
  const std::string text = readFile(registration);
  ASSERT_TRUE(std::regex_search(text, named, std::regex("(^|\n)module: (/[^\n]*)\n"))) << text;
  const fs::path module = named[2].str();
  EXPECT_EQ(module.filename(), "libsoftkey-pkcs11.so");
  EXPECT_EQ(module.string().rfind(prefix.path().string() + "/", 0), 0u) << "the installed module: " << text;
  EXPECT_TRUE(fs::exists(module)) << text;
  fs::remove(home.modulesDir() / "vidozozir-softkey.module");  // the build tree's own registration
  fs::copy_file(registration, home.modulesDir() / "vidozozir-softkey.module");
  home.handOver(prefix.path());
  home.handOver(home.modulesDir());
  const int status = run(home.shellCommand({"p11tool", "--list-tokens"}, {"SOFTKEY_DIR=" + keys.path().string(),
                                                                          "SOFTHSM2_CONF=" + hsm.configFile().string()}),
                         &output);
  EXPECT_EQ(status, 0) << output;
  for (const char* serial : {kFirst, kSecond}) {
    EXPECT_NE(output.find(std::string("serial=") + serial), std::string::npos) << serial << " in\n" << output;
  }
  EXPECT_NE(output.find("Module: " + module.string()), std::string::npos) << output;
}

TEST(P11KitConfig, TheWordP11KitNamesTheProxyFoundAtBuildTime) {
  const ScopedEnv module("VIDOZOZIR_PKCS11_MODULE", "p11-kit");
  EXPECT_EQ(config::pkcs11ModulePath(), config::p11KitProxyPath());
  EXPECT_TRUE(fs::exists(config::p11KitProxyPath())) << config::p11KitProxyPath();
}

}  // namespace
}  // namespace vz::test
