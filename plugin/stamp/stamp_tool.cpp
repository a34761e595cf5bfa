/*
 * Runs the yastel-stamp command line. It sends the arguments to one of three tasks (verifying,
 * exporting the seal material, or stamping) and turns any exception they throw into a message on
 * err and an exit status. Stamping parses the arguments into a StampRequest of input and output
 * jobs and checks every input PDF before the USB key is touched. It then takes the seal picture
 * and certificate from YastelHost and stamps each document. Each stamped file is signed either
 * inside the PDF through TokenSigner or beside it through the Pellix sign call. All outputs are
 * written into a StagedOutput, and only commit() after the last job moves them into place, after
 * which the results are reported.
 */
#include "plugin/stamp/stamp_tool.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <ostream>
#include <sstream>
#include <set>
#include <span>
#include <string_view>
#include <system_error>

#include "common/atomic_file.h"
#include "common/base64.h"
#include "crypto/Pellix.h"
#include "plugin/stamp/cms_signature.h"
#include "plugin/stamp/pdf_stamp.h"
#include "plugin/stamp/seal_image.h"
#include "plugin/stamp/staged_output.h"
#include "plugin/stamp/signature_bytes.h"
#include "plugin/stamp/stamp_error.h"
#include "plugin/stamp/token_signer.h"
#include "plugin/stamp/verify.h"
#include "plugin/stamp/yastel_host.h"
#include "ui/application_scope.h"

namespace vz::stamp {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

// The whole text is printed after any UsageError, and alone for --help (to out) or for an empty
// command line (to err).
constexpr char kUsage[] =
    "usage: yastel-stamp INPUT.pdf OUTPUT.pdf [options]\n"
    "       yastel-stamp INPUT.pdf|FOLDER... OUTPUT-FOLDER [options]\n"
    "       yastel-stamp --verify FILE.pdf...\n"
    "       yastel-stamp --export DIR\n"
    "\n"
    "Stamps PDF files with a seal from the USB key and signs them (the key's PIN\n"
    "is asked for once). Without --sign each OUTPUT.pdf gets its sign result\n"
    "OUTPUT.pdf.sig; with --sign the signature goes into the PDF itself.\n"
    "  --page N|N-M|all|none  the pages that get the seal (default: the last page)\n"
    "  --at X,Y        the seal's centre in millimetres from the page's top left corner\n"
    "                  (default: the lower right corner, 20 mm from both edges)\n"
    "  --size MM       the seal's longer side in millimetres (default: 42; 0: the\n"
    "                  picture's own size at its resolution)\n"
    "  --cross-page    also a seal across the right edges of all pages, cut into strips\n"
    "  --strips K      at most K strips per seal, repeating after K pages (default: 20)\n"
    "  --at-y MM       the cross-page seal's centre from the top (default: the middle)\n"
    "  --sign          a PDF signature (PAdES) whose visible appearance is the seal\n"
    "                  on the last stamped page\n"
    "--verify lists the seals and signatures of each file and checks them.\n"
    "--export writes the signing certificate (certificate.der, certificate.pem)\n"
    "and the seal's picture (seal.<format>) into DIR.\n";

// The largest CMS signature a PDF signature makes room for.
constexpr std::size_t kSignatureCapacity = 8192;

// Accepts the whole text as one decimal number or throws a UsageError naming the option.
// from_chars also reads "inf" and "nan", which the isfinite test turns away, and trailing text
// such as "12mm" fails the end check. Negative values pass.
double parseNumber(const std::string& text, const std::string& option) {
  double value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || !std::isfinite(value)) {
    throw UsageError(option + " needs a number, not \"" + text + "\"");
  }
  return value;
}

// Reads a whole integer not below least. For --page, "0" fails the default least of 1; for
// --strips, "1" fails least 2. An empty or partly numeric text such as "3x" fails the end check.
int parseCount(std::string_view text, const std::string& option, const std::string& what, int least = 1) {
  int value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value < least) {
    throw UsageError(option + " needs " + what + ", not \"" + std::string(text) + "\"");
  }
  return value;
}

// Returns nullopt only for "none"; "all" runs from page 1 to kLastPage. "3-5" gives {3, 5} and "4"
// gives {4, 4}; "-3" splits into an empty first half, which parseCount rejects.
std::optional<PageSpan> parsePages(const std::string& text) {
  if (text == "all") return PageSpan{1, kLastPage};
  if (text == "none") return std::nullopt;
  const std::string what = "a page number from 1, N-M, all or none";
  const auto dash = text.find('-');
  if (dash == std::string::npos) {
    const int page = parseCount(text, "--page", what);
    return PageSpan{page, page};
  }
  return PageSpan{parseCount(std::string_view(text).substr(0, dash), "--page", what),
                  parseCount(std::string_view(text).substr(dash + 1), "--page", what)};
}

