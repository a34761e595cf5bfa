// Dialog units: the window sizes of the deliverables are given in them, as
// the Windows dialog manager measures them. A horizontal unit is a quarter
// of the font's average character width, a vertical unit an eighth of its
// character height; each conversion rounds to the nearest pixel.
#pragma once

#include <QRect>
#include <QSize>

class QFont;
class QWidget;

namespace vz::ui {

// Dynamic property (a QRect in dialog units) that a form sets on its window
// (x and y unused: the size of the client area) and on each control it
// places. Designer writes it as <property name="dialogUnits" stdset="0">.
inline constexpr char kDialogUnitsProperty[] = "dialogUnits";

struct DialogBaseUnits {
  int x = 0;  // average character width in pixels
  int y = 0;  // character height in pixels

  // Average width of the 52 Latin letters, rounded, and the font's height.
  static DialogBaseUnits of(const QFont& font);

  int toPixelsX(int units) const;
  int toPixelsY(int units) const;
  QRect toPixels(const QRect& units) const;
  QSize toPixels(const QSize& units) const;
};

// Sizes the window (fixed size: dialogs have no sizing border) and places
// each of its controls after their dialogUnits property, with the window's
// own font. Controls without the property keep their geometry.
void applyDialogUnits(QWidget& window);

}  // namespace vz::ui
