// Preloaded (LD_PRELOAD) into an installed program by the package test, so
// that the program, started offscreen from the unpacked package, shows what
// it opened: once its first window is on screen, the probe appends the line
//   <program> <pid> <window class> <w>x<h> <title>
// to the file $VZ_PROBE_REPORT, saves the window as
// $VZ_PROBE_PICTURES/<program>.png, then clicks the controls named (by object
// name, blank-separated) in $VZ_PROBE_CLICK_<program>, or closes the window
// when there are none. Programs that the program starts inherit the probe.
#include <QApplication>
#include <QCoreApplication>
#include <QDialog>
#include <QFile>
#include <QFileInfo>
#include <QAbstractButton>
#include <QTimer>
#include <QWidget>
#include <cstdlib>

namespace {

constexpr int kPollMs = 50;

QString environment(const QByteArray& name) { return QString::fromLocal8Bit(qgetenv(name.constData())); }

QDialog* shownDialog() {
  for (QWidget* widget : QApplication::topLevelWidgets()) {
    auto* dialog = qobject_cast<QDialog*>(widget);
    if (dialog != nullptr && dialog->isVisible()) return dialog;
  }
  return nullptr;
}

QString classNameOf(const QWidget& window) {
  const QString full = QString::fromLatin1(window.metaObject()->className());
  return full.mid(full.lastIndexOf(QLatin1Char(':')) + 1);
}

void report(QDialog& window, const QString& program) {
  const QString line = QStringLiteral("%1 %2 %3 %4x%5 %6\n")
                           .arg(program)
                           .arg(QCoreApplication::applicationPid())
                           .arg(classNameOf(window))
                           .arg(window.width())
                           .arg(window.height())
                           .arg(window.windowTitle());
  QFile out(environment("VZ_PROBE_REPORT"));
  if (out.open(QIODevice::Append | QIODevice::Text)) out.write(line.toUtf8());
  const QString pictures = environment("VZ_PROBE_PICTURES");
  if (!pictures.isEmpty()) window.grab().save(pictures + QLatin1Char('/') + program + QStringLiteral(".png"));
}

void act(QDialog& window, const QString& program) {
  const QStringList clicks =
      environment("VZ_PROBE_CLICK_" + program.toLocal8Bit()).split(QLatin1Char(' '), Qt::SkipEmptyParts);
  if (clicks.isEmpty()) {
    window.reject();
    return;
  }
  for (const QString& name : clicks) {
    if (auto* button = window.findChild<QAbstractButton*>(name)) button->click();
  }
}

void watchForTheFirstWindow() {
  if (qobject_cast<QApplication*>(QCoreApplication::instance()) == nullptr) return;
  auto* timer = new QTimer(QCoreApplication::instance());
  QObject::connect(timer, &QTimer::timeout, timer, [timer] {
    QDialog* window = shownDialog();
    if (window == nullptr) return;
    timer->stop();
    timer->deleteLater();
    const QString program = QFileInfo(QCoreApplication::applicationFilePath()).fileName();
    report(*window, program);
    act(*window, program);
  });
  timer->start(kPollMs);
}

}  // namespace

Q_COREAPP_STARTUP_FUNCTION(watchForTheFirstWindow)
