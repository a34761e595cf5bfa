/*
 * Loads a PDF into qpdf, draws seal pictures onto its pages, can reserve a signature field, and
 * writes the changes as an incremental update appended to the file's bytes as read. Loading
 * records each object's text in a snapshot. stamp and stampAcrossPages add content streams, page
 * resources, and one shared image and blend state. write then emits only the objects whose text
 * differs from the snapshot, plus the new signature dictionary with blank ByteRange and Contents
 * placeholders whose offsets it reports, and a cross-reference section chained to the previous
 * one. A repaired file without signatures is first rewritten whole; a signed one that needed
 * repair is refused. Positions come in millimetres of the page as seen after rotation, and
 * PageFrame maps them to user space.
 */
#include "plugin/stamp/pdf_stamp.h"

#include <qpdf/Buffer.hh>
#include <qpdf/Pl_Buffer.hh>
#include <qpdf/Pl_Flate.hh>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFExc.hh>
#include <qpdf/QPDFObjGen.hh>
#include <qpdf/QPDFObjectHandle.hh>
#include <qpdf/QPDFPageDocumentHelper.hh>
#include <qpdf/QPDFPageObjectHelper.hh>
#include <qpdf/QPDFWriter.hh>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "plugin/stamp/stamp_error.h"

namespace vz::stamp {
namespace {

// 72 points per inch divided by 25.4 mm per inch, about 2.8346 points per mm.
constexpr double kPointsPerMm = 72.0 / 25.4;
// A reader finds the header within the first 1024 bytes of the file.
constexpr std::size_t kHeaderWindow = 1024;
// seals() recognises stamped pages by these resource-name prefixes, so renaming them hides earlier
// stamps from it.
constexpr char kSealPrefix[] = "/VzSeal";
constexpr char kStripPrefix[] = "/VzStrip";
constexpr char kInkPrefix[] = "/VzInk";
constexpr int kWidgetFlags = 4 | 128;  // printed, locked
// Spaces reserved for the four ByteRange numbers, so that they can be written in place later
// without moving any offset.
constexpr std::size_t kByteRangeWidth = 64;
// Limits the /Kids nesting that signatures() follows.
constexpr int kMaxFieldDepth = 32;

using Matrix = std::array<double, 6>;

void requirePdfHeader(std::string_view head, const std::string& description) {
  // Only the first kHeaderWindow bytes are searched; a shorter file is searched whole.
  if (head.substr(0, kHeaderWindow).find("%PDF-") == std::string_view::npos) {
    throw StampError(description + " is not a PDF file");
  }
}

// A number in a content stream: fixed notation, whatever the process locale.
std::string number(double value) {
  std::array<char, 32> text{};
  // Fixed notation with four decimals, so 12.5 becomes "12.5000", and no exponent ever appears in
  // a content stream.
  const auto result = std::to_chars(text.data(), text.data() + text.size(), value, std::chars_format::fixed, 4);
  return std::string(text.data(), result.ptr);
}

std::string matrixText(const Matrix& m) {
  std::string text;
  // Six numbers, each followed by a space, so the text can be followed directly by an operator
  // such as cm.
  for (double v : m) text += number(v) + " ";
  return text;
}

std::array<double, 2> apply(const Matrix& m, double x, double y) {
  // PDF order [a b c d e f]: x' = a x + c y + e, y' = b x + d y + f.
  return {m[0] * x + m[2] * y + m[4], m[1] * x + m[3] * y + m[5]};
}

// The page as the reader sees it: the visible box in user space, the page's
// rotation (clockwise, a multiple of 90) and the size of its unit.
struct PageFrame {
  // frameOf stores the box so that x0 <= x1 and y0 <= y1.
  double x0 = 0, y0 = 0, x1 = 0, y1 = 0;
  int rotation = 0;
  double userUnit = 1.0;

  bool quarterTurn() const { return rotation == 90 || rotation == 270; }
  double unitsPerMm() const { return kPointsPerMm / userUnit; }
  // On a quarter turn the seen width is the box's height: a 595 x 842 unit box with /Rotate 90 is
  // 842 / 2.8346, about 297 mm, wide.
  double widthMm() const { return (quarterTurn() ? y1 - y0 : x1 - x0) / unitsPerMm(); }
  double heightMm() const { return (quarterTurn() ? x1 - x0 : y1 - y0) / unitsPerMm(); }

