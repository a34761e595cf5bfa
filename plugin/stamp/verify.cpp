/*
 * Checks the signatures of PDF files and prints what it finds. For each file, verifyFiles runs
 * verifyEmbedded and verifySignResult. verifyEmbedded lists the seals PdfDocument recognizes and
 * checks each PDF signature's CMS over the two byte ranges it names. verifySignResult checks a
 * detached FILE.pdf.sig through Pellix. Both print the signer and the signing time, report through
 * anySignature whether any signature was found, and return whether theirs hold; the exit status
 * combines these.
 */
#include "plugin/stamp/verify.h"

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <ostream>
#include <span>
#include <string_view>

#include "common/base64.h"
#include "crypto/Pellix.h"
#include "plugin/stamp/cms_signature.h"
#include "plugin/stamp/pdf_stamp.h"
#include "plugin/stamp/signature_bytes.h"
#include "plugin/stamp/stamp_error.h"

namespace vz::stamp {

// Appends to the full name instead of replacing the extension: out.pdf gives out.pdf.sig.
std::filesystem::path signaturePath(const std::filesystem::path& pdf) {
  return std::filesystem::path(pdf.string() + ".sig");
}

namespace {

namespace fs = std::filesystem;

// A sign result is a few kilobytes; anything far larger is not one.
constexpr std::uintmax_t kMaxSignResult = 64 * 1024;

// The size is checked before reading, so an oversized file is never loaded. Reaching eof is the
// normal end of the read; any other failed state is an error.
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

// The whole PDF is read because the byte ranges index into it.
std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw StampError("cannot open " + path.string());
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) throw StampError("cannot read " + path.string());
  return bytes;
}

// One text field of a DER certificate (see ORVCertGetItemInfo).
std::string certificateItem(const Bytes& der, std::uint32_t item) {
  // length goes in as the 1024-byte buffer size. A status other than 1, or a thrown message, gives
  // a question mark instead of failing the check, and the text is cut at its first NUL.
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

std::string validityToday(const Bytes& certificate) {
  // Compares as strings, which follows date order only when both items share today()'s zero-padded
  // year-month-day form.
  const std::string from = certificateItem(certificate, 5), until = certificateItem(certificate, 6);
  const std::string now = today();
  const char* state = now < from ? "not yet valid" : now > until ? "expired" : "valid today";
  return "certificate valid from " + from + " to " + until + " (" + state + ")";
}

// "D:20260101120000+08'00'" as "2026-01-01 12:00:00 +08:00"; other texts as they are.
std::string readableDate(const std::string& date) {
  // "D:20260101120000+08'00'" loses its "D:", and its first 14 digits become the date and time.
  // The rest, "+08'00'", becomes "+0800" once the quotes are erased and is printed as "+08:00". A
  // zone of any other length is dropped. A text with fewer than 14 leading digits is returned
  // unchanged, or as "not given" when empty.
  const std::string_view text = std::string_view(date).substr(date.starts_with("D:") ? 2 : 0);
  if (text.size() < 14 || !std::all_of(text.begin(), text.begin() + 14, [](char c) { return c >= '0' && c <= '9'; })) {
    return date.empty() ? "not given" : date;
  }
  std::string out = std::string(text.substr(0, 4)) + "-" + std::string(text.substr(4, 2)) + "-" +
                    std::string(text.substr(6, 2)) + " " + std::string(text.substr(8, 2)) + ":" +
                    std::string(text.substr(10, 2)) + ":" + std::string(text.substr(12, 2));
  std::string zone(text.substr(14));
  std::erase(zone, '\'');
  if (zone == "Z") return out + " UTC";
  if (zone.size() == 5) return out + " " + zone.substr(0, 3) + ":" + zone.substr(3);
  return out;
}

// Collapses runs of consecutive numbers: {1, 2, 3, 5, 7, 8} gives "1-3, 5, 7-8". Only neighbours
// in the given order are merged, and an empty list gives an empty text.
std::string pageList(const std::vector<int>& pages) {
  std::string text;
  for (std::size_t i = 0; i < pages.size();) {
    std::size_t j = i;
    while (j + 1 < pages.size() && pages[j + 1] == pages[j] + 1) ++j;
    if (!text.empty()) text += ", ";
    text += std::to_string(pages[i]) + (j > i ? "-" + std::to_string(pages[j]) : "");
    i = j + 1;
  }
  return text;
}

// The seals this program placed, and each PDF signature with its check.
// Returns whether every signature holds.
bool verifyEmbedded(const fs::path& pdf, std::ostream& out, bool& anySignature) {
  const PdfDocument document(pdf);
  std::vector<int> whole, strips;
  // Strip marks of the cross-page seal and whole seals are listed separately.
  for (const SealMark& mark : document.seals()) (mark.strip ? strips : whole).push_back(mark.page);
  if (!whole.empty()) out << "  seal on page " << pageList(whole) << "\n";
  if (!strips.empty()) out << "  cross-page seal on pages " << pageList(strips) << "\n";
  const std::vector<PdfSignature> signatures = document.signatures();
  // A file without embedded signatures passes this check without setting anySignature.
  if (signatures.empty()) return true;
  anySignature = true;
  // Read once for all signatures, since every byte range indexes into the same bytes.
  const std::string bytes = readFile(pdf);
  bool allHold = true;
  for (const PdfSignature& signature : signatures) {
    out << "  signature \"" << signature.field << "\"";
    if (signature.page != 0) out << " (seal on page " << signature.page << ")";
    out << ":";
    const SignedRanges ranges = checkByteRange(bytes, signature.byteRange);
    SignatureCheck check;
    // With a malformed byte range the CMS is not checked at all; only the range's problem is
    // reported.
    if (!ranges.wellFormed) {
      check.problem = ranges.problem;
    } else {
      const auto piece = [](std::string_view view) {
        return std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(view.data()), view.size());
      };
      const std::span<const std::uint8_t> pieces[] = {piece(ranges.first), piece(ranges.second)};
      check = checkCmsSignature(piece(signature.contents), pieces);
    }
    allHold = allHold && check.valid;
    out << (check.valid ? " valid" : " NOT VALID: " + check.problem) << "\n";
    if (ranges.wellFormed) {
      out << (ranges.wholeFile ? "    covers the whole file\n"
                               : "    covers a part of the file only (changes were made after it)\n");
    }
    // The signer lines appear only when the CMS check yielded a certificate.
    if (!check.signerCertificate.empty()) {
      out << "    signer: " << certificateItem(check.signerCertificate, 7) << "\n"
          << "    " << validityToday(check.signerCertificate) << "\n";
    }
    out << "    signed at: " << readableDate(signature.signingTime) << "\n";
  }
  return allHold;
}

