// The digest exports: SHA-1 of data and files with extra bytes, on the
// calling thread up to 500 MiB and as a progress job beyond.
#include <openssl/evp.h>

#include "tests/crypto/layout_reader.h"
#include "tests/crypto/pellix_test_util.h"

namespace {

using namespace vz::test::pellix;
using vz::ui::Answer;
using vz::ui::Icon;
using vz::ui::testing::Operator;
namespace layout = vz::test::layout;

// 500 MiB (524,288,000 bytes), the largest input the tests expect to be hashed on the calling
// thread with no progress window.
constexpr std::uint64_t kWindowless = 500ull << 20;

// The output buffer is 50 bytes, and its length is passed in and read back. An empty extra is
// passed as a null pointer with length 0, and the call must report a 20-byte SHA-1.
Bytes digestOf(const unsigned char* content, std::uint64_t length, const std::string& extra = {}) {
  unsigned char out[50];
  std::uint32_t outLength = 50;
  ORVGetDigest(content, length, extra.empty() ? nullptr : data(extra), static_cast<std::uint32_t>(extra.size()), out,
               &outLength);
  EXPECT_EQ(outLength, 20u);
  return Bytes(out, out + outLength);
}

Bytes fileDigestOf(const std::filesystem::path& path, const std::string& extra = {}) {
  unsigned char out[50];
  std::uint32_t outLength = 50;
  ORVGetFileDigest(path.c_str(), extra.empty() ? nullptr : data(extra), static_cast<std::uint32_t>(extra.size()), out,
                   &outLength);
  EXPECT_EQ(outLength, 20u);
  return Bytes(out, out + outLength);
}

// SHA-1 of n zero bytes followed by extra.
Bytes zerosDigest(std::uint64_t n, const std::string& extra) {
  // Feeds the zeros in 1 MiB chunks, with the last chunk trimmed by min. So 500 MiB + 1 takes 500
  // full chunks and one byte, without allocating n bytes.
  const vz::EvpMdCtxPtr owned(EVP_MD_CTX_new());
  EVP_MD_CTX* ctx = owned.get();
  EVP_DigestInit_ex(ctx, EVP_sha1(), nullptr);
  const std::vector<unsigned char> zeros(1 << 20, 0);
  for (std::uint64_t done = 0; done < n; done += zeros.size()) {
    EVP_DigestUpdate(ctx, zeros.data(), std::min<std::uint64_t>(zeros.size(), n - done));
  }
  EVP_DigestUpdate(ctx, extra.data(), extra.size());
  Bytes out(20);
  unsigned length = 0;
  EVP_DigestFinal_ex(ctx, out.data(), &length);
  return out;
}

// Creates an empty file and extends it with resize_file, so reading it yields zero bytes that were
// never written. Each call reuses the same name in dir.
std::filesystem::path sparseFile(const vz::test::TempDir& dir, std::uint64_t size) {
  const auto path = dir / "zeros.bin";
  vz::test::writeFile(path, "");
  std::filesystem::resize_file(path, size);
  return path;
}

TEST(PellixDigest, DataWithAndWithoutExtraBytes) {
  Operator op;
  const Bytes abc = digestOf(data("abc"), 3);
  EXPECT_EQ(abc, layout::sha1({'a', 'b', 'c'}));
  // Extra bytes are hashed after the content, so "ab" with extra "c" matches the SHA-1 of "abc".
  EXPECT_EQ(digestOf(data("ab"), 2, "c"), abc);
  unsigned char out[50];
  // A declared output length of 49 is refused, and so are a zero content length, null content and
  // a null output buffer.
  std::uint32_t length = 49;
  EXPECT_EQ(failureOf([&] { ORVGetDigest(data("abc"), 3, nullptr, 0, out, &length); }), kBadArgument);
  length = 50;
  EXPECT_EQ(failureOf([&] { ORVGetDigest(data("abc"), 0, nullptr, 0, out, &length); }), kBadArgument);
  EXPECT_EQ(failureOf([&] { ORVGetDigest(nullptr, 3, nullptr, 0, out, &length); }), kBadArgument);
  EXPECT_EQ(failureOf([&] { ORVGetDigest(data("abc"), 3, nullptr, 0, nullptr, &length); }), kBadArgument);
  // None of the refusals may show a window.
  EXPECT_TRUE(op.shown().empty());
}

TEST(PellixDigest, FilesAreHashedWithTheirExtraBytes) {
  Operator op;
  vz::test::TempDir dir;
  vz::test::writeFile(dir / "f", "ab");
  EXPECT_EQ(fileDigestOf(dir / "f", "c"), layout::sha1({'a', 'b', 'c'}));
  vz::test::writeFile(dir / "empty", "");
  // An empty file hashes only its extra bytes.
  EXPECT_EQ(fileDigestOf(dir / "empty", "abc"), layout::sha1({'a', 'b', 'c'}));
  unsigned char out[50];
  std::uint32_t length = 50;
  EXPECT_EQ(failureOf([&] { ORVGetFileDigest((dir / "none").c_str(), nullptr, 0, out, &length); }), kFileError);
  // A missing path and a directory both fail with the file error.
  EXPECT_EQ(failureOf([&] { ORVGetFileDigest(dir.path().c_str(), nullptr, 0, out, &length); }), kFileError);
  length = 49;
  EXPECT_EQ(failureOf([&] { ORVGetFileDigest((dir / "f").c_str(), nullptr, 0, out, &length); }), kBadArgument);
  EXPECT_TRUE(op.shown().empty());
}

TEST(PellixDigest, UpTo500MiBNoWindowBeyondAProgressJob) {
  Operator op;
  vz::test::TempDir dir;
  const auto path = sparseFile(dir, kWindowless);
  EXPECT_EQ(fileDigestOf(path, "t"), zerosDigest(kWindowless, "t"));
  EXPECT_TRUE(op.shown().empty());
  // One byte past the threshold moves the work into a progress job, which shows exactly one
  // progress window.
  std::filesystem::resize_file(path, kWindowless + 1);
  EXPECT_EQ(fileDigestOf(path, "t"), zerosDigest(kWindowless + 1, "t"));
  EXPECT_EQ(op.shown(), (std::vector{vz::ui::testing::window(kProgressWindow, kProgressCaption)}));
}

TEST(PellixDigest, DataBeyond500MiBRunsAsAJob) {
  Operator op;
  // The same threshold applies to data in memory: 8 bytes past it shows one window.
  const std::vector<unsigned char> zeros(kWindowless + 8, 0);
  EXPECT_EQ(digestOf(zeros.data(), zeros.size(), "x"), zerosDigest(zeros.size(), "x"));
  EXPECT_EQ(op.shown().size(), 1u);
}

TEST(PellixDigest, ACancelledJobFailsWithTheCancelText) {
  Operator op;
  vz::test::TempDir dir;
  const auto path = sparseFile(dir, 64ull << 30);  // far more than the test waits for
  // The scripted operator presses escape in the progress window and then Yes in the confirmation
  // box, so the 64 GiB file is never read to its end.
  op.answer(Reply::escape().in(kProgressWindow)).answer(Reply::press(Answer::Yes));
  unsigned char out[50];
  std::uint32_t length = 50;
  EXPECT_EQ(failureOf([&] { ORVGetFileDigest(path.c_str(), nullptr, 0, out, &length); }), kCancelled);
  // On cancel, the output length stays as it was passed in.
  EXPECT_EQ(length, 50u);
  EXPECT_EQ(op.boxes(), (std::vector{vz::ui::testing::box("", kCancelQuestion, Icon::Question)}));
}

}  // namespace
