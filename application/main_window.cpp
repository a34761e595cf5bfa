/*
 * Drives the seal application's window. The browse button picks an archive and checks its size; OK
 * runs submit, a fixed chain: key serial, form checks, PIN, certificates with the holder's
 * consent, GBK record, encrypted package, upload. The chain stops at the first step that returns
 * nothing or false, and that step has already shown its own box. archiveFileName_ is shared by
 * chooseArchive, checkedForm and recordOf. After a successful upload the user either clears the
 * form for another application or closes the window.
 */
#include "application/main_window.h"

#include <QLineEdit>
#include <QPushButton>
#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

#include "application/key.h"
#include "application/messages.h"
#include "application/pin_window.h"
#include "common/base64.h"
#include "common/config.h"
#include "common/gbk.h"
#include "common/temp_dir.h"
#include "crypto/Pellix.h"
#include "seals/protocol/server_protocol.h"
#include "ui/dialog_units.h"
#include "ui/file_dialog.h"
#include "ui_CSenmoraDlg.h"

namespace vz::application {
namespace {

// How the messages name the values that go into the record.
constexpr char kFileNameField[] = "申请资料文件名";
constexpr char kContactNameField[] = "联系人姓名";
constexpr char kPhoneField[] = "联系人电话";
constexpr char kSealNameField[] = "印章全称";
constexpr char kUnitNameField[] = "单位名称";

constexpr std::size_t kCertificateCapacity = 4096;
constexpr std::size_t kLocationCapacity = 300;
constexpr std::uint32_t kSubjectCapacity = 200;
constexpr std::uint32_t kSubjectItem = 7;

std::string textOf(const QLineEdit& edit) { return edit.text().toStdString(); }

// One certificate of the present key issued under the CA root; the module
// opens its choice window when several fit. Throws the module's text.
std::vector<std::uint8_t> selectCertificate(std::uint32_t keyUse, const std::string& caRootBase64) {
  std::array<char, kLocationCapacity> provider{}, container{};
  std::array<unsigned char, kCertificateCapacity> certificate{};
  std::uint32_t providerType = 0, keySpec = 0, length = kCertificateCapacity;
  // The module fills provider, container and certificate. length goes in as the buffer's capacity
  // and comes back as the certificate's length.
  ORVSelCert(keyUse, PELLIX_FILTER_ISSUER, caRootBase64.c_str(), static_cast<std::uint32_t>(caRootBase64.size()),
             provider.data(), container.data(), &providerType, &keySpec, certificate.data(), &length);
  // The copy is clamped to the buffer, so a reported length above 4096 still yields at most 4096
  // bytes.
  return {certificate.data(), certificate.data() + std::min<std::size_t>(length, certificate.size())};
}

// The subject text of a certificate, cut to 200 bytes as the module gives it.
std::string subjectOf(const std::vector<std::uint8_t>& certificate) {
  std::array<char, kSubjectCapacity> subject{};
  std::uint32_t length = kSubjectCapacity;
  // A failed call gives an empty subject, which unitNameOf then turns into an empty holder name.
  if (ORVCertGetItemInfo(certificate.data(), static_cast<std::uint32_t>(certificate.size()), kSubjectItem,
                         subject.data(), &length) != 1) {
    return {};
  }
  // The subject ends at its first NUL or at 200 bytes, whichever comes first.
  return std::string(subject.data(), strnlen(subject.data(), subject.size()));
}

}  // namespace

SenmoraSettings SenmoraSettings::fromConfiguration() {
  SenmoraSettings settings;
  settings.uploadUrl = config::serverAddress() + std::string(protocol::kUploadPath);
  settings.caRootBase64 = config::caRootBase64();
  settings.platformCertBase64 = config::platformCertBase64();
  // packageDir and timing keep their defaults, so packages go to the private temporary directory.
  return settings;
}

CSenmoraDlg::CSenmoraDlg(SenmoraSettings settings, UploadWorkers& workers, QWidget* parent)
    : QDialog(parent), ui_(std::make_unique<Ui::CSenmoraDlg>()), settings_(std::move(settings)), workers_(workers) {
  ui_->setupUi(this);
  // Nothing is selected at start, so checkedForm sees index -1 and asks the user to choose a seal
  // type.
  ui_->sealTypeCombo->setCurrentIndex(-1);
  ui_->uploadUrlEdit->setText(QString::fromStdString(settings_.uploadUrl));
  ui::applyDialogUnits(*this);
  connect(ui_->browseButton, &QPushButton::clicked, this, &CSenmoraDlg::chooseArchive);
  connect(ui_->IDOK, &QPushButton::clicked, this, &CSenmoraDlg::submit);
}

CSenmoraDlg::~CSenmoraDlg() = default;

void CSenmoraDlg::chooseArchive() {
  const std::optional<std::filesystem::path> chosen =
      ui::chooseFileToOpen(this, kArchiveDialogCaption, ui::FileFilter{kArchiveFilterName, {"*.zip", "*.rar"}});
  // A cancelled dialog leaves any earlier choice as it was.
  if (!chosen) return;
  switch (checkArchive(*chosen)) {
    case ArchiveSize::Fits:
      // Only an archive that fits replaces the earlier choice. The bare file name is kept for the
      // record; the full path goes into the edit that checkedForm reads.
      archiveFileName_ = chosen->filename().string();
      ui_->archivePathEdit->setText(QString::fromStdString(chosen->string()));
      break;
    case ArchiveSize::TooLarge: informationBox(this, text::kArchiveTooLargeToChoose); break;
    case ArchiveSize::Unreadable: warningBox(this, text::kArchiveUnreadable); break;
  }
}

void CSenmoraDlg::submit() {
  KeyIdentity identity;
  // The key is read before the form is looked at, so a missing or doubled key is reported first.
  const std::optional<std::string> serial = keySerial();
  if (!serial) return;
  identity.serial = *serial;
  const std::optional<Form> form = checkedForm();
  // Short-circuit order matters: the PIN window opens only after the form passes, and certificate
  // selection starts only after the key accepts the PIN.
  if (!form || !pinChecked() || !chooseCertificates(identity)) return;
  const std::optional<ApplicationRecord> record = recordOf(*form, identity);
  if (!record) return;
  std::string recordText;
  try {
    recordText = writeApplicationRecord(*record);
  } catch (const RecordError& error) {  // the checks above keep every "," out
    warningBox(this, error.what());
    return;
  }
  const std::optional<Package> built = package(*form);
  if (!built) return;
  // Set before the upload runs, so it names the package even when the upload then fails.
  lastPackage_ = built;
  // The URL comes from the edit, not from settings_, so an address the user changed in the window
  // is the one used.
  CDialog_Upload upload(workers_, UploadRequest{textOf(*ui_->uploadUrlEdit), built->path.string(), built->name,
                                                std::move(recordText)},
                        settings_.timing, this);
  finish(upload.run());
}

std::optional<std::string> CSenmoraDlg::keySerial() {
  const KeySerial key = readKeySerial();
  if (!key.fault) return key.serial;
  // A fault with text shows it first, and the general serial message follows in a second box; a
  // failed read, which has no text, shows only the second.
  if (key.fault->text) applicationBox(this, *key.fault->text);
  applicationBox(this, text::kSerialFailed);
  return std::nullopt;
}

std::optional<CSenmoraDlg::Form> CSenmoraDlg::checkedForm() {
  Form form;
  // Index -1 means nothing was chosen and gives an empty type, which the required checks below
  // catch.
  form.sealType = ui_->sealTypeCombo->currentIndex() < 0 ? std::string() : ui_->sealTypeCombo->currentText().toStdString();
  // A name of blanks alone is no name: the server would refuse it after the upload.
  form.sealName = ui_->sealNameEdit->text().trimmed().toStdString();
  form.archivePath = textOf(*ui_->archivePathEdit);
  form.contactName = textOf(*ui_->contactNameEdit);
  form.phone = textOf(*ui_->phoneEdit);
  // Checked in form order; only the first empty value is reported.
  const std::pair<const std::string*, const char*> required[] = {
      {&form.sealType, text::kNoSealType},
      {&form.sealName, text::kNoSealName},
      {&form.archivePath, text::kNoArchive},
      {&form.contactName, text::kNoContactName},
      {&form.phone, text::kNoPhone}};
  for (const auto& [value, message] : required) {
    if (value->empty()) {
      warningBox(this, message);
      return std::nullopt;
    }
  }
  // The file name checked is archiveFileName_, not the path in the edit, because the bare name is
  // what the record carries. The unit name is not known yet; recordOf checks it.
  const bool fits = valueFitsRecord(kSealNameField, form.sealName) &&
                    valueFitsRecord(kFileNameField, archiveFileName_) &&
                    valueFitsRecord(kContactNameField, form.contactName) && valueFitsRecord(kPhoneField, form.phone);
  if (!fits) return std::nullopt;
  return form;
}

// The record has no escape for its separator, and travels in GBK: a value
// that cannot go as typed is refused with the field named, before the key
// or the archive is touched.
bool CSenmoraDlg::valueFitsRecord(const std::string& field, const std::string& value) {
  // A seal name such as "A,B" is refused with the seal-name field named in the box.
  if (value.find(kRecordSeparator) != std::string::npos) {
    warningBox(this, field + kHoldsSeparatorEnd);
    return false;
  }
  // A value with a character that GBK cannot hold gets no conversion and is refused.
  if (!utf8ToGbk(value)) {
    warningBox(this, field + kNotInGbkEnd);
    return false;
  }
  return true;
}

bool CSenmoraDlg::pinChecked() {
  std::optional<std::string> pin = CDialog_Pin::ask(this);
  if (!pin) return false;
  const std::optional<KeyFault> fault = verifyKeyPin(*pin);
  // The PIN's characters are overwritten once the key has checked it, whatever the outcome.
  std::fill(pin->begin(), pin->end(), '\0');
  if (!fault) return true;
  // A fault without text ends the step silently.
  if (fault->text) warningBox(this, *fault->text);
  return false;
}

bool CSenmoraDlg::chooseCertificates(KeyIdentity& identity) {
  std::vector<std::uint8_t> encryption, signing;
  std::string subject;
  try {
    // The encryption certificate is chosen first, then the signing one. A module error from either
    // arrives as a thrown text and ends the step.
    encryption = selectCertificate(PELLIX_KEY_USE_ENCRYPTION, settings_.caRootBase64);
    signing = selectCertificate(PELLIX_KEY_USE_SIGNING, settings_.caRootBase64);
    subject = subjectOf(signing);
  } catch (const char* message) {
    warningBox(this, message);
    return false;
  }
  // The holder is the CN in the signing certificate's subject. An empty subject gives an empty
  // name, which is still put to the user.
  const std::string holder = unitNameOf(subject);
  // Cancel stops the submission without a further message.
  if (!questionBox(this, text::kHolderQuestionStart + holder + text::kHolderQuestionEnd)) return false;
  identity.unitName = holder;
  ui_->unitNameEdit->setText(QString::fromStdString(holder));
  identity.encCertBase64 = base64::encode(encryption);
  identity.signCertBase64 = base64::encode(signing);
  return true;
}

std::optional<ApplicationRecord> CSenmoraDlg::recordOf(const Form& form, const KeyIdentity& identity) {
  const auto gbk = [this](const char* field, const std::string& value) -> std::optional<std::string> {
    // The unit name is first checked here, since it only arrives with the certificate after
    // checkedForm has run.
    if (!valueFitsRecord(field, value)) return std::nullopt;
    return utf8ToGbk(value);
  };
  ApplicationRecord record;
  const std::pair<std::string*, std::optional<std::string>> values[] = {
      {&record.fileName, gbk(kFileNameField, archiveFileName_)},
      {&record.name, gbk(kContactNameField, form.contactName)},
      {&record.phone, gbk(kPhoneField, form.phone)},
      {&record.sealName, gbk(kSealNameField, form.sealName)},
      {&record.unitName, gbk(kUnitNameField, identity.unitName)}};
  // All five conversions run while the array is built, so each failing value shows its own box.
  // The loop then returns at the first one that failed.
  for (const auto& [target, value] : values) {
    if (!value) return std::nullopt;
    *target = *value;
  }
  // The serial and the Base64 certificates go into the record without GBK conversion.
  record.ukid = identity.serial;
  record.encCert = identity.encCertBase64;
  record.signCert = identity.signCertBase64;
  // The first list entry contains "公章" and gives "0"; the other entries give "1".
  record.sealType = std::string(sealTypeOf(form.sealType));
  return record;
}

std::optional<Package> CSenmoraDlg::package(const Form& form) {
  try {
    // An empty packageDir means the private temporary directory; if that cannot be had, the
    // std::exception handler below reports it.
    const std::filesystem::path dir = settings_.packageDir.empty() ? privateTempDir() : settings_.packageDir;
    return buildPackage(form.archivePath, settings_.platformCertBase64, dir);
  } catch (const PackageError& error) {
    // PackageError chooses its own box: warnings for archive problems, the application box for
    // module or naming failures.
    if (error.box() == PackageError::Box::Warning) {
      warningBox(this, error.what());
    } else {
      applicationBox(this, error.what());
    }
  } catch (const std::exception& error) {  // no safe temporary directory
    applicationBox(this, error.what());
  }
  return std::nullopt;
}

void CSenmoraDlg::finish(const std::string& reply) {
  // A reply that is not accepted gives the failure warning and leaves the form filled, so the user
  // can submit again.
  if (!uploadAccepted(reply)) {
    warningBox(this, text::kUploadFailed);
    return;
  }
  // OK clears the form for another seal; Cancel closes the window through reject.
  if (questionBox(this, text::kUploaded)) {
    resetForm();
  } else {
    reject();
  }
}

// Ready for the next application: the seal type stays chosen.
void CSenmoraDlg::resetForm() {
  // archiveFileName_ is not cleared, but the emptied path edit makes checkedForm ask for an
  // archive again.
  for (QLineEdit* edit : {ui_->phoneEdit, ui_->sealNameEdit, ui_->unitNameEdit, ui_->contactNameEdit,
                          ui_->archivePathEdit}) {
    edit->clear();
  }
}

}  // namespace vz::application
