/*
 * Shrinks a picture file under a byte limit. narrowImage checks the source's length first: a
 * source shorter than the limit is decoded and re-encoded whole in the format the destination's
 * extension names (convertWhole); any other goes to shrink, which stretches freshly decoded copies
 * to ever smaller sizes from attemptSize and encodes each as JPEG until one is short enough.
 * Encoding happens in memory, and store writes the destination once, replacing it atomically with
 * the accepted bytes.
 */
#include "transfer/convert/narrow_image.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <QBuffer>
#include <QByteArray>
#include <QImage>
#include <QImageReader>
#include <QImageWriter>
#include <QPainter>
#include <exception>
#include <optional>
#include <span>

#include "common/atomic_file.h"
#include "common/unique_fd.h"

namespace vz::transfer {
namespace {

// Attempts start at nine tenths of the source size and count down to scale 0, which attemptSize
// turns into 1 × 1.
constexpr int kFirstScale = 9;
constexpr unsigned kPictureMode = 0644;

// The source's length in bytes (64-bit), or nothing when it cannot be opened for reading.
std::optional<std::int64_t> readableLength(const std::filesystem::path& path) {
  // A path that cannot be opened or stat'ed, or that is not a regular file (a directory, say),
  // gives nothing.
  const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  struct stat status {};
  if (!fd || ::fstat(fd.get(), &status) != 0 || !S_ISREG(status.st_mode)) return std::nullopt;
  return static_cast<std::int64_t>(status.st_size);
}

QImage decode(const std::filesystem::path& path) {
  QImageReader reader(QString::fromStdString(path.string()));
  return reader.read();
}

std::optional<QByteArray> encode(const QImage& image, const QByteArray& format) {
  QByteArray bytes;
  QBuffer buffer(&bytes);
  if (!buffer.open(QIODevice::WriteOnly)) return std::nullopt;
  // The encoder writes into bytes through the buffer, so nothing reaches the disk before store.
  QImageWriter writer(&buffer, format);
  if (!writer.write(image)) return std::nullopt;
  return bytes;
}

bool store(const std::filesystem::path& path, const QByteArray& bytes) {
  try {
    // Replaced atomically with mode 0644; the exception from a failed write becomes false.
    writeFileAtomically(path, std::span(reinterpret_cast<const std::uint8_t*>(bytes.constData()),
                                        static_cast<std::size_t>(bytes.size())),
                        kPictureMode);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

// The encoder that the destination's extension names, or nothing.
std::optional<QByteArray> formatFor(const std::filesystem::path& destination) {
  std::string extension = destination.extension().string();
  // An extension shorter than two characters (none, or a bare ".") names no encoder.
  if (extension.size() < 2) return std::nullopt;
  // Lower-cased so that "photo.JPG" selects "jpg", which must be among the formats Qt lists as
  // writable.
  const QByteArray format = QByteArray::fromStdString(extension.substr(1)).toLower();
  if (!QImageWriter::supportedImageFormats().contains(format)) return std::nullopt;
  return format;
}

bool convertWhole(const std::filesystem::path& source, const std::filesystem::path& destination) {
  const std::optional<QByteArray> format = formatFor(destination);
  // The format is checked before decoding, so an unsupported extension fails without reading the
  // picture.
  if (!format) return false;
  const QImage image = decode(source);
  if (image.isNull()) return false;
  const std::optional<QByteArray> bytes = encode(image, *format);
  return bytes && store(destination, *bytes);
}

// The whole picture stretched over a true-colour picture of the given size;
// transparent parts become black, as on a fresh device bitmap.
QImage stretched(const QImage& source, QSize size) {
  // The aspect ratio is not kept: each side is scaled separately to the attempt size.
  const QImage scaled = source.scaled(size, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
  if (!scaled.hasAlphaChannel()) return scaled.convertToFormat(QImage::Format_RGB32);
  QImage canvas(size, QImage::Format_RGB32);
  // A null canvas, for a size that cannot be allocated, is returned as it is and makes shrink
  // fail.
  if (canvas.isNull()) return canvas;
  canvas.fill(Qt::black);
  QPainter painter(&canvas);
  painter.drawImage(0, 0, scaled);
  return canvas;
}

bool shrink(const std::filesystem::path& source, std::int64_t limit, const std::filesystem::path& destination,
            const AttemptObserver& attempted) {
  // scale takes the values 9, 8, … 1, 0, ten attempts; when even the 1 × 1 encoding is not shorter
  // than limit, nothing is written and the result is false.
  for (int scale = kFirstScale; scale >= 0; --scale) {
    // Each attempt starts from the source file, never from the previous result.
    const QImage original = decode(source);
    if (original.isNull()) return false;
    const QSize size = attemptSize(original.size(), scale);
    if (attempted) attempted(size);
    const QImage working = stretched(original, size);
    if (working.isNull()) return false;
    const std::optional<QByteArray> jpeg = encode(working, "jpeg");
    if (!jpeg) return false;
    // Strictly shorter: an encoding exactly limit bytes long is rejected and the next, smaller
    // size is tried.
    if (jpeg->size() < limit) return store(destination, *jpeg);
  }
  return false;
}

}  // namespace

QSize attemptSize(QSize original, int scale) {
  // Integer division cuts toward zero: 1000 × 750 at scale 9 gives 900 × 675, and 15 × 4 at scale
  // 2 gives 3 × 0.
  const int width = original.width() * scale / 10;
  const int height = original.height() * scale / 10;
  // When either side reaches zero the whole attempt becomes 1 × 1, so 3 × 0 gives 1 × 1, not 3 ×
  // 1.
  if (width == 0 || height == 0) return {1, 1};
  return {width, height};
}

bool narrowImage(const std::filesystem::path& source, std::int64_t limit, const std::filesystem::path& destination,
                 const AttemptObserver& attempted) {
  const std::optional<std::int64_t> length = readableLength(source);
  if (!length) return false;
  // A length equal to limit is not shorter and goes to shrink, as does any source when limit is
  // zero or below, where no attempt can succeed.
  if (*length < limit) return convertWhole(source, destination);
  return shrink(source, limit, destination, attempted);
}

}  // namespace vz::transfer
