// Making a picture file fit under a size limit in bytes (NarrowImage).
#pragma once

#include <QSize>
#include <cstdint>
#include <filesystem>
#include <functional>

namespace vz::transfer {

// Called with the size of each shrinking attempt before it is encoded.
using AttemptObserver = std::function<void(QSize)>;

// A source shorter than limit is decoded and stored in the format that the
// destination's extension names. Any other is redrawn at 90 %, 80 %, … 10 %
// and finally 1 × 1 pixel of its size (area-averaged) and encoded as JPEG
// with the encoder's default quality until the encoding is shorter than
// limit; only that result is stored, whatever the destination's extension.
// The destination is replaced atomically and only by an accepted result.
// False on every failure; nothing is shown.
bool narrowImage(const std::filesystem::path& source, std::int64_t limit, const std::filesystem::path& destination,
                 const AttemptObserver& attempted = {});

// The size of the attempt at scale tenths: each side cut toward zero, and a
// side of zero gives a 1 × 1 picture.
QSize attemptSize(QSize original, int scale);

}  // namespace vz::transfer
