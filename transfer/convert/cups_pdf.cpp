/*
 * Reads and rewrites the settings files of the cups-pdf backend and predicts the name it gives a
 * job's PDF. settingsFile maps a device URI to its file, readSettings parses it through splitLine
 * and number and expands ${HOME} and ${USER} for the effective user, and outputName applies the
 * Cut and Truncate values to a job title. writeOutputSettings uses the same line splitter, so it
 * recognises keys the same way parseSettings does. No state is kept between calls.
 */
#include "transfer/convert/cups_pdf.h"

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <iterator>
#include <sstream>
#include <vector>

#include "common/atomic_file.h"

namespace vz::transfer::cupspdf {
namespace {

namespace fs = std::filesystem;

constexpr char kScheme[] = "cups-pdf:";
constexpr unsigned kSettingsMode = 0644;

fs::path configDir() {
  // An empty value counts as unset and falls back to /etc/cups.
  const char* dir = std::getenv("VIDOZOZIR_CUPS_CONFIG_DIR");
  return dir != nullptr && *dir != '\0' ? fs::path(dir) : fs::path("/etc/cups");
}

// "Key value" lines; '#' starts a comment line.
std::pair<std::string, std::string> splitLine(const std::string& line) {
  const std::size_t start = line.find_first_not_of(" \t");
  // Blank and comment lines give an empty key, which matches no setting and, in
  // writeOutputSettings, is kept as it stands.
  if (start == std::string::npos || line[start] == '#') return {};
  const std::size_t keyEnd = line.find_first_of(" \t", start);
  // A key with no value, such as "Label", gives an empty value.
  if (keyEnd == std::string::npos) return {line.substr(start), ""};
  const std::size_t valueStart = line.find_first_not_of(" \t", keyEnd);
  // Trailing blanks and a CR left by CRLF line ends are then trimmed from the value.
  std::string value = valueStart == std::string::npos ? "" : line.substr(valueStart);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t' || value.back() == '\r')) value.pop_back();
  return {line.substr(start, keyEnd - start), value};
}

std::string replaceAll(std::string text, const std::string& from, const std::string& to) {
  // The search resumes after the inserted text, so a replacement that itself contains the pattern
  // is not expanded again.
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

std::string expandUser(const std::string& out) {
  const passwd* user = ::getpwuid(::geteuid());
  // Without a password entry for the effective user, Out is returned with its placeholders as
  // written.
  if (user == nullptr) return out;
  return replaceAll(replaceAll(out, "${HOME}", user->pw_dir), "${USER}", user->pw_name);
}

int number(const std::string& text, int fallback) {
  try {
    // std::stoi reads a leading number ("12abc" gives 12); text without one, or out of int range,
    // keeps the fallback, which is the value already held.
    return std::stoi(text);
  } catch (const std::exception&) {
    return fallback;
  }
}

std::vector<std::string> readLines(const fs::path& file) {
  std::vector<std::string> lines;
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

}  // namespace

std::optional<fs::path> settingsFile(const std::string& deviceUri) {
  // Only URIs beginning with the scheme qualify; "cups-pdf:/PDF" loses its slashes and gives
  // <config dir>/cups-pdf-PDF.conf.
  if (deviceUri.rfind(kScheme, 0) != 0) return std::nullopt;
  std::string name = deviceUri.substr(sizeof kScheme - 1);
  while (!name.empty() && name.front() == '/') name.erase(0, 1);
  // A name still holding a slash, as in "cups-pdf:/a/b", gives nothing, so the lookup stays inside
  // the configuration directory.
  if (name.find('/') != std::string::npos) return std::nullopt;
  return configDir() / (name.empty() ? "cups-pdf.conf" : "cups-pdf-" + name + ".conf");
}

Settings parseSettings(std::string_view text) {
  Settings settings;
  std::istringstream lines{std::string(text)};
  for (std::string line; std::getline(lines, line);) {
    const auto [key, value] = splitLine(line);
    // A later line for the same key overrides an earlier one; an empty Out is ignored and keeps
    // the default.
    if (key == "Out" && !value.empty()) settings.out = value;
    if (key == "Cut") settings.cut = number(value, settings.cut);
    // Truncate is held to at least 8, so "Truncate 3" gives 8; Cut gets no bound and may be zero
    // or negative.
    if (key == "Truncate") settings.truncate = std::max(8, number(value, settings.truncate));
  }
  return settings;
}

Settings readSettings(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  // A missing or unreadable file reads as empty text, which yields the defaults.
  Settings settings = parseSettings(std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()));
  settings.out = expandUser(settings.out.string());
  return settings;
}

bool writeOutputSettings(const fs::path& file, const fs::path& dir) {
  const std::vector<std::pair<std::string, std::string>> wanted = {
      {"Out", dir.string()}, {"AnonDirName", dir.string()}, {"Label", "0"}, {"TitlePref", "1"}};
  std::ostringstream content;
  // Every existing line for a wanted key or PostProcessing is dropped, duplicates included;
  // comments, blank lines and other keys keep their order, and a missing file gives just the four
  // new lines.
  for (const std::string& line : readLines(file)) {
    const std::string key = splitLine(line).first;
    const bool replaced = key == "PostProcessing" ||
                          std::any_of(wanted.begin(), wanted.end(), [&](const auto& w) { return w.first == key; });
    if (!replaced) content << line << '\n';
  }
  // The wanted lines follow the kept lines, in fixed order: Out, AnonDirName, Label, TitlePref.
  for (const auto& [key, value] : wanted) content << key << ' ' << value << '\n';
  try {
    // Written with mode 0644; any exception from the atomic write becomes false.
    writeFileAtomically(file, content.str(), kSettingsMode);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

std::optional<std::string> outputName(const std::string& title, const Settings& settings) {
  std::string name;
  for (const char c : title) {
    // ASCII letters and digits whatever the host's locale; every other byte (each byte of a UTF-8
    // character too) becomes '_'.
    const bool kept = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' ||
                      c == '-' || c == '.' || c == '_';
    name += kept ? c : '_';
  }
  // Leading underscores go, so "__x" becomes "x", and a title made only of replaced bytes becomes
  // empty.
  name.erase(0, name.find_first_not_of('_') == std::string::npos ? name.size() : name.find_first_not_of('_'));
  const std::size_t dot = name.rfind('.');
  // The last extension is dropped when, with its dot, it is at most Cut + 1 long and the dot is
  // not first: with Cut 3, "report.doc" gives "report" (4 ≤ 4) and "a.tar.gz" gives "a.tar"; the
  // signed comparison makes a negative Cut drop nothing.
  if (dot != std::string::npos && dot != 0 &&
      static_cast<long long>(name.size() - dot) <= static_cast<long long>(settings.cut) + 1)
    name.erase(dot);
  // Truncation comes after the extension is dropped and before ".pdf" is added, so the part before
  // ".pdf" is at most Truncate characters.
  if (name.size() > static_cast<std::size_t>(settings.truncate)) name.resize(static_cast<std::size_t>(settings.truncate));
  if (name.empty()) return std::nullopt;
  return name + ".pdf";
}

}  // namespace vz::transfer::cupspdf
