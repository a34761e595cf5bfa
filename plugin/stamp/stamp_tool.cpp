#include "plugin/stamp/stamp_tool.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <ostream>
#include <sstream>
#include <system_error>

#include "common/atomic_file.h"
#include "common/base64.h"
#include "crypto/Pellix.h"
#include "plugin/stamp/pdf_stamp.h"
#include "plugin/stamp/seal_image.h"
#include "plugin/stamp/staged_output.h"
#include "plugin/stamp/stamp_error.h"
#include "plugin/stamp/yastel_host.h"
#include "ui/application_scope.h"

namespace vz::stamp {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

constexpr char kUsage[] =
    "usage: yastel-stamp INPUT.pdf OUTPUT.pdf [--page N] [--at X,Y] [--size MM]\n"
    "       yastel-stamp --verify OUTPUT.pdf\n"
    "       yastel-stamp --export DIR\n"
    "\n"
    "Stamps a page of INPUT.pdf with a seal from the USB key and signs the result:\n"
    "OUTPUT.pdf and its sign result OUTPUT.pdf.sig (the key's PIN is asked for).\n"
    "  --page N    the page to stamp, from 1 (default: the last page)\n"
    "  --at X,Y    the seal's centre in millimetres from the page's top left corner\n"
    "              (default: the lower right corner, 20 mm from both edges)\n"
    "  --size MM   the seal picture's longer side in millimetres (default: 40)\n"
    "--verify checks OUTPUT.pdf against OUTPUT.pdf.sig and names the signer.\n"
    "--export writes the signing certificate (certificate.der, certificate.pem)\n"
    "and the seal's picture (seal.<format>) into DIR.\n";

// A sign result is a few kilobytes; anything far larger is not one.
constexpr std::uintmax_t kMaxSignResult = 64 * 1024;

class UsageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

double parseNumber(const std::string& text, const std::string& option) {
  double value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || !std::isfinite(value)) {
    throw UsageError(option + " needs a number, not \"" + text + "\"");
  }
  return value;
}

struct StampRequest {
  fs::path input, output;
  Placement placement;
};

StampRequest parseStamp(const std::vector<std::string>& args) {
  StampRequest request;
  std::vector<std::string> files;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    const bool option = arg == "--page" || arg == "--at" || arg == "--size";
    if (option && i + 1 >= args.size()) throw UsageError(arg + " needs a value");
    if (arg == "--page") {
      const std::string& text = args[++i];
      int page = 0;
      const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), page);
      if (ec != std::errc() || end != text.data() + text.size() || page < 1) {
        throw UsageError("--page needs a page number from 1, not \"" + text + "\"");
      }
      request.placement.page = page;
    } else if (arg == "--at") {
      const std::string& text = args[++i];
      const auto comma = text.find(',');
      if (comma == std::string::npos) throw UsageError("--at needs X,Y in millimetres, not \"" + text + "\"");
      request.placement.centre = PointMm{parseNumber(text.substr(0, comma), "--at"),
                                         parseNumber(text.substr(comma + 1), "--at")};
    } else if (arg == "--size") {
      request.placement.sizeMm = parseNumber(args[++i], "--size");
    } else if (arg.starts_with("--")) {
      throw UsageError("unknown option " + arg);
    } else {
      files.push_back(arg);
    }
  }
  if (files.size() != 2) throw UsageError("give the input and the output PDF file");
  request.input = files[0];
  request.output = files[1];
  return request;
}

fs::path signaturePath(const fs::path& pdf) { return fs::path(pdf.string() + ".sig"); }

Bytes readWholeFile(const fs::path& path, std::uintmax_t limit) {
  std::error_code ec;
  const std::uintmax_t size = fs::file_size(path, ec);
  if (ec) throw StampError("cannot read " + path.string() + ": " + ec.message());
  if (size > limit) throw StampError(path.string() + " is too large to be a sign result");
  std::ifstream in(path, std::ios::binary);
  Bytes bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (!in.good() && !in.eof()) throw StampError("cannot read " + path.string());
  return bytes;
}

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

void writeNewFile(const fs::path& path, const std::function<void(std::FILE*)>& fill) {
  std::FILE* file = std::fopen(path.c_str(), "wbx");
  if (file == nullptr) throw StampError("cannot create " + path.string());
  try {
    fill(file);
  } catch (...) {
    std::fclose(file);
    throw;
  }
  if (std::fflush(file) != 0 || std::ferror(file) != 0 || std::fclose(file) != 0) {
    throw StampError("cannot write " + path.string());
  }
}

