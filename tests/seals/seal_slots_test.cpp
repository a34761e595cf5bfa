// The seal slot layout and the slot operations, on the software key: the
// worked layout byte for byte, unreadable slots, names cut at a character,
// slot choice, and stores that are never torn whatever call of the key fails.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "seals/slots/seal_slots.h"
#include "tests/support/softkey_fixture.h"
#include "tokenstore/Olbrith.h"

namespace vz::seals {
namespace {

using Bytes = std::vector<std::uint8_t>;
using test::ScopedEnv;

// Copies the characters of text byte for byte, so that name views can be compared with expected
// bytes.
Bytes bytes(std::string_view text) { return Bytes(text.begin(), text.end()); }

// The key opened for one scope, as every action of the programs opens it.
class OpenKey {
 public:
  // Opens with an empty serial; opened_ records whether it worked, so the destructor closes only a
  // session that was opened. Copying is deleted so that one session is never closed twice.
  OpenKey() { opened_ = OpenDevice(&session_, "") == 1; }
  ~OpenKey() {
    if (opened_) CloseDevice(session_);
  }
  OpenKey(const OpenKey&) = delete;
  OpenKey& operator=(const OpenKey&) = delete;
  bool opened() const { return opened_; }
  unsigned long session() const { return session_; }

 private:
  unsigned long session_ = 0;
  bool opened_ = false;
};

// Each test starts with a fresh software key directory holding one key, created without enrolment.
class SealSlotsTest : public ::testing::Test {
 protected:
  test::SoftKeyDir keys;

  void SetUp() override {
    test::SoftKeySpec spec;
    spec.enrol = false;
    keys.createKey(spec);
  }

