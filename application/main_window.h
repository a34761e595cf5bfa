// CSenmoraDlg: the seal application's one window. The user chooses the seal
// type, types the seal's full name and the contact data, picks the archive
// of papers and submits: the key's serial, the form, the PIN, the
// certificates and the holder's consent, the package, the upload, the answer.
#pragma once

#include <QDialog>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "application/package.h"
#include "application/record/application_record.h"
#include "application/upload_window.h"

namespace Ui {
class CSenmoraDlg;
}

namespace vz::application {

struct SenmoraSettings {
  std::string uploadUrl;           // the server's upload address
  std::string caRootBase64;        // the issuer of the keys' certificates
  std::string platformCertBase64;  // the server's encryption certificate
  std::filesystem::path packageDir;  // empty: the private temporary directory
  UploadTiming timing;

  // From the system's configuration.
  static SenmoraSettings fromConfiguration();
};

// The seal-type texts of the list, in their order.
inline constexpr const char* kSealTypes[] = {"企业公章", "人名章", "手写签名"};
inline constexpr char kArchiveFilterName[] = "压缩文件(*.zip;*.rar)";
inline constexpr char kArchiveDialogCaption[] = "打开";

class CSenmoraDlg : public QDialog {
  Q_OBJECT

 public:
  CSenmoraDlg(SenmoraSettings settings, UploadWorkers& workers, QWidget* parent = nullptr);
  ~CSenmoraDlg() override;

  // The last package built (tests look at its name).
  const std::optional<Package>& lastPackage() const { return lastPackage_; }

 private:
  // The form as the user left it.
  struct Form {
    std::string sealType, sealName, archivePath, contactName, phone;
  };
  // What the key gives: its serial and the holder's two certificates.
  struct KeyIdentity {
    std::string serial, unitName, encCertBase64, signCertBase64;
  };

  void chooseArchive();
  void submit();

  std::optional<std::string> keySerial();
  std::optional<Form> checkedForm();
  bool valueFitsRecord(const std::string& field, const std::string& value);
  bool pinChecked();
  bool chooseCertificates(KeyIdentity& identity);
  std::optional<ApplicationRecord> recordOf(const Form& form, const KeyIdentity& identity);
  std::optional<Package> package(const Form& form);
  void finish(const std::string& reply);
  void resetForm();

  std::unique_ptr<Ui::CSenmoraDlg> ui_;
  SenmoraSettings settings_;
  UploadWorkers& workers_;
  std::string archiveFileName_;  // as the file dialog gave it; stays after a reset
  std::optional<Package> lastPackage_;
};

}  // namespace vz::application
