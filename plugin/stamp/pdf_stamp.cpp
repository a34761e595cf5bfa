#include "plugin/stamp/pdf_stamp.h"

#include <qpdf/QPDF.hh>
#include <qpdf/QPDFExc.hh>
#include <qpdf/QPDFObjectHandle.hh>
#include <qpdf/QPDFPageObjectHelper.hh>
#include <qpdf/QPDFWriter.hh>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <fstream>
#include <string>
#include <vector>

#include "plugin/stamp/stamp_error.h"

namespace vz::stamp {
namespace {

constexpr double kPointsPerMm = 72.0 / 25.4;
// A reader finds the header within the first 1024 bytes of the file.
constexpr std::size_t kHeaderWindow = 1024;

std::string shown(const std::filesystem::path& path) { return path.string(); }

void requirePdfHeader(std::string_view head, const std::filesystem::path& path) {
  if (head.substr(0, kHeaderWindow).find("%PDF-") == std::string_view::npos) {
    throw StampError(shown(path) + " is not a PDF file");
  }
}

void requirePdfHeader(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw StampError("cannot open " + shown(path));
  std::string head(kHeaderWindow, '\0');
  in.read(head.data(), static_cast<std::streamsize>(head.size()));
  head.resize(static_cast<std::size_t>(in.gcount()));
  requirePdfHeader(head, path);
}

// A number in a content stream: fixed notation, whatever the process locale.
std::string number(double value) {
  std::array<char, 32> text{};
  const auto result = std::to_chars(text.data(), text.data() + text.size(), value, std::chars_format::fixed, 4);
  return std::string(text.data(), result.ptr);
}

// The page as the reader sees it: the visible box in user space, the page's
// rotation (clockwise, a multiple of 90) and the size of its unit.
struct PageFrame {
  double x0 = 0, y0 = 0, x1 = 0, y1 = 0;
  int rotation = 0;
  double userUnit = 1.0;

  bool quarterTurn() const { return rotation == 90 || rotation == 270; }
  double widthUnits() const { return quarterTurn() ? y1 - y0 : x1 - x0; }
  double heightUnits() const { return quarterTurn() ? x1 - x0 : y1 - y0; }
  double unitsPerMm() const { return kPointsPerMm / userUnit; }

