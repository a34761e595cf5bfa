// The 160 x 160 pictures of seals: the preview before an installation and
// the picture of an installed seal, each stretched whole onto 160 x 160
// pixels of 32 bits (the aspect ratio is not kept).
#pragma once

#include <QByteArray>
#include <QImage>
#include <QPixmap>
#include <cstdint>
#include <optional>
#include <span>

namespace vz::seals {

inline constexpr int kPreviewSide = 160;

// The picture bytes decoded by their content (any format Qt reads); a null
// image when they do not decode.
QImage decodePicture(std::span<const std::uint8_t> pictureBytes);

// The whole picture stretched onto a 160 x 160, 32-bit image.
QImage stretchToPreview(const QImage& picture);

// BMP file bytes of an image; nothing when it cannot be encoded.
std::optional<QByteArray> encodeBmp(const QImage& image);

// The picture of an installed seal as the seal manager shows it: the bytes
// written to "orvtmp.gif" in the private temporary directory, decoded,
// stretched, saved as "orvtmp.bmp" and loaded from there (both files stay).
// A null pixmap when any step fails.
QPixmap previewThroughTempFiles(std::span<const std::uint8_t> pictureBytes);

}  // namespace vz::seals