// One input PDF and the path its stamped copy ends up at.
struct Job {
  fs::path input, output;
};

// Everything parseStamp gathers: the jobs, the folder all outputs go to and are staged for, the
// seal placement, the cross-page seal if asked for, and whether to sign inside the PDF.
struct StampRequest {
  std::vector<Job> jobs;
  fs::path outputDir;
  Placement placement;
  std::optional<CrossPage> crossPage;
  bool sign = false;
};

// Compares the extension without regard to case, so "A.PDF" counts. The cast to unsigned char
// keeps tolower defined for bytes above 127.
bool isPdfName(const fs::path& path) {
  std::string extension = path.extension().string();
  std::transform(extension.begin(), extension.end(), extension.begin(), [](unsigned char c) { return std::tolower(c); });
  return extension == ".pdf";
}

// The PDF files of the inputs: files as given, folders by their *.pdf files.
std::vector<fs::path> inputFiles(const std::vector<fs::path>& inputs) {
  std::vector<fs::path> files;
  for (const fs::path& input : inputs) {
    // Anything that is not a directory is passed on unchecked, whatever its extension, and is left
    // for checkInputs to open as a PdfDocument.
    if (!fs::is_directory(input)) {
      files.push_back(input);
      continue;
    }
    std::vector<fs::path> inFolder;
    std::error_code ec;
    // The error_code form of the iterator sets ec instead of throwing, so an unreadable folder
    // gives the StampError below. Subfolders and non-PDF files are skipped, not descended into.
    for (const auto& entry : fs::directory_iterator(input, ec)) {
      if (entry.is_regular_file() && isPdfName(entry.path())) inFolder.push_back(entry.path());
    }
    if (ec) throw StampError("cannot read the folder " + input.string() + ": " + ec.message());
    if (inFolder.empty()) throw StampError("the folder " + input.string() + " holds no PDF file");
    // Directory order is unspecified, so the folder's files are sorted to stamp them in a fixed
    // order.
    std::sort(inFolder.begin(), inFolder.end());
    files.insert(files.end(), inFolder.begin(), inFolder.end());
  }
  return files;
}

// One input and one output file, or inputs (files, folders) and an output folder.
void planJobs(const std::vector<fs::path>& paths, StampRequest& request) {
  if (paths.size() < 2) throw UsageError("give the input and the output PDF file");
  // Exactly two paths, neither a folder, mean file to file. In every other case the last path is
  // the output folder, which need not exist yet because MadeFolder creates it.
  const bool single = paths.size() == 2 && !fs::is_directory(paths[0]) && !fs::is_directory(paths[1]);
  if (single) {
    const fs::path& output = paths[1];
    // A path such as "out/" or "out/.." names no file to write.
    if (!output.has_filename() || output.filename() == "." || output.filename() == "..") {
      throw UsageError("the output must name a file");
    }
    // A bare file name writes into the current directory; unlike the folder case, this directory
    // must already exist.
    request.outputDir = output.has_parent_path() ? output.parent_path() : ".";
    if (!fs::is_directory(request.outputDir)) {
      throw StampError("the directory " + request.outputDir.string() + " does not exist");
    }
    request.jobs.push_back({paths[0], output});
    return;
  }
  request.outputDir = paths.back();
  // A path that does not exist yet is accepted as a folder to make; only an existing non-folder is
  // rejected.
  if (fs::exists(request.outputDir) && !fs::is_directory(request.outputDir)) {
    throw UsageError("with several inputs or a folder, the last argument must be the output folder");
  }
  // Outputs keep the input's file name, so a.pdf from two different folders would map to one
  // output; the set catches that before anything is written.
  std::set<std::string> names;
  for (const fs::path& input : inputFiles({paths.begin(), paths.end() - 1})) {
    const std::string name = input.filename().string();
    if (!names.insert(name).second) throw StampError("two inputs are named " + name + ": their outputs would collide");
    request.jobs.push_back({input, request.outputDir / name});
  }
}

