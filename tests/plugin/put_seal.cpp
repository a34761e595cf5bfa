// yastel_put_seal SLOT NAME COLOUR: writes a seal into slot 1..3 of the one
// plugged software key, byte for byte as the seal manager lays it out: the
// name (UTF-8 here, GBK on the key), the tag 01 02 and a PNG picture of a
// disc in COLOUR (#rrggbb) on a transparent ground. For tests that drive the
// programs from outside (AT-SPI) and cannot call the key library themselves.
#include <QBuffer>
#include <QColor>
#include <QImage>
#include <QPainter>

#include <iostream>
#include <string>

#include "common/byte_io.h"
#include "common/gbk.h"
#include "tokenstore/Olbrith.h"

namespace {

QByteArray discPng(const QColor& colour) {
  QImage image(120, 120, QImage::Format_ARGB32);
  image.fill(Qt::transparent);
  QPainter painter(&image);
  painter.setPen(Qt::NoPen);
  painter.setBrush(colour);
  painter.drawEllipse(0, 0, 120, 120);
  painter.end();
  QByteArray png;
  QBuffer buffer(&png);
  buffer.open(QIODevice::WriteOnly);
  image.save(&buffer, "PNG");
  return png;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4 || argv[1][0] < '1' || argv[1][0] > '3' || argv[1][1] != '\0' || !QColor(argv[3]).isValid()) {
    std::cerr << "usage: yastel_put_seal SLOT(1-3) NAME COLOUR\n";
    return 2;
  }
  const std::string file = std::string("ORVBmpFile") + argv[1];
  const std::optional<std::string> name = vz::utf8ToGbk(argv[2]);
  const QByteArray png = discPng(QColor(argv[3]));
  if (!name || name->size() > 198) {
    std::cerr << "yastel_put_seal: the name has no GBK form or is too long\n";
    return 2;
  }
  vz::ByteWriter slot;
  slot.u32(static_cast<std::uint32_t>(1 + name->size() + 2 + static_cast<std::size_t>(png.size())));
  slot.u8(static_cast<std::uint8_t>(name->size()));
  slot.text(*name);
  slot.u8(0x01);
  slot.u8(0x02);
  slot.text(std::string_view(png.constData(), static_cast<std::size_t>(png.size())));

  unsigned long session = 0;
  if (OpenDevice(&session, "") != 1) {
    std::cerr << "yastel_put_seal: cannot open the key\n";
    return 1;
  }
  const bool written = (ExistFiles(session, file.c_str()) == 1 || CreFileEx(session, 8192, file.c_str()) == 1) &&
                       WriteFile(session, 0, slot.data().data(), slot.data().size(), file.c_str()) == 1;
  CloseDevice(session);
  if (!written) std::cerr << "yastel_put_seal: cannot write " << file << "\n";
  return written ? 0 : 1;
}
