/*
 * Gives p11-kit clients a private home directory and the command lines that run them in it. The
 * constructor creates the modules directory and a runtime directory; stage() and registerModule()
 * add programs, libraries and module files. handOver() then gives each new tree to the
 * unprivileged user, but only when this process runs as root. command() builds the argv: setpriv
 * when root, then env with its removals, HOME, XDG_RUNTIME_DIR, LSAN_OPTIONS and the test's
 * settings. handOver only changes the ownership of what exists when it is called, so it must run
 * after the files are written.
 */
#include "tests/support/p11kit_home.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>

#include "tests/support/softkey_fixture.h"

namespace vz::test {
namespace {

constexpr char kUser[] = "nobody";

// Asked afresh at each call: handOver and command both choose their path by the effective user id,
// not the real one.
bool asRoot() { return geteuid() == 0; }

void changeOwner(const std::filesystem::path& path, uid_t uid, gid_t gid) {
  // lchown changes the owner of a symbolic link itself, never of the file it points at.
  if (lchown(path.c_str(), uid, gid) != 0) throw std::runtime_error("cannot hand over " + path.string());
}

}  // namespace

P11KitHome::P11KitHome() {
  std::filesystem::create_directories(modulesDir());
  std::filesystem::create_directory(path() / "runtime");
  // The runtime directory is limited to its owner (0700); handOver below then makes the program's
  // user that owner.
  std::filesystem::permissions(path() / "runtime", std::filesystem::perms::owner_all);
  // Runs after both directories exist, so the whole tree, the new subdirectories included, goes to
  // the program's user.
  handOver(path());
}

std::filesystem::path P11KitHome::modulesDir() const { return path() / ".config" / "pkcs11" / "modules"; }

std::filesystem::path P11KitHome::stage(const std::vector<std::string>& programs,
                                        const std::vector<std::string>& libraries) const {
  const std::filesystem::path tree = path() / "staged";
  std::filesystem::create_directories(tree / "bin");
  std::filesystem::create_directories(tree / "lib");
  const auto copy = std::filesystem::copy_options::overwrite_existing;
  // overwrite_existing lets stage() run again in the same home without failing on earlier copies.
  for (const std::string& program : programs) std::filesystem::copy_file(binDir() / program, tree / "bin" / program, copy);
  for (const std::string& library : libraries) std::filesystem::copy_file(libDir() / library, tree / "lib" / library, copy);
  handOver(tree);
  return tree;
}

void P11KitHome::registerModule(const std::string& name, const std::filesystem::path& module) const {
  // For example, name "softhsm" gives modulesDir()/softhsm.module, holding the single line
  // "module: <path>".
  const std::filesystem::path file = modulesDir() / (name + ".module");
  writeFile(file, "module: " + module.string() + "\n");
  handOver(file);
}

void P11KitHome::handOver(const std::filesystem::path& tree) const {
  if (!asRoot()) return;
  const passwd* user = getpwnam(kUser);
  if (user == nullptr) throw std::runtime_error(std::string("no user ") + kUser + " to run p11-kit's clients as");
  changeOwner(tree, user->pw_uid, user->pw_gid);
  // A plain file has no entries, and recursive_directory_iterator would throw on one, so the walk
  // is only for directories.
  if (!std::filesystem::is_directory(tree)) return;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(tree)) {
    changeOwner(entry.path(), user->pw_uid, user->pw_gid);
  }
}

// LSAN_OPTIONS with its suppression file copied into the home (the
// sanitizer refuses to start without it); empty when there is none.
std::string P11KitHome::readableLsanOptions() const {
  const char* options = std::getenv("LSAN_OPTIONS");
  if (options == nullptr) return {};
  std::string text = options;
  const std::string key = "suppressions=";
  const auto at = text.find(key);
  // When not root, the program runs as this same user and can read the original file, so the
  // options pass through unchanged.
  if (at == std::string::npos || !asRoot()) return text;
  const auto from = at + key.size();
  // For example, "suppressions=/root/a.supp:verbosity=1" gives from just after '=' and to at ':'.
  // /root/a.supp is copied to <home>/lsan.supp and the result is
  // "suppressions=<home>/lsan.supp:verbosity=1". Without a ':', npos takes the rest of the string.
  const auto to = text.find(':', from);
  const std::filesystem::path copy = path() / "lsan.supp";
  std::filesystem::copy_file(text.substr(from, to == std::string::npos ? std::string::npos : to - from), copy,
                             std::filesystem::copy_options::overwrite_existing);
  handOver(copy);
  return text.replace(from, to == std::string::npos ? std::string::npos : to - from, copy.string());
}

std::vector<std::string> P11KitHome::command(const std::vector<std::string>& argv,
                                             const std::vector<std::string>& env) const {
  std::vector<std::string> line;
  // setpriv switches real and effective ids to nobody and nogroup and drops supplementary groups;
  // "--" ends its own options.
  if (asRoot()) line = {"setpriv", std::string("--reuid=") + kUser, "--regid=nogroup", "--clear-groups", "--"};
  line.push_back("env");
  for (const std::string& setting : env) {  // env takes its options before the settings
    // A removal "-FOO" becomes env's "-u FOO".
    if (!setting.empty() && setting[0] == '-') line.insert(line.end(), {"-u", setting.substr(1)});
  }
  // These come after every -u option and before the test's own NAME=value settings.
  line.insert(line.end(), {"HOME=" + path().string(), "XDG_RUNTIME_DIR=" + (path() / "runtime").string()});
  if (const std::string lsan = readableLsanOptions(); !lsan.empty()) line.push_back("LSAN_OPTIONS=" + lsan);
  for (const std::string& setting : env) {
    if (setting.empty() || setting[0] != '-') line.push_back(setting);
  }
  line.insert(line.end(), argv.begin(), argv.end());
  return line;
}

std::string P11KitHome::shellCommand(const std::vector<std::string>& argv, const std::vector<std::string>& env) const {
  std::string text;
  // Each word is quoted on its own and the words are joined by single spaces.
  for (const std::string& word : command(argv, env)) text += (text.empty() ? "" : " ") + shellQuote(word);
  return text;
}

}  // namespace vz::test