  // The seen page's axes in user space (rotation only).
  Matrix turn() const {
    switch (rotation) {
      // The first column is where the seen x axis points in user space: with 90 it points along
      // user +y.
      case 90: return {0, 1, -1, 0, 0, 0};
      case 180: return {-1, 0, 0, -1, 0, 0};
      case 270: return {0, -1, 1, 0, 0, 0};
      default: return {1, 0, 0, 1, 0, 0};
    }
  }
  // Millimetres of the seen page (origin lower left, y up) to user space.
  Matrix seenToUser() const {
    const Matrix t = turn();
    const double k = unitsPerMm();
    double e = x0, f = y0;  // where the seen origin lies
    // The corner that appears lower left: for 90 that is (x1, y0). There the seen point (10 mm, 0)
    // maps to user (x1, y0 + 10k).
    if (rotation == 90) e = x1, f = y0;
    if (rotation == 180) e = x1, f = y1;
    if (rotation == 270) e = x0, f = y1;
    return {t[0] * k, t[1] * k, t[2] * k, t[3] * k, e, f};
  }
};

PageFrame frameOf(QPDFPageObjectHelper& page) {
  // The crop box is preferred; the media box is used when the page has no valid crop box.
  QPDFObjectHandle box = page.getCropBox(false, false);
  if (!box.isRectangle()) box = page.getMediaBox(false);
  if (!box.isRectangle()) throw StampError("the page has no valid page box");
  const QPDFObjectHandle::Rectangle r = box.getArrayAsRectangle();
  PageFrame frame;
  frame.x0 = std::min(r.llx, r.urx), frame.x1 = std::max(r.llx, r.urx);
  frame.y0 = std::min(r.lly, r.ury), frame.y1 = std::max(r.lly, r.ury);
  QPDFObjectHandle rotate = page.getAttribute("/Rotate", false);
  // Negative values wrap into 0 to 359: -90 gives ((-90 % 360) + 360) % 360 = 270.
  if (rotate.isInteger()) frame.rotation = static_cast<int>(((rotate.getIntValue() % 360) + 360) % 360);
  if (frame.rotation % 90 != 0) frame.rotation = 0;  // readers ignore other values
  QPDFObjectHandle unit = page.getObjectHandle().getKey("/UserUnit");
  // A missing or non-positive /UserUnit leaves the unit at 1.
  if (unit.isNumber() && unit.getNumericValue() > 0) frame.userUnit = unit.getNumericValue();
  // The test is written negated so that NaN sizes are rejected as well.
  if (!(frame.widthMm() > 0 && frame.heightMm() > 0 && std::isfinite(frame.widthMm() * frame.heightMm()))) {
    throw StampError("the page has an empty page box");
  }
  return frame;
}

std::string deflate(const std::string& data) {
  Pl_Buffer buffer("deflated");
  Pl_Flate flate("deflate", &buffer, Pl_Flate::a_deflate);
  flate.write(reinterpret_cast<const unsigned char*>(data.data()), data.size());
  // finish flushes the compressor's last block into the buffer before it is read.
  flate.finish();
  const std::shared_ptr<Buffer> out = buffer.getBufferSharedPointer();
  return std::string(reinterpret_cast<const char*>(out->getBuffer()), out->getSize());
}

// The samples are 8 bits per component and stored compressed here, which is why /Filter is set to
// /FlateDecode.
QPDFObjectHandle imageStream(QPDF& pdf, int width, int height, const std::string& samples, const char* colourSpace) {
  QPDFObjectHandle image = pdf.newStream(deflate(samples));
  QPDFObjectHandle dict = image.getDict();
  dict.replaceKey("/Type", QPDFObjectHandle::newName("/XObject"));
  dict.replaceKey("/Subtype", QPDFObjectHandle::newName("/Image"));
  dict.replaceKey("/Width", QPDFObjectHandle::newInteger(width));
  dict.replaceKey("/Height", QPDFObjectHandle::newInteger(height));
  dict.replaceKey("/ColorSpace", QPDFObjectHandle::newName(colourSpace));
  dict.replaceKey("/BitsPerComponent", QPDFObjectHandle::newInteger(8));
  dict.replaceKey("/Filter", QPDFObjectHandle::newName("/FlateDecode"));
  return image;
}

// The page's own dictionary of one resource kind (copied when shared with
// other pages, so that they stay unchanged).
QPDFObjectHandle ownResources(QPDFPageObjectHelper& page, const std::string& kind) {
  // An indirect resources dictionary may be shared by several pages, so this page gets its own
  // shallow copy of it.
  QPDFObjectHandle resources = page.getAttribute("/Resources", true);
  if (!resources.isDictionary()) {
    resources = QPDFObjectHandle::newDictionary();
  } else if (resources.isIndirect()) {
    resources = resources.shallowCopy();
  }
  // It is set on the page object itself, where it takes precedence over any inherited /Resources.
  page.getObjectHandle().replaceKey("/Resources", resources);
  QPDFObjectHandle dict = resources.getKey(kind);
  // The subdictionary is copied too, so a new name is added to this page alone.
  dict = dict.isDictionary() ? dict.shallowCopy() : QPDFObjectHandle::newDictionary();
  resources.replaceKey(kind, dict);
  return dict;
}

std::string addResource(QPDFPageObjectHelper& page, const std::string& kind, const std::string& prefix,
                        const QPDFObjectHandle& object) {
  QPDFObjectHandle dict = ownResources(page, kind);
  int suffix = 1;
  // Picks a name starting with prefix that the dictionary does not yet hold, so a second stamp on
  // the same page does not replace the first.
  const std::string name = dict.getUniqueResourceName(prefix, suffix);
  dict.replaceKey(name, object);
  return name;
}

// A seal's box on the seen page in millimetres (origin lower left, y up).
struct Box {
  double x = 0, y = 0, w = 0, h = 0;
};

std::array<double, 2> sealSizeMm(const SealImage& image, double sizeMm) {
  // A size of 0 keeps the picture's own size; otherwise the longer side gets sizeMm. A 400 x 200
  // pixel picture at 40 mm becomes 40 x 20 mm.
  if (sizeMm == 0) return {image.widthMm, image.heightMm};
  const double longer = std::max(image.width, image.height);
  return {sizeMm * image.width / longer, sizeMm * image.height / longer};
}

std::array<int, 2> resolve(const PageSpan& span, int pages) {
  // kLastPage stands for the document's page count, at either end of the span.
  return {span.first == kLastPage ? pages : span.first, span.last == kLastPage ? pages : span.last};
}

std::string describe(QPDFObjectHandle& object) {
  // Streams are compared by their dictionary text, other objects by their fully resolved text.
  return object.isStream() ? "stream " + object.getDict().unparse() : object.unparseResolved();
}

// A missing or non-string value reads as empty.
std::string pdfString(QPDFObjectHandle object) { return object.isString() ? object.getUTF8Value() : ""; }

}  // namespace

// The text of every object as read, to tell which ones the update must carry.
struct PdfDocument::Snapshot {
  // Keyed by object number and generation.
  std::map<QPDFObjGen, std::string> text;
};

// A seal placed as the appearance of the signature to come.
struct PdfDocument::Widget {
  QPDFObjectHandle page;
  std::array<double, 4> rect{};
  // A form XObject drawn at the widget's rectangle.
  QPDFObjectHandle appearance;
};

PdfDocument::PdfDocument(const std::filesystem::path& path) : description_(path.string()) {
  // The file is opened at its end, so tellg gives its size.
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  if (!in) throw StampError("cannot open " + description_);
  const std::streamoff size = in.tellg();
  if (size < 0) throw StampError("cannot read " + description_);
  bytes_.resize(static_cast<std::size_t>(size));
  in.seekg(0);
  if (!in.read(bytes_.data(), size)) throw StampError("cannot read " + description_);
  load();
}

PdfDocument::PdfDocument(const std::uint8_t* bytes, std::size_t size, const std::string& description)
    : bytes_(reinterpret_cast<const char*>(bytes), size), description_(description) {
  load();
}

PdfDocument::~PdfDocument() = default;

void PdfDocument::load() {
  // Checked before qpdf runs, so a non-PDF file gets this plain message.
  requirePdfHeader(bytes_, description_);
  pdf_ = std::make_unique<QPDF>();
  // Warnings are not printed but are still collected; anyWarnings and getWarnings read them below.
  pdf_->setSuppressWarnings(true);
  try {
    pdf_->processMemoryFile(description_.c_str(), bytes_.data(), bytes_.size());
    if (pdf_->isEncrypted()) {
      throw StampError(description_ + " is encrypted: remove its encryption before stamping it");
    }
    pdf_->getAllPages();
    takeSnapshot();  // reads every object: a repair of the cross-reference table shows by now
    const bool warned = pdf_->anyWarnings();
    noteRepairs();
    // A damaged file that qpdf repaired is written out whole once, so that
    // the update follows a sound file. One with signatures must stay as it
    // is, and cannot take an update when its cross-reference data is broken:
    // readers of the update would rebuild it from the bytes (signatures
    // included) and may see other objects than were written.
    if (!lastStartXref(bytes_) || warned) {
      // A signed file with warnings but without a repair, and with a startxref, goes on unchanged.
      if (signatures().empty()) {
        normalise();
        takeSnapshot();
      } else if (!lastStartXref(bytes_) || repaired_) {
        throw damagedSignedFile();
      }
    }
  } catch (const StampError&) {
    // A StampError keeps its own message instead of being wrapped like the other errors below.
    throw;
  } catch (const QPDFExc& e) {
    if (e.getErrorCode() == qpdf_e_password) throw StampError(description_ + " is encrypted (password protected)");
    throw StampError(description_ + " cannot be read as a PDF file: " + e.getMessageDetail());
  } catch (const std::exception& e) {
    throw StampError(description_ + " cannot be read as a PDF file: " + e.what());
  }
}

// What each object was as read: the update writes only what changed since.
void PdfDocument::takeSnapshot() {
  // Replaces any earlier snapshot; after normalise, every object is recorded again against the new
  // bytes.
  snapshot_ = std::make_unique<Snapshot>();
  for (QPDFObjectHandle& object : pdf_->getAllObjects()) snapshot_->text[object.getObjGen()] = describe(object);
}

StampError PdfDocument::damagedSignedFile() const {
  return StampError(description_ + " is damaged: it cannot take an update without breaking its signatures");
}

// qpdf rebuilds a broken cross-reference table from the file's bytes, on
// opening or later, when an object is first resolved; it says so in a warning.
void PdfDocument::noteRepairs() {
  for (const QPDFExc& warning : pdf_->getWarnings()) {
    // A repair is recognised by the word in the warning text; once set, repaired_ stays true until
    // normalise.
    if (warning.getMessageDetail().find("reconstruct") != std::string::npos) repaired_ = true;
  }
}

void PdfDocument::normalise() {
  QPDFWriter writer(*pdf_);
  writer.setOutputMemory();
  // The whole repaired file goes to memory; these bytes become the original that the update is
  // appended to.
  writer.write();
  const std::shared_ptr<Buffer> written = writer.getBufferSharedPointer();
  std::string fresh(reinterpret_cast<const char*>(written->getBuffer()), written->getSize());
  pdf_.reset();  // it reads the old bytes in place
  bytes_ = std::move(fresh);
  pdf_ = std::make_unique<QPDF>();
  pdf_->setSuppressWarnings(true);
  pdf_->processMemoryFile(description_.c_str(), bytes_.data(), bytes_.size());
  pdf_->getAllPages();
  repaired_ = false;  // what the repair found is now written out soundly
}

int PdfDocument::pageCount() const { return static_cast<int>(pdf_->getAllPages().size()); }

PointMm PdfDocument::pageSizeMm(int page) const {
  // Pages are numbered from 1; at throws for a number outside the document.
  QPDFPageObjectHelper helper(pdf_->getAllPages().at(static_cast<std::size_t>(page - 1)));
  const PageFrame frame = frameOf(helper);
  return {frame.widthMm(), frame.heightMm()};
}

void PdfDocument::checkPlacement(const Placement& placement) const {
  const int pages = pageCount();
  if (pages == 0) throw StampError(description_ + " has no pages");
  // Written negated so that NaN is rejected; 0 means the picture's own size.
  if (!(placement.sizeMm >= 0 && placement.sizeMm <= 1000)) throw StampError("the seal size must be 0 to 1000 mm");
  // Without a span only the size is checked.
  if (!placement.pages) return;
  const auto [first, last] = resolve(*placement.pages, pages);
  for (int page : {first, last}) {
    if (page < 1 || page > pages) {
      throw StampError("page " + std::to_string(page) + " is out of range: " + description_ + " has " +
                       std::to_string(pages) + (pages == 1 ? " page" : " pages"));
    }
  }
  if (first > last) throw StampError("the pages " + std::to_string(first) + "-" + std::to_string(last) + " run backwards");
  if (!placement.centre) return;
  const PointMm at = *placement.centre;
  // The centre must lie on every page of the span, since the pages may differ in size.
  for (int page = first; page <= last; ++page) {
    const PointMm size = pageSizeMm(page);
    if (!(at.x >= 0 && at.x <= size.x && at.y >= 0 && at.y <= size.y)) {
      throw StampError("position " + number(at.x) + "," + number(at.y) + " mm lies outside page " +
                       std::to_string(page) + " (" + number(size.x) + " x " + number(size.y) + " mm)");
    }
  }
}

void PdfDocument::checkCrossPage(const CrossPage& crossPage) const {
  if (crossPage.strips < 2 || crossPage.strips > 1000) throw StampError("a cross-page seal needs 2 to 1000 strips");
  if (!crossPage.centreYMm) return;
  // The height is checked against every page, because a cross-page seal can reach any of them.
  for (int page = 1; page <= pageCount(); ++page) {
    const double height = pageSizeMm(page).y;
    if (!(*crossPage.centreYMm >= 0 && *crossPage.centreYMm <= height)) {
      throw StampError("height " + number(*crossPage.centreYMm) + " mm lies outside page " + std::to_string(page) +
                       " (" + number(height) + " mm high)");
    }
  }
}

QPDFObjectHandle& PdfDocument::inkState() {
  // Made once and indirect, so all pages and the widget share one graphics state; /Multiply
  // combines the seal's colours with whatever lies under it.
  if (!ink_) {
    QPDFObjectHandle state = QPDFObjectHandle::newDictionary();
    state.replaceKey("/Type", QPDFObjectHandle::newName("/ExtGState"));
    state.replaceKey("/BM", QPDFObjectHandle::newName("/Multiply"));
    ink_ = std::make_unique<QPDFObjectHandle>(pdf_->makeIndirectObject(state));
  }
  return *ink_;
}

// The picture, embedded once for the whole file.
QPDFObjectHandle& PdfDocument::imageObject(const SealImage& image) {
  // The cache is keyed by the SealImage's address, so a different object, even with the same
  // pixels, is embedded again. An alpha channel becomes the image's soft mask.
  if (!image_ || imageSource_ != &image) {
    QPDFObjectHandle xobject = imageStream(*pdf_, image.width, image.height, image.rgb, "/DeviceRGB");
    if (!image.alpha.empty()) {
      xobject.getDict().replaceKey("/SMask", imageStream(*pdf_, image.width, image.height, image.alpha, "/DeviceGray"));
    }
    image_ = std::make_unique<QPDFObjectHandle>(xobject);
    imageSource_ = &image;
  }
  return *image_;
}

namespace {

// Draws above the page's content, in millimetres of the seen page. The
// page's own content runs inside q ... Q, so whatever graphics state it
// leaves behind cannot move or clip the seal.
void drawOnPage(QPDF& pdf, QPDFPageObjectHelper& page, const PageFrame& frame, const std::string& ink,
                const std::string& body) {
  // The first stream, prepended, opens q before the page's content; this one closes it with Q and
  // then draws in its own q ... Q. The leading newline keeps its first token apart from the last
  // token of the previous stream.
  const std::string draw = "\nQ\nq\n" + ink + " gs\n" + matrixText(frame.seenToUser()) + "cm\n" + body + "Q\n";
  page.addPageContents(pdf.newStream("q\n"), true);
  page.addPageContents(pdf.newStream(draw), false);
}

std::string imageAt(const Box& box, const std::string& name) {
  // An image fills the unit square, so cm scales it to w x h mm and moves it to (x, y): a box of
  // (150, 247, 40, 40) gives "40.0000 0 0 40.0000 150.0000 247.0000 cm".
  return number(box.w) + " 0 0 " + number(box.h) + " " + number(box.x) + " " + number(box.y) + " cm\n" + name + " Do\n";
}

}  // namespace

void PdfDocument::stamp(const SealImage& image, const Placement& placement, bool asSignature) {
  checkPlacement(placement);
  // A placement without pages is only checked.
  if (!placement.pages) return;
  const auto [first, last] = resolve(*placement.pages, pageCount());
  const auto [wMm, hMm] = sealSizeMm(image, placement.sizeMm);
  const std::vector<QPDFPageObjectHelper> pages = QPDFPageDocumentHelper(*pdf_).getAllPages();
  for (int pageNumber = first; pageNumber <= last; ++pageNumber) {
    QPDFPageObjectHelper page = pages.at(static_cast<std::size_t>(pageNumber - 1));
    const PageFrame frame = frameOf(page);
    const double pageW = frame.widthMm(), pageH = frame.heightMm();
    PointMm centre;
    if (placement.centre) {
      centre = *placement.centre;
    } else {
      // By default the seal sits kEdgeMarginMm from the right and top edges, or is centred on an
      // axis where the seal and two margins do not fit.
      centre.x = pageW > wMm + 2 * kEdgeMarginMm ? pageW - kEdgeMarginMm - wMm / 2 : pageW / 2;
      centre.y = pageH > hMm + 2 * kEdgeMarginMm ? pageH - kEdgeMarginMm - hMm / 2 : pageH / 2;
    }
    // The placement's y counts from the top and the box's from the bottom: with a page 297 mm
    // high, a centre y of 30 and a height of 40, box y = 297 - 30 - 20 = 247.
    const Box box{centre.x - wMm / 2, pageH - centre.y - hMm / 2, wMm, hMm};
    // The last page of the span gets the widget and is not drawn on; the earlier pages are drawn
    // as usual.
    if (asSignature && pageNumber == last) {
      // The signature's widget: its rectangle in user space and an upright
      // appearance, turned against the page's rotation.
      const Matrix toUser = frame.seenToUser();
      // All four corners are mapped and their bounding box taken, because a rotation can swap
      // which corner is lowest.
      double llx = HUGE_VAL, lly = HUGE_VAL, urx = -HUGE_VAL, ury = -HUGE_VAL;
      for (const auto& [cx, cy] : {std::array<double, 2>{box.x, box.y}, {box.x + box.w, box.y},
                                   {box.x, box.y + box.h}, {box.x + box.w, box.y + box.h}}) {
        const auto [ux, uy] = apply(toUser, cx, cy);
        llx = std::min(llx, ux), lly = std::min(lly, uy), urx = std::max(urx, ux), ury = std::max(ury, uy);
      }
      // The form is measured in user units, so its BBox is the seal's size in millimetres times
      // unitsPerMm.
      const double k = frame.unitsPerMm(), w = box.w * k, h = box.h * k;
      // The names point into the form's own resources below, so they need no unique suffix.
      QPDFObjectHandle form = pdf_->newStream("q /VzInk gs " + number(w) + " 0 0 " + number(h) + " 0 0 cm /VzSeal Do Q\n");
      QPDFObjectHandle dict = form.getDict();
      dict.replaceKey("/Type", QPDFObjectHandle::newName("/XObject"));
      dict.replaceKey("/Subtype", QPDFObjectHandle::newName("/Form"));
      dict.replaceKey("/BBox", QPDFObjectHandle::newArray(QPDFObjectHandle::Rectangle(0, 0, w, h)));
      dict.replaceKey("/Matrix", QPDFObjectHandle::newArray(QPDFObjectHandle::Matrix(
                                     frame.turn()[0], frame.turn()[1], frame.turn()[2], frame.turn()[3], 0, 0)));
      QPDFObjectHandle resources = QPDFObjectHandle::newDictionary();
      QPDFObjectHandle xobjects = QPDFObjectHandle::newDictionary(), states = QPDFObjectHandle::newDictionary();
      xobjects.replaceKey("/VzSeal", imageObject(image));
      states.replaceKey("/VzInk", inkState());
      resources.replaceKey("/XObject", xobjects);
      resources.replaceKey("/ExtGState", states);
      dict.replaceKey("/Resources", resources);
      // Only one widget is kept; a later stamp with asSignature replaces it.
      widget_ = std::make_unique<Widget>(Widget{page.getObjectHandle(), {llx, lly, urx, ury}, form});
      continue;
    }
    // Each normal page gets the ink state and the image under names that are new on that page.
    const std::string ink = addResource(page, "/ExtGState", kInkPrefix, inkState());
    const std::string name = addResource(page, "/XObject", kSealPrefix, imageObject(image));
    drawOnPage(*pdf_, page, frame, ink, imageAt(box, name));
  }
}

bool PdfDocument::stampAcrossPages(const SealImage& image, const CrossPage& crossPage, double sizeMm) {
  checkCrossPage(crossPage);
  const std::vector<QPDFPageObjectHelper> pages = QPDFPageDocumentHelper(*pdf_).getAllPages();
  const int count = static_cast<int>(pages.size());
  // With fewer than 2 pages nothing is drawn, and false tells the caller so.
  if (count < 2) return false;
  const auto [wMm, hMm] = sealSizeMm(image, sizeMm);
  // Groups of at most `strips` pages, as even as they come (21 pages by 20:
  // 11 and 10, never a group of one page).
  const int groups = (count + crossPage.strips - 1) / crossPage.strips;
  int index = 0;
  for (int group = 0; group < groups; ++group) {
    // The first count % groups groups take one page more: 45 pages by 20 strips give 3 groups of
    // 15.
    const int size = count / groups + (group < count % groups ? 1 : 0);
    const double stripW = wMm / size;
    for (int strip = 0; strip < size; ++strip, ++index) {
      QPDFPageObjectHelper page = pages.at(static_cast<std::size_t>(index));
      const PageFrame frame = frameOf(page);
      const double pageW = frame.widthMm(), pageH = frame.heightMm();
      const double centreY = crossPage.centreYMm ? *crossPage.centreYMm : pageH / 2;
      // Strip `strip` of the picture lies on the page's right edge.
      const Box box{pageW - (strip + 1) * stripW, pageH - centreY - hMm / 2, wMm, hMm};
      // The clip rectangle is the page's rightmost stripW at the seal's height; "W n" sets the
      // clip without painting anything.
      const std::string clip = number(pageW - stripW) + " " + number(box.y) + " " + number(stripW) + " " +
                               number(hMm) + " re W n\n";
      const std::string ink = addResource(page, "/ExtGState", kInkPrefix, inkState());
      const std::string name = addResource(page, "/XObject", kStripPrefix, imageObject(image));
      drawOnPage(*pdf_, page, frame, ink, clip + imageAt(box, name));
    }
  }
  return true;
}

UpdatedFile PdfDocument::update() { return write(std::nullopt); }

// Both public writers use write; only a request adds the signature field.
UpdatedFile PdfDocument::updateWithSignature(const SignatureRequest& request) { return write(request); }

UpdatedFile PdfDocument::write(const std::optional<SignatureRequest>& signature) {
  std::optional<QPDFObjGen> signatureObject;
  if (signature) {
    QPDFObjectHandle dictionary = QPDFObjectHandle::newDictionary();
    dictionary.replaceKey("/Type", QPDFObjectHandle::newName("/Sig"));
    // Holds only /Type here; write puts its own text for this object, with the placeholders, in
    // its place.
    QPDFObjectHandle sig = pdf_->makeIndirectObject(dictionary);
    signatureObject = sig.getObjGen();

    QPDFObjectHandle root = pdf_->getRoot();
    QPDFObjectHandle form = root.getKey("/AcroForm");
    if (!form.isDictionary()) {
      form = QPDFObjectHandle::newDictionary();
      root.replaceKey("/AcroForm", form);
    }
    QPDFObjectHandle fields = form.getKey("/Fields");
    if (!fields.isArray()) {
      fields = QPDFObjectHandle::newArray();
      form.replaceKey("/Fields", fields);
    }
    std::set<std::string> names;
    for (const PdfSignature& existing : signatures()) names.insert(existing.field);
    for (int i = 0; i < fields.getArrayNItems(); ++i) names.insert(pdfString(fields.getArrayItem(i).getKey("/T")));
    std::string name;
    // Takes the first of Signature1, Signature2 and so on that no signature field, nested ones
    // included, and no top-level field /T uses yet.
    for (int n = 1; name.empty() || names.count(name) != 0; ++n) name = "Signature" + std::to_string(n);

    // Without a widget the field goes on page 1 with a zero rectangle, which leaves the signature
    // without a visible appearance.
    const QPDFObjectHandle page = widget_ ? widget_->page : pdf_->getAllPages().at(0);
    QPDFObjectHandle field = QPDFObjectHandle::newDictionary();
    field.replaceKey("/Type", QPDFObjectHandle::newName("/Annot"));
    field.replaceKey("/Subtype", QPDFObjectHandle::newName("/Widget"));
    field.replaceKey("/FT", QPDFObjectHandle::newName("/Sig"));
    field.replaceKey("/T", QPDFObjectHandle::newUnicodeString(name));
    field.replaceKey("/F", QPDFObjectHandle::newInteger(kWidgetFlags));
    field.replaceKey("/V", sig);
    field.replaceKey("/P", page);
    const auto rect = widget_ ? widget_->rect : std::array<double, 4>{0, 0, 0, 0};
    field.replaceKey("/Rect", QPDFObjectHandle::newArray(QPDFObjectHandle::Rectangle(rect[0], rect[1], rect[2], rect[3])));
    if (widget_) {
      QPDFObjectHandle appearance = QPDFObjectHandle::newDictionary();
      appearance.replaceKey("/N", widget_->appearance);
      field.replaceKey("/AP", appearance);
    }
    field = pdf_->makeIndirectObject(field);
    fields.appendItem(field);
    // The value 3 sets both flag bits: signatures exist, and the file should only be appended to.
    form.replaceKey("/SigFlags", QPDFObjectHandle::newInteger(3));
    QPDFObjectHandle pageObject = page;
    QPDFObjectHandle annots = pageObject.getKey("/Annots");
    if (!annots.isArray()) {
      annots = QPDFObjectHandle::newArray();
      pageObject.replaceKey("/Annots", annots);
    }
    // The field is also listed in the page's /Annots, which makes it a widget on that page.
    annots.appendItem(field);
  }

  UpdatedFile out;
  out.original = bytes_;
  std::string& text = out.update;
  // A newline is added when the original does not end in one, so the first "obj" starts on its own
  // line.
  if (!bytes_.empty() && bytes_.back() != '\n' && bytes_.back() != '\r') text += '\n';
  // Offsets are counted in the final file: the original's length plus the update text so far.
  const auto at = [&] { return bytes_.size() + text.size(); };
  std::map<int, std::pair<std::size_t, int>> offsets;  // object number: offset, generation
  int highest = 0;
  for (QPDFObjectHandle& object : pdf_->getAllObjects()) {
    const QPDFObjGen id = object.getObjGen();
    highest = std::max(highest, id.getObj());
    const bool isSignature = signatureObject && id == *signatureObject;
    if (!isSignature) {
      const auto known = snapshot_->text.find(id);
      // Objects that are unchanged are skipped; new objects have no snapshot entry and are
      // written, and the signature object is always written.
      if (known != snapshot_->text.end() && known->second == describe(object)) continue;
    }
    offsets[id.getObj()] = {at(), id.getGen()};
    text += std::to_string(id.getObj()) + " " + std::to_string(id.getGen()) + " obj\n";
    if (isSignature) {
      SignaturePlaceholder placeholder;
      text += "<< /Type /Sig /Filter /Adobe.PPKLite /SubFilter /ETSI.CAdES.detached /M (" +
                   signature->signingTime + ") /ByteRange [";
      placeholder.byteRangeAt = at();
      placeholder.byteRangeWidth = kByteRangeWidth;
      text += std::string(kByteRangeWidth, ' ') + "] /Contents ";
      placeholder.contentsAt = at();
      // The width counts the angle brackets too: a capacity of 8192 bytes gives 16384 zeros and a
      // width of 16386.
      placeholder.contentsWidth = 2 * signature->capacity + 2;
      text += "<" + std::string(2 * signature->capacity, '0') + "> >>";
      out.signature = placeholder;
    } else if (object.isStream()) {
      const std::shared_ptr<Buffer> data = object.getRawStreamData();
      QPDFObjectHandle dict = object.getDict().shallowCopy();
      // The stream keeps its raw, still-encoded data with its filters, and /Length is set to that
      // data's size.
      dict.replaceKey("/Length", QPDFObjectHandle::newInteger(static_cast<long long>(data->getSize())));
      text += dict.unparse() + "\nstream\n";
      text.append(reinterpret_cast<const char*>(data->getBuffer()), data->getSize());
      text += "\nendstream";
    } else {
      text += object.unparseResolved();
    }
    text += "\nendobj\n";
  }
  // When nothing changed, the update is empty, even of the newline added above.
  if (offsets.empty()) {
    text.clear();
    return out;
  }

  const std::size_t xref = at();
  text += "xref\n";
  // Consecutive object numbers share a subsection: objects 5, 6, 7 and 12 give "5 3" and "12 1".
  for (auto run = offsets.begin(); run != offsets.end();) {
    auto end = std::next(run);
    while (end != offsets.end() && end->first == std::prev(end)->first + 1) ++end;
    text += std::to_string(run->first) + " " + std::to_string(std::distance(run, end)) + "\n";
    for (; run != end; ++run) {
      char entry[24];
      // Each entry is 20 bytes: a 10-digit offset, a space, a 5-digit generation, a space, "n", a
      // space and a newline.
      std::snprintf(entry, sizeof entry, "%010llu %05d n \n", static_cast<unsigned long long>(run->second.first),
                    run->second.second);
      text += entry;
    }
  }
  QPDFObjectHandle trailer = pdf_->getTrailer();
  // Size is one more than the highest object number, and never below the file's earlier /Size.
  long long size = highest + 1;
  if (trailer.getKey("/Size").isInteger()) size = std::max(size, trailer.getKey("/Size").getIntValue());
  text += "trailer\n<< /Size " + std::to_string(size) + " /Root " + trailer.getKey("/Root").unparse();
  if (trailer.hasKey("/Info")) text += " /Info " + trailer.getKey("/Info").unparse();
  if (trailer.getKey("/ID").isArray()) text += " /ID " + trailer.getKey("/ID").unparseResolved();
  text += " /Prev " + std::to_string(lastStartXref(bytes_).value_or(0)) + " >>\nstartxref\n" +
               std::to_string(xref) + "\n%%EOF\n";
  // Checked after the text is built, because resolving objects while writing can still set off a
  // repair; the update is then thrown away with the error.
  requireSoundCrossReference();
  return out;
}

// Every object was read when the file was loaded; should one read for the
// update still have needed the table rebuilt, the update is not written.
void PdfDocument::requireSoundCrossReference() {
  noteRepairs();
  if (repaired_) throw damagedSignedFile();
}

std::vector<PdfSignature> PdfDocument::signatures() const {
  // Maps each page object to its 1-based number, for the /P lookups below.
  std::map<QPDFObjGen, int> pageNumbers;
  int counted = 0;
  for (const QPDFObjectHandle& page : pdf_->getAllPages()) pageNumbers[page.getObjGen()] = ++counted;

  std::vector<PdfSignature> found;
  std::set<QPDFObjGen> seen;
  std::function<void(QPDFObjectHandle, int)> visit = [&](QPDFObjectHandle field, int depth) {
    if (depth > kMaxFieldDepth || !field.isDictionary()) return;
    // The seen set stops cycles through indirect fields, and the depth limit stops deep direct
    // nesting.
    if (field.isIndirect() && !seen.insert(field.getObjGen()).second) return;
    QPDFObjectHandle kids = field.getKey("/Kids");
    if (kids.isArray()) {
      for (int i = 0; i < kids.getArrayNItems(); ++i) visit(kids.getArrayItem(i), depth + 1);
    }
    QPDFObjectHandle value = field.getKey("/V");
    // Kids are visited before this test, so a parent that is not a signature still yields its
    // signature children; only an /FT on the field itself counts.
    if (!field.getKey("/FT").isNameAndEquals("/Sig") || !value.isDictionary()) return;
    PdfSignature signature;
    signature.field = pdfString(field.getKey("/T"));
    const auto page = pageNumbers.find(field.getKey("/P").getObjGen());
    // When /P is missing or points to no page, the signature keeps its default page.
    if (page != pageNumbers.end()) signature.page = page->second;
    if (value.getKey("/SubFilter").isName()) signature.subFilter = value.getKey("/SubFilter").getName();
    QPDFObjectHandle range = value.getKey("/ByteRange");
    if (range.isArray()) {
      // At most eight items are kept, and an item that is not an integer is recorded as -1.
      for (int i = 0; i < range.getArrayNItems() && i < 8; ++i) {
        QPDFObjectHandle item = range.getArrayItem(i);
        signature.byteRange.push_back(item.isInteger() ? item.getIntValue() : -1);
      }
    }
    if (value.getKey("/Contents").isString()) signature.contents = value.getKey("/Contents").getStringValue();
    signature.signingTime = pdfString(value.getKey("/M"));
    found.push_back(std::move(signature));
  };
  QPDFObjectHandle fields = pdf_->getRoot().getKey("/AcroForm").getKey("/Fields");
  if (fields.isArray()) {
    for (int i = 0; i < fields.getArrayNItems(); ++i) visit(fields.getArrayItem(i), 0);
  }
  return found;
}

std::vector<SealMark> PdfDocument::seals() const {
  std::vector<SealMark> marks;
  int pageNumber = 0;
  for (QPDFPageObjectHelper& page : QPDFPageDocumentHelper(*pdf_).getAllPages()) {
    ++pageNumber;
    QPDFObjectHandle xobjects = page.getAttribute("/Resources", false).getKey("/XObject");
    if (!xobjects.isDictionary()) continue;
    for (const std::string& key : xobjects.getKeys()) {
      // Names are compared with the leading slash included; strips are marked true, so a
      // cross-page seal counts once on each page it touches.
      if (key.rfind(kSealPrefix, 0) == 0) marks.push_back({pageNumber, false});
      if (key.rfind(kStripPrefix, 0) == 0) marks.push_back({pageNumber, true});
    }
  }
  return marks;
}

}  // namespace vz::stamp
