/*
 * Picture helpers for seals. decodePicture and encodeBmp work in memory through QBuffer, and
 * stretchToPreview paints any image onto a white 160 x 160 RGB32 canvas. previewThroughTempFiles
 * chains decoding, stretching and BMP saving through two fixed file names in the private temporary
 * directory. Because the names are fixed, each call replaces the previous call's files.
 */
#include "seals/manager/seal_picture.h"

#include <QBuffer>
#include <QImageReader>
#include <QPainter>
#include <exception>
#include <filesystem>
#include <fstream>

#include "common/temp_dir.h"

namespace vz::seals {
namespace {

constexpr char kPictureFile[] = "orvtmp.gif";
constexpr char kBitmapFile[] = "orvtmp.bmp";

bool writeBytes(const std::filesystem::path& path, std::span<const std::uint8_t> bytes) {
  // trunc empties any longer earlier file. The stream state after close() reports a failed open,
  // write or close together.
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  out.close();
  return static_cast<bool>(out);
}

QString qtPath(const std::filesystem::path& path) { return QString::fromStdString(path.string()); }

}  // namespace

QImage decodePicture(std::span<const std::uint8_t> pictureBytes) {
  QByteArray data(reinterpret_cast<const char*>(pictureBytes.data()), static_cast<qsizetype>(pictureBytes.size()));
  QBuffer buffer(&data);
  QImageReader reader(&buffer);
  reader.setDecideFormatFromContent(true);
  return reader.read();
}

QImage stretchToPreview(const QImage& picture) {
  QImage preview(kPreviewSide, kPreviewSide, QImage::Format_RGB32);
  // Format_RGB32 has no alpha, so transparent parts of the picture come out white.
  preview.fill(Qt::white);
  QPainter painter(&preview);
  painter.setRenderHint(QPainter::SmoothPixmapTransform);
  // With no source rectangle the whole picture fills the target; a 320 x 160 picture is squeezed
  // to half its width.
  painter.drawImage(QRect(0, 0, kPreviewSide, kPreviewSide), picture);
  return preview;
}

std::optional<QByteArray> encodeBmp(const QImage& image) {
  QByteArray bytes;
  QBuffer buffer(&bytes);
  // Opening the buffer and saving both have to succeed; either failure gives nothing.
  if (!buffer.open(QIODevice::WriteOnly) || !image.save(&buffer, "BMP")) return std::nullopt;
  return bytes;
}

QPixmap previewThroughTempFiles(std::span<const std::uint8_t> pictureBytes) {
  std::filesystem::path dir;
  try {
    // A directory that cannot be had yields a null pixmap, with no message here.
    dir = privateTempDir();
  } catch (const std::exception&) {
    return {};
  }
  std::error_code ignored;
  // Errors are ignored: a missing file is the normal case.
  std::filesystem::remove(dir / kPictureFile, ignored);
  std::filesystem::remove(dir / kBitmapFile, ignored);
  if (!writeBytes(dir / kPictureFile, pictureBytes)) return {};

  QImageReader reader(qtPath(dir / kPictureFile));
  reader.setDecideFormatFromContent(true);  // named .gif, decoded by what it holds
  const QImage picture = reader.read();
  if (picture.isNull() || !stretchToPreview(picture).save(qtPath(dir / kBitmapFile), "BMP")) return {};
  // Read through QImage: QPixmap::load would answer from its cache, keyed by
  // path and modification time, and show the previous seal's picture.
  QImage bitmap;
  if (!bitmap.load(qtPath(dir / kBitmapFile), "BMP")) return {};
  return QPixmap::fromImage(bitmap);
}

}  // namespace vz::seals
