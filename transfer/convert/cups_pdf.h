// The PDF printer: a CUPS queue served by the cups-pdf backend (device URI
// cups-pdf:/NAME), whose settings file /etc/cups/cups-pdf-NAME.conf it reads
// for every job. With Label 0 and TitlePref 1 a job is written to
// <Out>/<name made from the job's title>.pdf.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace vz::transfer::cupspdf {

// The settings file of a cups-pdf device URI ("cups-pdf:/NAME" reads
// cups-pdf-NAME.conf, "cups-pdf:/" the shared cups-pdf.conf); nothing for a
// URI of another backend. VIDOZOZIR_CUPS_CONFIG_DIR replaces /etc/cups.
std::optional<std::filesystem::path> settingsFile(const std::string& deviceUri);

struct Settings {
  std::filesystem::path out = "/var/spool/cups-pdf/${USER}";
  int cut = 3;        // an extension of up to this many characters is dropped
  int truncate = 64;  // longest file name before ".pdf"
};

// The settings in a settings file's text ("Key value" lines, '#' comments),
// as written: ${HOME} and ${USER} not expanded.
Settings parseSettings(std::string_view text);

// The settings a job of the current user gets (${HOME} and ${USER}
// expanded in Out); the backend's defaults where the file is silent.
Settings readSettings(const std::filesystem::path& file);

// Points the queue's output at dir for jobs named by their titles: sets Out
// and AnonDirName to dir, Label 0 and TitlePref 1, and drops PostProcessing
// (no program opens the PDF); other lines stay. Replaces the file atomically.
// False when it cannot be written.
bool writeOutputSettings(const std::filesystem::path& file, const std::filesystem::path& dir);

// The file name (with ".pdf") the backend gives a job of that title, or
// nothing when it would name the job by its id (an empty title).
std::optional<std::string> outputName(const std::string& title, const Settings& settings);

}  // namespace vz::transfer::cupspdf
