// The walk-through of `./dev demo`, offscreen, as the end-to-end test of the
// system: the same code as the demo, then every step's outcome checked where
// it lies (the server's operator command, the key's seal slots, the stamped
// contract and its sign result, the pictures of the windows).
#include <gtest/gtest.h>

#include <QGuiApplication>
#include <QImage>
#include <algorithm>
#include <sstream>

#include "demo/layout.h"
#include "demo/sides.h"
#include "demo/walkthrough.h"
#include "tests/support/softkey_fixture.h"
#include "tests/support/test_env.h"

namespace vz::demo {
namespace {

namespace fs = std::filesystem;
using test::binDir;
using test::readFile;
using test::run;
using test::shellQuote;

bool anyLineContains(const std::vector<std::string>& lines, const std::string& text) {
  return std::any_of(lines.begin(), lines.end(), [&](const std::string& line) { return line.find(text) != std::string::npos; });
}

// Red pixels (the seal) in the lower right quarter of the page.
int redPixelsLowerRight(const QImage& page) {
  int red = 0;
  for (int y = page.height() / 2; y < page.height(); ++y) {
    for (int x = page.width() / 2; x < page.width(); ++x) {
      const QColor c = page.pixelColor(x, y);
      if (c.red() > 150 && c.green() < 90 && c.blue() < 90) ++red;
    }
  }
  return red;
}

class LifeOfASeal : public testing::Test {
 protected:
  test::TempDir dir;
  // The walk-through sets these for itself; they are restored after the test.
  test::ScopedEnv keyDirEnv{"SOFTKEY_DIR", std::nullopt}, moduleEnv{"VIDOZOZIR_PKCS11_MODULE", std::nullopt},
      serverEnv{"VIDOZOZIR_SERVER", std::nullopt}, runtimeEnv{"XDG_RUNTIME_DIR", std::nullopt};
  Options options{Layout(dir / "demo"), Mode::Offscreen, binDir() / "vidozozir-demo", binDir(), nullptr};
};

TEST_F(LifeOfASeal, OffscreenEveryStepLeavesItsMarkOnTheServerTheKeyAndTheContract) {
  const Report report = runWalkthrough(options);
  std::ostringstream summary;
  printSummary(report, options, summary);
  ASSERT_TRUE(report.ok()) << summary.str();
  ASSERT_EQ(report.steps.size(), 6u);
  const Layout& layout = options.layout;

  // The application on the server's side, with the papers byte for byte and the seal made.
  const std::vector<ListedApplication> listed = listApplications(binDir() / "appserver", layout.serverData());
  ASSERT_EQ(listed.size(), 1u);
  const ListedApplication& application = listed.front();
  EXPECT_EQ(application.at("id"), report.applicationId);
  EXPECT_EQ(application.at("seal name"), kSealName);
  EXPECT_EQ(application.at("seal type"), "0") << "企业公章";
  EXPECT_EQ(application.at("unit"), kUnit);
  EXPECT_EQ(application.at("contact"), kContact);
  EXPECT_EQ(application.at("phone"), kPhone);
  EXPECT_EQ(application.at("key"), std::string("\"") + kSerial + "\"");
  EXPECT_EQ(application.at("seal"), "made");
  EXPECT_EQ(application.at("state"), "7 制作完毕，可下载");
  const std::string archive = application.at("archive");
  const std::size_t at = archive.rfind(" at ");
  ASSERT_NE(at, std::string::npos) << archive;
  EXPECT_EQ(archive.substr(0, at), "申请资料.zip");
  EXPECT_EQ(readFile(archive.substr(at + 4)), readFile(layout.archive()));
  std::string zipCheck;
  EXPECT_EQ(run("python3 -m zipfile -t " + shellQuote(layout.archive().string()), &zipCheck), 0) << zipCheck;

  // The seal in the key's first slot, its picture the one the operator made it from.
  const std::vector<InstalledSeal> installed = readInstalledSeals();
  ASSERT_EQ(installed.size(), 1u);
  EXPECT_EQ(installed[0].slot, 1);
  EXPECT_EQ(installed[0].name, kSealName);
  const std::string made = readFile(layout.sealPicture());
  EXPECT_EQ(std::string(installed[0].picture.begin(), installed[0].picture.end()), made);
  const QImage seal = QImage::fromData(reinterpret_cast<const uchar*>(made.data()), static_cast<int>(made.size()), "PNG");
  ASSERT_FALSE(seal.isNull());
  EXPECT_EQ(seal.pixelColor(seal.width() / 2, seal.height() / 2).red(), 0xD7) << "the star in the middle";
  EXPECT_EQ(seal.pixelColor(0, 0).alpha(), 0) << "a transparent ground";

  // The stamped contract verifies against its sign result, and shows the seal where it was put.
  std::string verified;
  EXPECT_EQ(run(shellQuote((binDir() / "yastel-stamp").string()) + " --verify " + shellQuote(layout.stampedPdf().string()),
                &verified),
            0)
      << verified;
  EXPECT_NE(verified.find(kUnit), std::string::npos) << "the signer: " << verified;
  const QImage page(QString::fromStdString((layout.pictures() / "stamped-contract.png").string()));
  ASSERT_FALSE(page.isNull());
  EXPECT_GT(redPixelsLowerRight(page), 500);

  // What the user saw on the way.
  const auto& senmora = report.steps[2].outcome;
  EXPECT_TRUE(anyLineContains(senmora, "window CDialog_Pin")) << summary.str();
  EXPECT_TRUE(anyLineContains(senmora, "申请资料上传成功")) << summary.str();
  const auto& drovane = report.steps[4].outcome;
  EXPECT_TRUE(anyLineContains(drovane, "box \"印章管理\": 将印章写入USBKEY成功")) << summary.str();
  EXPECT_TRUE(anyLineContains(drovane, std::string("application | ")) && anyLineContains(drovane, "制作完毕，可下载"))
      << summary.str();

  // Every window as a picture a person can open.
  for (const std::string name : {"senmora-02-form", "senmora-03-pin", "drovane-06-preview", "drovane-08-installed",
                                 "drovane-09-applications", "stamp-01-pin"}) {
    const fs::path png = layout.pictures() / (name + ".png");
    EXPECT_FALSE(QImage(QString::fromStdString(png.string())).isNull()) << png;
  }
  for (const fs::path& picture : report.pictures) EXPECT_TRUE(fs::exists(picture)) << picture;

  // Each program's peak memory was measured.
  for (const std::string program : {"softkey enrol", "appserver serve", "Senmora", "Drovane", "yastel-stamp", "pdftoppm"}) {
    const auto found = std::find_if(report.peaks.begin(), report.peaks.end(),
                                    [&](const ProgramPeak& peak) { return peak.program == program; });
    ASSERT_NE(found, report.peaks.end()) << program;
    EXPECT_GT(found->peakMiB, 1.0) << program;
  }
}

// A failure names its step and the reason, and the program ends non-zero;
// a folder the demo did not make is never emptied.
TEST_F(LifeOfASeal, TheDemoRefusesToEmptyAFolderItDidNotMake) {
  const fs::path folder = dir / "papers";
  fs::create_directories(folder);
  test::writeFile(folder / "keep.txt", "mine");
  std::string output;
  const int status = run(shellQuote((binDir() / "vidozozir-demo").string()) + " --offscreen " +
                             shellQuote(folder.string()),
                         &output);
  EXPECT_EQ(status, 1) << output;
  EXPECT_NE(output.find("FAILED at step 1 (software key " + std::string(kSerial) + " with its demo certificates): " +
                        folder.string() + " is not empty and no demo folder"),
            std::string::npos)
      << output;
  EXPECT_EQ(readFile(folder / "keep.txt"), "mine");
}

}  // namespace
}  // namespace vz::demo

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QGuiApplication application(argc, argv);  // the walk-through draws the seal and the contract
  return RUN_ALL_TESTS();
}
