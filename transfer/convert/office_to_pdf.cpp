// Word and Excel documents to PDF: LibreOffice, headless with a profile of
// its own, prints the document to the default printer, which is the PDF
// printer for the time of the conversion.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <system_error>

#include "common/unique_fd.h"
#include "transfer/convert/conversions.h"
#include "transfer/convert/office_process.h"
#include "transfer/convert/printer_session.h"

namespace vz::transfer {
namespace {

namespace fs = std::filesystem;

// LibreOffice's worker process, for Word and Excel documents alike.
constexpr char kOfficeProcess[] = "soffice.bin";
constexpr char kDefaultOfficeProgram[] = "soffice";
constexpr int kOfficeTries = 60;  // about 30 s for the printer
constexpr auto kOfficeJobLimit = std::chrono::milliseconds(kOfficeTries * 500);
// Opening and printing, start-up included; the suite may hang on a document.
constexpr auto kOfficeRunLimit = std::chrono::seconds(120);
// What LibreOffice writes to its standard error when it cannot open a document.
constexpr char kNotLoaded[] = "could not be loaded";
// The base name when the document's would leave the printer nothing to name the file by.
constexpr char kFallbackJobName[] = "document";

struct Kind {
  const char* longExtension;
  const char* notInstalled;
  const char* notStarted;
};

Kind kindOf(OfficeDocument document) {
  if (document == OfficeDocument::Word) return {"docx", "无法打开MS WORD", "无法打开MS WORD"};
  return {"xlsx", "初始化EXCEL失败", "启动MS EXCEL失败"};
}

std::string officeProgram() {
  const char* program = std::getenv("VIDOZOZIR_OFFICE_PROGRAM");
  return program != nullptr && *program != '\0' ? program : kDefaultOfficeProgram;
}

bool programInstalled(const std::string& program) {
  if (program.find('/') != std::string::npos) return ::access(program.c_str(), X_OK) == 0;
  const char* path = std::getenv("PATH");
  std::string dirs = path != nullptr ? path : "/usr/bin:/bin";
  for (std::size_t start = 0; start <= dirs.size();) {
    const std::size_t end = std::min(dirs.find(':', start), dirs.size());
    const fs::path candidate = fs::path(dirs.substr(start, end - start)) / program;
    if (::access(candidate.c_str(), X_OK) == 0) return true;
    start = end + 1;
  }
  return false;
}

// An existing document that can be opened for writing (neither created nor truncated).
bool openableForWriting(const std::string& document) {
  const UniqueFd fd(::open(document.c_str(), O_WRONLY | O_CLOEXEC));
  return static_cast<bool>(fd);
}

std::string readText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A directory of the conversion's own in the temporary directory: the
// suite's profile, the document under the job's name, the suite's messages.
class WorkDir {
 public:
  explicit WorkDir(const fs::path& tempDir) {
    static std::atomic<unsigned> counter{0};
    path_ = tempDir / ("office-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
    fs::remove_all(path_);
    fs::create_directories(path_ / "profile");
  }
  ~WorkDir() {
    std::error_code error;
    fs::remove_all(path_, error);
  }
  WorkDir(const WorkDir&) = delete;
  WorkDir& operator=(const WorkDir&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

enum class OfficeOutcome { Printed, NotInstalled, NotStarted, NotOpened, NotPrinted };

// The suite opens the document and prints it to the default printer, then ends.
OfficeOutcome printWithOffice(const std::string& program, const fs::path& document, const WorkDir& work) {
  const fs::path errors = work.path() / "errors.txt";
  OfficeRun office({program, "--headless", "--norestore", "--nologo", "--nolockcheck", "--nodefault",
                    "-env:UserInstallation=file://" + (work.path() / "profile").string(), "-p", document.string()},
                   errors);
  const std::optional<int> status = office.wait(kOfficeRunLimit);
  if (readText(errors).find(kNotLoaded) != std::string::npos) return OfficeOutcome::NotOpened;
  return status == 0 ? OfficeOutcome::Printed : OfficeOutcome::NotPrinted;
}

}  // namespace

// The suite names its print job after the document's file, and cups-pdf
// drops an extension of up to three characters: the document is handed over
// as <base name>.doc or .xls (the suite recognises the format by the
// content), so that the printer writes <base name>.pdf.
std::string officeJobName(const std::string& document, OfficeDocument kind) {
  std::string baseName = officeBaseName(fs::path(document).filename().string(), kind);
  if (!outputPathFor(baseName) || baseName.front() == '.') baseName = kFallbackJobName;
  return baseName + (kind == OfficeDocument::Word ? ".doc" : ".xls");
}

std::string officeBaseName(const std::string& fileName, OfficeDocument kind) {
  std::string lastFour = fileName.substr(fileName.size() - std::min<std::size_t>(4, fileName.size()));
  std::transform(lastFour.begin(), lastFour.end(), lastFour.begin(),
                 [](char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); });
  const std::size_t cut = lastFour == kindOf(kind).longExtension ? 5 : 4;
  return fileName.substr(0, fileName.size() - std::min(cut, fileName.size()));
}

int convertOfficeToPdf(OfficeDocument kind, const std::string& document, const std::string& target,
                       const std::string& printer, ConversionUi& ui) {
  const std::optional<bool> running = checkOfficeProcess(kOfficeProcess);
  if (!running) return 0;
  if (*running) {
    ui.warn("请关闭已经打开的 OFFICE 程序");
    return 0;
  }
  if (!preparePdfPrinter(printer)) {
    ui.warn("初始化转换环境失败1");
    return 0;
  }
  if (!openableForWriting(document)) {
    ui.warn("无法打开要转换的文件");
    return 0;
  }
  const std::string jobName = officeJobName(document, kind);
  const std::optional<fs::path> expected = outputPathFor(jobName);
  PrinterSessionState& session = printerSession();
  if (expected) session.expectedOutput = *expected;
  std::error_code error;
  if (expected && fs::exists(*expected, error) && !fs::remove(*expected, error)) {
    ui.warn("磁盘I/O失败");
    return 0;
  }
  if (fs::exists(target, error) && !fs::remove(target, error)) {
    ui.warn("目标PDF文件已经存在且无法删除");
    return 0;
  }
  std::optional<WorkDir> work;
  fs::path copy;
  try {
    work.emplace(session.tempDir);
    copy = work->path() / jobName;
    fs::copy_file(document, copy);
  } catch (const std::exception&) {
    ui.warn("无法打开要转换的文件");
    return 0;
  }
  const std::string program = officeProgram();
  OfficeOutcome outcome = OfficeOutcome::NotPrinted;
  int result = 0;
  {
    const DefaultPrinterSwap swap(printer);  // restored before any message below
    if (!swap.swapped()) {
      ui.warn("初始化转换环境失败2");
      return 0;
    }
    if (!programInstalled(program)) outcome = OfficeOutcome::NotInstalled;
    else
      ui.behindPleaseWait([&] {
        const JobMark mark;
        try {
          outcome = printWithOffice(program, copy, *work);
        } catch (const std::system_error&) {
          outcome = OfficeOutcome::NotStarted;
        }
        if (outcome != OfficeOutcome::Printed) return;
        const std::optional<cups::Job> job = pressCreateButton(mark, "", kOfficeJobLimit);
        result = collectOutput(kOfficeTries, target, job) ? 1 : 0;
      });
  }
  switch (outcome) {
    case OfficeOutcome::NotInstalled: ui.warn(kindOf(kind).notInstalled); break;
    case OfficeOutcome::NotStarted: ui.warn(kindOf(kind).notStarted); break;
    case OfficeOutcome::NotOpened: ui.warn("OFFICE 无法打开指定文档"); break;
    case OfficeOutcome::NotPrinted: ui.warn("无法转换该文档"); break;
    case OfficeOutcome::Printed: break;
  }
  return result;
}

}  // namespace vz::transfer
