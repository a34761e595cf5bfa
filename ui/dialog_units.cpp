#include "ui/dialog_units.h"

#include <QFont>
#include <QFontMetrics>
#include <QVariant>
#include <QWidget>

namespace vz::ui {
namespace {

// value × numerator / denominator rounded to the nearest integer, halves
// away from zero (MulDiv of the dialog manager).
int scaleRounded(int value, int numerator, int denominator) {
  const long long product = static_cast<long long>(value) * numerator;
  const long long half = denominator / 2;
  const long long rounded = product >= 0 ? (product + half) / denominator : (product - half) / denominator;
  return static_cast<int>(rounded);
}

bool dialogUnitsOf(const QWidget& widget, QRect* units) {
  const QVariant value = widget.property(kDialogUnitsProperty);
  if (!value.isValid() || !value.canConvert<QRect>()) return false;
  *units = value.toRect();
  return true;
}

}  // namespace

DialogBaseUnits DialogBaseUnits::of(const QFont& font) {
  const QFontMetrics metrics(font);
  const int letters = metrics.horizontalAdvance(QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"));
  return DialogBaseUnits{(letters / 26 + 1) / 2, metrics.height()};
}

int DialogBaseUnits::toPixelsX(int units) const { return scaleRounded(units, x, 4); }

int DialogBaseUnits::toPixelsY(int units) const { return scaleRounded(units, y, 8); }

QRect DialogBaseUnits::toPixels(const QRect& units) const {
  return QRect(toPixelsX(units.x()), toPixelsY(units.y()), toPixelsX(units.width()), toPixelsY(units.height()));
}

QSize DialogBaseUnits::toPixels(const QSize& units) const {
  return QSize(toPixelsX(units.width()), toPixelsY(units.height()));
}

void applyDialogUnits(QWidget& window) {
  const DialogBaseUnits base = DialogBaseUnits::of(window.font());
  QRect units;
  if (dialogUnitsOf(window, &units)) window.setFixedSize(base.toPixels(units.size()));
  // Dialog units place every control relative to the window's client area,
  // also one inside a group box; parents come before their children here.
  for (QWidget* control : window.findChildren<QWidget*>()) {
    if (control->window() != &window || !dialogUnitsOf(*control, &units)) continue;
    QRect pixels = base.toPixels(units);
    QWidget* parent = control->parentWidget();
    if (parent != &window) pixels.moveTopLeft(parent->mapFrom(&window, pixels.topLeft()));
    control->setGeometry(pixels);
  }
}

}  // namespace vz::ui
