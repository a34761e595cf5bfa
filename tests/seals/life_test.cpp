// The life of seals through the seal manager's window, against the software
// key and the reference server as a real process: read the list of a new key,
// see the application states, download the made seals, install two (preview
// confirmed), see their pictures, replace one, delete one.
#include <QComboBox>
#include <algorithm>

#include "common/gbk.h"
#include "seals/manager/messages.h"
#include "tests/seals/drovane_fixture.h"
#include "ui/testing/screenshot.h"

namespace vz::seals::test {
namespace {

using ui::testing::screenshotPath;
using ui::testing::window;
namespace text = vz::seals::text;

constexpr char kMade[] = "制作完毕，可下载";

TEST_F(DrovaneTest, LifeOfSeals) {
  plugKey();
  AppServerProcess server;
  useServer(server.address());
  const std::string official = applyForSeal(server.address(), "示范单位公章", work.path());
  const std::string personal = applyForSeal(server.address(), "张三", work.path());
  const std::string signature = applyForSeal(server.address(), "张三签名", work.path());

  // A new key: only reading the list and the applications can be done.
  dialog();
  const std::vector<std::pair<const char*, bool>> atStart = {
      {"readSealListButton", true}, {"downloadSealListButton", false}, {"installSealButton", false},
      {"replaceSealButton", false}, {"deleteSealButton", false},       {"myApplicationsButton", true},
      {"sealPicture", false},       {"IDOK", true}};
  for (const auto& [control, on] : atStart) EXPECT_EQ(enabled(control), on) << control;
  EXPECT_EQ(dialog().windowTitle().toStdString(), "电子印章管理工具");

  op.answer(Reply::press(Answer::Ok));
  click("readSealListButton");
  EXPECT_EQ(seen(), (std::vector<Shown>{information(text::kNoSeals)}));
  EXPECT_TRUE(enabled("downloadSealListButton"));
  EXPECT_FALSE(enabled("installSealButton"));
  EXPECT_FALSE(enabled("deleteSealButton"));

  // The applications wait; the first signature asks for the key's PIN.
  std::vector<std::vector<std::string>> lines;
  op.answer(typePin()).answer(readApplications(lines));
  click("myApplicationsButton");
  EXPECT_EQ(seen(), (std::vector<Shown>{window("CDlgInputPin", "验证 USBKEY 的 PIN 码"),
                                         window("CDialog_Info", "申请信息")}));
  ASSERT_EQ(lines.size(), 3u);
  std::vector<std::string> applied;
  for (const auto& line : lines) {
    EXPECT_EQ(line[2], "等待审核");
    applied.push_back(line[1]);
  }
  std::sort(applied.begin(), applied.end());
  EXPECT_EQ(applied, (std::vector<std::string>{"张三", "张三签名", "示范单位公章"}));

  // Nothing made yet.
  op.answer(Reply::press(Answer::Ok));
  click("downloadSealListButton");
  EXPECT_EQ(seen(), (std::vector<Shown>{warning(text::kNothingToImport)}));
  EXPECT_FALSE(enabled("installSealButton"));

  // The operator makes the three seals.
  server.makeSeal(official, writeSealPicture(work / "red.png", Qt::red));
  server.makeSeal(personal, writeSealPicture(work / "blue.png", Qt::blue, 90));
  server.makeSeal(signature, writeSealPicture(work / "green.bmp", Qt::green, 40, "BMP"), "0A0B");

  op.answer(Reply::press(Answer::Ok));
  click("downloadSealListButton");
  EXPECT_EQ(seen(), (std::vector<Shown>{information(text::kListDownloaded)}));
  std::vector<std::string> made = madeSeals();
  std::sort(made.begin(), made.end());  // in the server's order
  EXPECT_EQ(made, (std::vector<std::string>{"张三", "张三签名", "示范单位公章"}));
  EXPECT_TRUE(enabled("installSealButton"));
  EXPECT_FALSE(enabled("replaceSealButton")) << "nothing installed to replace";

  // Install the official seal: preview, then the first slot.
  selectMadeSeal("示范单位公章");
  op.answer(previewAnd(Answer::Ok, "drovane-preview"))
      .answer(Reply::press(Answer::Ok));
  click("installSealButton");
  EXPECT_EQ(seen(), (std::vector<Shown>{window("CDialog_ImportNew", "导入新印章"), information(text::kStored)}));
  EXPECT_EQ(installedSeals(), (std::vector<std::string>{"示范单位公章"}));
  EXPECT_EQ(currentSeal(), 0);
  EXPECT_TRUE(enabled("deleteSealButton"));
  const auto stored = keySlotContent(0);
  ASSERT_TRUE(stored);
  const auto slot = parseSlotContent(*stored);
  EXPECT_EQ(std::string(slot->name.begin(), slot->name.end()), gbk("示范单位公章"));
  EXPECT_EQ(slot->tag, (protocol::PictureTag{1, 2}));
  EXPECT_EQ(std::string(slot->picture.begin(), slot->picture.end()), vz::test::readFile(work / "red.png"));

  // The picture of the current seal follows half a second later.
  EXPECT_FALSE(pictureColour().has_value());
  EXPECT_TRUE(waitForPicture(Qt::red));
  EXPECT_TRUE(enabled("sealPicture"));

  // Install the personal seal into the second slot; the first seal is selected again.
  selectMadeSeal("张三");
  op.answer(previewAnd(Answer::Ok)).answer(Reply::press(Answer::Ok));
  click("installSealButton");
  EXPECT_EQ(seen(), (std::vector<Shown>{window("CDialog_ImportNew", "导入新印章"), information(text::kStored)}));
  EXPECT_EQ(installedSeals(), (std::vector<std::string>{"示范单位公章", "张三"}));
  EXPECT_EQ(currentSeal(), 0);
  EXPECT_TRUE(waitForPicture(Qt::red));
  {
    const Bytes content = keySlotContent(1).value_or(Bytes{});
    const auto second = parseSlotContent(content);
    ASSERT_TRUE(second);
    EXPECT_EQ(std::string(second->picture.begin(), second->picture.end()), vz::test::readFile(work / "blue.png"))
        << "the seal chosen in the list";
  }

  // Choosing the other seal shows its picture after half a second, not before.
  chooseInstalledSeal(1);
  wait(300);
  EXPECT_EQ(pictureColour(), QColor(Qt::red));
  EXPECT_TRUE(waitForPicture(Qt::blue));
  ASSERT_TRUE(ui::testing::grabToPng(dialog(), screenshotPath("drovane-main"), nullptr));

  // Replacing needs a download list fetched while seals are installed.
  EXPECT_FALSE(enabled("replaceSealButton"));
  op.answer(Reply::press(Answer::Ok));
  click("downloadSealListButton");
  EXPECT_EQ(seen(), (std::vector<Shown>{information(text::kListDownloaded)}));
  EXPECT_TRUE(enabled("replaceSealButton"));

  // Replace the personal seal (current) with the signature, after the question.
  selectMadeSeal("张三签名");
  op.answer(Reply::press(Answer::Yes)).answer(previewAnd(Answer::Ok)).answer(Reply::press(Answer::Ok));
  click("replaceSealButton");
  EXPECT_EQ(seen(), (std::vector<Shown>{question(text::kReplaceQuestion), window("CDialog_ImportNew", "导入新印章"),
                                         information(text::kStored)}));
  EXPECT_EQ(installedSeals(), (std::vector<std::string>{"示范单位公章", "张三签名"}));
  EXPECT_EQ(keySealNames(), (SealNames{gbk("示范单位公章"), gbk("张三签名"), ""}));
  const Bytes replacedContent = keySlotContent(1).value_or(Bytes{});
  const auto replaced = parseSlotContent(replacedContent);
  ASSERT_TRUE(replaced);
  EXPECT_EQ(replaced->tag, (protocol::PictureTag{0x0A, 0x0B}));
  chooseInstalledSeal(1);
  EXPECT_TRUE(waitForPicture(Qt::green));

  // Delete the official seal (current after choosing it).
  chooseInstalledSeal(0);
  op.answer(Reply::press(Answer::Yes)).answer(Reply::press(Answer::Ok));
  click("deleteSealButton");
  EXPECT_EQ(seen(), (std::vector<Shown>{question(text::kDeleteQuestion), information(text::kDeleted)}));
  EXPECT_EQ(installedSeals(), (std::vector<std::string>{"张三签名"}));
  EXPECT_EQ(keySealNames(), (SealNames{"", gbk("张三签名"), ""}));

  // The applications are made now.
  lines.clear();
  op.answer(readApplications(lines, "drovane-applications"));
  click("myApplicationsButton");
  EXPECT_EQ(seen(), (std::vector<Shown>{window("CDialog_Info", "申请信息")}));
  ASSERT_EQ(lines.size(), 3u);
  for (const auto& line : lines) EXPECT_EQ(line[2], kMade);

  // The about box.
  op.answer(Reply::grab(screenshotPath("drovane-about")).then(Reply::press(Answer::Ok)).in("CAboutDlg"));
  click("aboutButton");
  EXPECT_EQ(seen(), (std::vector<Shown>{window("CAboutDlg", "关于 Drovane")}));
  wait(700);
  EXPECT_TRUE(op.failures().empty());
}

}  // namespace
}  // namespace vz::seals::test
