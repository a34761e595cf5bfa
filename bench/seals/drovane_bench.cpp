// The seal manager on loopback with the software key and the appserver
// program (a process of its own): installing a made seal end to end through
// the window (the seal download with its signature, decrypting the package
// twice, the preview, the slot store, reading the list again), with every
// window answered by a script, and where that time goes; ReadSealList beside
// the bare key reads under it; the peak RSS of this process after the
// installs and of the Drovane program itself.
//
//   drovane_bench [--quick]
#include <sys/resource.h>

#include <QApplication>
#include <QEventLoop>
#include <QImage>
#include <QDialog>
#include <QLineEdit>
#include <QListWidget>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>
#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "application/record/application_record.h"
#include "common/base64.h"
#include "common/config.h"
#include "common/dynamic_library.h"
#include "common/gbk.h"
#include "common/guid.h"
#include "common/temp_dir.h"
#include "crypto/Pellix.h"
#include "seals/manager/drovane_dialog.h"
#include "seals/manager/seal_store.h"
#include "seals/manager/single_key.h"
#include "seals/protocol/server_protocol.h"
#include "seals/slots/seal_slots.h"
#include "tests/support/child_process.h"
#include "tokenstore/Olbrith.h"
#include "transfer/Turvex.h"
#include "ui/window.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace vz;

namespace {

using Bytes = std::vector<std::uint8_t>;
// Times the seal manager window installing a seal on a throwaway software key, then times the same
// steps one by one. main creates the key with the softkey tool, starts appserver on loopback,
// applies for a seal through the Turvex upload function and has appserver make it, then drives
// CDrovaneDlg while ScriptedAnswers, an application-wide event filter, answers each dialog the
// window opens. The step timings share one signature, one downloaded package and one slot content
// built from it. The report subtracts the step medians from the install median to show the rest,
// and the exit status is 0 only when all four targets are met.
constexpr char kPin[] = "12345678";
constexpr char kSerial[] = "VZBENCH000000001";

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "drovane_bench: %s\n", what.c_str());
  std::exit(1);
}

// ownDirectory() is the directory of this executable; the tools, appserver and Drovane are found
// beside it, and the libraries in the sibling lib directory.
fs::path binDir() { return fs::path(ownDirectory()); }
fs::path libDir() { return binDir().parent_path() / "lib"; }

