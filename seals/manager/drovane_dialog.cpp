/*
 * The dialog behind the seal manager's window. Its button slots read the installed seal names from
 * the key, download the list of made seals, preview one and store it into a free slot or the
 * current slot, delete a slot, or show the user's applications. Each action holds an Action guard
 * that counts nesting in actionDepth_. The single-shot picture timer starts whenever the current
 * installed seal changes; while any action runs it only sets pictureWaiting_, and the outermost
 * guard restarts it when it ends. installed_ and madeSeals_ hold the last key reading and the last
 * download, and rows in the widgets are resolved against them.
 */
#include "seals/manager/drovane_dialog.h"

#include <QListWidgetItem>
#include <QSignalBlocker>

#include "common/gbk.h"
#include "seals/manager/dialogs.h"
#include "seals/manager/messages.h"
#include "seals/manager/seal_picture.h"
#include "seals/manager/single_key.h"
#include "seals/protocol/seal_package.h"
#include "seals/protocol/server_protocol.h"
#include "ui/dialog_units.h"
#include "ui/window.h"
#include "ui_CDrovaneDlg.h"

namespace vz::seals {
namespace {

// The picture of a newly chosen seal follows after this delay.
constexpr int kPictureDelayMs = 500;
// Seal names travel and are kept as GBK bytes; lists show them as text.
constexpr int kGbkNameRole = Qt::UserRole;

// For display only; the exact bytes go into the item data under kGbkNameRole, because the
// converted text need not convert back to the same bytes.
QString displayName(const std::string& gbkName) { return QString::fromStdString(gbkToUtf8Lossy(gbkName)); }

// Rebuilds the bytes that asBytes stored. Building from pointer and size keeps any embedded zero
// byte, which a C-string constructor would cut off.
std::string gbkNameOf(const QVariant& data) {
  const QByteArray bytes = data.toByteArray();
  return std::string(bytes.constData(), static_cast<std::size_t>(bytes.size()));
}

// Copies with an explicit size for the same reason, so asBytes and gbkNameOf round-trip byte for
// byte.
QByteArray asBytes(const std::string& gbkName) {
  return QByteArray(gbkName.data(), static_cast<qsizetype>(gbkName.size()));
}

}  // namespace

// Actions open message boxes and dialogs, and the timer can fire inside their event loops. This
// guard keeps the picture read from opening the key in the middle of another action.
class CDrovaneDlg::Action {
 public:
  explicit Action(CDrovaneDlg& window) : window_(window) { ++window_.actionDepth_; }
  // Only the outermost guard reschedules. installSeal (depth 1) reaches readSealList (depth 2)
  // through storeMadeSeal; that inner guard ending leaves depth 1, and only installSeal's guard
  // ending at 0 restarts the 500 ms wait.
  ~Action() {
    if (--window_.actionDepth_ == 0 && window_.pictureWaiting_) {
      window_.pictureWaiting_ = false;
      window_.schedulePicture();
    }
  }
  // A copy would skip the counting constructor, yet its destructor would still decrement
  // actionDepth_.
  Action(const Action&) = delete;
  Action& operator=(const Action&) = delete;

