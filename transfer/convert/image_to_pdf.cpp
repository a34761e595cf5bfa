// Pictures to PDF: the picture is printed with Qt to the PDF printer's queue.
#include <QFile>
#include <QImage>
#include <QImageReader>
#include <QPainter>
#include <QPrinter>
#include <QPrinterInfo>
#include <QTransform>
#include <filesystem>

#include "transfer/convert/conversions.h"
#include "transfer/convert/printer_session.h"

namespace vz::transfer {
namespace {

namespace fs = std::filesystem;

constexpr int kImageTries = 120;  // about 60 s
constexpr auto kImageJobLimit = std::chrono::milliseconds(kImageTries * 500);

// The picture turned 90 degrees clockwise, transparent parts black.
QImage turned(const QImage& picture) {
  const QImage rotated = picture.transformed(QTransform().rotate(90));
  QImage page(rotated.size(), QImage::Format_RGB32);
  page.fill(Qt::black);
  QPainter painter(&page);
  painter.drawImage(0, 0, rotated);
  return page;
}

// Prints the turned picture stretched over the whole printable area of one
// page. False when the document could not be started.
bool printPicture(const QImage& picture, const std::string& queue, const std::string& documentName) {
  QPrinter printer(QPrinterInfo::printerInfo(QString::fromStdString(queue)), QPrinter::HighResolution);
  if (!printer.isValid()) return false;
  printer.setDocName(QString::fromStdString(documentName));
  QPainter painter;
  if (!painter.begin(&printer)) return false;
  painter.drawImage(QRect(0, 0, printer.width(), printer.height()), turned(picture));
  return painter.end();
}

}  // namespace

int convertImageToPdf(const std::string& picture, const std::string& target, const std::string& printer,
                      ConversionUi& ui) {
  if (!preparePdfPrinter(printer)) {
    ui.warn("指定的打印机无法初始化");
    return 0;
  }
  std::error_code error;
  if (fs::exists(target, error) && !fs::remove(target, error)) {
    ui.warn("目标PDF文件已存在且无法删除！");
    return 0;
  }
  if (!fs::exists(picture, error)) {
    ui.warn("要转换的图像文件不存在！");
    return 0;
  }
  QFile file(QString::fromStdString(picture));
  if (!file.open(QIODevice::ReadOnly)) {
    ui.warn("获取图像信息失败1！");
    return 0;
  }
  QImageReader reader(&file);
  const QImage image = reader.read();
  if (image.isNull()) {
    ui.warn("获取图像信息失败2！");
    return 0;
  }
  const std::string queue = printerSession().queue;
  int result = 0;
  ui.behindPleaseWait([&] {
    const JobMark mark;
    if (!printPicture(image, queue, picture)) return;
    const std::optional<cups::Job> job = pressCreateButton(mark, picture, kImageJobLimit);
    result = collectOutput(kImageTries, target, job) ? 1 : 0;
  });
  return result;
}

}  // namespace vz::transfer