// A directory removed with everything in it at the end.
class ScratchDir {
 public:
  ScratchDir() {
    char pattern[] = "/tmp/drovane-bench-XXXXXX";
    // mkdtemp replaces the six X characters in place and creates the directory with mode 0700, so
    // pattern then holds the real path.
    if (::mkdtemp(pattern) == nullptr) die("mkdtemp");
    path_ = pattern;
  }
  ~ScratchDir() {
    std::error_code ignored;
    // The error_code overload keeps a failed removal from throwing out of a destructor.
    fs::remove_all(path_, ignored);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Runs a tool to completion and returns everything it printed; any exit other than 0 ends the
// bench with that output. The message uses argv[0] and argv[1], so every call passes at least two
// arguments.
std::string runToEnd(const std::vector<std::string>& argv) {
  test::ChildProcess child(argv);
  std::string output = child.readAll();
  if (!child.wait().exitedWith(0)) die(argv[0] + " " + argv[1] + ": " + output);
  return output;
}

// The appserver program on a free loopback port, stopped with SIGTERM.
class ServerProcess {
 public:
  explicit ServerProcess(const fs::path& data)
      : data_(data), process_({(binDir() / "appserver").string(), "serve", "--data", data.string(), "--port", "0", "--quiet"}) {
    // Blocks until the server prints its first line, so the server is listening before the
    // constructor returns.
    const std::string banner = process_.readLine();
    const std::size_t at = banner.rfind("http://");
    if (at == std::string::npos) die("appserver did not start: " + banner);
    address_ = banner.substr(at);
  }
  ~ServerProcess() {
    // SIGTERM, then wait, so the child is reaped before the data directory it uses is removed.
    process_.signal(SIGTERM);
    process_.wait();
  }
  const std::string& address() const { return address_; }
  void makeSeal(const std::string& id, const fs::path& picture) {
    runToEnd({(binDir() / "appserver").string(), "make-seal", "--data", data_.string(), "--id", id, "--picture",
              picture.string(), "--label", "bench", "--tag", "0102"});
  }

 private:
  fs::path data_;
  test::ChildProcess process_;
  std::string address_;
};

// Answers every window the way a user in a hurry would: the PIN typed, the
// preview and every box confirmed at once; self-closing windows left alone.
class ScriptedAnswers : public QObject {
 public:
  ScriptedAnswers() { qApp->installEventFilter(this); }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    auto* dialog = qobject_cast<QDialog*>(watched);
    if (event->type() == QEvent::Show && dialog != nullptr && !ui::isAutonomous(*dialog)) {
      // The zero-delay timer defers the answer until the Show event has been handled; with the
      // dialog as context, the call is dropped if the dialog is destroyed first.
      QTimer::singleShot(0, dialog, [dialog] { answer(*dialog); });
    }
    // Returning false lets every event go on to its target, so the filter only watches.
    return false;
  }

 private:
  static void answer(QDialog& dialog) {
    // The seal manager window is a dialog too; it is left alone so only the windows it opens are
    // answered.
    if (dialog.objectName() == "CDrovaneDlg") return;
    if (auto* box = qobject_cast<QMessageBox*>(&dialog)) {
      if (QAbstractButton* button = box->defaultButton()) button->click();
      return;
    }
    // A dialog with a line edit is taken to be the PIN prompt; any other dialog only gets its IDOK
    // button clicked.
    if (auto* pin = dialog.findChild<QLineEdit*>()) pin->setText(kPin);
    if (auto* ok = dialog.findChild<QPushButton*>("IDOK")) ok->click();
  }
};

Bytes certificate(std::uint32_t keyUse) {
  char provider[300] = {}, container[300] = {};
  unsigned char cert[4096];
  // length goes in as the buffer size, 4096, and comes back as the certificate length, which sets
  // how many bytes are copied out.
  std::uint32_t type = 0, spec = 0, length = sizeof cert;
  const std::string root = config::caRootBase64();
  // Picks the certificate of the given key use whose issuer matches the configured CA root;
  // provider, container, type and spec are filled in but not used.
  ORVSelCert(keyUse, PELLIX_FILTER_ISSUER, root.c_str(), static_cast<std::uint32_t>(root.size()), provider, container,
             &type, &spec, cert, &length);
  return Bytes(cert, cert + length);
}

// Applies for a seal: reads the key serial, takes both certificates, encrypts a small papers file
// for the platform certificate and uploads it with the application record. Returns the text after
// the success prefix as the seal id.
std::string applyForSeal(const std::string& server, const fs::path& dir, TurvexUploadFileFn upload) {
  const auto ukid = seals::readKeySerial(nullptr);
  if (!ukid) die("no key serial");
  const Bytes enc = certificate(PELLIX_KEY_USE_ENCRYPTION), sign = certificate(PELLIX_KEY_USE_SIGNING);
  // Four header bytes then 2000 filler bytes, 2004 in all, written and closed before
  // ORVEncryptFile reads the file.
  std::ofstream(dir / "papers.zip", std::ios::binary) << std::string("PK\x03\x04", 4) << std::string(2000, 'z');
  const std::string name = newGuidText() + ".enc";
  const Bytes platform = base64::decode(config::platformCertBase64());
  ORVEncryptFile((dir / "papers.zip").c_str(), (dir / name).c_str(), platform.data(),
                 static_cast<std::uint32_t>(platform.size()), nullptr, 0);
  const application::ApplicationRecord record{"papers.zip", "N", "P", *utf8ToGbk("示范单位公章"), "U", *ukid,
                                              base64::encode(enc), base64::encode(sign), "0"};
  const std::string reply = upload(server + std::string(protocol::kUploadPath), (dir / name).string(), name, "FIELD",
                                   application::writeApplicationRecord(record), ",");
  if (!reply.starts_with("UPLOADSUCCESS ")) die("application: " + reply);
  // "UPLOADSUCCESS " is 14 characters, so substr(14) keeps only the id that follows it.
  return reply.substr(14);
}

// A seal picture of about 6 KiB, as large as seals usually are.
fs::path writePicture(const fs::path& path) {
  QImage image(150, 150, QImage::Format_RGB32);
  image.fill(Qt::white);
  for (int y = 0; y < 150; ++y) {
    for (int x = 0; x < 150; ++x) {
      // Red dots inside a circle of radius 70 around (75,75), thinned by the (7x+13y) mod 11 test;
      // at the centre 525+975=1500 and 1500 mod 11 is 4, below 6, so the centre pixel is painted.
      if ((x - 75) * (x - 75) + (y - 75) * (y - 75) < 70 * 70 && ((x * 7 + y * 13) % 11) < 6) image.setPixel(x, y, 0xFFCC0000);
    }
  }
  if (!image.save(QString::fromStdString(path.string()), "PNG")) die("picture");
  return path;
}

double milliseconds(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  // The element at size/2 after sorting: for 21 values index 10, the true middle; for an even
  // count the upper of the two middle values; an empty list gives 0.
  return values.empty() ? 0 : values[values.size() / 2];
}

double timed(const std::function<void()>& work) {
  const auto start = Clock::now();
  work();
  return milliseconds(Clock::now() - start);
}

// Runs a local event loop for ms milliseconds, so timers, replies and repaints are handled while
// the bench waits.
void processEvents(int ms) {
  QEventLoop loop;
  QTimer::singleShot(ms, &loop, &QEventLoop::quit);
  loop.exec();
}

void removeSlot(seals::SlotIndex slot) {
  const auto key = seals::SingleKey::open(nullptr);
  if (!key) die("key");
  // Deletes the slot's file from the key so the next store writes into an empty slot.
  DelFiles(key->session(), seals::kSlotFileNames[slot]);
}

double peakRssMiB() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  // On Linux ru_maxrss is in KiB, so dividing by 1024 gives MiB.
  return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

// The Drovane program started offscreen on the same key, left idle for a
// second after its window shows, then ended: its peak RSS.
double programPeakMiB() {
  // The env wrapper starts Drovane with the offscreen platform; after a 1.5 s sleep it gets
  // SIGTERM, and the peak reported by the wait is returned.
  test::ChildProcess program({"env", "QT_QPA_PLATFORM=offscreen", (binDir() / "Drovane").string()});
  ::usleep(1500 * 1000);
  program.signal(SIGTERM);
  return program.wait().peakMiB;
}

// The offscreen platform says this of every message box; it means nothing here.
QtMessageHandler gStandardHandler = nullptr;
void dropOffscreenNoise(QtMsgType type, const QMessageLogContext& context, const QString& message) {
  // Only this exact message is dropped; every other message goes on to the handler that was
  // installed before.
  if (message == QLatin1String("This plugin does not support propagateSizeHints()")) return;
  gStandardHandler(type, context, message);
}

struct Row {
  const char* what;
  double ms;
  const char* note;
};

}  // namespace

