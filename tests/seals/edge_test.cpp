// The seal manager's message sequences at the edges that matter: the number
// of keys, the choice of a made seal, a full key, replies that are empty,
// malformed or from a server that is down, a missing transfer library, and
// seal packages that cannot be installed.
#include <QComboBox>
#include <regex>

#include "common/base64.h"
#include "common/gbk.h"
#include "common/temp_dir.h"
#include "crypto/Pellix.h"
#include "seals/manager/messages.h"
#include "seals/protocol/server_protocol.h"
#include "tests/seals/drovane_fixture.h"

namespace vz::seals::test {
namespace {

using ui::testing::window;
namespace text = vz::seals::text;

// Wraps a brace list of boxes into the vector that seen() returns, so the two can be compared with
// EXPECT_EQ; boxes({}) is the empty sequence, meaning no box or window was shown.
std::vector<Shown> boxes(std::initializer_list<Shown> shown) { return shown; }

class DrovaneEdgeTest : public DrovaneTest {
 protected:
  ScriptedServer server;

  // The window takes its server settings when dialog() first makes it, so useServer must run
  // before any test calls dialog(); a test that needs another address calls useServer again before
  // dialog().
  void SetUp() override { useServer(server.address()); }

  // Reads the (empty) seal list so that the download is enabled.
  void readEmptyList() {
    // Replies are queued before the click because the click shows its boxes modally and the
    // operator uses the replies in the order the windows appear. The ASSERT only ends this helper,
    // not the calling test.
    op.answer(Reply::press(Answer::Ok));
    click("readSealListButton");
    ASSERT_EQ(seen(), boxes({information(text::kNoSeals)}));
  }
  // Downloads the scripted list; the first signature asks for the PIN.
  std::vector<Shown> download(bool firstSignature = true, int boxesToAnswer = 1) {
    // Queues the PIN reply first because the PIN window opens before any box. It then queues one
    // OK per expected box; the missing-library test passes 2 because two warnings follow each
    // other.
    if (firstSignature) op.answer(typePin());
    for (int i = 0; i < boxesToAnswer; ++i) op.answer(Reply::press(Answer::Ok));
    click("downloadSealListButton");
    return seen();
  }
};

// Without a key, the read warns kNoKey and then reports no seals, so two OK replies are queued.
TEST_F(DrovaneEdgeTest, WithoutAKeyNothingIsReadAndNothingEnabledButTheDownload) {
  dialog();
  op.answer(Reply::press(Answer::Ok)).answer(Reply::press(Answer::Ok));
  click("readSealListButton");
  EXPECT_EQ(seen(), boxes({warning(text::kNoKey), information(text::kNoSeals)}));
  EXPECT_TRUE(enabled("downloadSealListButton"));
  EXPECT_FALSE(enabled("deleteSealButton"));
  EXPECT_FALSE(enabled("installSealButton"));
}

TEST_F(DrovaneEdgeTest, TwoKeysStopTheDownloadBeforeAnythingIsSigned) {
  plugKey();
  plugKey();
  dialog();
  op.answer(Reply::press(Answer::Ok)).answer(Reply::press(Answer::Ok));
  click("readSealListButton");
  EXPECT_EQ(seen(), boxes({warning(text::kSeveralKeys), information(text::kNoSeals)}));

  op.answer(Reply::press(Answer::Ok)).answer(Reply::press(Answer::Ok));
  click("downloadSealListButton");
  // The download stops at the serial check, and the empty request list shows that nothing reached
  // the server.
  EXPECT_EQ(seen(), boxes({warning(text::kSeveralKeys), warning(text::kNoSerial)}));
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(DrovaneEdgeTest, DeletingWithoutAKeyFails) {
  const std::string serial = plugKey();
  storeDirectly(0, gbk("公章"), Bytes{1, 2, 3});
  dialog();
  click("readSealListButton");
  // 700 ms is more than the half-second delay before the current seal's picture is loaded, so a
  // message about the picture would already appear in seen().
  wait(700);  // the picture of bytes no decoder reads stays empty, without a message
  EXPECT_EQ(seen(), boxes({}));
  EXPECT_EQ(installedSeals(), (std::vector<std::string>{"公章"}));

  keys.unplug(serial);
  // The three replies answer the delete question and then the two warnings, in that order.
  op.answer(Reply::press(Answer::Yes)).answer(Reply::press(Answer::Ok)).answer(Reply::press(Answer::Ok));
  click("deleteSealButton");
  EXPECT_EQ(seen(), boxes({question(text::kDeleteQuestion), warning(text::kNoKey), warning(text::kDeleteFailed)}));
}

TEST_F(DrovaneEdgeTest, APictureThatCannotBeReadIsReported) {
  const std::string serial = plugKey();
  storeDirectly(0, gbk("公章"), Bytes{1});
  storeDirectly(1, gbk("私章"), Bytes{2});
  dialog();
  click("readSealListButton");
  wait(700);
  EXPECT_EQ(seen(), boxes({}));
  // Unplugging after the read makes the later picture load of seal 1 fail. It shows kNoKey, then
  // kPictureReadFailed, and leaves the picture control disabled.
  keys.unplug(serial);
  op.answer(Reply::press(Answer::Ok)).answer(Reply::press(Answer::Ok));
  chooseInstalledSeal(1);
  wait(700);
  EXPECT_EQ(seen(), boxes({warning(text::kNoKey), warning(text::kPictureReadFailed)}));
  EXPECT_FALSE(enabled("sealPicture"));
}

TEST_F(DrovaneEdgeTest, ReplacingAfterTheLastSealWasDeletedSaysThereIsNone) {
  plugKey();
  storeDirectly(0, gbk("公章"), Bytes{1});
  dialog();
  click("readSealListButton");
  wait(700);
  server.setDownloadListReply(downloadListReply({{"S1", "新章"}}));
  download();
  // The list was downloaded while a seal was installed, so replacing is enabled. It stays enabled
  // after the only seal is deleted, and pressing it then gives kNoSealToReplace.
  EXPECT_TRUE(enabled("replaceSealButton"));
  op.answer(Reply::press(Answer::Yes)).answer(Reply::press(Answer::Ok)).answer(Reply::press(Answer::Ok));
  click("deleteSealButton");
  EXPECT_EQ(seen(), boxes({question(text::kDeleteQuestion), information(text::kDeleted), information(text::kNoSeals)}));
  EXPECT_FALSE(enabled("installSealButton")) << "installation waits for the next download";
  EXPECT_TRUE(enabled("replaceSealButton"));
  op.answer(Reply::press(Answer::Ok));
  click("replaceSealButton");
  EXPECT_EQ(seen(), boxes({warning(text::kNoSealToReplace)}));
}

TEST_F(DrovaneEdgeTest, TheSignedRequestCarriesTheKeyTheSignatureAndTheChallenge) {
  const std::string serial = plugKey();
  dialog();
  readEmptyList();
  // An earlier, longer challenge file is replaced by exactly ten bytes.
  vz::test::writeFile(privateTempDir() / "orvtmp.sig", std::string(5000, 'x'));
  server.setDownloadListReply(downloadListReply({{"S1", "公章"}}));
  EXPECT_EQ(download(), boxes({window("CDlgInputPin", "验证 USBKEY 的 PIN 码"), information(text::kListDownloaded)}));
  EXPECT_EQ(vz::test::readFile(privateTempDir() / "orvtmp.sig"), "1111111111");

  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].path, protocol::kDownloadListPath);
  EXPECT_EQ(requests[0].identityField, "UKID=" + serial);
  // The challenge goes as a multipart file part named FIELD, with an uppercase GUID-style file
  // name ending in .sig. Its headers end with a blank line and then come the ten challenge bytes.
  const std::regex challengePart(
      "name=\"FIELD\"; filename=\"[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}\\.sig\"[\\s\\S]*?\r\n\r\n"
      "1111111111\r\n");
  EXPECT_TRUE(std::regex_search(requests[0].body, challengePart)) << requests[0].body;
  const std::size_t signValue = requests[0].body.find("name=\"SIGNVAL\"\r\n\r\n");
  ASSERT_NE(signValue, std::string::npos);
  const std::size_t ukidAt = requests[0].body.find("name=\"UKID\"");
  EXPECT_LT(ukidAt, signValue) << "UKID first, then SIGNVAL";
}

TEST_F(DrovaneEdgeTest, DownloadListRepliesAreJudgedByTheirMarkersAndRecords) {
  // A download-list payload is base64 between "ORVB####" and "ORVE". Each record is
  // id@@@@base64(GBK name) and ends with "####". Here all four records end properly, yet the case
  // below expects only three names listed.
  const std::string fourRecords = "A@@@@" + base64::encode(gbk("一")) + "####B@@@@" + base64::encode(gbk("二")) +
                                  "####C@@@@" + base64::encode(gbk("三")) + "####D@@@@" + base64::encode(gbk("四")) +
                                  "####";
  // The second record has no closing "####", so the case expects only "一" to be listed.
  const std::string oneEnded = "A@@@@" + base64::encode(gbk("一")) + "####B@@@@" + base64::encode(gbk("二"));
  struct Case {
    const char* what;
    std::string reply;
    std::vector<std::string> listed;  // empty: "没有可导入的印章"
  };
  const Case cases[] = {
      {"empty reply", "", {}},
      {"no markers", "REFUSED: no application", {}},
      {"end marker before the start marker", "ORVEORVB####" + base64::encode(std::string("A@@@@QQ==####")), {}},
      {"records without @@@@", "ORVB####" + base64::encode(std::string("A####B####")) + "ORVE", {}},
      {"four records list three", "ORVB####" + base64::encode(fourRecords) + "ORVE", {"一", "二", "三"}},
      {"a record not ended is no record", "ORVB####" + base64::encode(oneEnded) + "ORVE", {"一"}},
      {"text around the markers", "<html>ORVB####" + base64::encode(oneEnded) + "ORVE</html>", {"一"}},
  };
  plugKey();
  dialog();
  readEmptyList();
  // Only the first signature asks for the PIN, because the crypto module remembers an accepted PIN
  // per serial for the whole process.
  bool first = true;
  for (const Case& test : cases) {
    server.setDownloadListReply(test.reply);
    const auto shown = download(first);
    first = false;
    const std::vector<Shown> expected =
        test.listed.empty() ? boxes({warning(text::kNothingToImport)}) : boxes({information(text::kListDownloaded)});
    // Only the last box is compared, because the first round also shows the PIN window before it.
    EXPECT_EQ(shown.back(), expected.back()) << test.what;
    EXPECT_EQ(madeSeals(), test.listed) << test.what;
    if (!test.listed.empty()) {
      EXPECT_TRUE(enabled("installSealButton")) << test.what;
    }
  }
}

TEST_F(DrovaneEdgeTest, ApplicationStateRepliesAreJudgedByTheirMarkersAndRecords) {
  std::string fiveRecords;
  const char* codes[] = {"1", "2", "3", "4", "5"};
  for (const char* code : codes) {
    // Each record is time@@@@base64(GBK name)@@@@state code####. Unlike the download list, the
    // records here are not base64-wrapped as a whole.
    fiveRecords += std::string("2026-01-0") + code + " 10:00:00@@@@" + base64::encode(gbk("印章")) + "@@@@" + code + "####";
  }
  struct Case {
    const char* what;
    std::string reply;
    const char* message;  // nullptr: the window opens
  };
  // The start marker here has five '#' characters, one more than the download list's. So the
  // download list's four-'#' marker counts as garbage.
  const Case cases[] = {
      {"empty reply", "", text::kServerSentNothing},
      {"no markers", "REFUSED: no application", text::kServerSentGarbage},
      {"the download list's marker", "ORVB####" + fiveRecords + "ORVE", text::kServerSentGarbage},
      {"payload without @@@@", "ORVB#####1####ORVE", text::kServerSentGarbage},
      {"five records", "ORVB#####" + fiveRecords + "ORVE", nullptr},
  };
  plugKey();
  dialog();
  // This test does no readEmptyList, because the applications button works without a read list.
  // Its first click therefore also brings the PIN window.
  bool first = true;
  for (const Case& test : cases) {
    server.setStatesReply(test.reply);
    if (first) op.answer(typePin());
    first = false;
    std::vector<std::vector<std::string>> lines;
    if (test.message) {
      op.answer(Reply::press(Answer::Ok));
    } else {
      op.answer(readApplications(lines));
    }
    click("myApplicationsButton");
    const auto shown = seen();
    ASSERT_FALSE(shown.empty()) << test.what;
    if (test.message) {
      EXPECT_EQ(shown.back(), warning(test.message)) << test.what;
    } else {
      EXPECT_EQ(shown.back(), window("CDialog_Info", "申请信息")) << test.what;
    }
    // lines is filled only when the applications window opens, so only the five-record case is
    // checked. Codes 1, 2, 3 and 5 map to state texts, and code 4 is shown unchanged.
    if (std::string(test.what) == "five records") {
      ASSERT_EQ(lines.size(), 5u);
      EXPECT_EQ(lines[0], (std::vector<std::string>{"2026-01-01 10:00:00", "印章", "等待审核"}));
      EXPECT_EQ(lines[1][2], "审核通过，等待制作");
      EXPECT_EQ(lines[2][2], "审核中");
      EXPECT_EQ(lines[3][2], "4") << "an unknown code is shown as it is";
      EXPECT_EQ(lines[4][2], "制作中");
    }
  }
}

TEST_F(DrovaneEdgeTest, OneMadeSealNeedsNoChoiceButTwoDo) {
  plugKey();
  dialog();
  readEmptyList();
  server.setDownloadListReply(downloadListReply({{"S1", "公章"}}));
  server.setSealReply(sealReplyFor(sealPackage(writeSealPicture(work / "red.png", Qt::red))));
  download();
  // With one made seal, installing needs no selected row. The preview is confirmed, then the
  // stored box is acknowledged.
  op.answer(previewAnd(Answer::Ok)).answer(Reply::press(Answer::Ok));
  click("installSealButton");
  EXPECT_EQ(seen(), boxes({window("CDialog_ImportNew", "导入新印章"), information(text::kStored)}));
  EXPECT_EQ(installedSeals(), (std::vector<std::string>{"公章"}));

  server.setDownloadListReply(downloadListReply({{"S1", "公章"}, {"S2", "私章"}}));
  // Passes false because the PIN was already accepted by the first download.
  download(false);
  op.answer(Reply::press(Answer::Ok));
  click("installSealButton");
  EXPECT_EQ(seen(), boxes({warning(text::kChooseSeal)}));
  op.answer(Reply::press(Answer::Yes));
  click("replaceSealButton");
  // Answering Yes to the replace question without a chosen made seal leads to no further box, and
  // the key's names stay as they were.
  EXPECT_EQ(seen(), boxes({question(text::kReplaceQuestion)})) << "a replacement without a choice says nothing";
  EXPECT_EQ(keySealNames(), (SealNames{gbk("公章"), "", ""}));
}

TEST_F(DrovaneEdgeTest, CancellingThePreviewWritesNothing) {
  plugKey();
  dialog();
  readEmptyList();
  server.setDownloadListReply(downloadListReply({{"S1", "公章"}}));
  server.setSealReply(sealReplyFor(sealPackage(writeSealPicture(work / "red.png", Qt::red))));
  download();
  op.answer(previewAnd(Answer::Cancel));
  click("installSealButton");
  EXPECT_EQ(seen(), boxes({window("CDialog_ImportNew", "导入新印章")}));
  // Cancelling the preview ends the install with no further box, and every slot stays empty.
  EXPECT_EQ(keySealNames(), (SealNames{"", "", ""}));
}

TEST_F(DrovaneEdgeTest, AFullKeyTakesNoFourthSealAfterThePreview) {
  plugKey();
  // Fills every slot directly. Each name is "印章" in GBK followed by an ASCII digit, giving "印章1"
  // to "印章3".
  for (SlotIndex slot = 0; slot < kSlotCount; ++slot) storeDirectly(slot, gbk("印章") + char('1' + slot), Bytes{1});
  dialog();
  click("readSealListButton");
  wait(700);
  server.setDownloadListReply(downloadListReply({{"S4", "第四"}}));
  server.setSealReply(sealReplyFor(sealPackage(writeSealPicture(work / "red.png", Qt::red))));
  download();
  EXPECT_TRUE(enabled("replaceSealButton"));
  op.answer(previewAnd(Answer::Ok)).answer(Reply::press(Answer::Ok));
  click("installSealButton");
  // The full key is found only after the preview is confirmed, and then kKeyFull is shown.
  EXPECT_EQ(seen(), boxes({window("CDialog_ImportNew", "导入新印章"), warning(text::kKeyFull)}));
  EXPECT_EQ(keySealNames(), (SealNames{gbk("印章1"), gbk("印章2"), gbk("印章3")}));
}

TEST_F(DrovaneEdgeTest, SealsThatCannotBeInstalledLeaveTheKeyAlone) {
  const std::string longName = std::string(60, 'a') + std::string(100, 'b');  // 160 bytes: fits
  struct Case {
    const char* what;
    Bytes package;
    std::vector<Shown> shown;
  };
  const std::string png = vz::test::readFile(writeSealPicture(work / "red.png", Qt::red));
  const Case cases[] = {
      {"package shorter than its label and tag", Bytes{5, 'a', 'b'}, {warning(text::kPictureLoadFailed)}},
      {"no picture bytes", protocol::writeSealPackage("x", {1, 2}, {}), {warning(text::kPictureLoadFailed)}},
      {"bytes no decoder reads", protocol::writeSealPackage("x", {1, 2}, Bytes(500, 0x42)),
       {warning(text::kPictureLoadFailed)}},
      {"larger than a slot",
       protocol::writeSealPackage("x", {1, 2}, [&] {
         Bytes bytes(png.begin(), png.end());
         // 8200 bytes is more than a slot holds. The picture still decodes, so the preview opens
         // before kSealTooLarge and kStoreFailed are shown.
         bytes.resize(8200, 0);  // still a picture: a decoder ignores bytes after its end
         return bytes;
       }()),
       {window("CDialog_ImportNew", "导入新印章"), warning(text::kSealTooLarge), warning(text::kStoreFailed)}},
  };
  plugKey();
  dialog();
  readEmptyList();
  server.setDownloadListReply(downloadListReply({{"S1", "公章"}}));
  bool first = true;
  for (const Case& test : cases) {
    server.setSealReply(sealReplyFor(test.package));
    download(first);
    first = false;
    // The preview reply is queued only when the expected sequence starts with the preview. Then
    // one OK is queued per message box, so the replies line up with the windows in order.
    if (test.shown.front().className == "CDialog_ImportNew") op.answer(previewAnd(Answer::Ok));
    for (std::size_t i = 0; i < test.shown.size(); ++i) {
      if (test.shown[i].className == "QMessageBox") op.answer(Reply::press(Answer::Ok));
    }
    click("installSealButton");
    EXPECT_EQ(seen(), test.shown) << test.what;
    // In every case the key must stay empty, whether the failure comes before or after the
    // preview.
    EXPECT_EQ(keySealNames(), (SealNames{"", "", ""})) << test.what;
  }
}

TEST_F(DrovaneEdgeTest, EmptySealRepliesHaveNothingToImport) {
  plugKey();
  dialog();
  readEmptyList();
  server.setDownloadListReply(downloadListReply({{"S1", "公章"}}));
  download();
  // These are an empty reply, a reply without markers, and markers around an empty payload. Each
  // one gives kNothingToImport, and the list downloaded once stays in use.
  for (const std::string& reply : {std::string(), std::string("REFUSED: no seal"), std::string("ORVB####ORVE")}) {
    server.setSealReply(reply);
    op.answer(Reply::press(Answer::Ok));
    click("installSealButton");
    EXPECT_EQ(seen(), boxes({warning(text::kNothingToImport)})) << reply;
  }
}

TEST_F(DrovaneEdgeTest, TheLaterOfTwoSameNamedSealsIsFetched) {
  plugKey();
  dialog();
  readEmptyList();
  server.setDownloadListReply(downloadListReply({{"OLD", "公章"}, {"NEW", "公章"}}));
  server.setSealReply(sealReplyFor(sealPackage(writeSealPicture(work / "red.png", Qt::red))));
  download();
  // Row 0 is selected, yet the seal download must name NEW, the later of the two records with the
  // same name.
  selectMadeSeal(0);
  op.answer(previewAnd(Answer::Ok)).answer(Reply::press(Answer::Ok));
  click("installSealButton");
  EXPECT_EQ(seen(), boxes({window("CDialog_ImportNew", "导入新印章"), information(text::kStored)}));
  EXPECT_EQ(server.requests().back().identityField, "SEALID=NEW");
}

TEST_F(DrovaneEdgeTest, ALongSealNameIsCutAtACharacter) {
  std::string name;
  // "章" takes two bytes in GBK, so 120 of them make 240 bytes. The stored name keeps 99 of them,
  // 198 bytes, and no character is split.
  for (int i = 0; i < 120; ++i) name += "章";  // 240 GBK bytes
  plugKey();
  dialog();
  readEmptyList();
  server.setDownloadListReply(downloadListReply({{"S1", name}}));
  server.setSealReply(sealReplyFor(sealPackage(writeSealPicture(work / "red.png", Qt::red))));
  download();
  op.answer(previewAnd(Answer::Ok)).answer(Reply::press(Answer::Ok));
  click("installSealButton");
  EXPECT_EQ(seen(), boxes({window("CDialog_ImportNew", "导入新印章"), information(text::kStored)}));
  std::string kept;
  for (int i = 0; i < 99; ++i) kept += "章";  // 198 bytes
  EXPECT_EQ(installedSeals(), (std::vector<std::string>{kept}));
}

TEST_F(DrovaneEdgeTest, AServerThatIsDownSendsNoData) {
  plugKey();
  useServer("http://127.0.0.1:9");  // discard port: nothing listens on loopback
  dialog();
  readEmptyList();
  // An unreachable server counts as an empty reply: the download warns kNothingToImport. The
  // applications request below warns kServerSentGarbage instead, and asks no PIN because one was
  // already accepted.
  EXPECT_EQ(download(), boxes({window("CDlgInputPin", "验证 USBKEY 的 PIN 码"), warning(text::kNothingToImport)}));
  op.answer(Reply::press(Answer::Ok));
  click("myApplicationsButton");
  EXPECT_EQ(seen(), boxes({warning(text::kServerSentGarbage)}));
}

TEST_F(DrovaneEdgeTest, AMissingTransferLibraryOrExportSendsNothing) {
  plugKey();
  bool first = true;
  // The first library cannot be loaded. The second is a real library without the needed export.
  // Both give kTransferLibraryMissing and then kNothingToImport.
  for (const std::string& library : {std::string("libNoSuchTurvex.so"), (vz::test::libDir() / "libOlbrith.so").string()}) {
    useServer(server.address(), library);
    dialog();
    readEmptyList();
    std::vector<Shown> expected = {warning(text::kTransferLibraryMissing), warning(text::kNothingToImport)};
    if (first) expected.insert(expected.begin(), window("CDlgInputPin", "验证 USBKEY 的 PIN 码"));
    EXPECT_EQ(download(first, 2), expected) << library;
    first = false;
  }
  // Neither library sends anything, so the scripted server records no request.
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(DrovaneEdgeTest, AKeyWithoutCertificatesOfTheAuthorityCannotSign) {
  vz::test::SoftKeySpec spec;
  spec.serial = "DVNOCERT00000001";
  // enrol=false makes a key with no certificates under the demo CA. The download then stops at
  // "未找到任何证书", before any PIN window or request.
  spec.enrol = false;
  keys.createKey(spec);
  dialog();
  readEmptyList();
  op.answer(Reply::press(Answer::Ok));
  click("downloadSealListButton");
  EXPECT_EQ(seen(), boxes({warning("未找到任何证书")}));
  EXPECT_TRUE(server.requests().empty());
}

}  // namespace
}  // namespace vz::seals::test