// Options and paths may come in any order. Each option with a value takes the next argument
// whatever it looks like, and a repeated option overrides the earlier one.
StampRequest parseStamp(const std::vector<std::string>& args) {
  StampRequest request;
  std::vector<fs::path> paths;
  std::optional<int> strips;
  std::optional<double> atY;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    const bool option = arg == "--page" || arg == "--at" || arg == "--size" || arg == "--strips" || arg == "--at-y";
    // Checked before the ++i below, so that a trailing option cannot read past the end of args.
    if (option && i + 1 >= args.size()) throw UsageError(arg + " needs a value");
    if (arg == "--page") {
      request.placement.pages = parsePages(args[++i]);
    } else if (arg == "--at") {
      const std::string& text = args[++i];
      const auto comma = text.find(',');
      if (comma == std::string::npos) throw UsageError("--at needs X,Y in millimetres, not \"" + text + "\"");
      // "10,20" gives the centre (10, 20). A text with more commas leaves a comma in the Y half,
      // such as "20,30", which parseNumber rejects at the end check.
      request.placement.centre = PointMm{parseNumber(text.substr(0, comma), "--at"),
                                         parseNumber(text.substr(comma + 1), "--at")};
    } else if (arg == "--size") {
      request.placement.sizeMm = parseNumber(args[++i], "--size");
    } else if (arg == "--strips") {
      strips = parseCount(args[++i], "--strips", "a number of strips from 2", 2);
    } else if (arg == "--at-y") {
      atY = parseNumber(args[++i], "--at-y");
    } else if (arg == "--cross-page") {
      request.crossPage = CrossPage{};
    } else if (arg == "--sign") {
      request.sign = true;
    } else if (arg.starts_with("--")) {
      throw UsageError("unknown option " + arg);
    } else {
      // Anything else is a path, including the first argument, since the caller passes args with
      // args[0] included.
      paths.emplace_back(arg);
    }
  }
  // Checked after the loop, so --strips or --at-y may come before --cross-page. An unset atY stays
  // nullopt for the default centre, and without --strips the CrossPage default count stays.
  if ((strips || atY) && !request.crossPage) throw UsageError("--strips and --at-y go with --cross-page");
  if (request.crossPage) {
    if (strips) request.crossPage->strips = *strips;
    request.crossPage->centreYMm = atY;
  }
  // With --page none, only a cross-page seal could leave a mark.
  if (!request.placement.pages && !request.crossPage) throw UsageError("--page none leaves nothing to stamp");
  planJobs(paths, request);
  return request;
}

// Signs the file at path through Pellix into a buffer of PELLIX_SIGN_RESULT_CAPACITY bytes. length
// goes in as the buffer size and comes back as the result's length, to which the buffer is cut.
// Pellix reports failure by throwing a C string, which is reworded here as a StampError.
Bytes signFile(const fs::path& path) {
  Bytes result(PELLIX_SIGN_RESULT_CAPACITY);
  auto length = static_cast<std::uint32_t>(result.size());
  try {
    ORVSignFile(path.c_str(), nullptr, 0, result.data(), &length);
  } catch (const char* message) {
    throw StampError(std::string("signing failed: ") + message);
  }
  result.resize(length);
  return result;
}

// Now as a PDF date: "D:20260101120000+08'00'".
std::string pdfDateNow() {
  // localtime_r gives local time with its zone. The %z text "+0800" becomes "+08'00'" by quoting
  // after the hours and after the minutes; a zone text of any other length, such as an empty one,
  // falls back to a "Z" suffix.
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char stamp[32], zone[8];
  std::strftime(stamp, sizeof stamp, "D:%Y%m%d%H%M%S", &local);
  std::strftime(zone, sizeof zone, "%z", &local);  // "+0800"
  const std::string offset(zone);
  if (offset.size() != 5) return std::string(stamp) + "Z";
  return std::string(stamp) + offset.substr(0, 3) + "'" + offset.substr(3, 2) + "'";
}

// The update's signature filled in: the byte range first (it is signed), then the CMS.
void signUpdate(UpdatedFile& file, TokenSigner& signer) {
  // Placeholder and byte range offsets count from the start of the whole file, so updateAt, the
  // original's length, is subtracted to index into the update; the hole must therefore lie inside
  // the update.
  const SignaturePlaceholder& placeholder = *file.signature;
  const std::size_t updateAt = file.original.size(), size = file.size();
  // The first fill writes the byte range with an empty signature, so the digest below covers the
  // final byte range values.
  fillSignature(file.update, updateAt, size, placeholder, {});
  // range[1] ends the first signed piece and range[2] starts the second, leaving out the hole that
  // the CMS fills.
  const auto range = byteRangeFor(placeholder, size);
  const auto bytes = [](std::string_view text) {
    return std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
  };
  // [0, range[1]) is the original file and the update up to the hole; the rest of the update follows it.
  const std::span<const std::uint8_t> pieces[] = {
      bytes(file.original), bytes(std::string_view(file.update).substr(0, range[1] - updateAt)),
      bytes(std::string_view(file.update).substr(range[2] - updateAt))};
  // The digest covers the three pieces in file order. The callback hands buildPadesSignature's
  // DigestInfo to TokenSigner, which logs in and asks for the PIN on its first call.
  const Bytes cms = buildPadesSignature(signer.certificate(), sha256(pieces),
                                        [&](std::span<const std::uint8_t> digestInfo) { return signer.sign(digestInfo); });
  fillSignature(file.update, updateAt, size, placeholder, cms);
}

