#include "plugin/stamp/seal_image.h"

#include <QBuffer>
#include <QByteArray>
#include <QImage>
#include <QImageReader>

#include <algorithm>

#include "plugin/stamp/stamp_error.h"

namespace vz::stamp {
namespace {

// A seal is a few centimetres across: this is far beyond any real one, and
// keeps a hostile picture from costing the host hundreds of megabytes.
constexpr int kMaxSide = 2048;
// Pixels at least this light in every channel are paper, not ink: fully
// transparent from kPaper up, fading in from kPaperEdge.
constexpr int kPaper = 250, kPaperEdge = 220;
constexpr double kDefaultDotsPerMetre = 96 / 0.0254;

// The alpha a pixel keeps once paper white is taken out.
std::uint8_t inkAlpha(const uchar* pixel) {
  const int lightest = std::min({pixel[0], pixel[1], pixel[2]});
  if (lightest <= kPaperEdge) return pixel[3];
  if (lightest >= kPaper) return 0;
  return static_cast<std::uint8_t>(pixel[3] * (kPaper - lightest) / (kPaper - kPaperEdge));
}

double millimetres(int pixels, int dotsPerMetre) {
  return pixels * 1000.0 / (dotsPerMetre > 0 ? dotsPerMetre : kDefaultDotsPerMetre);
}

QByteArray asByteArray(const std::vector<std::uint8_t>& bytes) {
  return QByteArray::fromRawData(reinterpret_cast<const char*>(bytes.data()), static_cast<qsizetype>(bytes.size()));
}

}  // namespace

SealImage decodeSealImage(const std::vector<std::uint8_t>& picture) {
  QByteArray data = asByteArray(picture);
  QBuffer buffer(&data);
  buffer.open(QIODevice::ReadOnly);
  QImageReader reader(&buffer);
  const QSize size = reader.size();
  if (size.width() > kMaxSide || size.height() > kMaxSide) {
    throw StampError("the seal picture is too large (" + std::to_string(size.width()) + " x " +
                     std::to_string(size.height()) + " pixels)");
  }
  QImage image;
  if (!reader.read(&image) || image.isNull()) {
    throw StampError("the seal picture on the key cannot be decoded: " + reader.errorString().toStdString());
  }
  if (image.width() > kMaxSide || image.height() > kMaxSide) throw StampError("the seal picture is too large");
  image = image.convertToFormat(QImage::Format_RGBA8888);  // not premultiplied: the colours stay as drawn

  SealImage out;
  out.width = image.width();
  out.height = image.height();
  out.widthMm = millimetres(out.width, image.dotsPerMeterX());
  out.heightMm = millimetres(out.height, image.dotsPerMeterY());
  const auto pixels = static_cast<std::size_t>(out.width) * static_cast<std::size_t>(out.height);
  out.rgb.reserve(pixels * 3);
  out.alpha.reserve(pixels);
  bool opaque = true;
  for (int y = 0; y < out.height; ++y) {
    const uchar* row = image.constScanLine(y);
    for (int x = 0; x < out.width; ++x) {
      const uchar* pixel = row + 4 * x;
      out.rgb.append(reinterpret_cast<const char*>(pixel), 3);
      const std::uint8_t alpha = inkAlpha(pixel);
      out.alpha.push_back(static_cast<char>(alpha));
      opaque = opaque && alpha == 0xFF;
    }
  }
  if (opaque) out.alpha.clear();
  return out;
}

std::string pictureExtension(const std::vector<std::uint8_t>& picture) {
  QByteArray data = asByteArray(picture);
  QBuffer buffer(&data);
  buffer.open(QIODevice::ReadOnly);
  const QByteArray format = QImageReader::imageFormat(&buffer);
  if (format.isEmpty()) return "bin";
  return format == "jpeg" ? "jpg" : format.toStdString();
}

}  // namespace vz::stamp