  // The transformation that draws the unit square upright as the rectangle
  // (x, y, w, h) of the seen page (units, origin lower left, y up).
  std::array<double, 6> imageMatrix(double x, double y, double w, double h) const {
    // Seen axes expressed in user space, and where the seen origin lies.
    double a = 1, b = 0, c = 0, d = 1, e = x0, f = y0;
    switch (rotation) {
      case 90: a = 0, b = 1, c = -1, d = 0, e = x1, f = y0; break;
      case 180: a = -1, b = 0, c = 0, d = -1, e = x1, f = y1; break;
      case 270: a = 0, b = -1, c = 1, d = 0, e = x0, f = y1; break;
      default: break;
    }
    return {a * w, b * w, c * h, d * h, e + a * x + c * y, f + b * x + d * y};
  }
};

PageFrame frameOf(QPDFPageObjectHelper& page) {
  QPDFObjectHandle box = page.getCropBox(false, false);
  if (!box.isRectangle()) box = page.getMediaBox(false);
  if (!box.isRectangle()) throw StampError("the page has no valid page box");
  const QPDFObjectHandle::Rectangle r = box.getArrayAsRectangle();
  PageFrame frame;
  frame.x0 = std::min(r.llx, r.urx), frame.x1 = std::max(r.llx, r.urx);
  frame.y0 = std::min(r.lly, r.ury), frame.y1 = std::max(r.lly, r.ury);
  QPDFObjectHandle rotate = page.getAttribute("/Rotate", false);
  if (rotate.isInteger()) frame.rotation = static_cast<int>(((rotate.getIntValue() % 360) + 360) % 360);
  if (frame.rotation % 90 != 0) frame.rotation = 0;  // readers ignore other values
  QPDFObjectHandle unit = page.getObjectHandle().getKey("/UserUnit");
  if (unit.isNumber() && unit.getNumericValue() > 0) frame.userUnit = unit.getNumericValue();
  if (frame.widthUnits() <= 0 || frame.heightUnits() <= 0) throw StampError("the page has an empty page box");
  return frame;
}

QPDFObjectHandle imageStream(QPDF& pdf, int width, int height, const std::string& samples, const char* colourSpace) {
  QPDFObjectHandle image = pdf.newStream(samples);
  QPDFObjectHandle dict = image.getDict();
  dict.replaceKey("/Type", QPDFObjectHandle::newName("/XObject"));
  dict.replaceKey("/Subtype", QPDFObjectHandle::newName("/Image"));
  dict.replaceKey("/Width", QPDFObjectHandle::newInteger(width));
  dict.replaceKey("/Height", QPDFObjectHandle::newInteger(height));
  dict.replaceKey("/ColorSpace", QPDFObjectHandle::newName(colourSpace));
  dict.replaceKey("/BitsPerComponent", QPDFObjectHandle::newInteger(8));
  return image;
}

// The page's own XObject dictionary (copied when it is shared with other
// pages, so that they stay unchanged).
QPDFObjectHandle ownXObjects(QPDFPageObjectHelper& page) {
  QPDFObjectHandle resources = page.getAttribute("/Resources", true);
  if (!resources.isDictionary()) {
    resources = QPDFObjectHandle::newDictionary();
    page.getObjectHandle().replaceKey("/Resources", resources);
  }
  QPDFObjectHandle xobjects = resources.getKey("/XObject");
  xobjects = xobjects.isDictionary() ? xobjects.shallowCopy() : QPDFObjectHandle::newDictionary();
  resources.replaceKey("/XObject", xobjects);
  return xobjects;
}

}  // namespace

PdfDocument::PdfDocument(const std::filesystem::path& path) : pdf_(std::make_unique<QPDF>()), path_(path) {
  requirePdfHeader(path);
  load([&](QPDF& pdf) { pdf.processFile(path.c_str()); });
}

PdfDocument::PdfDocument(const std::uint8_t* bytes, std::size_t size, const std::string& description)
    : pdf_(std::make_unique<QPDF>()), path_(description) {
  requirePdfHeader(std::string_view(reinterpret_cast<const char*>(bytes), size), path_);
  load([&](QPDF& pdf) {
    pdf.processMemoryFile(description.c_str(), reinterpret_cast<const char*>(bytes), size);
  });
}

void PdfDocument::load(const std::function<void(QPDF&)>& process) {
  pdf_->setSuppressWarnings(true);
  try {
    process(*pdf_);
  } catch (const QPDFExc& e) {
    if (e.getErrorCode() == qpdf_e_password) throw StampError(shown(path_) + " is encrypted (password protected)");
    throw StampError(shown(path_) + " cannot be read as a PDF file: " + e.getMessageDetail());
  } catch (const std::exception& e) {
    throw StampError(shown(path_) + " cannot be read as a PDF file: " + e.what());
  }
  if (pdf_->isEncrypted()) {
    throw StampError(shown(path_) + " is encrypted: remove its encryption before stamping it");
  }
}

PdfDocument::~PdfDocument() = default;

int PdfDocument::pageCount() const { return static_cast<int>(pdf_->getAllPages().size()); }

PointMm PdfDocument::pageSizeMm(int page) const {
  QPDFPageObjectHelper helper(pdf_->getAllPages().at(static_cast<std::size_t>(page - 1)));
  const PageFrame frame = frameOf(helper);
  return {frame.widthUnits() / frame.unitsPerMm(), frame.heightUnits() / frame.unitsPerMm()};
}

void PdfDocument::checkPlacement(const Placement& placement) const {
  const int pages = pageCount();
  if (pages == 0) throw StampError(shown(path_) + " has no pages");
  const int page = placement.page == 0 ? pages : placement.page;
  if (page < 1 || page > pages) {
    throw StampError("page " + std::to_string(placement.page) + " is out of range: " + shown(path_) + " has " +
                     std::to_string(pages) + (pages == 1 ? " page" : " pages"));
  }
  if (!(placement.sizeMm > 0 && placement.sizeMm <= 1000)) throw StampError("the seal size must be 0 to 1000 mm");
  if (!placement.centre) return;
  const PointMm size = pageSizeMm(page);
  const PointMm at = *placement.centre;
  if (!(at.x >= 0 && at.x <= size.x && at.y >= 0 && at.y <= size.y)) {
    throw StampError("position " + number(at.x) + "," + number(at.y) + " mm lies outside page " +
                     std::to_string(page) + " (" + number(size.x) + " x " + number(size.y) + " mm)");
  }
}

void PdfDocument::stamp(const SealImage& image, const Placement& placement) {
  checkPlacement(placement);
  const int pageNumber = placement.page == 0 ? pageCount() : placement.page;
  QPDFPageObjectHelper page(pdf_->getAllPages().at(static_cast<std::size_t>(pageNumber - 1)));
  const PageFrame frame = frameOf(page);

  // The picture's longer side gets the seal size; the other keeps the proportions.
  const double longer = std::max(image.width, image.height);
  const double wMm = placement.sizeMm * image.width / longer, hMm = placement.sizeMm * image.height / longer;
  const double pageW = frame.widthUnits() / frame.unitsPerMm(), pageH = frame.heightUnits() / frame.unitsPerMm();
  PointMm centre;
  if (placement.centre) {
    centre = *placement.centre;
  } else {
    centre.x = pageW > wMm + 2 * kEdgeMarginMm ? pageW - kEdgeMarginMm - wMm / 2 : pageW / 2;
    centre.y = pageH > hMm + 2 * kEdgeMarginMm ? pageH - kEdgeMarginMm - hMm / 2 : pageH / 2;
  }
  const double k = frame.unitsPerMm();
  const auto m = frame.imageMatrix((centre.x - wMm / 2) * k, (pageH - centre.y - hMm / 2) * k, wMm * k, hMm * k);

  QPDFObjectHandle xobject = imageStream(*pdf_, image.width, image.height, image.rgb, "/DeviceRGB");
  if (!image.alpha.empty()) {
    xobject.getDict().replaceKey("/SMask", imageStream(*pdf_, image.width, image.height, image.alpha, "/DeviceGray"));
  }
  QPDFObjectHandle xobjects = ownXObjects(page);
  int suffix = 1;
  const std::string name = xobjects.getUniqueResourceName("/VzSeal", suffix);
  xobjects.replaceKey(name, xobject);

  // The page's own content runs inside q ... Q, so whatever graphics state it
  // leaves behind cannot move or clip the seal drawn after it.
  std::string draw = "\nQ\nq\n";
  for (double v : m) draw += number(v) + " ";
  draw += "cm\n" + name + " Do\nQ\n";
  page.addPageContents(pdf_->newStream("q\n"), true);
  page.addPageContents(pdf_->newStream(draw), false);
}

void PdfDocument::write(std::FILE* file, const std::filesystem::path& shownAs) {
  try {
    QPDFWriter writer(*pdf_, shownAs.c_str(), file, false);
    writer.write();
  } catch (const std::exception& e) {
    throw StampError("cannot write " + shown(shownAs) + ": " + e.what());
  }
}

}  // namespace vz::stamp
