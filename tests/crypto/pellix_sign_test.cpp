// The signature exports on the software key (and SoftHSM2): sign results
// made by the key's signing key, verified by the module and by the test from
// the byte layout; records built by the test verified by the module; the
// readers of time and file name; the choice of the signing key.
#include <openssl/rsa.h>

#include <algorithm>
#include <cstring>
#include <regex>

#include "common/base64.h"
#include "common/byte_io.h"
#include "tests/crypto/layout_reader.h"
#include "tests/crypto/pellix_test_util.h"
#include "tests/support/softhsm_fixture.h"
#include "tests/support/softkey_fixture.h"

namespace {

using namespace vz::test::pellix;
using vz::ui::Answer;
using vz::ui::testing::Operator;
namespace layout = vz::test::layout;

constexpr char kPin[] = "12345678";

// The capacity goes in through length and the record size comes back through it. A given time is
// passed with its strlen length; otherwise null and 0 are passed.
Bytes signData(const std::string& content, const char* time = nullptr, std::uint32_t capacity = 5000) {
  Bytes out(capacity);
  std::uint32_t length = capacity;
  ORVSignData(data(content), content.size(), time, time ? static_cast<std::uint32_t>(std::strlen(time)) : 0,
              out.data(), &length);
  out.resize(length);
  return out;
}

Bytes signFile(const std::filesystem::path& path, const char* time = nullptr) {
  Bytes out(5000);
  std::uint32_t length = 5000;
  ORVSignFile(path.c_str(), time, time ? static_cast<std::uint32_t>(std::strlen(time)) : 0, out.data(), &length);
  out.resize(length);
  return out;
}

// Verification has no result; a failure surfaces through failureOf.
void verifyData(const std::string& content, const Bytes& record) {
  ORVVerifyData(data(content), content.size(), record.data(), static_cast<std::uint32_t>(record.size()));
}

// length starts at 0, and the text is taken at the size the reader reports.
std::string timeOf(const Bytes& record) {
  char text[64];
  std::uint32_t length = 0;
  ORVGetSignTimeFromSignResult(record.data(), static_cast<std::uint32_t>(record.size()), text, &length);
  return std::string(text, length);
}

class PellixSign : public ::testing::Test {
 protected:
  void SetUp() override {
    // Clearing first keeps a current certificate from an earlier test from changing which key
    // signs.
    ORVClearCert();
    keys.createKey();
    signing = select(PELLIX_KEY_USE_SIGNING).certificate;  // also the current certificate
  }
  // Later tests find no current certificate.
  void TearDown() override { ORVClearCert(); }

