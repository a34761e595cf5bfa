// CDrovaneDlg: the seal manager's window. It lists the seals installed in
// the key's three slots with the picture of the current one, fetches the
// seals made for this key, installs one into a free slot after a preview,
// replaces or deletes an installed seal, and shows the states of the user's
// applications. Every action runs to its end on the GUI thread, opens the
// key only for its own steps and reports its outcome in message boxes.
#pragma once

#include <QDialog>
#include <QTimer>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "seals/manager/seal_store.h"
#include "seals/manager/signed_requests.h"
#include "seals/protocol/seal_lists.h"
#include "seals/slots/seal_slots.h"

namespace Ui {
class CDrovaneDlg;
}

namespace vz::seals {

class CDrovaneDlg : public QDialog {
  Q_OBJECT

 public:
  explicit CDrovaneDlg(ServerSettings settings, QWidget* parent = nullptr);
  ~CDrovaneDlg() override;

 public Q_SLOTS:
  void readSealList();        // "读取印章列表"
  void showSealPicture();     // half a second after a new current seal
  void downloadSealList();    // "下载印章数据"
  void installSeal();         // "将印章写入UK"
  void replaceSeal();         // "替换当前印章"
  void deleteSeal();          // "删除当前印章"
  void showMyApplications();  // "我的申请"
  void showAbout();           // "关于 Drovane(&A)..."

 private:
  // Marks an action under way: the picture timer, should it fire inside one
  // of the action's windows, waits until the action has ended.
  class Action;

  void schedulePicture();
  void onPictureTimer();
  void clearPicture();
  void addInstalledSeal(const std::string& gbkName);
  std::optional<SlotIndex> currentSealSlot() const;
  // The row of the made seal to install: the selected one, or the only one.
  std::optional<int> chosenMadeSeal() const;
  std::string sealIdFor(int row) const;
  // Downloads the made seal, opens it and shows its preview; the package text
  // once the user has confirmed it.
  std::optional<std::string> fetchAndPreview(int row);
  // Opens the package again and stores it under the seal name into slot.
  void storeMadeSeal(const std::string& packageText, const std::string& gbkName, SlotIndex slot, StoreKind kind);

  std::unique_ptr<Ui::CDrovaneDlg> ui_;
  SignedRequests requests_;
  SealNames installed_{};                     // as the last reading found them
  std::vector<protocol::MadeSeal> madeSeals_;  // the last download list
  QTimer pictureTimer_;
  int actionDepth_ = 0;
  bool pictureWaiting_ = false;
};

}  // namespace vz::seals
