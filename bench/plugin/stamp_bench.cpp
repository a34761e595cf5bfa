// Stamping a 100-page PDF (text and a JPEG picture on every page, about
// 10 MB) beside qpdf copying the same file, both as child processes in one
// run: wall time (best and median of several alternating runs) and peak RSS.
// Targets: stamping <= 1.5 x the copy's time, peak RSS < 96 MiB.
#include <stdlib.h>

#include <QBuffer>
#include <QImage>
#include <QPainter>
#include <QRandomGenerator>

#include <qpdf/QPDF.hh>
#include <qpdf/QPDFObjectHandle.hh>
#include <qpdf/QPDFWriter.hh>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include "common/dynamic_library.h"
#include "tests/support/child_process.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kPages = 100;
constexpr int kRuns = 7;
constexpr double kTimeRatioTarget = 1.5;
constexpr double kPeakTargetMiB = 96;

[[noreturn]] void die(const std::string& message) {
  std::cerr << "yastel_stamp_bench: " << message << "\n";
  std::exit(1);
}

QByteArray encoded(const QImage& image, const char* format) {
  QByteArray bytes;
  QBuffer buffer(&bytes);
  buffer.open(QIODevice::WriteOnly);
  if (!image.save(&buffer, format, 85)) die(std::string("cannot encode ") + format);
  return bytes;
}

// A scanned-looking page picture: noise over a gradient, as JPEG.
QByteArray pagePicture(int page) {
  QImage image(600, 400, QImage::Format_RGB32);
  QRandomGenerator random(static_cast<quint32>(page));
  for (int y = 0; y < image.height(); ++y) {
    auto* row = reinterpret_cast<QRgb*>(image.scanLine(y));
    for (int x = 0; x < image.width(); ++x) {
      const int noise = static_cast<int>(random.bounded(64));
      row[x] = qRgb((x + noise) % 256, (y + noise) % 256, (x + y + page) % 256);
    }
  }
  return encoded(image, "JPG");
}

std::string pageText(int page) {
  std::string text = "BT /F1 10 Tf 12 TL 50 800 Td\n";
  for (int line = 0; line < 60; ++line) {
    text += "(Page " + std::to_string(page + 1) + ", line " + std::to_string(line + 1) +
            ": the quick brown fox jumps over the lazy dog, 0123456789.) '\n";
  }
  return text + "ET\nq 300 0 0 200 150 60 cm /Im0 Do Q\n";
}

void writeDocument(const fs::path& path) {
  QPDF pdf;
  pdf.emptyPDF();
  QPDFObjectHandle font = pdf.makeIndirectObject(
      QPDFObjectHandle::parse("<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding /WinAnsiEncoding >>"));
  for (int page = 0; page < kPages; ++page) {
    const QByteArray jpeg = pagePicture(page);
    QPDFObjectHandle image = pdf.newStream(std::string(jpeg.constData(), static_cast<std::size_t>(jpeg.size())));
    image.getDict().replaceKey("/Type", QPDFObjectHandle::newName("/XObject"));
    image.getDict().replaceKey("/Subtype", QPDFObjectHandle::newName("/Image"));
    image.getDict().replaceKey("/Width", QPDFObjectHandle::newInteger(600));
    image.getDict().replaceKey("/Height", QPDFObjectHandle::newInteger(400));
    image.getDict().replaceKey("/ColorSpace", QPDFObjectHandle::newName("/DeviceRGB"));
    image.getDict().replaceKey("/BitsPerComponent", QPDFObjectHandle::newInteger(8));
    image.getDict().replaceKey("/Filter", QPDFObjectHandle::newName("/DCTDecode"));
    QPDFObjectHandle resources = QPDFObjectHandle::newDictionary();
    resources.replaceKey("/Font", QPDFObjectHandle::parse("<< >>"));
    resources.getKey("/Font").replaceKey("/F1", font);
    resources.replaceKey("/XObject", QPDFObjectHandle::newDictionary());
    resources.getKey("/XObject").replaceKey("/Im0", image);
    QPDFObjectHandle dict = QPDFObjectHandle::newDictionary();
    dict.replaceKey("/Type", QPDFObjectHandle::newName("/Page"));
    dict.replaceKey("/MediaBox", QPDFObjectHandle::newArray(QPDFObjectHandle::Rectangle(0, 0, 595, 842)));
    dict.replaceKey("/Contents", pdf.newStream(pageText(page)));
    dict.replaceKey("/Resources", resources);
    pdf.addPage(pdf.makeIndirectObject(dict), false);
  }
  QPDFWriter writer(pdf, path.c_str());
  writer.setCompressStreams(true);
  writer.write();
}