  // The whole slot file, or nothing when it is missing.
  static std::optional<Bytes> slotFile(SlotIndex slot) {
    OpenKey key;
    // A missing file and a failed read both give nullopt; otherwise the whole kSlotFileBytes,
    // padding included, is returned.
    if (!key.opened() || ExistFiles(key.session(), kSlotFileNames[slot]) != 1) return std::nullopt;
    Bytes file(kSlotFileBytes);
    if (ReadFileBytes(key.session(), 0, file.data(), file.size(), kSlotFileNames[slot]) != 1) return std::nullopt;
    return file;
  }
  // Raw bytes at offset 0 of a slot file, made when missing (damaged slots).
  static void writeRaw(SlotIndex slot, const Bytes& raw) {
    OpenKey key;
    ASSERT_TRUE(key.opened());
    // A missing file is created at the full slot size before the write; bytes past raw.size() keep
    // whatever the file already held.
    if (ExistFiles(key.session(), kSlotFileNames[slot]) != 1) {
      ASSERT_EQ(CreFileEx(key.session(), kSlotFileBytes, kSlotFileNames[slot]), 1);
    }
    ASSERT_EQ(WriteFile(key.session(), 0, raw.data(), raw.size(), kSlotFileNames[slot]), 1);
  }
  static StoreOutcome store(SlotIndex slot, const Bytes& content) {
    // Each helper opens the key for one call only, so every store and read goes through its own
    // session.
    OpenKey key;
    EXPECT_TRUE(key.opened());
    return storeSlotContent(key.session(), slot, content);
  }
  static SealNames names() {
    OpenKey key;
    EXPECT_TRUE(key.opened());
    return readSealNames(key.session());
  }
  static std::optional<Bytes> content(SlotIndex slot) {
    OpenKey key;
    EXPECT_TRUE(key.opened());
    return readSlotContent(key.session(), slot);
  }
};

// Slot content for a name and a picture with the tag 01 02.
Bytes sealContent(std::string_view name, std::size_t pictureBytes, std::uint8_t fill = 0x5A) {
  // The package label is replaced by the name, so the content is 1 + name size + 2 + pictureBytes
  // bytes; for "first" and 500 bytes that is 508.
  const Bytes package = protocol::writeSealPackage("label", {1, 2}, Bytes(pictureBytes, fill));
  return BuildSlotContent(*protocol::parseSealPackage(package), name);
}

TEST_F(SealSlotsTest, WorkedLayoutIsWrittenAndReadByteForByte) {
  // The package is the label length 3, the three label bytes, the tag 01 02 and five picture
  // bytes; the content keeps tag and picture but carries the name "AB" with its length 2 in front.
  const Bytes package = {0x03, 0x58, 0x59, 0x5A, 0x01, 0x02, 0xF1, 0xF2, 0xF3, 0xF4, 0xF5};
  const Bytes expectedContent = {0x02, 0x41, 0x42, 0x01, 0x02, 0xF1, 0xF2, 0xF3, 0xF4, 0xF5};
  // The file begins with the content length as a little-endian 32-bit word (0x0A = 10 bytes), then
  // the content, then zeros up to kSlotFileBytes.
  Bytes expectedFile = {0x0A, 0x00, 0x00, 0x00};
  expectedFile.insert(expectedFile.end(), expectedContent.begin(), expectedContent.end());
  expectedFile.resize(kSlotFileBytes, 0);

  const auto view = protocol::parseSealPackage(package);
  ASSERT_TRUE(view);
  const Bytes built = BuildSlotContent(*view, "AB");
  EXPECT_EQ(built, expectedContent);
  // slotImage is the length word plus the content, 4 + 10 = 14 bytes, without the padding.
  EXPECT_EQ(slotImage(built), Bytes(expectedFile.begin(), expectedFile.begin() + 14));

  ASSERT_EQ(store(0, built), StoreOutcome::Stored);
  EXPECT_EQ(slotFile(0), expectedFile);
  EXPECT_EQ(names(), (SealNames{"AB", "", ""}));
  const auto stored = content(0);
  ASSERT_EQ(stored, expectedContent);
  const auto parsed = parseSlotContent(*stored);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(Bytes(parsed->name.begin(), parsed->name.end()), bytes("AB"));
  EXPECT_EQ(parsed->tag, (protocol::PictureTag{1, 2}));
  EXPECT_EQ(Bytes(parsed->picture.begin(), parsed->picture.end()), (Bytes{0xF1, 0xF2, 0xF3, 0xF4, 0xF5}));
  // afterName is everything past the name, that is the tag followed by the picture.
  EXPECT_EQ(Bytes(parsed->afterName.begin(), parsed->afterName.end()),
            (Bytes{0x01, 0x02, 0xF1, 0xF2, 0xF3, 0xF4, 0xF5}));
}

TEST(SlotContentTest, LengthsThatContradictTheSlotAreUnreadable) {
  struct Case {
    const char* what;
    std::size_t c;
    std::uint8_t n;
    bool readable;
  };
  // The cases keep to one rule: a slot reads when the name length n is at most 198, n + 3 (length
  // byte and two tag bytes) fits in the content size c, and c is at most 8188.
  const Case cases[] = {
      {"name, tag and picture", 10, 2, true},
      {"name and tag, no picture", 5, 2, true},
      {"no name", 3, 0, true},
      {"198-byte name", 201, 198, true},
      {"content of 8188 bytes", 8188, 2, true},
      {"content of 8189 bytes", 8189, 2, false},
      {"name longer than the content allows", 10, 8, false},
      {"199-byte name", 300, 199, false},
      {"255-byte name", 300, 255, false},
      {"no room for the tag", 2, 0, false},
      {"empty content", 0, 0, false},
  };
  for (const Case& test : cases) {
    Bytes content(test.c, 0x41);
    // The first byte is the name length; every other byte is 'A'.
    if (!content.empty()) content[0] = test.n;
    EXPECT_EQ(parseSlotContent(content).has_value(), test.readable) << test.what;
  }
}

TEST_F(SealSlotsTest, UnreadableSlotsGiveAnEmptyNameAndNoContent) {
  // The length words are little-endian: 0xFD 0x1F is 8189, and 0x2C 0x01 is 300.
  Bytes lengthTooLarge = {0xFD, 0x1F, 0x00, 0x00, 0x02, 'A', 'B', 1, 2};  // c = 8189
  Bytes nameTooLong = {0x0A, 0x00, 0x00, 0x00, 0x08, 'A', 'B', 1, 2};     // n = 8 > c - 3
  Bytes nameOf199 = {0x2C, 0x01, 0x00, 0x00, 199};                         // c = 300, n = 199
  // Padding to 4 + 300 bytes makes the file really hold the 300 bytes its length word claims, so
  // only the 199-byte name makes it unreadable.
  nameOf199.resize(4 + 300, 'N');
  writeRaw(0, lengthTooLarge);
  writeRaw(1, nameTooLong);
  writeRaw(2, nameOf199);
  EXPECT_EQ(names(), (SealNames{"", "", ""}));
  for (SlotIndex slot = 0; slot < kSlotCount; ++slot) EXPECT_FALSE(content(slot)) << kSlotFileNames[slot];
  // An unreadable slot reads as an empty name, so firstFreeSlot counts it as free and picks slot
  // 0.
  EXPECT_EQ(firstFreeSlot(names()), SlotIndex{0}) << "an unreadable slot is offered for installation";
}

TEST_F(SealSlotsTest, ANameOf198BytesIsReadBackWhole) {
  const std::string name(198, 'N');
  // 198 bytes is the longest name that is stored whole.
  ASSERT_EQ(store(2, sealContent(name, 40)), StoreOutcome::Stored);
  EXPECT_EQ(names(), (SealNames{"", "", name}));
  EXPECT_EQ(content(2), sealContent(name, 40));
}

// slotSealName keeps at most 198 bytes and never ends inside a two-byte character.
TEST(SlotSealNameTest, LongNamesAreCutAfterTheLastWholeCharacter) {
  const std::string pair = "\xD3\xA1";  // one GBK character
  struct Case {
    const char* what;
    std::string name;
    std::size_t kept;
  };
  std::string pairs100;
  for (int i = 0; i < 100; ++i) pairs100 += pair;
  // In the last case the 'a' shifts the pairs by one byte, so the 99th pair takes bytes 198 and
  // 199 and is dropped, leaving 197; without the shift, 99 pairs end exactly at 198.
  const Case cases[] = {
      {"short name", "AB", 2},
      {"198 single bytes", std::string(198, 'a'), 198},
      {"200 single bytes", std::string(200, 'a'), 198},
      {"100 characters of two bytes", pairs100, 198},
      {"197 single bytes, then a pair", std::string(197, 'a') + pair + "b", 197},
      {"299 bytes from a server", std::string(1, 'a') + pairs100 + pairs100.substr(0, 98), 197},
  };
  for (const Case& test : cases) {
    const std::string_view kept = slotSealName(test.name);
    EXPECT_EQ(kept.size(), test.kept) << test.what;
    EXPECT_EQ(kept, std::string_view(test.name).substr(0, test.kept)) << test.what;
  }
}

TEST(BuildSlotContentTest, TheNameReplacesTheLabel) {
  const Bytes picture = {9, 8, 7};
  const Bytes noLabel = protocol::writeSealPackage("", {4, 5}, picture);
  // With no label the content is the name length 1, 'N', the tag 4 5 and the picture.
  EXPECT_EQ(BuildSlotContent(*protocol::parseSealPackage(noLabel), "N"), (Bytes{1, 'N', 4, 5, 9, 8, 7}));

  const Bytes longLabel = protocol::writeSealPackage("a long package label", {4, 5}, picture);
  const Bytes content = BuildSlotContent(*protocol::parseSealPackage(longLabel), "N");
  // Here m is the package size and the label has L = 20 bytes; the one-byte name stands in its
  // place.
  EXPECT_EQ(content.size(), longLabel.size() - 20 + 1) << "c = m - L + n";

  const Bytes cut = BuildSlotContent(*protocol::parseSealPackage(noLabel), std::string(250, 'x'));
  // A 250-byte name is cut to 198, and the length byte records the cut size.
  EXPECT_EQ(cut[0], 198);
  EXPECT_EQ(cut.size(), 1 + 198 + 2 + picture.size());
}

TEST(SlotChoiceTest, FreeAndNamedSlotsAreTheLowestNumbered) {
  // Both lookups return the lowest index that matches; an empty name means a free slot, so
  // findSlot with "" finds the first free one.
  EXPECT_EQ(firstFreeSlot({"", "", ""}), SlotIndex{0});
  EXPECT_EQ(firstFreeSlot({"A", "", "C"}), SlotIndex{1});
  EXPECT_EQ(firstFreeSlot({"A", "B", "C"}), std::nullopt);
  EXPECT_EQ(findSlot({"A", "B", "B"}, "B"), SlotIndex{1});
  EXPECT_EQ(findSlot({"A", "B", "C"}, "b"), std::nullopt) << "names compare byte for byte";
  EXPECT_EQ(findSlot({"A", "", ""}, ""), SlotIndex{1}) << "callers look up only names they listed";
}

TEST_F(SealSlotsTest, StoresCreateReuseAndReplaceSlots) {
  ASSERT_EQ(store(0, sealContent("first", 500)), StoreOutcome::Stored);

  // A slot file with a zero name length counts as empty and is written in place.
  writeRaw(1, Bytes(8, 0));
  EXPECT_EQ(names(), (SealNames{"first", "", ""}));
  ASSERT_EQ(store(1, sealContent("second", 20)), StoreOutcome::Stored);
  {
    OpenKey key;
    // Deleting once and then finding no file shows that the store wrote into the existing file
    // rather than making another one.
    ASSERT_EQ(DelFiles(key.session(), kSlotFileNames[1]), 1);
    EXPECT_EQ(ExistFiles(key.session(), kSlotFileNames[1]), 0) << "the slot file was not made a second time";
  }

  // A smaller seal replacing a larger one leaves the old tail, which readers never reach.
  const Bytes smaller = sealContent("new", 10, 0x11);
  ASSERT_EQ(store(0, smaller), StoreOutcome::Stored);
  EXPECT_EQ(content(0), smaller);
  const auto file = slotFile(0);
  ASSERT_TRUE(file);
  // The new content is 1 + 3 + 2 + 10 = 16 bytes, so offset 20 still lies inside the 500 bytes of
  // 0x5A from the 508-byte seal stored first.
  EXPECT_EQ((*file)[4 + smaller.size()], 0x5A) << "the tail of the earlier seal";
  EXPECT_EQ(names(), (SealNames{"new", "", ""}));
}

TEST_F(SealSlotsTest, ContentOf8188BytesFitsAndOneMoreIsRefused) {
  // The content is 1 + 4 + 2 + picture bytes, which comes to exactly kMaxContentBytes.
  const std::size_t picture = kMaxContentBytes - 1 - 4 - 2;  // name "full"
  ASSERT_EQ(sealContent("full", picture).size(), kMaxContentBytes);
  EXPECT_EQ(store(0, sealContent("full", picture)), StoreOutcome::Stored);
  EXPECT_EQ(content(0), sealContent("full", picture));

  // One more picture byte gives TooLarge, and no slot file is even created.
  EXPECT_EQ(store(1, sealContent("over", picture + 1)), StoreOutcome::TooLarge);
  EXPECT_EQ(slotFile(1), std::nullopt) << "nothing written for a seal that does not fit";
}

TEST_F(SealSlotsTest, DeletingRemovesOnlyAnExistingSlot) {
  ASSERT_EQ(store(2, sealContent("x", 5)), StoreOutcome::Stored);
  OpenKey key;
  // Slot 0 has no file, so there is nothing to delete and the call returns false.
  EXPECT_FALSE(deleteSlot(key.session(), 0));
  EXPECT_TRUE(deleteSlot(key.session(), 2));
  EXPECT_EQ(ExistFiles(key.session(), kSlotFileNames[2]), 0);
}

// A store hit by a failing key call at any point leaves the slot whole: the
// old seal, or (for a new slot) no seal, at most an empty slot file the key
// would not let it remove; never a new length word over old bytes.
TEST_F(SealSlotsTest, AFailingKeyCallNeverTearsASlot) {
  const Bytes old = sealContent("old seal", 3000, 0x11);
  const Bytes fresh = sealContent("new", 100, 0x22);
  ASSERT_EQ(store(0, old), StoreOutcome::Stored);
  const auto oldFile = slotFile(0);

  // SOFTKEY_FAULT makes the numbered call of the named function fail; 7 functions × 12 calls × 2
  // slots gives 168 stores, slot 0 replacing a seal and slot 1 starting from no file.
  const char* functions[] = {"C_FindObjectsInit", "C_FindObjects", "C_FindObjectsFinal",
                             "C_GetAttributeValue", "C_CreateObject", "C_SetAttributeValue", "C_DestroyObject"};
  int refused = 0;
  for (const char* function : functions) {
    for (int call = 1; call <= 12; ++call) {
      for (SlotIndex slot : {SlotIndex{0}, SlotIndex{1}}) {
        const auto before = slotFile(slot);
        StoreOutcome outcome;
        {
          // The braces end the fault's scope before the slot is read back, so the checks below
          // read without it.
          ScopedEnv fault("SOFTKEY_FAULT", std::string(function) + "=CKR_DEVICE_ERROR@" + std::to_string(call));
          outcome = store(slot, fresh);
        }
        const std::string where = std::string(function) + "@" + std::to_string(call) + " slot " + std::to_string(slot);
        const auto after = slotFile(slot);
        // A fault at a call the store never reaches leaves it Stored, and the new seal must then
        // read back whole.
        if (outcome == StoreOutcome::Stored) {
          EXPECT_EQ(content(slot), fresh) << where;
        } else if (!before && after) {
          // A new slot file that the failing key would not let the store
          // remove again: it holds no seal, and the slot still reads as empty.
          ++refused;
          EXPECT_EQ(after, Bytes(kSlotFileBytes, 0)) << where;
          EXPECT_EQ(names()[slot], "") << where;
        } else {
          ++refused;
          EXPECT_EQ(after, before) << where;
        }
        // Back to the state before, for the next case.
        OpenKey key;
        // Slot 0 gets the old seal back and slot 1 loses its file, so every case starts from the
        // same state.
        if (slot == 0) {
          ASSERT_EQ(storeSlotContent(key.session(), 0, old), StoreOutcome::Stored);
        } else if (ExistFiles(key.session(), kSlotFileNames[1]) == 1) {
          ASSERT_EQ(DelFiles(key.session(), kSlotFileNames[1]), 1) << where;
        }
      }
    }
  }
  // At least ten refusals show that the fault really reached the store in some cases, so the loop
  // is not passing only because no fault ever fired.
  EXPECT_GE(refused, 10) << "the faults reached the store";
  EXPECT_EQ(slotFile(0), oldFile);
}

}  // namespace
}  // namespace vz::seals
