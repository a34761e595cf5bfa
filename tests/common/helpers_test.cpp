/*
 * Tests small shared helpers. GBK text is converted both ways, with failure on what cannot be
 * represented and a lossy form. The private temporary directory under XDG_RUNTIME_DIR must get
 * mode 0700 and refuse a symbolic link or an open directory. The remaining tests cover GUID text,
 * atomic file replacement, and little-endian byte writing with bounds-checked reading.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <regex>
#include <set>

#include "common/atomic_file.h"
#include "common/byte_io.h"
#include "common/gbk.h"
#include "common/guid.h"
#include "common/temp_dir.h"
#include "tests/support/test_env.h"

namespace {

using vz::test::ScopedEnv;
using vz::test::TempDir;

TEST(Gbk, ConvertsBothWaysAndRefusesWhatItCannotRepresent) {
  const std::string utf8 = "企业公章";
  const auto gbk = vz::utf8ToGbk(utf8);
  ASSERT_TRUE(gbk);
  EXPECT_EQ(*gbk, "\xC6\xF3\xD2\xB5\xB9\xAB\xD5\xC2");
  EXPECT_EQ(vz::gbkToUtf8(*gbk), utf8);
  EXPECT_FALSE(vz::utf8ToGbk("\xF0\x9F\x98\x80"));  // an emoji has no GBK form
  EXPECT_FALSE(vz::gbkToUtf8("\xC6"));              // a cut double-byte character
  // The lossy form keeps the valid prefix and replaces the cut double-byte character with the
  // UTF-8 replacement character EF BF BD.
  EXPECT_EQ(vz::gbkToUtf8Lossy("A\xC6"), "A\xEF\xBF\xBD");
}

TEST(PrivateTempDir, IsCreatedPrivateAndRefusesASymbolicLink) {
  TempDir root;
  {
    // ScopedEnv holds the variable only for this block, so privateTempDir resolves inside the
    // first TempDir. The directory's permission bits must be exactly 0700.
    ScopedEnv runtime("XDG_RUNTIME_DIR", root.path().string());
    const auto dir = vz::privateTempDir();
    EXPECT_EQ(dir, root.path() / "vidozozir");
    struct stat st {};
    ASSERT_EQ(stat(dir.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
  }
  TempDir other;
  std::filesystem::create_directory(other / "elsewhere");
  // A symbolic link standing where the directory belongs must be refused, even though its target
  // exists.
  std::filesystem::create_directory_symlink(other / "elsewhere", other / "vidozozir");
  ScopedEnv runtime("XDG_RUNTIME_DIR", other.path().string());
  EXPECT_THROW(vz::privateTempDir(), std::runtime_error);
  chmod((other / "elsewhere").c_str(), 0755);
  std::filesystem::remove(other / "vidozozir");
  // The link is then replaced by a real directory with mode 0755, which must also be refused.
  std::filesystem::create_directory(other / "vidozozir");
  chmod((other / "vidozozir").c_str(), 0755);
  EXPECT_THROW(vz::privateTempDir(), std::runtime_error);  // open to others
}

TEST(Guid, HasTheSystemFormAndIsNew) {
  // The pattern fixes the version digit to 4 and the variant digit to 8, 9, A or B, all upper
  // case. A hundred calls must give a hundred distinct values.
  const std::regex form("[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}");
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    const std::string guid = vz::newGuidText();
    EXPECT_TRUE(std::regex_match(guid, form)) << guid;
    seen.insert(guid);
  }
  EXPECT_EQ(seen.size(), 100u);
}

TEST(AtomicFile, ReplacesWholeAndLeavesNoTemporaryBehind) {
  TempDir dir;
  const auto file = dir / "key.bin";
  vz::writeFileAtomically(file, std::string("old content"));
  vz::writeFileAtomically(file, std::string("new"));
  EXPECT_EQ(vz::test::readFile(file), "new");
  // A single directory entry shows that the replace left no temporary file behind. A write into a
  // directory that does not exist must throw system_error.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);
  EXPECT_THROW(vz::writeFileAtomically(dir / "missing" / "x", std::string("x")), std::system_error);
}

TEST(ByteIo, ReadsLittleEndianAndStopsAtTheEnd) {
  vz::ByteWriter w;
  w.u8(1);
  w.u32(0x04030201);
  w.u64(0x0807060504030201ULL);
  w.text("ab");
  const auto bytes = w.take();
  // 15 = 1 + 4 + 8 + 2, so text is written with no length or terminator. bytes[1] holding the low
  // byte 0x01 shows u32 is little-endian.
  ASSERT_EQ(bytes.size(), 15u);
  EXPECT_EQ(bytes[1], 0x01);
  vz::ByteReader r(bytes);
  EXPECT_EQ(r.u8(), 1);
  EXPECT_EQ(r.u32(), 0x04030201u);
  EXPECT_EQ(r.u64(), 0x0807060504030201ULL);
  EXPECT_FALSE(r.bytes(3));           // only two left: nothing consumed
  EXPECT_FALSE(r.bytes(~0ULL));       // a length from outside cannot wrap around
  EXPECT_TRUE(r.bytes(2));
  EXPECT_TRUE(r.atEnd());
  // A read past the end yields a false value instead of throwing.
  EXPECT_FALSE(r.u32());
}

}  // namespace
