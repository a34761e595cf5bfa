// Dialog units to pixels, and a form sized after them.
#include <gtest/gtest.h>

#include <QFont>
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

TEST(DialogUnits, BaseUnitsFollowTheFont) {
  QFont font;
  font.setPixelSize(13);
  const DialogBaseUnits base = DialogBaseUnits::of(font);
  // The average of the 52 letters measured one by one agrees within rounding.
  const QFontMetrics metrics(font);
  int sum = 0;
  for (char letter = 'A'; letter <= 'Z'; ++letter) {
    sum += metrics.horizontalAdvance(QChar(letter)) + metrics.horizontalAdvance(QChar(letter + ('a' - 'A')));
  }
  EXPECT_NEAR(base.x, sum / 52.0, 1.0);
  EXPECT_EQ(base.y, metrics.height());

  QFont larger = font;
  larger.setPixelSize(26);
  const DialogBaseUnits doubled = DialogBaseUnits::of(larger);
  EXPECT_GT(doubled.x, base.x);
  EXPECT_GT(doubled.y, base.y);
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