// A staged output file: StagedOutput::commit() flushes it and moves it into place.
void writeStaged(const fs::path& path, const UpdatedFile& file) {
  // The file is the original bytes followed by the incremental update. The stream state is tested
  // only after close(), so a failed write and a failed flush on close both end in a StampError.
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(file.original.data(), static_cast<std::streamsize>(file.original.size()));
  out.write(file.update.data(), static_cast<std::streamsize>(file.update.size()));
  out.close();
  if (!out) throw StampError("cannot write " + path.string());
}

// Checks every input before the key is touched: each is a readable,
// unencrypted PDF on which the seals fit. A single document is kept for the
// stamping; those of a folder are read again one by one, to hold one at a time.
std::unique_ptr<PdfDocument> checkInputs(const StampRequest& request) {
  // Each job's document replaces the previous one, so only the last survives the loop. Any failure
  // in the constructor or the checks ends the run before a folder is made or the key is touched.
  std::unique_ptr<PdfDocument> document;
  for (const Job& job : request.jobs) {
    document = std::make_unique<PdfDocument>(job.input);
    document->checkPlacement(request.placement);
    if (request.crossPage) document->checkCrossPage(*request.crossPage);
  }
  // Kept only for a single job; stamp() then reuses it instead of reading the file again.
  if (request.jobs.size() != 1) document.reset();
  return document;
}

// An output folder made for the run, removed again when the run leaves it empty.
class MadeFolder {
 public:
  // An existing folder is left alone and not recorded, so the destructor never removes a folder
  // the run did not create. A new one is made together with its missing parents.
  explicit MadeFolder(const fs::path& folder) {
    if (fs::is_directory(folder)) return;
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) throw StampError("cannot create the folder " + folder.string() + ": " + ec.message());
    made_ = folder;
  }
  // Runs whether the run succeeded or threw; a folder that received outputs is not empty and
  // stays. Errors are ignored so the destructor cannot throw, and parents made by
  // create_directories are not removed.
  ~MadeFolder() {
    std::error_code ignored;
    if (!made_.empty() && fs::is_empty(made_, ignored)) fs::remove(made_, ignored);
  }
  MadeFolder(const MadeFolder&) = delete;
  MadeFolder& operator=(const MadeFolder&) = delete;

 private:
  fs::path made_;
};

