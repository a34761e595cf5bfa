/*
 * Builds the seal manager's preview, application list and about dialogs from their generated
 * forms, and applies the dialog units to each form once it is filled.
 */
#include "seals/manager/dialogs.h"

#include <QHeaderView>
#include <QTableWidgetItem>
#include <QTimer>
#include <array>

#include "common/gbk.h"
#include "ui/dialog_units.h"
#include "ui_CAboutDlg.h"
#include "ui_CDialog_ImportNew.h"
#include "ui_CDialog_Info.h"

namespace vz::seals {
namespace {

// The preview waits this long after the window opens before it shows the bitmap.
constexpr int kPreviewDelayMs = 500;

struct Column {
  const char* heading;
  int width;  // pixels
};
// The headings read 申请时间, 印章名称 and 处理状态, at 100, 150 and 200 pixels.
constexpr std::array<Column, 3> kInfoColumns = {{{"申请时间", 100}, {"印章名称", 150}, {"处理状态", 200}}};

QTableWidgetItem* centred(const QString& text) {
  auto* item = new QTableWidgetItem(text);
  item->setTextAlignment(Qt::AlignCenter);
  // These flags leave out ItemIsEditable, so a cell can be selected but not edited.
  item->setFlags(Qt::ItemIsEnabled | Qt::ItemIsSelectable);
  return item;
}

}  // namespace

CDialog_ImportNew::CDialog_ImportNew(QWidget* parent, QPixmap bitmap)
    : QDialog(parent), ui_(new Ui::CDialog_ImportNew), bitmap_(std::move(bitmap)) {
  ui_->setupUi(this);
  ui::applyDialogUnits(*this);
}

CDialog_ImportNew::~CDialog_ImportNew() = default;

void CDialog_ImportNew::showEvent(QShowEvent* event) {
  QDialog::showEvent(event);
  // The timer is tied to this dialog, so it is dropped if the dialog is destroyed first; each show
  // schedules a new timer.
  QTimer::singleShot(kPreviewDelayMs, this, &CDialog_ImportNew::showBitmap);
}

void CDialog_ImportNew::showBitmap() {
  // With no bitmap, the accept button is disabled and the picture area is left as the form made
  // it.
  if (bitmap_.isNull()) {
    ui_->IDOK->setEnabled(false);
    return;
  }
  ui_->sealPicture->setPixmap(bitmap_);
}

CDialog_Info::CDialog_Info(QWidget* parent, const std::vector<protocol::ApplicationState>& states)
    : QDialog(parent), ui_(new Ui::CDialog_Info) {
  ui_->setupUi(this);
  QTableWidget& table = *ui_->applications;
  table.verticalHeader()->hide();
  // With no stretch on the last section, the three fixed widths above hold.
  table.horizontalHeader()->setStretchLastSection(false);
  table.horizontalHeader()->setDefaultAlignment(Qt::AlignCenter);
  for (int column = 0; column < static_cast<int>(kInfoColumns.size()); ++column) {
    const Column& spec = kInfoColumns[static_cast<std::size_t>(column)];
    table.setHorizontalHeaderItem(column, new QTableWidgetItem(QString::fromUtf8(spec.heading)));
    table.setColumnWidth(column, spec.width);
  }
  for (const auto& state : states) addLine(state);
  // This runs after the rows are added, so the dialog units apply to the filled table.
  ui::applyDialogUnits(*this);
}

CDialog_Info::~CDialog_Info() = default;

void CDialog_Info::addLine(const protocol::ApplicationState& state) {
  QTableWidget& table = *ui_->applications;
  const int row = table.rowCount();
  table.insertRow(row);
  QTableWidgetItem* time = centred(QString::fromStdString(state.time));
  // The report's check box, in front of the first column as the list shows it.
  time->setFlags(time->flags() | Qt::ItemIsUserCheckable);
  time->setCheckState(Qt::Unchecked);
  table.setItem(row, 0, time);
  // The seal name arrives in GBK and is converted lossily, so bytes that cannot be read still give
  // a row; the state text is already UTF-8.
  table.setItem(row, 1, centred(QString::fromStdString(gbkToUtf8Lossy(state.sealName))));
  table.setItem(row, 2, centred(QString::fromUtf8(protocol::stateCodeText(state.code))));
}

CAboutDlg::CAboutDlg(QWidget* parent) : QDialog(parent), ui_(new Ui::CAboutDlg) {
  ui_->setupUi(this);
  ui::applyDialogUnits(*this);
}

CAboutDlg::~CAboutDlg() = default;

}  // namespace vz::seals