  vz::test::SoftKeyDir keys;
  Operator op;
  Bytes signing;
  vz::test::TempDir dir;
};

TEST_F(PellixSign, DataSignResultVerifiesHereAndByTheLayout) {
  op.answer(typePin(kPin));
  const std::string content = "the challenge bytes";
  const Bytes record = signData(content);
  // Signing opens only the PIN window: no progress window, and no choice, because a certificate is
  // current.
  EXPECT_EQ(op.shown(), (std::vector{vz::ui::testing::window(kPinWindow, kPinCaption)}));
  // The layout checker verifies the record against the content and returns the time text it
  // carries.
  const std::string time = layout::checkSignResult(record, layout::Bytes(content.begin(), content.end()));
  // The default time is YYYY-MM-DD hh:mm:ss, 19 characters.
  EXPECT_TRUE(std::regex_match(time, std::regex("\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d"))) << time;
  // Type 2 marks a data record; a 32-bit certificate length sits at offset 2, and the certificate
  // starts at offset 6.
  EXPECT_EQ(record[0], 2);
  EXPECT_EQ(layout::little<std::uint32_t>(record, 2), signing.size());
  EXPECT_TRUE(std::equal(signing.begin(), signing.end(), record.begin() + 6));  // the current certificate signed

  // Verification records the signer: empty before, the Base64 of the signing certificate after.
  EXPECT_EQ(ORVGetSignCert(), "");
  verifyData(content, record);
  EXPECT_EQ(ORVGetSignCert(), vz::base64::encode(signing));
  std::string changed = content;
  // Flipping the low bit of the first byte changes the digest.
  changed[0] ^= 1;
  EXPECT_EQ(failureOf([&] { verifyData(changed, record); }), kDigestMismatch);
  // The PIN the key accepted is kept: no window the second time.
  EXPECT_EQ(timeOf(signData(content, "2020-02-26 09:05:00")), "2020-02-26 09:05:00");
  // An explicit time is stored as given, and the kept PIN means no second window.
  EXPECT_EQ(op.shown().size(), 1u);
}

TEST_F(PellixSign, ModuleVerifiesRecordsBuiltFromTheLayout) {
  const auto platformKey = vz::test::readPemPrivateKey(vz::test::demoPki() / "platform.key");
  const Bytes platformCert = vz::test::readPemCertificate(vz::test::demoPki() / "platform.crt");
  const std::string content = "abc";
  const layout::Bytes plain(content.begin(), content.end());
  const layout::Bytes trailer = {'x', 'y', 'z'};
  // A record built with the demo platform key and an "xyz" trailer verifies and makes the platform
  // certificate the last signer.
  verifyData(content, layout::standardSignResult(platformKey.get(), platformCert, plain, "t", &trailer));
  EXPECT_EQ(ORVGetSignCert(), vz::base64::encode(platformCert));
  layout::Bytes badTrailer = layout::standardSignResult(platformKey.get(), platformCert, plain, "t", &trailer);
  // One byte past the trailer makes the record malformed.
  badTrailer.push_back(0);
  EXPECT_EQ(failureOf([&] { verifyData(content, badTrailer); }), kBadSignResult);
  const std::string text =
      failureOf([&] { verifyData("abd", layout::standardSignResult(platformKey.get(), platformCert, plain, "t")); });
  // Here different content fails with the module's signature text, not kDigestMismatch.
  EXPECT_EQ(text, "验证签名失败：签名无效");
}

TEST_F(PellixSign, FileSignResultNamesTheFileAndVerifiesUnderAnotherName) {
  op.answer(typePin(kPin));
  const auto path = dir / "orvtmp.sig";
  vz::test::writeFile(path, "0123456789");
  const Bytes record = signFile(path, "2020-02-26 09:05:00");
  // Type 3 marks a file record.
  EXPECT_EQ(record[0], 3);
  // The file's ten bytes are what was signed.
  layout::checkSignResult(record, {'0', '1', '2', '3', '4', '5', '6', '7', '8', '9'});
  ORVVerifyFile(path.c_str(), record.data(), static_cast<std::uint32_t>(record.size()));
  std::filesystem::copy_file(path, dir / "copy.bin");
  // The stored name is not compared with the path, so a copy under another name verifies.
  ORVVerifyFile((dir / "copy.bin").c_str(), record.data(), static_cast<std::uint32_t>(record.size()));
  char name[260];
  ORVGetFileNameFromSignResult(record.data(), static_cast<std::uint32_t>(record.size()), name);
  EXPECT_STREQ(name, "orvtmp.sig");
  std::uint32_t length = 0;
  // With a null buffer only the length is reported: 19 for "2020-02-26 09:05:00".
  ORVGetSignTimeFromSignResult(record.data(), static_cast<std::uint32_t>(record.size()), nullptr, &length);
  EXPECT_EQ(length, 19u);
  // The last byte changes from 9 to 0.
  vz::test::writeFile(dir / "copy.bin", "0123456780");
  EXPECT_EQ(failureOf([&] {
              ORVVerifyFile((dir / "copy.bin").c_str(), record.data(), static_cast<std::uint32_t>(record.size()));
            }),
            kDigestMismatch);
  // A missing file is a file error even with a record length of 100.
  EXPECT_EQ(failureOf([&] { ORVVerifyFile((dir / "gone").c_str(), record.data(), 100); }), kFileError);
  // A data record is not a file record, and the other way round.
  EXPECT_EQ(failureOf([&] { verifyData("0123456789", record); }), kWrongType);
}

TEST_F(PellixSign, ChineseFileNamesTravelInGbk) {
  op.answer(typePin(kPin));
  const auto path = dir / "申请材料.txt";
  vz::test::writeFile(path, "x");
  const Bytes record = signFile(path);
  const Bytes gbk = vz::test::bytesOf("\xC9\xEA\xC7\xEB\xB2\xC4\xC1\xCF.txt");  // 申请材料.txt
  // The record carries the name in its GBK bytes.
  EXPECT_NE(std::search(record.begin(), record.end(), gbk.begin(), gbk.end()), record.end());
  char name[260];
  ORVGetFileNameFromSignResult(record.data(), static_cast<std::uint32_t>(record.size()), name);
  // The reader gives the name back in UTF-8.
  EXPECT_STREQ(name, "申请材料.txt");
}

TEST_F(PellixSign, ArgumentsAndCapacities) {
  Bytes out(5000);
  // 4359 is refused by both sign calls before any window opens; 5000 below is enough.
  std::uint32_t length = 4359;
  const auto file = dir / "f";
  vz::test::writeFile(file, "x");
  EXPECT_EQ(failureOf([&] { ORVSignData(data("x"), 1, nullptr, 0, out.data(), &length); }), kBadArgument);
  EXPECT_EQ(failureOf([&] { ORVSignFile(file.c_str(), nullptr, 0, out.data(), &length); }), kBadArgument);
  length = 5000;
  // A null content pointer, zero content length and a null output are each refused.
  EXPECT_EQ(failureOf([&] { ORVSignData(nullptr, 1, nullptr, 0, out.data(), &length); }), kBadArgument);
  EXPECT_EQ(failureOf([&] { ORVSignData(data("x"), 0, nullptr, 0, out.data(), &length); }), kBadArgument);
  EXPECT_EQ(failureOf([&] { ORVSignData(data("x"), 1, nullptr, 0, nullptr, &length); }), kBadArgument);
  const std::string longTime(65, '1');
  // A 65-byte time is one over the limit.
  EXPECT_EQ(failureOf([&] { ORVSignData(data("x"), 1, longTime.c_str(), 65, out.data(), &length); }), kBadArgument);
  EXPECT_EQ(failureOf([&] { ORVSignFile((dir / "none").c_str(), nullptr, 0, out.data(), &length); }), kFileError);
  unsigned char signature[400];
  std::uint32_t signatureLength = 399;
  // 399 bytes of signature capacity are refused.
  EXPECT_EQ(failureOf([&] { ORVSignHash(data("01234567890123456789"), 20, signature, &signatureLength); }),
            kBadArgument);
  signatureLength = 400;
  // A 19-byte digest is refused; 20 bytes are needed.
  EXPECT_EQ(failureOf([&] { ORVSignHash(data("0123456789012345678"), 19, signature, &signatureLength); }),
            kBadArgument);
  EXPECT_TRUE(op.shown().empty());  // nothing was signed
}

TEST_F(PellixSign, SignHashGivesTheBareSignatureLeastSignificantByteFirst) {
  op.answer(typePin(kPin));
  const layout::Bytes digest = layout::sha1({'a', 'b', 'c'});
  unsigned char signature[400];
  std::uint32_t length = 400;
  // A 20-byte SHA-1 digest gives a 256-byte signature.
  ORVSignHash(digest.data(), 20, signature, &length);
  ASSERT_EQ(length, 256u);
  layout::Bytes bigEndian(signature, signature + length);
  // Reversed to big-endian for OpenSSL.
  std::reverse(bigEndian.begin(), bigEndian.end());
  const auto key = layout::publicKeyOf(signing);
  const vz::EvpPkeyCtxPtr ctx(EVP_PKEY_CTX_new(key.get(), nullptr));
  EVP_PKEY_verify_init(ctx.get());
  // PKCS#1 v1.5 with SHA-1: the bare signature must verify against the digest.
  EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING);
  EVP_PKEY_CTX_set_signature_md(ctx.get(), EVP_sha1());
  EXPECT_EQ(EVP_PKEY_verify(ctx.get(), bigEndian.data(), bigEndian.size(), digest.data(), digest.size()), 1);
}