int stamp(const std::vector<std::string>& args, std::ostream& out, const pellix::PinPrompt& pin) {
  // Parsing and every input check come first, so a wrong command line or a bad PDF fails before
  // any window opens or the key is used.
  const StampRequest request = parseStamp(args);
  std::unique_ptr<PdfDocument> checked = checkInputs(request);
  // Declared before staged, so it is destroyed after it: StagedOutput's destructor removes the
  // uncommitted staging directory before MadeFolder checks whether the folder is empty.
  const MadeFolder folder(request.outputDir);

  // One application object for the run's windows (the chooser, the PIN),
  // when there is a display; without one, a key with a single seal still
  // needs no window until the PIN.
  const ui::ApplicationScope windows;
  SealMaterial seal;
  {
    // The host lives only for takeSeal() and is destroyed before the picture is decoded and the
    // signer made.
    YastelHost host;
    seal = host.takeSeal();
  }
  const SealImage image = decodeSealImage(seal.picture);
  // Building the signer does not touch the key. It logs in and asks for the PIN on its first
  // sign() and stays logged in for all later jobs.
  TokenSigner signer(seal.certificate, pin);

  // Every output is written into a staging folder and all move into place
  // together at the end: a failure leaves no output behind.
  StagedOutput staged(request.outputDir);
  for (const Job& job : request.jobs) {
    // checked holds a document only when there is a single job, and that job takes it over. In
    // folder runs each input is read again here, keeping one document in memory at a time.
    const std::unique_ptr<PdfDocument> read = checked ? std::move(checked) : std::make_unique<PdfDocument>(job.input);
    PdfDocument& document = *read;
    document.stamp(image, request.placement, request.sign);
    // stampAcrossPages returns false for a one-page document, which keeps its regular seal; the
    // run goes on.
    if (request.crossPage && !document.stampAcrossPages(image, *request.crossPage, request.placement.sizeMm)) {
      out << job.input.string() << " has one page: it gets no cross-page seal\n";
    }
    const std::string name = job.output.filename().string();
    const fs::path pdf = staged.stage(name);
    if (request.sign) {
      // The signature gets the current local time and room for a CMS of kSignatureCapacity bytes.
      // signUpdate fills it before the file is written.
      UpdatedFile file = document.updateWithSignature({pdfDateNow(), kSignatureCapacity});
      signUpdate(file, signer);
      writeStaged(pdf, file);
    } else {
      // The stamped file is signed under its final name: no stamped file without its sign result.
      writeStaged(pdf, document.update());
      // Signed after writing, over the staged file itself, which already carries the output's file
      // name.
      const Bytes signResult = signFile(pdf);
      // The sign result is staged too, so commit() moves each PDF and its .sig into place
      // together.
      writeFileAtomically(staged.stage(name + ".sig"), std::span<const std::uint8_t>(signResult), 0644);
    }
  }
  // Nothing is reported before the commit, so the lines below appear only once every output is in
  // place.
  staged.commit();
  for (const Job& job : request.jobs) {
    out << "stamped " << job.output.string();
    if (request.sign) {
      out << " and signed it\n";
    } else {
      out << " and signed it: " << signaturePath(job.output).string() << "\n";
    }
  }
  return 0;
}

// Wraps the base64 text at 64 characters per line between the certificate markers; an empty
// certificate gives only the two marker lines.
std::string pem(const Bytes& der) {
  const std::string text = base64::encode(der);
  std::string out = "-----BEGIN CERTIFICATE-----\n";
  for (std::size_t at = 0; at < text.size(); at += 64) out += text.substr(at, 64) + "\n";
  return out + "-----END CERTIFICATE-----\n";
}

// Asks for no PIN: it only takes the certificate and the picture from the host and writes them
// out. create_directories also succeeds on an existing folder.
int exportSeal(const std::vector<std::string>& args, std::ostream& out) {
  if (args.size() != 1) throw UsageError("--export takes one directory");
  const fs::path dir = args[0];
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) throw StampError("cannot create " + dir.string() + ": " + ec.message());
  const ui::ApplicationScope windows;
  YastelHost host;
  const SealMaterial seal = host.takeSeal();
  const fs::path der = dir / "certificate.der", pemFile = dir / "certificate.pem";
  const fs::path picture = dir / ("seal." + pictureExtension(seal.picture));
  try {
    // writeFileAtomically reports failures as std::system_error. They are rewrapped here so the
    // exit status is 1 and no usage text is shown.
    writeFileAtomically(der, std::span<const std::uint8_t>(seal.certificate), 0644);
    writeFileAtomically(pemFile, pem(seal.certificate), 0644);
    writeFileAtomically(picture, std::span<const std::uint8_t>(seal.picture), 0644);
  } catch (const std::system_error& e) {
    throw StampError(e.what());
  }
  out << der.string() << "\n" << pemFile.string() << "\n" << picture.string() << "\n";
  return 0;
}

}  // namespace

int runStampTool(const std::vector<std::string>& args, std::ostream& out, std::ostream& err,
                 const pellix::PinPrompt& pin) {
  try {
    if (args.empty() || args[0] == "--help" || args[0] == "-h") {
      (args.empty() ? err : out) << kUsage;
      return args.empty() ? 2 : 0;
    }
    // Verify and export take their arguments without the task flag, while stamp() gets all of
    // them, since its first argument is already a path.
    const std::vector<std::string> rest(args.begin() + 1, args.end());
    if (args[0] == "--verify") return verifyFiles(rest, out);
    if (args[0] == "--export") return exportSeal(rest, out);
    return stamp(args, out, pin);
  } catch (const UsageError& e) {
    err << "yastel-stamp: " << e.what() << "\n" << kUsage;
    return 2;
  } catch (const StampError& e) {
    err << "yastel-stamp: " << e.what() << "\n";
    return 1;
  } catch (const std::exception& e) {
    err << "yastel-stamp: " << e.what() << "\n";
    return 1;
  } catch (const char* message) {  // a Pellix failure outside the calls that word their own
    err << "yastel-stamp: " << message << "\n";
    return 1;
  }
}

}  // namespace vz::stamp
