/*
 * Makes the demo's inputs from code: a one-entry zip written byte by byte, a red seal painted with
 * Qt, and a one-page contract drawn through QPdfWriter. The zip side fills two LittleEndian
 * buffers side by side, local headers with data in one and the central directory in the other,
 * then appends an end record that points back at the directory. The picture and the PDF paint with
 * QPainter, so they need a Qt GUI application with fonts. Each writer throws std::runtime_error
 * when its output cannot be written.
 */
#include "demo/made_on_the_spot.h"

#include <QFont>
#include <QFontMetricsF>
#include <QImage>
#include <QPageSize>
#include <QPainter>
#include <QPainterPath>
#include <QPdfWriter>
#include <QString>
#include <QtMath>
#include <array>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <stdexcept>
#include <vector>

namespace vz::demo {
namespace {

// ---- the zip archive -------------------------------------------------------

std::uint32_t crc32(const std::string& bytes) {
  // Bitwise CRC over every byte, low bit first. The register starts all ones and is inverted at
  // the end.
  std::uint32_t crc = 0xFFFFFFFFu;
  for (const char c : bytes) {
    crc ^= static_cast<std::uint8_t>(c);
    // The mask 0u - (crc & 1u) is all ones when the low bit is set and zero otherwise, so the
    // constant is XORed in only on those shifts, without a branch.
    for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

// Appends integers as little-endian bytes to a growing string; size() is the offset of the next
// byte, which addEntry records before writing a header.
class LittleEndian {
 public:
  LittleEndian& u16(std::uint32_t value) { return put(value, 2); }
  LittleEndian& u32(std::uint32_t value) { return put(value, 4); }
  LittleEndian& bytes(const std::string& text) {
    out_ += text;
    return *this;
  }
  const std::string& str() const { return out_; }
  std::uint32_t size() const { return static_cast<std::uint32_t>(out_.size()); }

 private:
  LittleEndian& put(std::uint32_t value, int width) {
    // Low byte first: u16(0x0800) appends 0x00 then 0x08, and u16 keeps only the two low bytes of
    // its argument.
    for (int i = 0; i < width; ++i) out_ += static_cast<char>((value >> (8 * i)) & 0xFFu);
    return *this;
  }
  std::string out_;
};

constexpr std::uint32_t kUtf8Names = 0x0800;  // general purpose flag bit 11
// Every entry gets the same fixed time and date, so the same unit and seal name give the same
// archive bytes on each run.
constexpr std::uint32_t kDosTime = 9u << 11;   // 09:00:00
constexpr std::uint32_t kDosDate = ((2026u - 1980u) << 9) | (1u << 5) | 1u;

// One stored entry: the local header with its data, and its central directory record.
void addEntry(LittleEndian& local, LittleEndian& central, const std::string& name, const std::string& data) {
  // The offset is taken before the local header is written, so the central record points at that
  // header's first byte.
  const std::uint32_t offset = local.size(), crc = crc32(data), size = static_cast<std::uint32_t>(data.size());
  const auto name16 = static_cast<std::uint32_t>(name.size());
  local.u32(0x04034b50).u16(20).u16(kUtf8Names).u16(0).u16(kDosTime).u16(kDosDate);
  // Stored without compression, so the compressed and uncompressed sizes are both size.
  local.u32(crc).u32(size).u32(size).u16(name16).u16(0).bytes(name).bytes(data);
  central.u32(0x02014b50).u16(20).u16(20).u16(kUtf8Names).u16(0).u16(kDosTime).u16(kDosDate);
  // The central record repeats the header's fields and adds the local header's offset, with no
  // extra field, comment or attributes.
  central.u32(crc).u32(size).u32(size).u16(name16).u16(0).u16(0).u16(0).u16(0).u32(0).u32(offset).bytes(name);
}

void writeBytes(const std::filesystem::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  out.close();
  // Checked after close() so that a failure while flushing also throws.
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

// ---- the seal picture ------------------------------------------------------

const QColor kSealRed(0xD7, 0x1A, 0x1A);
constexpr int kSide = 240;

QPolygonF star(QPointF centre, double outer) {
  QPolygonF points;
  for (int i = 0; i < 10; ++i) {
    // Ten points alternate between the outer radius and 0.382 times it, 36 degrees apart, starting
    // straight up; with outer 40 the inner points lie about 15.3 from the centre.
    const double radius = i % 2 == 0 ? outer : outer * 0.382;
    const double angle = qDegreesToRadians(-90.0 + 36.0 * i);
    points << centre + QPointF(radius * std::cos(angle), radius * std::sin(angle));
  }
  return points;
}

// The characters stand upright along the upper arc, read left to right.
void drawArcText(QPainter& painter, const QString& text, QPointF centre, double radius, double spanDegrees) {
  const qsizetype count = text.size();
  // The characters spread evenly over spanDegrees, and a single character gets step 0 and stands
  // at the top. With four characters over 130 degrees the step is about 43.3, giving -65, -21.7,
  // 21.7 and 65.
  const double step = count > 1 ? spanDegrees / static_cast<double>(count - 1) : 0;
  const QFontMetricsF metrics(painter.font());
  for (qsizetype i = 0; i < count; ++i) {
    const double fromTop = -spanDegrees / 2 + step * static_cast<double>(i);
    painter.save();
    painter.translate(centre);
    // Negative angles lie left of the top, so the first character lands leftmost and each glyph
    // turns with its radius.
    painter.rotate(fromTop);
    const QString glyph = text.mid(i, 1);
    // The glyph is centred on the radius line, and its baseline sits one ascent below -radius, so
    // its top touches the arc and it hangs inward.
    painter.drawText(QPointF(-metrics.horizontalAdvance(glyph) / 2, -radius + metrics.ascent()), glyph);
    painter.restore();
  }
}

// Transparent, then red at fifteen strengths: a 4-bit palette keeps the PNG small.
QList<QRgb> sealPalette() {
  QList<QRgb> palette{qRgba(0, 0, 0, 0)};
  for (int level = 1; level <= 15; ++level) {
    // Alpha runs 17, 34, … 255, and antialiased edges fall to the nearest strength.
    palette << qRgba(kSealRed.red(), kSealRed.green(), kSealRed.blue(), level * 17);
  }
  return palette;
}

QFont sealFont(int pixelSize) {
  QFont font(QStringLiteral("WenQuanYi Micro Hei"));
  font.setPixelSize(pixelSize);
  font.setBold(true);
  return font;
}

}  // namespace

void writeApplicationArchive(const std::filesystem::path& zip, const std::string& unit, const std::string& sealName) {
  const std::string letter = "印章制作申请书\n\n申请单位：" + unit + "\n申请印章：" + sealName +
                             "\n\n本单位申请制作以上电子印章，所附资料真实有效。\n";
  LittleEndian local, central;
  addEntry(local, central, "申请书.txt", letter);
  // The directory begins where the local data ends, since it is written right after it.
  const std::uint32_t centralOffset = local.size();
  LittleEndian end;
  // End of central directory: one entry on this disk and one in all, then the directory's size and
  // offset, and no comment.
  end.u32(0x06054b50).u16(0).u16(0).u16(1).u16(1).u32(central.size()).u32(centralOffset).u16(0);
  writeBytes(zip, local.str() + central.str() + end.str());
}

void writeSealPicture(const std::filesystem::path& png, const std::string& unit) {
  QImage image(kSide, kSide, QImage::Format_ARGB32);
  image.fill(Qt::transparent);
  {
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    const QPointF centre(kSide / 2.0, kSide / 2.0);
    painter.setPen(QPen(kSealRed, 9));
    painter.setBrush(Qt::NoBrush);
    // A radius of 112 with a 9-pixel pen puts the ring's outer edge at 116.5, inside the 240-pixel
    // square.
    painter.drawEllipse(centre, kSide / 2.0 - 8, kSide / 2.0 - 8);
    painter.setPen(Qt::NoPen);
    painter.setBrush(kSealRed);
    painter.drawPolygon(star(centre, 40));
    painter.setPen(kSealRed);
    painter.setFont(sealFont(38));
    // A radius of 102 keeps the name inside the ring's inner edge at 107.5.
    drawArcText(painter, QString::fromStdString(unit), centre, kSide / 2.0 - 18, 130);
    painter.setFont(sealFont(22));
    const QString below = QStringLiteral("电子公章");
    // A 30-pixel strip that starts 48 below the centre, under the star.
    painter.drawText(QRectF(0, centre.y() + 48, kSide, 30), Qt::AlignHCenter | Qt::AlignTop, below);
  }
  // Threshold dithering maps each pixel to a single palette entry without scattering dots.
  const QImage palette = image.convertToFormat(QImage::Format_Indexed8, sealPalette(), Qt::ThresholdDither);
  if (!palette.save(QString::fromStdString(png.string()), "PNG", 9)) {
    throw std::runtime_error("cannot write the seal picture " + png.string());
  }
}

void writeSamplePdf(const std::filesystem::path& pdf, const std::string& unit) {
  QPdfWriter writer(QString::fromStdString(pdf.string()));
  writer.setPageSize(QPageSize(QPageSize::A4));
  writer.setResolution(72);  // one unit per point
  writer.setTitle(QStringLiteral("示范合同"));
  writer.setCreator(QStringLiteral("vidozozir-demo"));
  QPainter painter;
  // A PDF that cannot be started here, or finished at the end, throws instead of leaving an
  // unusable file unnoticed.
  if (!painter.begin(&writer)) throw std::runtime_error("cannot write " + pdf.string());
  QFont font(QStringLiteral("WenQuanYi Micro Hei"));
  font.setPixelSize(22);
  painter.setFont(font);
  const QRect page = painter.viewport();
  painter.drawText(QRect(0, 70, page.width(), 40), Qt::AlignHCenter, QStringLiteral("电子印章使用示范合同"));
  font.setPixelSize(12);
  painter.setFont(font);
  const QString body = QStringLiteral(
      "甲方：%1\n乙方：示范客户\n\n"
      "一、甲方以其电子印章在本合同上盖章，电子印章存放在甲方的USBKEY中。\n"
      "二、盖章后的文件附有签名结果，任何一个字节的改动都会使验证失败。\n"
      "三、本合同一式两份，甲乙双方各执一份。")
                           .arg(QString::fromStdString(unit));
  // A 72-point margin on either side, with word wrap keeping the numbered clauses inside it.
  painter.drawText(QRect(72, 140, page.width() - 144, 300), Qt::AlignLeft | Qt::TextWordWrap, body);
  // Where yastel-stamp puts the seal by default: centred 20 mm from the lower right corner, over the unit's name.
  painter.drawText(QRect(page.width() - 230, page.height() - 75, 220, 20), Qt::AlignLeft,
                   QStringLiteral("甲方（盖章）：%1").arg(QString::fromStdString(unit)));
  if (!painter.end()) throw std::runtime_error("cannot finish " + pdf.string());
}

}  // namespace vz::demo
