// The PDF conversions: Word and Excel documents through the office suite,
// pictures through Qt printing, both to a PDF printer (printer_session.h).
#pragma once

#include <functional>
#include <string>

namespace vz::transfer {

// What a conversion shows: warnings (caption "PDF 转换") and the please-wait
// window over its long part. Without a display the warnings are dropped and
// the long part runs plainly.
class ConversionUi {
 public:
  virtual ~ConversionUi() = default;
  virtual void warn(const std::string& text) = 0;
  virtual void behindPleaseWait(const std::function<void()>& work) = 0;
};

enum class OfficeDocument { Word, Excel };

// The document's name without its extension, as the PDF is named: when the
// last four characters of the file name are the long extension ("docx",
// "xlsx", any case) five are dropped, else four.
std::string officeBaseName(const std::string& fileName, OfficeDocument kind);

// The name the document is printed under (<base name>.doc or .xls, with
// "document" for a base name the prepared printer could not name a file by);
// the printer writes <base name>.pdf.
std::string officeJobName(const std::string& document, OfficeDocument kind);

// 1 when the PDF of the document was copied to target, 0 otherwise.
int convertOfficeToPdf(OfficeDocument kind, const std::string& document, const std::string& target,
                       const std::string& printer, ConversionUi& ui);

// 1 when the PDF of the picture (turned a quarter clockwise and stretched
// over one page's printable area) was copied to target, 0 otherwise.
// Needs a QGuiApplication.
int convertImageToPdf(const std::string& picture, const std::string& target, const std::string& printer,
                      ConversionUi& ui);

}  // namespace vz::transfer