 private:
  CDrovaneDlg& window_;
};

CDrovaneDlg::CDrovaneDlg(ServerSettings settings, QWidget* parent)
    : QDialog(parent), ui_(std::make_unique<Ui::CDrovaneDlg>()), requests_(this, std::move(settings)) {
  ui_->setupUi(this);
  ui::applyDialogUnits(*this);
  pictureTimer_.setSingleShot(true);  // every timer fires once
  pictureTimer_.setInterval(kPictureDelayMs);
  connect(&pictureTimer_, &QTimer::timeout, this, &CDrovaneDlg::onPictureTimer);
  // Every change the code makes to the combo box runs under a QSignalBlocker, so user choices
  // reach this lambda. An index of -1 (an emptied list) schedules nothing.
  connect(ui_->installedSeals, &QComboBox::currentIndexChanged, this, [this](int index) {
    if (index >= 0) schedulePicture();
  });
  connect(ui_->readSealListButton, &QPushButton::clicked, this, &CDrovaneDlg::readSealList);
  connect(ui_->downloadSealListButton, &QPushButton::clicked, this, &CDrovaneDlg::downloadSealList);
  connect(ui_->installSealButton, &QPushButton::clicked, this, &CDrovaneDlg::installSeal);
  connect(ui_->replaceSealButton, &QPushButton::clicked, this, &CDrovaneDlg::replaceSeal);
  connect(ui_->deleteSealButton, &QPushButton::clicked, this, &CDrovaneDlg::deleteSeal);
  connect(ui_->myApplicationsButton, &QPushButton::clicked, this, &CDrovaneDlg::showMyApplications);
  connect(ui_->aboutButton, &QPushButton::clicked, this, &CDrovaneDlg::showAbout);
}

CDrovaneDlg::~CDrovaneDlg() = default;

// ---- installed seals and their pictures --------------------------------

void CDrovaneDlg::readSealList() {
  const Action action(*this);
  clearPicture();
  {
    const QSignalBlocker quiet(ui_->installedSeals);
    ui_->installedSeals->clear();
  }
  // Reset before the key is opened, so a key that cannot be opened leaves no stale names for
  // currentSealSlot or firstFreeSlot.
  installed_ = {};
  if (const auto key = SingleKey::open(this)) installed_ = readSealNames(key->session());
  for (const std::string& name : installed_) {
    // Empty names are not listed, while installed_ keeps every entry as read. Combo rows can
    // therefore differ from slot positions.
    if (!name.empty()) addInstalledSeal(name);
  }
  // Enabled after any reading attempt, even one that found no key.
  ui_->downloadSealListButton->setEnabled(true);
  if (ui_->installedSeals->count() > 0) {
    {
      const QSignalBlocker quiet(ui_->installedSeals);
      // Made under the blocker, so the picture is requested once, explicitly, below.
      ui_->installedSeals->setCurrentIndex(0);
    }
    ui_->deleteSealButton->setEnabled(true);
    schedulePicture();
  } else {
    ui_->deleteSealButton->setEnabled(false);
    // Stays disabled until the next successful download enables it again.
    ui_->installSealButton->setEnabled(false);
    text::inform(this, text::kNoSeals);
  }
}

void CDrovaneDlg::addInstalledSeal(const std::string& gbkName) {
  const QSignalBlocker quiet(ui_->installedSeals);
  // addItem stores the bytes under Qt::UserRole, which is the role currentSealSlot reads back.
  ui_->installedSeals->addItem(displayName(gbkName), asBytes(gbkName));
}

// start() restarts a running single-shot timer, so several quick changes of the current seal give
// one picture read, 500 ms after the last change.
void CDrovaneDlg::schedulePicture() { pictureTimer_.start(); }

void CDrovaneDlg::onPictureTimer() {
  if (actionDepth_ > 0) {
    pictureWaiting_ = true;  // never beside another action's use of the key
    return;
  }
  // A deferred picture comes back through Action's destructor, which calls schedulePicture again.
  showSealPicture();
}

void CDrovaneDlg::showSealPicture() {
  // Holds its own guard, because it opens the key and may show a warning.
  const Action action(*this);
  clearPicture();
  const std::optional<SlotIndex> slot = currentSealSlot();
  if (!slot) return;
  std::optional<std::vector<std::uint8_t>> content;
  // The key stays open only for the if statement; the slot bytes are read while it is open.
  if (const auto key = SingleKey::open(this)) content = readSlotContent(key->session(), *slot);
  // No key, a failed read, or content that does not parse all end in the same warning below.
  const auto seal = content ? parseSlotContent(*content) : std::nullopt;
  if (!seal) {
    text::warn(this, text::kPictureReadFailed);
    return;
  }
  // A picture that does not decode leaves the preview empty.
  const QPixmap bitmap = previewThroughTempFiles(seal->picture);
  if (bitmap.isNull()) return;
  ui_->sealPicture->setPixmap(bitmap);
  ui_->sealPicture->setEnabled(true);
}

void CDrovaneDlg::clearPicture() {
  // Disabled and emptied: a picture stays only while it is that of the current seal.
  ui_->sealPicture->setEnabled(false);
  ui_->sealPicture->clear();
}

// Looks the slot up by name, not by combo index, because empty slots are not listed. With
// installed_ = {"A", "", "B"} the combo holds A and B, and choosing B (index 1) finds the slot
// holding "B".
std::optional<SlotIndex> CDrovaneDlg::currentSealSlot() const {
  const int index = ui_->installedSeals->currentIndex();
  if (index < 0) return std::nullopt;
  return findSlot(installed_, gbkNameOf(ui_->installedSeals->itemData(index, kGbkNameRole)));
}

// ---- made seals -------------------------------------------------------------

void CDrovaneDlg::downloadSealList() {
  const Action action(*this);
  ui_->madeSeals->clear();
  madeSeals_.clear();  // a new list never mixes with an earlier, longer one
  // readKeySerial opens and closes the key itself and has already shown a warning when it gives
  // nothing.
  const std::optional<std::string> ukid = readKeySerial(this);
  if (!ukid) return;
  const std::optional<std::string> reply = requests_.downloadList(*ukid);
  // The request was not sent; SignedRequests has shown why.
  if (!reply) return;
  const auto seals = protocol::readDownloadListReply(*reply);
  // An empty list and an unreadable reply both get the same warning.
  if (!seals || seals->empty()) {
    text::warn(this, text::kNothingToImport);
    return;
  }
  madeSeals_ = *seals;
  for (const auto& seal : madeSeals_) {
    // Rows are added in the order of madeSeals_, so list row n is element n. Passing the list as
    // parent inserts the item, and the list owns it.
    auto* item = new QListWidgetItem(displayName(seal.sealName), ui_->madeSeals);
    item->setData(kGbkNameRole, asBytes(seal.sealName));
  }
  ui_->installSealButton->setEnabled(true);
  // Replacing needs an installed seal to replace.
  if (ui_->installedSeals->count() > 0) ui_->replaceSealButton->setEnabled(true);
  text::inform(this, text::kListDownloaded);
}

std::optional<int> CDrovaneDlg::chosenMadeSeal() const {
  const int selected = ui_->madeSeals->currentRow();
  // currentRow can point at a row that is not selected; only a selected row counts.
  const bool isSelected = selected >= 0 && ui_->madeSeals->item(selected)->isSelected();
  if (isSelected) return selected;
  // A single row is chosen even when unselected. Three rows with none selected give nothing, so
  // installSeal warns and replaceSeal returns silently.
  if (ui_->madeSeals->count() == 1) return 0;
  return std::nullopt;
}

std::string CDrovaneDlg::sealIdFor(int row) const {
  // Two made seals of one name: the later one is meant.
  const std::string& name = madeSeals_.at(static_cast<std::size_t>(row)).sealName;
  // Scans from the end for the first equal name. Rows 0 and 2 both named "X" with ids id1 and id3
  // both give id3.
  for (auto seal = madeSeals_.rbegin(); seal != madeSeals_.rend(); ++seal) {
    if (seal->sealName == name) return seal->sealId;
  }
  return madeSeals_.at(static_cast<std::size_t>(row)).sealId;
}

std::optional<std::string> CDrovaneDlg::fetchAndPreview(int row) {
  const std::optional<std::string> reply = requests_.sealDownload(sealIdFor(row));
  if (!reply) return std::nullopt;
  const std::optional<std::string> packageText = protocol::readSealDownloadReply(*reply);
  if (!packageText) {
    text::warn(this, text::kNothingToImport);
    return std::nullopt;
  }
  // Decrypts the package; the decryption failure has already been shown.
  const auto package = openSealPackage(this, *packageText);
  if (!package) return std::nullopt;
  // A package too short for its label and tag has no picture either.
  const auto view = protocol::parseSealPackage(*package);
  const QImage picture = view ? decodePicture(view->picture) : QImage();
  if (picture.isNull()) {
    text::warn(this, text::kPictureLoadFailed);
    return std::nullopt;
  }
  // The stretched preview goes through BMP bytes to become the pixmap the preview dialog shows.
  const std::optional<QByteArray> bmp = encodeBmp(stretchToPreview(picture));
  if (!bmp) {
    text::warn(this, text::kPictureConvertFailed);
    return std::nullopt;
  }
  QPixmap bitmap;
  bitmap.loadFromData(*bmp, "BMP");
  CDialog_ImportNew preview(this, bitmap);
  // Only an accepted preview returns the text; the caller decrypts it again to store it.
  if (ui::runModal(preview) != QDialog::Accepted) return std::nullopt;
  return packageText;
}

void CDrovaneDlg::storeMadeSeal(const std::string& packageText, const std::string& gbkName, SlotIndex slot,
                                StoreKind kind) {
  // The package is opened a second time from its text, because fetchAndPreview hands back only the
  // text.
  const auto package = openSealPackage(this, packageText);
  if (!package) return;
  const auto view = protocol::parseSealPackage(*package);
  if (!view) {
    text::warn(this, text::kPictureLoadFailed);
    return;
  }
  // storeSeal shows its own failure messages.
  if (!storeSeal(this, slot, buildSlotContent(*view, gbkName), kind)) return;
  {
    const QSignalBlocker quiet(ui_->installedSeals);
    ui_->installedSeals->clear();
  }
  // Re-reads under a nested guard, so the picture it schedules waits until the caller's action has
  // ended.
  readSealList();
  text::inform(this, text::kStored);
}

void CDrovaneDlg::installSeal() {
  const Action action(*this);
  const std::optional<int> row = chosenMadeSeal();
  if (!row) {
    text::warn(this, text::kChooseSeal);
    return;
  }
  const std::optional<std::string> packageText = fetchAndPreview(*row);
  if (!packageText) return;
  // Checked only after the preview was confirmed, so a full key is reported after the download.
  // The check uses the names from the last reading.
  const std::optional<SlotIndex> slot = firstFreeSlot(installed_);
  if (!slot) {
    text::warn(this, text::kKeyFull);
    return;
  }
  // The stored name is the chosen row's, even when sealIdFor took a later seal of the same name.
  storeMadeSeal(*packageText, madeSeals_.at(static_cast<std::size_t>(*row)).sealName, *slot, StoreKind::Install);
}

void CDrovaneDlg::replaceSeal() {
  const Action action(*this);
  if (ui_->installedSeals->count() == 0) {
    text::warn(this, text::kNoSealToReplace);
    return;
  }
  if (!text::ask(this, text::kReplaceQuestion)) return;
  const std::optional<SlotIndex> slot = currentSealSlot();
  if (!slot) return;
  // Unlike installSeal, no chosen made seal ends the action silently.
  const std::optional<int> row = chosenMadeSeal();
  if (!row) return;
  const std::optional<std::string> packageText = fetchAndPreview(*row);
  if (!packageText) return;
  // The new seal goes into the current seal's slot.
  storeMadeSeal(*packageText, madeSeals_.at(static_cast<std::size_t>(*row)).sealName, *slot, StoreKind::Replace);
}

// ---- deletion, applications, about ------------------------------------------

void CDrovaneDlg::deleteSeal() {
  const Action action(*this);
  if (!text::ask(this, text::kDeleteQuestion)) return;
  const std::optional<SlotIndex> slot = currentSealSlot();
  if (!slot) return;
  bool deleted = false;
  // deleted stays false when the key did not open, so kDeleteFailed follows the key's own warning.
  if (const auto key = SingleKey::open(this)) deleted = deleteSlot(key->session(), *slot);
  if (!deleted) {
    text::warn(this, text::kDeleteFailed);
    return;
  }
  {
    const QSignalBlocker quiet(ui_->installedSeals);
    ui_->installedSeals->clear();
  }
  // The success message comes before the re-reading, unlike after a store.
  text::inform(this, text::kDeleted);
  readSealList();
}

void CDrovaneDlg::showMyApplications() {
  const Action action(*this);
  const std::optional<std::string> ukid = readKeySerial(this);
  if (!ukid) return;
  const std::optional<std::string> reply = requests_.applicationStates(*ukid);
  if (!reply) return;
  const protocol::StatesReply states = protocol::readApplicationStatesReply(*reply);
  // Only Valid goes on to the information dialog.
  switch (states.status) {
    case protocol::StatesReplyStatus::Empty:
      text::warn(this, text::kServerSentNothing);
      return;
    case protocol::StatesReplyStatus::Malformed:
      text::warn(this, text::kServerSentGarbage);
      return;
    case protocol::StatesReplyStatus::Valid:
      break;
  }
  CDialog_Info info(this, states.states);
  ui::runModal(info);
}

void CDrovaneDlg::showAbout() {
  // No Action guard: this touches neither the key nor the lists.
  CAboutDlg about(this);
  ui::runModal(about);
}

}  // namespace vz::seals
