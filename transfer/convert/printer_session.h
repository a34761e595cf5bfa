// The PDF printer session shared by the conversions: the printer prepared,
// the output expected, the user's default printer swapped and restored, the
// print job followed to its end and its file collected.
//
// Module state, one copy per loaded library; one conversion at a time per
// process.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include "transfer/convert/cups_pdf.h"
#include "transfer/convert/print_system.h"

namespace vz::transfer {

// The edition of the PDF printer whose output directory the library sets
// itself (compared without regard to case; a CUPS queue described so, since
// a queue's name cannot hold blanks).
inline constexpr char kLitePrinterName[] = "Simpo PDF Creator Lite";
inline constexpr char kStaleOutputName[] = "untitled.pdf";

struct PrinterSessionState {
  std::filesystem::path tempDir;          // the user's private temporary directory
  std::filesystem::path expectedOutput;   // the PDF the current conversion waits for
  std::string savedDefaultPrinter;        // the default before SwapDefaultPrinter
  std::string queue;                      // the prepared printer's queue
  std::optional<cupspdf::Settings> output;  // its output settings; nothing for a queue of another backend
};

PrinterSessionState& printerSession();

// Checks that the printer exists and reads where it writes. For the Lite
// printer the queue's settings file is pointed at the temporary directory
// (a failure to write it fails) and a stale "untitled.pdf" there is removed.
bool preparePdfPrinter(const std::string& printerName);

// The path the prepared printer writes a job of that title to; nothing when
// it cannot be known (not a cups-pdf queue, or a title it would not use).
std::optional<std::filesystem::path> outputPathFor(const std::string& jobTitle);

// Makes the printer the user's default, the earlier default saved first.
bool swapDefaultPrinter(const std::string& printerName);
// Puts the saved default back: the earlier queue, or no choice of the
// user's when there was no default.
void restoreDefaultPrinter();

// Restores the default printer when it leaves scope after a successful swap.
class DefaultPrinterSwap {
 public:
  explicit DefaultPrinterSwap(const std::string& printerName) : swapped_(swapDefaultPrinter(printerName)) {}
  ~DefaultPrinterSwap() {
    if (swapped_) restoreDefaultPrinter();
  }
  DefaultPrinterSwap(const DefaultPrinterSwap&) = delete;
  DefaultPrinterSwap& operator=(const DefaultPrinterSwap&) = delete;
  bool swapped() const { return swapped_; }

 private:
  bool swapped_;
};

// Marks the server's jobs before the conversion prints, so that its own job
// can be told from earlier ones.
class JobMark {
 public:
  JobMark() : lastId_(cups::lastJobId()) {}
  int lastId() const { return lastId_; }

 private:
  int lastId_;
};

// The PDF printer shows no window to answer: waits until the conversion's
// job on the prepared queue (the first after the mark, with that title when
// one is given) has ended. Nothing when no such job ended within limit.
std::optional<cups::Job> pressCreateButton(const JobMark& mark, const std::string& title,
                                           std::chrono::milliseconds limit);

// Looks for the job's file every 500 ms, at most maxTries times; the file
// counts only once its job has completed. Copies it over targetPath
// atomically and removes it; false when the job failed, the file did not
// come or the copy failed (the printer's file is removed all the same).
bool collectOutput(int maxTries, const std::filesystem::path& targetPath, const std::optional<cups::Job>& job);

}  // namespace vz::transfer
