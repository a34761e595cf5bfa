/*
 * Keeps the single PrinterSessionState of the conversions and drives it step by step.
 * preparePdfPrinter fills queue, tempDir and output. outputPathFor turns a job title into the file
 * the printer will write. swapDefaultPrinter and restoreDefaultPrinter change the default printer
 * and put it back. pressCreateButton polls the queue for the job after a JobMark, and
 * collectOutput waits for that job's file and takes it. Each step reads what the earlier ones
 * stored, so the calls only make sense in this order.
 */
#include "transfer/convert/printer_session.h"

#include <strings.h>

#include <algorithm>
#include <exception>
#include <fstream>
#include <iterator>
#include <thread>

#include "common/atomic_file.h"
#include "common/temp_dir.h"

namespace vz::transfer {
namespace {

namespace fs = std::filesystem;

// The pause between looks for the output file in collectOutput.
constexpr auto kCollectPause = std::chrono::milliseconds(500);
// The step between job queries; a 30 s limit means up to about 300 queries.
constexpr auto kJobPoll = std::chrono::milliseconds(100);
constexpr unsigned kPdfMode = 0644;
// Caps collectOutput's waiting however large maxTries is: at most four pauses, about 2 s.
constexpr int kLooksAfterCompletion = 4;

bool isLitePrinter(const std::string& name) { return ::strcasecmp(name.c_str(), kLitePrinterName) == 0; }

// Removing a file that is absent is no error, so an absent file counts as success; true only when
// nothing is left at the path.
bool removeIfPresent(const fs::path& path) {
  std::error_code error;
  fs::remove(path, error);
  return !error && !fs::exists(path, error);
}

std::optional<cups::Job> findJob(const PrinterSessionState& state, const JobMark& mark, const std::string& title) {
  for (const cups::Job& job : cups::jobsAfter(state.queue, mark.lastId()))
    if (title.empty() || job.title == title) return job;
  return std::nullopt;
}

bool copyOver(const fs::path& from, const fs::path& to) {
  std::ifstream in(from, std::ios::binary);
  if (!in) return false;
  const std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Only bad() marks a read error; reaching end of file sets eof and fail, which are expected
  // here.
  if (in.bad()) return false;
  try {
    writeFileAtomically(to, content, kPdfMode);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace

PrinterSessionState& printerSession() {
  // A function-local static: one state per loaded library, made on first use.
  static PrinterSessionState state;
  return state;
}

bool preparePdfPrinter(const std::string& printerName) {
  PrinterSessionState& state = printerSession();
  const std::optional<cups::Printer> printer = cups::findPrinter(printerName);
  if (!printer) return false;
  try {
    state.tempDir = privateTempDir();
  } catch (const std::exception&) {
    return false;
  }
  state.queue = printer->name;
  const std::optional<fs::path> settingsFile = cupspdf::settingsFile(printer->deviceUri);
  if (!isLitePrinter(printerName)) {
    // Cleared first so that settings of an earlier queue never outlive a switch to a queue without
    // a settings file.
    state.output.reset();
    if (settingsFile) state.output = cupspdf::readSettings(*settingsFile);
    return true;
  }
  // For the Lite printer, the queue's settings are rewritten to send output into tempDir, then
  // read back so that output matches the file.
  if (!settingsFile || !cupspdf::writeOutputSettings(*settingsFile, state.tempDir)) return false;
  state.output = cupspdf::readSettings(*settingsFile);
  if (!removeIfPresent(state.tempDir / kStaleOutputName)) return false;
  // The stale name is the expected file until collectOutput records the path of a real job.
  state.expectedOutput = state.tempDir / kStaleOutputName;
  return true;
}

std::optional<fs::path> outputPathFor(const std::string& jobTitle) {
  const PrinterSessionState& state = printerSession();
  if (!state.output) return std::nullopt;
  const std::optional<std::string> name = cupspdf::outputName(jobTitle, *state.output);
  if (!name) return std::nullopt;
  return state.output->out / *name;
}

bool swapDefaultPrinter(const std::string& printerName) {
  PrinterSessionState& state = printerSession();
  const std::optional<cups::Printer> printer = cups::findPrinter(printerName);
  if (!printer) return false;
  // Saved even when empty (no default), which restoreDefaultPrinter turns into clearing the user's
  // choice.
  state.savedDefaultPrinter = cups::defaultPrinter();
  return cups::setDefaultPrinter(printer->name);
}

void restoreDefaultPrinter() { cups::setDefaultPrinter(printerSession().savedDefaultPrinter); }

std::optional<cups::Job> pressCreateButton(const JobMark& mark, const std::string& title,
                                           std::chrono::milliseconds limit) {
  const PrinterSessionState& state = printerSession();
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const std::optional<cups::Job> job = findJob(state, mark, title);
    // A job still pending or processing keeps the loop going. The deadline is checked after the
    // lookup, so even a zero limit gets one look.
    if (job && (job->state == cups::JobState::Completed || job->state == cups::JobState::Failed)) return job;
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(kJobPoll);
  }
}

bool collectOutput(int maxTries, const fs::path& targetPath, const std::optional<cups::Job>& job) {
  PrinterSessionState& state = printerSession();
  // A job that is absent or failed returns before any file is looked for.
  if (!job || job->state != cups::JobState::Completed) return false;
  const std::optional<fs::path> path = outputPathFor(job->title);
  if (!path) return false;
  state.expectedOutput = *path;
  // The backend has ended with the job: a file that is not there now (its
  // directory not writable, say) will not come. A few looks allow for a
  // file system that shows it late.
  const int tries = std::min(maxTries, kLooksAfterCompletion);
  std::error_code error;
  // Example: maxTries 60 gives tries 4, so the file is checked at most five times with four 500 ms
  // pauses between the checks.
  for (int looks = 0; !fs::is_regular_file(state.expectedOutput, error); ++looks) {
    if (looks >= tries) return false;
    std::this_thread::sleep_for(kCollectPause);
  }
  const bool copied = copyOver(state.expectedOutput, targetPath);
  // The printer's file is removed whether or not the copy succeeded.
  removeIfPresent(state.expectedOutput);
  return copied;
}

}  // namespace vz::transfer