// The sign result beside the file (OUTPUT.pdf.sig), when there is one.
bool verifySignResult(const fs::path& pdf, std::ostream& out, bool& anySignature) {
  // A missing .sig beside the file passes without counting as a signature.
  if (!fs::exists(signaturePath(pdf))) return true;
  anySignature = true;
  const Bytes signResult = readWholeFile(signaturePath(pdf), kMaxSignResult);
  try {
    // ORVVerifyFile reports a failed check by throwing a C string; that fails this file's result,
    // and the remaining files are still checked.
    ORVVerifyFile(pdf.c_str(), signResult.data(), static_cast<std::uint32_t>(signResult.size()));
  } catch (const char* message) {
    out << pdf.string() << ": the signature does not hold: " << message << "\n";
    return false;
  }
  char time[PELLIX_MAX_TIME_TEXT];
  std::uint32_t timeLength = 0;
  ORVGetSignTimeFromSignResult(signResult.data(), static_cast<std::uint32_t>(signResult.size()), time, &timeLength);
  // The signer certificate comes from ORVGetSignCert as base64 text and is decoded to DER for
  // certificateItem.
  const Bytes signer = base64::decode(ORVGetSignCert());
  out << pdf.string() << ": the signature holds\n"
      << "signer: " << certificateItem(signer, 7) << "\n"
      << "signed at: " << std::string(time, timeLength) << "\n"
      << validityToday(signer) << "\n";
  return true;
}

// Exit status 0 when every file was read and holds a signature, and every
// signature holds.
}  // namespace

int verifyFiles(const std::vector<std::string>& args, std::ostream& out) {
  if (args.empty()) throw UsageError("--verify takes one or more PDF files");
  bool allHold = true;
  for (const std::string& arg : args) {
    const fs::path pdf = arg;
    out << pdf.string() << "\n";
    bool anySignature = false, unreadable = false;
    for (const auto& check : {verifyEmbedded, verifySignResult}) {
      try {
        // The check is evaluated before allHold, so both checks always run, even after a file has
        // failed. A StampError from one check still lets the other run.
        allHold = check(pdf, out, anySignature) && allHold;
      } catch (const StampError& e) {
        out << "  " << e.what() << "\n";
        allHold = false;
        unreadable = true;
      }
    }
    // A readable file with neither kind of signature fails the run too.
    if (!anySignature && !unreadable) {
      out << "  no signature\n";
      allHold = false;
    }
  }
  return allHold ? 0 : 1;
}


}  // namespace vz::stamp
