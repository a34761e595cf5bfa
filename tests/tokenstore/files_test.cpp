// Named files on the key: creation, lookup by name, reads and writes in place, deletion.
#include "tests/tokenstore/olbrith_fixture.h"

namespace vz::olbrith_test {
namespace {

using vz::test::ScopedEnv;
using vz::test::SoftKeySpec;

// The file name most tests use; kSlotSize is the size they create it with.
constexpr char kSlot[] = "ORVBmpFile1";
constexpr unsigned long kSlotSize = 8192;

class FilesTest : public OlbrithTest {
 protected:
  SoftKeySpec spec;
  void SetUp() override {
    spec.serial = "FILE0001";
    spec.enrol = false;
    keys.createKey(spec);
  }

  // Returns the bytes read, or an empty vector when ReadFileBytes fails, so a failed read compares
  // equal to {}. The buffer is filled with 0xEE so that bytes left unwritten are visible.
  std::vector<unsigned char> read(unsigned long session, unsigned long offset, unsigned long length,
                                  const char* name = kSlot) {
    std::vector<unsigned char> bytes(length, 0xEE);
    if (ReadFileBytes(session, offset, bytes.data(), length, name) != 1) return {};
    return bytes;
  }
  // Passes the string's bytes without a terminator; an empty string writes zero bytes.
  int write(unsigned long session, unsigned long offset, const std::string& data, const char* name = kSlot) {
    return WriteFile(session, offset, reinterpret_cast<const unsigned char*>(data.data()), data.size(), name);
  }
};

TEST_F(FilesTest, ANewFileIsAllZeros) {
  const unsigned long session = open();
  EXPECT_EQ(ExistFiles(session, kSlot), 0);
  // CreFileEx returns 1 on success, and ExistFiles turns from 0 to 1; the new file reads as zeros,
  // both for 4 bytes and for its full size.
  ASSERT_EQ(CreFileEx(session, kSlotSize, kSlot), 1);
  EXPECT_EQ(ExistFiles(session, kSlot), 1);
  EXPECT_EQ(read(session, 0, 4), std::vector<unsigned char>(4, 0));
  EXPECT_EQ(read(session, 0, kSlotSize), std::vector<unsigned char>(kSlotSize, 0));
}

TEST_F(FilesTest, NamesMatchWithoutRegardToCase) {
  const unsigned long session = open();
  ASSERT_EQ(CreFileEx(session, 16, kSlot), 1);
  // Three case variants of one name all find the file and write to it.
  for (const char* name : {"orvbmpfile1", "ORVBMPFILE1", "OrVbMpFiLe1"}) {
    EXPECT_EQ(ExistFiles(session, name), 1) << name;
    EXPECT_EQ(write(session, 0, "x", name), 1) << name;
  }
  // The whole name must match: a name one character shorter or one longer fails.
  EXPECT_EQ(ExistFiles(session, "ORVBmpFile"), 0) << "a prefix is another name";
  EXPECT_EQ(ExistFiles(session, "ORVBmpFile12"), 0);
}

TEST_F(FilesTest, AWriteChangesOnlyItsBytesAndNeverTheSize) {
  const unsigned long session = open();
  ASSERT_EQ(CreFileEx(session, kSlotSize, kSlot), 1);
  ASSERT_EQ(write(session, 100, "0123456789"), 1);
  const auto all = read(session, 0, kSlotSize);
  ASSERT_EQ(all.size(), kSlotSize);
  for (unsigned long i = 0; i < kSlotSize; ++i) {
    // Bytes 100 to 109 hold '0' to '9' and every other byte stays zero. Example: i = 103 expects
    // '3'.
    const unsigned char expected = (i >= 100 && i < 110) ? static_cast<unsigned char>('0' + i - 100) : 0;
    ASSERT_EQ(all[i], expected) << "byte " << i;
  }
  // Writes and reads that would run past the end change and copy nothing.
  EXPECT_EQ(write(session, kSlotSize - 3, "abcd"), 0);
  // An offset one past the end fails even for an empty write.
  EXPECT_EQ(write(session, kSlotSize + 1, ""), 0);
  // ~0UL is the largest offset, where offset plus length wraps around; the write must still be
  // refused.
  EXPECT_EQ(WriteFile(session, ~0UL, reinterpret_cast<const unsigned char*>("ab"), 2, kSlot), 0);
  // Reading 4 bytes from kSlotSize - 3 runs one byte past the end and fails.
  EXPECT_EQ(read(session, kSlotSize - 3, 4), std::vector<unsigned char>{});
  // The full content is unchanged after the refused writes.
  EXPECT_EQ(read(session, 0, kSlotSize), all);
  // kSlotSize - 4 plus 4 bytes ends exactly at the size, so this write is allowed.
  EXPECT_EQ(write(session, kSlotSize - 4, "wxyz"), 1) << "up to the last byte is fine";
  EXPECT_EQ(read(session, kSlotSize - 4, 4), (std::vector<unsigned char>{'w', 'x', 'y', 'z'}));
}

TEST_F(FilesTest, TheChangeIsOnTheKeyForEveryoneElse) {
  const unsigned long session = open();
  ASSERT_EQ(CreFileEx(session, 64, kSlot), 1);
  ASSERT_EQ(write(session, 8, "seal"), 1);
  // Closing the session and opening a new one reads the bytes back through a fresh session.
  CloseDevice(session);
  const unsigned long again = open();
  EXPECT_EQ(read(again, 8, 4), (std::vector<unsigned char>{'s', 'e', 'a', 'l'}));
}

TEST_F(FilesTest, OtherApplicationsObjectsAreNeverTouched) {
  {
    // DirectSession creates two data objects with the same label but other application values. The
    // braces end its session before Olbrith opens the key.
    DirectSession direct(spec.serial);
    direct.createData(kSlot, "other-app", std::string(32, 'o'));
    direct.createData(kSlot, "e-Sign-2", std::string(32, 'p'));
  }
  const unsigned long session = open();
  // Olbrith sees neither object: lookup, read, write and delete all fail on that label.
  EXPECT_EQ(ExistFiles(session, kSlot), 0);
  EXPECT_EQ(read(session, 0, 4), std::vector<unsigned char>{});
  EXPECT_EQ(write(session, 0, "x"), 0);
  EXPECT_EQ(DelFiles(session, kSlot), 0);
  CloseDevice(session);
  // A new DirectSession, opened after Olbrith closed, counts data objects of every application.
  EXPECT_EQ(DirectSession(spec.serial).dataObjects().size(), 2u) << "both foreign objects are still there";
}

TEST_F(FilesTest, TwoFilesOfOneNameActOnTheFirstAndDieTogether) {
  const unsigned long session = open();
  ASSERT_EQ(CreFileEx(session, 16, kSlot), 1);
  // Creating the same name twice succeeds both times and leaves two objects.
  ASSERT_EQ(CreFileEx(session, 16, kSlot), 1);
  EXPECT_EQ(ExistFiles(session, kSlot), 1);
  ASSERT_EQ(write(session, 0, "first"), 1);
  EXPECT_EQ(read(session, 0, 5), (std::vector<unsigned char>{'f', 'i', 'r', 's', 't'}));
  // A single DelFiles removes both, since ExistFiles fails afterwards.
  EXPECT_EQ(DelFiles(session, kSlot), 1);
  EXPECT_EQ(ExistFiles(session, kSlot), 0);
}

TEST_F(FilesTest, AMissingNameFailsEverywhere) {
  const unsigned long session = open();
  ASSERT_EQ(CreFileEx(session, 16, "ORVBmpFile2"), 1);
  EXPECT_EQ(ExistFiles(session, kSlot), 0);
  EXPECT_EQ(read(session, 0, 4), std::vector<unsigned char>{});
  EXPECT_EQ(write(session, 0, "x"), 0);
  EXPECT_EQ(DelFiles(session, kSlot), 0);
  // A null name fails as well.
  EXPECT_EQ(ExistFiles(session, nullptr), 0);
}

TEST_F(FilesTest, ARefusedCreationCreatesNothing) {
  // The fault is set before open(), because the module reads SOFTKEY_FAULT at C_Initialize;
  // CreFileEx returns 0 and no file is left behind.
  ScopedEnv fault("SOFTKEY_FAULT", "C_CreateObject=CKR_DEVICE_MEMORY");
  const unsigned long session = open();
  EXPECT_EQ(CreFileEx(session, kSlotSize, kSlot), 0);
  EXPECT_EQ(ExistFiles(session, kSlot), 0);
}

TEST_F(FilesTest, ARefusedWriteReportsFailureAndLeavesTheFile) {
  {
    // The file is created and closed in a session without the fault, which is set only afterwards.
    const unsigned long session = open();
    ASSERT_EQ(CreFileEx(session, 16, kSlot), 1);
    CloseDevice(session);
  }
  ScopedEnv fault("SOFTKEY_FAULT", "C_SetAttributeValue=CKR_DEVICE_ERROR");
  const unsigned long session = open();
  EXPECT_EQ(write(session, 0, "abc"), 0);
  // The file still holds its zeros after the refused write.
  EXPECT_EQ(read(session, 0, 3), std::vector<unsigned char>(3, 0));
}

TEST_F(FilesTest, AFailedDestroyLeavesThatFileAndGoesOn) {
  {
    const unsigned long session = open();
    ASSERT_EQ(CreFileEx(session, 16, kSlot), 1);
    ASSERT_EQ(CreFileEx(session, 16, kSlot), 1);
    CloseDevice(session);
  }
  // @1 limits the fault to the first C_DestroyObject call: of the two files, one destroy fails and
  // the other succeeds, and DelFiles still reports 1.
  ScopedEnv fault("SOFTKEY_FAULT", "C_DestroyObject=CKR_DEVICE_ERROR@1");
  const unsigned long session = open();
  EXPECT_EQ(DelFiles(session, kSlot), 1) << "the second destroy worked";
  EXPECT_EQ(ExistFiles(session, kSlot), 1) << "the first file stays";
}

TEST_F(FilesTest, AnUnreadableObjectEndsTheSearch) {
  {
    const unsigned long session = open();
    ASSERT_EQ(CreFileEx(session, 16, "ORVBmpFile2"), 1);
    ASSERT_EQ(CreFileEx(session, 16, kSlot), 1);
    CloseDevice(session);
  }
  {
    // The first object's first attribute pass fails: the files behind it are not seen.
    ScopedEnv fault("SOFTKEY_FAULT", "C_GetAttributeValue=CKR_DEVICE_ERROR@1");
    const unsigned long session = open();
    // kSlot was created second, so the failure on the first object keeps it from being seen.
    EXPECT_EQ(ExistFiles(session, kSlot), 0);
    CloseDevice(session);
  }
  {
    ScopedEnv fault("SOFTKEY_FAULT", "C_FindObjects=CKR_DEVICE_ERROR");
    const unsigned long session = open();
    // With C_FindObjects failing, no name is found, not even ORVBmpFile2.
    EXPECT_EQ(ExistFiles(session, "ORVBmpFile2"), 0);
    CloseDevice(session);
  }
  const unsigned long session = open();
  // Without a fault the file is found again, so the earlier failures left both files on the key.
  EXPECT_EQ(ExistFiles(session, kSlot), 1);
}

}  // namespace
}  // namespace vz::olbrith_test