// The seal picture: a red disc on a transparent ground, 300 x 300 pixels.
void writeSealPicture(const fs::path& path) {
  QImage image(300, 300, QImage::Format_ARGB32);
  image.fill(Qt::transparent);
  QPainter painter(&image);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setPen(QPen(QColor(200, 0, 0), 12));
  painter.setBrush(Qt::NoBrush);
  painter.drawEllipse(10, 10, 280, 280);
  painter.end();
  if (!image.save(QString::fromStdString(path.string()), "PNG")) die("cannot write the seal picture");
}

struct Run {
  double seconds = 0, peakMiB = 0;
};

Run runChild(const std::vector<std::string>& argv) {
  const auto start = Clock::now();
  vz::test::ChildProcess child(argv);
  const std::string output = child.readAll();
  const vz::test::ChildProcess::Exit exit = child.wait();
  if (!exit.exitedWith(0)) die("child failed: " + argv[0] + "\n" + output);
  return {std::chrono::duration<double>(Clock::now() - start).count(), exit.peakMiB};
}

struct Series {
  std::vector<Run> runs;
  double best() const {
    double b = runs.front().seconds;
    for (const Run& r : runs) b = std::min(b, r.seconds);
    return b;
  }
  double median() const {
    std::vector<double> s;
    for (const Run& r : runs) s.push_back(r.seconds);
    std::sort(s.begin(), s.end());
    return s[s.size() / 2];
  }
  double peak() const {
    double p = 0;
    for (const Run& r : runs) p = std::max(p, r.peakMiB);
    return p;
  }
};

}  // namespace

int main() {
  char pattern[] = "/tmp/vz-stamp-bench-XXXXXX";
  if (mkdtemp(pattern) == nullptr) die("mkdtemp");
  const fs::path dir = pattern;
  const fs::path input = dir / "document.pdf", seal = dir / "seal.png";
  writeDocument(input);
  writeSealPicture(seal);
  const std::string stamper = (fs::path(vz::ownDirectory()) / "yastel_stamp_pdf").string();

  Series copy, stamp;
  for (int run = 0; run < kRuns; ++run) {
    copy.runs.push_back(runChild({"qpdf", input.string(), (dir / "copy.pdf").string()}));
    stamp.runs.push_back(runChild({stamper, input.string(), (dir / "stamped.pdf").string(), seal.string(), "50"}));
  }
  const double ratio = stamp.best() / copy.best();
  std::printf("document: %d pages, %.1f MiB\n", kPages, static_cast<double>(fs::file_size(input)) / (1 << 20));
  std::printf("%-34s %9s %9s %10s\n", "", "best", "median", "peak RSS");
  std::printf("%-34s %7.1f ms %7.1f ms %6.1f MiB\n", "qpdf copy (reference)", copy.best() * 1e3, copy.median() * 1e3,
              copy.peak());
  std::printf("%-34s %7.1f ms %7.1f ms %6.1f MiB\n", "yastel-stamp stamping (page 50)", stamp.best() * 1e3,
              stamp.median() * 1e3, stamp.peak());
  std::printf("time ratio %.2f (target <= %.1f), peak RSS %.1f MiB (target < %.0f MiB)\n", ratio, kTimeRatioTarget,
              stamp.peak(), kPeakTargetMiB);
  fs::remove_all(dir);
  return ratio <= kTimeRatioTarget && stamp.peak() < kPeakTargetMiB ? 0 : 1;
}