int stamp(const std::vector<std::string>& args, std::ostream& out) {
  const StampRequest request = parseStamp(args);
  if (!request.output.has_filename() || request.output.filename() == "." || request.output.filename() == "..") {
    throw UsageError("the output must name a file");
  }
  // Everything about the document is checked before the key is touched.
  PdfDocument document(request.input);
  document.checkPlacement(request.placement);
  const fs::path outputDir = request.output.has_parent_path() ? request.output.parent_path() : ".";
  if (!fs::is_directory(outputDir)) throw StampError("the directory " + outputDir.string() + " does not exist");

  // One application object for the run's windows (the chooser, the PIN),
  // when there is a display; without one, a key with a single seal still
  // needs no window until the PIN.
  const ui::ApplicationScope windows;
  YastelHost host;
  const SealMaterial seal = host.takeSeal();
  document.stamp(decodeSealImage(seal.picture), request.placement);

  // The stamped file is signed under its final name, then both files move
  // into place together: no stamped file without its sign result.
  StagedOutput staged(outputDir);
  const std::string name = request.output.filename().string();
  const fs::path pdf = staged.stage(name);
  writeNewFile(pdf, [&](std::FILE* file) { document.write(file, request.output); });
  const Bytes signResult = signFile(pdf);
  writeFileAtomically(staged.stage(name + ".sig"), std::span<const std::uint8_t>(signResult), 0644);
  staged.commit();
  out << "stamped " << request.output.string() << " and signed it: " << signaturePath(request.output).string()
      << "\n";
  return 0;
}

// One text field of a DER certificate (see ORVCertGetItemInfo).
std::string certificateItem(const Bytes& der, std::uint32_t item) {
  std::string text(1024, '\0');
  auto length = static_cast<std::uint32_t>(text.size());
  try {
    if (ORVCertGetItemInfo(der.data(), static_cast<std::uint32_t>(der.size()), item, text.data(), &length) != 1) {
      return "?";
    }
  } catch (const char* message) {
    return std::string("? (") + message + ")";
  }
  text.resize(std::char_traits<char>::length(text.c_str()));
  return text;
}

std::string today() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char text[16];
  std::strftime(text, sizeof text, "%Y-%m-%d", &local);
  return text;
}

int verify(const std::vector<std::string>& args, std::ostream& out) {
  if (args.size() != 1) throw UsageError("--verify takes one PDF file");
  const fs::path pdf = args[0];
  const Bytes signResult = readWholeFile(signaturePath(pdf), kMaxSignResult);
  try {
    ORVVerifyFile(pdf.c_str(), signResult.data(), static_cast<std::uint32_t>(signResult.size()));
  } catch (const char* message) {
    throw StampError(pdf.string() + ": the signature does not hold: " + message);
  }
  char time[PELLIX_MAX_TIME_TEXT];
  std::uint32_t timeLength = 0;
  ORVGetSignTimeFromSignResult(signResult.data(), static_cast<std::uint32_t>(signResult.size()), time, &timeLength);
  const Bytes signer = base64::decode(ORVGetSignCert());
  const std::string from = certificateItem(signer, 5), until = certificateItem(signer, 6);
  const std::string now = today();
  const char* state = now < from ? "not yet valid" : now > until ? "expired" : "valid today";
  out << pdf.string() << ": the signature holds\n"
      << "signer: " << certificateItem(signer, 7) << "\n"
      << "signed at: " << std::string(time, timeLength) << "\n"
      << "certificate valid from " << from << " to " << until << " (" << state << ")\n";
  return 0;
}

std::string pem(const Bytes& der) {
  const std::string text = base64::encode(der);
  std::string out = "-----BEGIN CERTIFICATE-----\n";
  for (std::size_t at = 0; at < text.size(); at += 64) out += text.substr(at, 64) + "\n";
  return out + "-----END CERTIFICATE-----\n";
}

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

int runStampTool(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  try {
    if (args.empty() || args[0] == "--help" || args[0] == "-h") {
      (args.empty() ? err : out) << kUsage;
      return args.empty() ? 2 : 0;
    }
    const std::vector<std::string> rest(args.begin() + 1, args.end());
    if (args[0] == "--verify") return verify(rest, out);
    if (args[0] == "--export") return exportSeal(rest, out);
    return stamp(args, out);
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
