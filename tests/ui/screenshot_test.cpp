// Pictures of windows: saved for a person to look at, the size of the window.
#include <gtest/gtest.h>

#include <QImage>

#include "tests/ui/example_dialog.h"
#include "ui/message_box.h"
#include "ui/testing/operator.h"
#include "ui/testing/screenshot.h"
#include "ui/window.h"

namespace vz::ui::testing {
namespace {

// An empty size stands for a file that cannot be loaded as PNG, so a missing picture never equals
// a real window's size.
QSize sizeOfPicture(const std::filesystem::path& png) {
  QImage picture;
  if (!picture.load(QString::fromStdString(png.string()), "PNG")) return {};
  return picture.size();
}

// Old files are removed first so that a stale picture cannot pass. Each size is read inside the
// reply, right after its grab, while the window is still open.
TEST(Screenshot, GrabsAFormAndAMessageBox) {
  const std::filesystem::path form = screenshotPath("ui_example_form");
  const std::filesystem::path question = screenshotPath("ui_question_box");
  std::filesystem::remove(form);
  std::filesystem::remove(question);
  QSize formSize;
  QSize boxSize;
  Operator op;
  op.answer(Reply::clickLine(1).then(Reply::type("印章名称")).then(Reply::grab(form)).then(
                Reply::act([&](QWidget& w) { formSize = w.size(); })).then(Reply::press(Answer::Cancel)))
      .answer(Reply::grab(question).then(Reply::act([&](QWidget& w) { boxSize = w.size(); })).then(
          Reply::press(Answer::No)));
  ui_test::CDialog_Example dialog({"张三 / 演示 CA / 签名", "李四 / 演示 CA / 加密"});
  runModal(dialog);
  showMessage(nullptr, "印章管理", "此印章将从USBKEY中永久删除，不可逆转，是否继续删除操作？", Icon::Question,
              Buttons::YesNo);
  EXPECT_EQ(sizeOfPicture(form), formSize);
  EXPECT_EQ(sizeOfPicture(question), boxSize);
  // Without this check, a failed load and an act that never ran would both give empty sizes and
  // compare equal.
  EXPECT_FALSE(formSize.isEmpty());
}

TEST(Screenshot, ReportsAPlaceItCannotWrite) {
  QWidget widget;
  widget.resize(10, 10);
  std::string error;
  // The directory does not exist, so the write must fail and fill error.
  EXPECT_FALSE(grabToPng(widget, "/proc/no-such-dir/x.png", &error));
  EXPECT_FALSE(error.empty());
}

}  // namespace
}  // namespace vz::ui::testing