int main(int argc, char** argv) {
  const bool quick = argc > 1 && std::strcmp(argv[1], "--quick") == 0;
  // Both counts are odd, so median picks a single middle value: index 2 of 5 or index 10 of 21.
  const int rounds = quick ? 5 : 21;
  // Declared before the server, so they are destroyed after it: appserver is stopped before its
  // data directory is removed.
  ScratchDir keys, data, work, runtime;
  // Owner rwx only, mode 0700, as an XDG runtime directory must have.
  fs::permissions(runtime.path(), fs::perms::owner_all);
  setenv("SOFTKEY_DIR", keys.path().c_str(), 1);
  setenv("VIDOZOZIR_PKCS11_MODULE", (libDir() / "libsoftkey-pkcs11.so").c_str(), 1);
  setenv("XDG_RUNTIME_DIR", runtime.path().c_str(), 1);
  // Overwrite flag 0: a QT_QPA_PLATFORM already set by the caller wins.
  setenv("QT_QPA_PLATFORM", "offscreen", 0);
  runToEnd({(binDir() / "softkey").string(), "create", kSerial, "--pin", kPin, "--so-pin", "87654321"});
  runToEnd({(binDir() / "softkey").string(), "enrol", kSerial, "--pin", kPin, "--holder", "示范单位"});
  ServerProcess server(data.path());

  // Installed before QApplication exists, so start-up messages pass through it too;
  // gStandardHandler must be set before the first message arrives, since dropOffscreenNoise calls
  // it.
  gStandardHandler = qInstallMessageHandler(dropOffscreenNoise);
  QApplication application(argc, argv);
  ScriptedAnswers answers;
  DynamicLibrary turvex;
  if (!turvex.open((libDir() / TURVEX_LIBRARY).string())) die(turvex.error());
  const auto upload = turvex.function<TurvexUploadFileFn>(TURVEX_UPLOAD_FILE);
  // The seal id from the application is what appserver makes the seal under and what the download
  // requests name.
  const std::string id = applyForSeal(server.address(), work.path(), upload);
  server.makeSeal(id, writePicture(work.path() / "seal.png"));

  seals::CDrovaneDlg window(seals::ServerSettings{server.address(), config::caRootBase64(), TURVEX_LIBRARY});
  window.show();
  window.readSealList();
  window.downloadSealList();  // chooses the certificate; the first signature takes the PIN
  auto* made = window.findChild<QListWidget*>("madeSeals");
  // Exactly one made seal is expected; the install loop selects row 0.
  if (made->count() != 1) die("the made seal is not listed");

  // Installing end to end, the slot emptied again between rounds.
  std::vector<double> installs;
  for (int i = 0; i < rounds; ++i) {
    // installSeal works on the selected row, so the row is selected again before every round.
    made->setCurrentRow(0, QItemSelectionModel::ClearAndSelect);
    installs.push_back(timed([&] { window.installSeal(); }));
    const auto key = seals::SingleKey::open(nullptr);
    // Each round opens the key again and checks slot 0 holds a seal name after the install.
    if (!key || seals::readSealNames(key->session())[0].empty()) die("the seal was not installed");
  }

  // Where the time goes: the same steps one by one.
  const fs::path challenge = privateTempDir() / protocol::kChallengeFileName;
  std::string signValue;
  std::vector<double> signing, http, decrypting, storing;
  std::string packageText;
  for (int i = 0; i < rounds; ++i) {
    signing.push_back(timed([&] {
      // trunc rewrites the same challenge content each round before it is signed.
      std::ofstream(challenge, std::ios::binary | std::ios::trunc) << protocol::kChallengeContent;
      unsigned char result[5000];
      // length goes in as 5000, the buffer size, and comes back as the signature length.
      std::uint32_t length = sizeof result;
      ORVSignFile(challenge.c_str(), nullptr, 0, result, &length);
      signValue = base64::encode(std::span<const std::uint8_t>(result, length));
    }));
    // The server answers an identical request within 2 s again: each round signs afresh.
    std::string reply;
    http.push_back(timed([&] {
      // Only the request is timed: parsing the reply and the one-second wait below stay outside
      // it.
      reply = upload(server.address() + std::string(protocol::kSealDownloadPath), challenge.string(),
                     newGuidText() + ".sig", "FIELD", protocol::signedRequestFields("", id, signValue), ",");
    }));
    // Any reply that is not a seal download ends the bench, showing at most its first 200
    // characters.
    const auto text = protocol::readSealDownloadReply(reply);
    if (!text) die("seal download: " + reply.substr(0, 200));
    packageText = *text;
    processEvents(1000);  // the next signature carries another second
  }
  std::vector<std::uint8_t> package;
  for (int i = 0; i < rounds; ++i) {
    // Every round decrypts the package text of the last download, so all rounds do the same work.
    decrypting.push_back(timed([&] { package = *seals::openSealPackage(nullptr, packageText); }));
  }
  const auto view = protocol::parseSealPackage(package);
  // One slot content, built once from the parsed package, serves every store below and slot 2.
  const auto content = seals::buildSlotContent(*view, *utf8ToGbk("示范单位公章"));
  for (int i = 0; i < rounds; ++i) {
    // Emptying the slot happens outside the timed part, so only the store itself is measured.
    removeSlot(1);
    storing.push_back(timed([&] {
      if (!seals::storeSeal(nullptr, 1, content, seals::StoreKind::Install)) die("store");
    }));
  }

  // Reading the list of a key with three seals, beside the key reads alone.
  {
    const auto key = seals::SingleKey::open(nullptr);
    // Slot 0 holds the installed seal and slot 1 the stored one; writing slot 2 makes three for
    // the list reads.
    seals::storeSlotContent(key->session(), 2, content);
  }
  std::vector<double> lists, bareReads;
  for (int i = 0; i < rounds; ++i) {
    lists.push_back(timed([&] { window.readSealList(); }));
    bareReads.push_back(timed([&] {
      const auto key = seals::SingleKey::open(nullptr);
      if (seals::readSealNames(key->session())[2].empty()) die("three seals");
    }));
  }
  // Taken before the window closes, after all installs and reads.
  const double ownPeak = peakRssMiB();
  window.close();
  const double programPeak = programPeakMiB();

  const Row rows[] = {
      {"install end to end (window, scripted answers)", median(installs), "target < 300 ms"},
      {"  sign the challenge (ORVSignFile)", median(signing), "once per request"},
      {"  seal download over HTTP (UploadFile, server's work included)", median(http), "once per install"},
      {"  open the package (Base64, ORVDecryptData)", median(decrypting), "twice per install"},
      {"  store the slot (open key, one write, close)", median(storing), "once per install"},
      {"ReadSealList, three seals (window)", median(lists), "target < 20 ms"},
      {"  the key reads under it (open, three names, close)", median(bareReads), "reference"},
  };
  std::printf("%-66s %10s\n", "measurement (median)", "ms");
  for (const Row& row : rows) std::printf("%-66s %10.2f   %s\n", row.what, row.ms, row.note);
  // Decryption counts twice, as the package is opened twice per install; the list read counts
  // once, as installing reads the list again. With installs 250, signing 20, HTTP 60, decrypting
  // 10, storing 30, list 15, the rest is 250-20-60-20-30-15 = 105 ms.
  const double remainder = median(installs) - median(signing) - median(http) - 2 * median(decrypting) -
                           median(storing) - median(lists);
  std::printf("%-66s %10.2f   %s\n", "  rest: pictures, preview, list read again, boxes", remainder, "");
  std::printf("peak RSS of this process after %d installs: %.1f MiB (target < 64 MiB)\n", rounds, ownPeak);
  std::printf("peak RSS of bin/Drovane, started and idle: %.1f MiB\n", programPeak);
  // All four must hold for exit status 0: install under 300 ms, list under 20 ms, and both peaks
  // under 64 MiB.
  const bool met = median(installs) < 300 && median(lists) < 20 && ownPeak < 64 && programPeak < 64;
  std::printf("%s\n", met ? "targets met" : "TARGETS MISSED");
  return met ? 0 : 1;
}