TEST_F(PellixSign, MalformedRecordsAndTheLastSignerStays) {
  op.answer(typePin(kPin));
  const Bytes good = signData("abc");
  verifyData("abc", good);
  // The last signer after a good verification.
  const std::string signer = ORVGetSignCert();
  Bytes bad = good;
  // A certificate length of 4097 at offset 2 is refused as malformed.
  vz::putLittle(bad.data() + 2, std::uint32_t{4097});
  EXPECT_EQ(failureOf([&] { verifyData("abc", bad); }), kBadSignResult);
  EXPECT_EQ(failureOf([&] { verifyData("abd", good); }), kDigestMismatch);
  // Neither failure changed the last signer.
  EXPECT_EQ(ORVGetSignCert(), signer);

  // A file record that ends where its name should begin: code 0x900F, no text.
  Bytes noName(good.begin(), good.end() - 4 - 19);
  noName[0] = 3;
  const auto file = dir / "f";
  vz::test::writeFile(file, "abc");
  EXPECT_EQ(failureOf([&] { ORVVerifyFile(file.c_str(), noName.data(), static_cast<std::uint32_t>(noName.size())); }),
            kUnknownError);
  char name[260];
  EXPECT_EQ(failureOf([&] {
              ORVGetFileNameFromSignResult(noName.data(), static_cast<std::uint32_t>(noName.size()), name);
            }),
            kUnknownError);
}

