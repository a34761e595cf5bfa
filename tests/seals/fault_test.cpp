// Stores and deletions on a key whose object calls fail (the software key's
// fault injection): the key stays as it was and the user reads why.
#include "seals/manager/messages.h"
#include "seals/manager/single_key.h"
#include "tests/seals/drovane_fixture.h"
#include "tokenstore/Olbrith.h"

namespace vz::seals::test {
namespace {

using ui::testing::window;
namespace text = vz::seals::text;

const Shown kPreview = window("CDialog_ImportNew", "导入新印章");

class DrovaneFaultTest : public DrovaneTest {
 protected:
  ScriptedServer server;
  bool pinGiven_ = false;

  void SetUp() override {
    useServer(server.address());
    plugKey();
    server.setDownloadListReply(downloadListReply({{"S1", "新印章"}}));
    server.setSealReply(sealReplyFor(sealPackage(writeSealPicture(work / "red.png", Qt::red))));
  }

  // Reads the seals (answering the box of an empty key) and downloads the list.
  void prepare(bool emptyKey) {
    dialog();
    if (emptyKey) op.answer(Reply::press(Answer::Ok));
    click("readSealListButton");
    if (!pinGiven_) op.answer(typePin());  // the crypto module keeps an accepted PIN
    pinGiven_ = true;
    op.answer(Reply::press(Answer::Ok));
    click("downloadSealListButton");
    wait(700);  // the picture of the current seal, if any
    seen();
  }

  // The slot file as it lies on the key, or nothing.
  std::optional<std::string> slotFile(SlotIndex slot) {
    const auto key = SingleKey::open(nullptr);
    if (!key || ExistFiles(key->session(), kSlotFileNames[slot]) != 1) return std::nullopt;
    std::string bytes(kSlotFileBytes, '\0');
    if (ReadFileBytes(key->session(), 0, reinterpret_cast<unsigned char*>(bytes.data()), bytes.size(),
                      kSlotFileNames[slot]) != 1) {
      return std::nullopt;
    }
    return bytes;
  }

  // Answers every box of the expected sequence, runs the action with the
  // fault in place, and returns what was shown.
  std::vector<Shown> withFault(const std::string& fault, const char* button, const std::vector<Shown>& expected) {
    for (const Shown& shown : expected) {
      if (shown.className == "CDialog_ImportNew") {
        op.answer(previewAnd(Answer::Ok));
      } else if (shown.icon == Icon::Question) {
        op.answer(Reply::press(Answer::Yes));
      } else {
        op.answer(Reply::press(Answer::Ok));
      }
    }
    {
      vz::test::ScopedEnv injected("SOFTKEY_FAULT", fault);
      click(button);
    }
    return seen();
  }
};

TEST_F(DrovaneFaultTest, AFailedInstallLeavesTheSlotsAsTheyWere) {
  struct Case {
    const char* what;
    bool slotFileExists;  // an empty slot file (zero name length) lies on the key
    std::string fault;
    std::vector<Shown> shown;
  };
  const Case cases[] = {
      {"the slot file cannot be made", false, "C_CreateObject=CKR_DEVICE_MEMORY",
       {kPreview, warning(text::kInstallLengthFailed)}},
      {"the write is refused", false, "C_SetAttributeValue=CKR_DEVICE_ERROR",
       {kPreview, warning(text::kSlotWriteFailed), warning(text::kInstallLengthFailed)}},
      {"the write into an empty slot file is refused", true, "C_SetAttributeValue=CKR_DEVICE_ERROR",
       {kPreview, warning(text::kSlotWriteFailed), warning(text::kInstallLengthFailed)}},
      {"the write and the removal of the new file are refused", false,
       "C_SetAttributeValue=CKR_DEVICE_ERROR;C_DestroyObject=CKR_DEVICE_ERROR",
       {kPreview, warning(text::kSlotWriteFailed), warning(text::kInstallLengthFailed)}},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.what);
    {
      const auto key = SingleKey::open(nullptr);
      ASSERT_TRUE(key);
      DelFiles(key->session(), kSlotFileNames[0]);
      if (test.slotFileExists) {
        ASSERT_EQ(CreFileEx(key->session(), kSlotFileBytes, kSlotFileNames[0]), 1);
      }
    }
    const auto before = slotFile(0);
    prepare(true);
    EXPECT_EQ(withFault(test.fault, "installSealButton", test.shown), test.shown);
    EXPECT_EQ(keySealNames(), (SealNames{"", "", ""}));
    if (test.fault.find("C_DestroyObject") == std::string::npos) {
      EXPECT_EQ(slotFile(0), before) << "the slot file as it was";
    } else {
      EXPECT_EQ(slotFile(0), std::string(kSlotFileBytes, '\0')) << "an empty slot file, offered again";
    }
    EXPECT_TRUE(installedSeals().empty());
  }
}

TEST_F(DrovaneFaultTest, AFailedReplacementKeepsTheOldSealWhole) {
  storeDirectly(0, gbk("旧印章"), Bytes(3000, 0x11));
  const auto before = slotFile(0);
  prepare(false);
  const std::vector<Shown> expected = {question(text::kReplaceQuestion), kPreview, warning(text::kSlotWriteFailed),
                                       warning(text::kReplaceLengthFailed)};
  EXPECT_EQ(withFault("C_SetAttributeValue=CKR_DEVICE_ERROR", "replaceSealButton", expected), expected);
  EXPECT_EQ(slotFile(0), before);
  EXPECT_EQ(installedSeals(), (std::vector<std::string>{"旧印章"}));
}

TEST_F(DrovaneFaultTest, AFailedDeletionKeepsTheSeal) {
  storeDirectly(1, gbk("旧印章"), Bytes(100, 0x11));
  const auto before = slotFile(1);
  prepare(false);
  const std::vector<Shown> expected = {question(text::kDeleteQuestion), warning(text::kDeleteFailed)};
  EXPECT_EQ(withFault("C_DestroyObject=CKR_DEVICE_ERROR", "deleteSealButton", expected), expected);
  EXPECT_EQ(slotFile(1), before);
  EXPECT_EQ(keySealNames(), (SealNames{"", gbk("旧印章"), ""}));
}

}  // namespace
}  // namespace vz::seals::test
