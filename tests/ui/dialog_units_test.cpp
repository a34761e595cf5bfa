// Dialog units to pixels, and a form sized after them.
#include <gtest/gtest.h>

#include <QFont>
#include <QFontDatabase>
#include <QFontMetrics>

#include "tests/ui/example_dialog.h"
#include "ui/dialog_units.h"

namespace vz::ui {
namespace {

TEST(DialogUnits, ConvertWithTheDialogManagersRounding) {
  // Base units 6 × 13 are those of the classic 8-point dialog font at 96 dpi.
  const DialogBaseUnits classic{6, 13};
  const DialogBaseUnits wide{7, 14};
  struct Case {
    DialogBaseUnits base;
    QRect units;
    QRect pixels;
  };
  const std::vector<Case> cases = {
      {classic, QRect(0, 0, 187, 22), QRect(0, 0, 281, 36)},      // 280.5 → 281, 35.75 → 36
      {classic, QRect(7, 3, 173, 14), QRect(11, 5, 260, 23)},     // 10.5 → 11, 4.875 → 5, 259.5 → 260, 22.75 → 23
      {classic, QRect(7, 7, 242, 14), QRect(11, 11, 363, 23)},
      {wide, QRect(7, 3, 173, 14), QRect(12, 5, 303, 25)},        // 12.25, 5.25, 302.75, 24.5 → 25
      {wide, QRect(2, 4, 6, 12), QRect(4, 7, 11, 21)},            // 3.5 → 4, 7, 10.5 → 11, 21
      {wide, QRect(-2, -4, 0, 0), QRect(-4, -7, 0, 0)},           // halves away from zero
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.base.toPixels(c.units), c.pixels) << "base " << c.base.x << "x" << c.base.y << ", units "
                                                  << c.units.x() << "," << c.units.y() << " " << c.units.width()
                                                  << "x" << c.units.height();
  }
  EXPECT_EQ(classic.toPixels(QSize(256, 28)), QSize(384, 46));
}

TEST(DialogUnits, BaseUnitsOfAKnownFont) {
  // WenQuanYi Micro Hei, the Chinese font of these desktops, measured once:
  // the 52 Latin letters advance 375 px in all at 13 px (7.21 each) and 453 px
  // at 16 px (8.71); its lines are 15 and 19 px high. The seal manager's
  // window of 286 × 269 units then measures 500.5 × 504.375 and 643.5 × 638.875 px.
  const int id = QFontDatabase::addApplicationFont("/usr/share/fonts/truetype/wqy/wqy-microhei.ttc");
  ASSERT_GE(id, 0) << "fonts-wqy-microhei is not installed";
  const QString family = QFontDatabase::applicationFontFamilies(id).value(0);
  struct Case {
    int pixelSize;
    int baseX, baseY;
    QSize window;
  };
  for (const Case& c : {Case{13, 7, 15, QSize(501, 504)}, Case{16, 9, 19, QSize(644, 639)}}) {
    QFont font(family);
    font.setPixelSize(c.pixelSize);
    const DialogBaseUnits base = DialogBaseUnits::of(font);
    EXPECT_EQ(base.x, c.baseX) << c.pixelSize << " px";
    EXPECT_EQ(base.y, c.baseY) << c.pixelSize << " px";
    EXPECT_EQ(base.toPixels(QSize(286, 269)), c.window) << c.pixelSize << " px";
  }
}

TEST(DialogUnits, SizeTheWindowAndPlaceEveryControlOfTheForm) {
  ui_test::CDialog_Example dialog({"甲", "乙"});
  const DialogBaseUnits base = DialogBaseUnits::of(dialog.font());
  ASSERT_GT(base.x, 0);

  EXPECT_EQ(dialog.size(), base.toPixels(QSize(200, 130)));
  EXPECT_EQ(dialog.minimumSize(), dialog.maximumSize()) << "a dialog has no sizing border";
  EXPECT_EQ(dialog.form.lineList->geometry(), base.toPixels(QRect(7, 7, 186, 80)));
  EXPECT_EQ(dialog.form.IDOK->geometry(), base.toPixels(QRect(87, 113, 50, 14)));
  EXPECT_EQ(dialog.form.IDCANCEL->geometry(), base.toPixels(QRect(143, 113, 50, 14)));
  // Controls inside the group box are placed relative to the window all the same.
  const QRect edit = base.toPixels(QRect(10, 98, 120, 12));
  EXPECT_EQ(dialog.form.nameEdit->mapTo(&dialog, QPoint(0, 0)), edit.topLeft());
  EXPECT_EQ(dialog.form.nameEdit->size(), edit.size());
  // A control without dialog units keeps the form's geometry.
  EXPECT_EQ(dialog.form.hint->geometry(), QRect(12, 196, 120, 20));
}

TEST(DialogUnits, ALargerFontMakesALargerWindow) {
  ui_test::CDialog_Example dialog({});
  const QSize before = dialog.size();
  QFont font = dialog.font();
  font.setPixelSize(QFontMetrics(font).height() * 2);
  dialog.setFont(font);
  applyDialogUnits(dialog);
  const DialogBaseUnits base = DialogBaseUnits::of(font);
  EXPECT_EQ(dialog.size(), base.toPixels(QSize(200, 130)));
  EXPECT_GT(dialog.width(), before.width());
  EXPECT_GT(dialog.height(), before.height());
}

}  // namespace
}  // namespace vz::ui