// Fields whose length comes from outside bytes and whose buffers come with
// no capacity: a name of 260 bytes or more, a time of more than 64 bytes.
TEST_F(PellixSign, LongNamesAndTimesAreRefusedAsMalformed) {
  op.answer(typePin(kPin));
  const Bytes base = signData("abc", "t");
  // With time "t" the record ends in a 4-byte time length and 1 byte; timeAt is where that length
  // begins.
  const std::size_t timeAt = base.size() - 4 - 1;
  auto fileRecord = [&](std::size_t nameLength, std::size_t timeLength) {
    // Keeps everything before the time and marks it a file record. Then it appends the name
    // length, the name, the time length and the time.
    Bytes record(base.begin(), base.begin() + static_cast<long>(timeAt));
    record[0] = 3;
    layout::putLittle<std::uint32_t>(record, static_cast<std::uint32_t>(nameLength));
    record.insert(record.end(), nameLength, 'n');
    layout::putLittle<std::uint32_t>(record, static_cast<std::uint32_t>(timeLength));
    record.insert(record.end(), timeLength, '1');
    return record;
  };
  char name[300];
  char time[100];
  std::uint32_t length = 0;
  // A 259-byte name and a 64-byte time are the largest accepted.
  const Bytes ok = fileRecord(259, 64);
  ORVGetFileNameFromSignResult(ok.data(), static_cast<std::uint32_t>(ok.size()), name);
  EXPECT_EQ(std::strlen(name), 259u);
  ORVGetSignTimeFromSignResult(ok.data(), static_cast<std::uint32_t>(ok.size()), time, &length);
  EXPECT_EQ(length, 64u);
  // 260 bytes of name and, below, 65 bytes of time: one over each limit.
  const Bytes longName = fileRecord(260, 19);
  EXPECT_EQ(failureOf([&] {
              ORVGetFileNameFromSignResult(longName.data(), static_cast<std::uint32_t>(longName.size()), name);
            }),
            kBadSignResult);
  const Bytes longTime = fileRecord(5, 65);
  EXPECT_EQ(failureOf([&] {
              ORVGetSignTimeFromSignResult(longTime.data(), static_cast<std::uint32_t>(longTime.size()), time, &length);
            }),
            kBadSignResult);
}

TEST(PellixSignChoice, WithoutACurrentCertificateTheUserChoosesOnceAndThatOneIsKept) {
  ORVClearCert();
  vz::test::SoftKeyDir keys;
  vz::test::SoftKeySpec second;
  // A second software key; two keys give four certificates.
  second.serial = "VZ00000000000002";
  second.holder = "乙单位";
  keys.createKey();
  keys.createKey(second);
  Operator op;
  // Four certificates: the window opens; the first line is taken.
  op.answer(Reply::doubleClickLine(0).on("certificateList").then(Reply::press(Answer::Ok)).in(kChooseWindow))
      .answer(typePin(kPin));
  // The queued answers double-click the first line of certificateList and press OK, then type the
  // PIN.
  const Bytes first = signData("abc");
  // The choose window plus the PIN window.
  ASSERT_EQ(op.shown().size(), 2u);
  const Bytes again = signData("abc");  // the chosen certificate is current now: no window
  EXPECT_EQ(op.shown().size(), 2u);
  // Both records carry the same certificate.
  EXPECT_TRUE(std::equal(first.begin() + 6, first.begin() + 6 + layout::little<std::uint32_t>(first, 2), again.begin() + 6));
  // A cancelled choice leaves the current certificate as it was.
  op.answer(Reply::press(Answer::Cancel).in(kChooseWindow));
  // select(0) opens the choice, and Cancel fails it with kCancelled.
  EXPECT_EQ(failureOf([] { select(0); }), kCancelled);
  signData("abc");
  // Only the cancelled choice window was added; signing used the kept certificate without asking.
  EXPECT_EQ(op.shown().size(), 3u);
  ORVClearCert();
}

TEST(PellixSoftHsmSign, SignAndVerifyOnAnotherModule) {
  ORVClearCert();
  vz::test::SoftHsmDir hsm;
  hsm.initToken({.label = "HSM Key", .userPin = "24681357", .enrol = true});
  Operator op;
  op.answer(typePin("24681357"));
  // This makes the token's signing certificate current; the queued PIN answer waits for the
  // signature.
  select(PELLIX_KEY_USE_SIGNING);
  const Bytes record = signData("on SoftHSM2");
  layout::checkSignResult(record, {'o', 'n', ' ', 'S', 'o', 'f', 't', 'H', 'S', 'M', '2'});
  verifyData("on SoftHSM2", record);
  ORVClearCert();
}

}  // namespace
