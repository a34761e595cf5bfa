// The conversion exports of libTurvex.so: picture narrowing and the PDF
// conversions. Every failure ends in 0; nothing escapes to a C caller.
#include <QCoreApplication>
#include <exception>

#include "transfer/Turvex.h"
#include "transfer/convert/conversions.h"
#include "transfer/convert/narrow_image.h"
#include "transfer/convert/please_wait.h"
#include "ui/application_scope.h"
#include "ui/gui_thread.h"
#include "ui/message_box.h"

namespace {

using namespace vz::transfer;

constexpr const char* kCaption = "PDF 转换";

// On the GUI thread: boxes and the please-wait window.
class WindowedUi : public ConversionUi {
 public:
  void warn(const std::string& text) override {
    vz::ui::showMessage(nullptr, kCaption, text, vz::ui::Icon::Warning, vz::ui::Buttons::Ok);
  }
  void behindPleaseWait(const std::function<void()>& work) override {
    CDialog_Mask window;
    window.run(work);
  }
};

// No display: nothing to show, the work runs on the caller's thread.
class PlainUi : public ConversionUi {
 public:
  void warn(const std::string&) override {}
  void behindPleaseWait(const std::function<void()>& work) override { work(); }
};

// Runs a conversion where windows may open: on the GUI thread of the host's
// Qt application (from any thread), or on the calling thread with an
// application made for the call; without a display, plainly when it needs
// no Qt application (needsApplication false), else not at all (0).
int convert(bool needsApplication, const std::function<int(ConversionUi&)>& conversion) {
  try {
    int result = 0;
    if (QCoreApplication::instance() != nullptr) {
      vz::ui::callOnGui([&] {
        WindowedUi ui;
        result = conversion(ui);
      });
      return result;
    }
    const vz::ui::ApplicationScope application;
    if (application.ready()) {
      WindowedUi ui;
      return conversion(ui);
    }
    if (needsApplication) return 0;
    PlainUi ui;
    return conversion(ui);
  } catch (const std::exception&) {
    return 0;
  }
}

}  // namespace

int NarrowImage(std::string sourcePath, int limit, std::string destinationPath) {
  try {
    return narrowImage(sourcePath, limit, destinationPath) ? 1 : 0;
  } catch (const std::exception&) {
    return 0;
  }
}

int ConvertDocToPdf(std::string documentPath, std::string pdfPath, std::string printerName) {
  return convert(false, [&](ConversionUi& ui) {
    return convertOfficeToPdf(OfficeDocument::Word, documentPath, pdfPath, printerName, ui);
  });
}

int ConvertXlsToPdf(std::string workbookPath, std::string pdfPath, std::string printerName) {
  return convert(false, [&](ConversionUi& ui) {
    return convertOfficeToPdf(OfficeDocument::Excel, workbookPath, pdfPath, printerName, ui);
  });
}

int ConvertImageToPdf(std::string picturePath, std::string pdfPath, std::string printerName) {
  return convert(true, [&](ConversionUi& ui) { return convertImageToPdf(picturePath, pdfPath, printerName, ui); });
}
