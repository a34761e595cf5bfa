// The sign result format of the crypto core: writer, reader and verification,
// checked against a verification written here from the byte layout with
// plain OpenSSL calls, and against malformed records.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <algorithm>
#include <functional>

#include "common/byte_io.h"
#include "crypto/core/failure.h"
#include "crypto/core/sha1.h"
#include "crypto/core/sign_result.h"
#include "tests/support/cert_factory.h"
#include "tests/crypto/core_test_util.h"
#include "tests/crypto/layout_reader.h"
#include "tests/support/test_env.h"

namespace {

using namespace vz::crypto;
using vz::test::Bytes;
using vz::test::bytesOf;

using vz::test::layout::little;

using vz::test::core::failureOf;
using vz::test::core::withValue;

// The key is written as PEM before KeyFilePrivateKey is built, which is why privateKey is created
// in the constructor body rather than as a member initialiser. The certificate is issued with key
// as both subject and issuer key.
struct Signer {
  vz::test::TempDir dir;
  vz::EvpPkeyPtr key = vz::test::rsaKey(2048);
  Bytes cert = vz::test::makeCertificate({}, key.get(), key.get());
  std::unique_ptr<KeyFilePrivateKey> privateKey;
  Signer() {
    vz::test::writePrivateKeyPem(key.get(), dir / "signer.key");
    privateKey = std::make_unique<KeyFilePrivateKey>(dir / "signer.key");
  }

  // The digest covers the content followed by the time bytes. The record stores the type,
  // certificate, digest, signature, name and time. Type 2 is used for data records and type 3,
  // with a file name, for file records.
  Bytes sign(const Bytes& content, std::uint8_t type, const std::string& time, const std::string& name = {}) {
    const Bytes timeBytes = bytesOf(time), nameBytes = bytesOf(name);
    const Sha1Digest digest = sha1Of(content, timeBytes);
    const auto signature = privateKey->signSha1(digest);
    return writeSignResult({type, cert, digest, signature, nameBytes, timeBytes});
  }
};

// The record is parsed for the given types and its end is checked. The digest is then recomputed
// from the content plus the record's own time, so a changed time or content fails the check.
void verify(const Bytes& record, const Bytes& content, std::initializer_list<std::uint8_t> types = {2}) {
  const SignResult parsed = parseSignResult(record, types);
  checkSignResultEnd(parsed);
  verifySignResult(parsed, sha1Of(content, parsed.time));
}

// The trailing bytes are passed as a pointer, which is null when they are empty. An empty trailing
// field therefore cannot be told apart from none.
Bytes standardForm(const Signer& s, const Bytes& content, const std::string& time, const Bytes& trailing = {}) {
  return vz::test::layout::standardSignResult(s.key.get(), s.cert, content, time, trailing.empty() ? nullptr : &trailing);
}

TEST(SignResult, WrittenRecordMatchesTheLayoutAndVerifies) {
  Signer s;
  const Bytes content = bytesOf("challenge!");
  const Bytes data = s.sign(content, 2, "2020-02-26 09:05:00");
  EXPECT_EQ(vz::test::layout::checkSignResult(data, content), "2020-02-26 09:05:00");
  verify(data, content);
  const Bytes file = s.sign(content, 3, "2020-02-26 09:05:00", "orvtmp.sig");
  EXPECT_EQ(vz::test::layout::checkSignResult(file, content), "2020-02-26 09:05:00");
  const SignResult parsed = parseSignResult(file, {3});
  EXPECT_EQ(std::string(parsed.fileName.begin(), parsed.fileName.end()), "orvtmp.sig");
  EXPECT_EQ(std::string(parsed.time.begin(), parsed.time.end()), "2020-02-26 09:05:00");
  // The size depends only on the field lengths. A zero signature of 256 bytes, the length of a
  // 2048-bit RSA signature, stands in for the real one.
  EXPECT_EQ(file.size(), signResultSize({3, s.cert, {}, Bytes(256), bytesOf("orvtmp.sig"), bytesOf("2020-02-26 09:05:00")}));
}

TEST(SignResult, ChangedContentOrSignatureFails) {
  Signer s;
  const Bytes content = bytesOf("some data to sign");
  const Bytes record = s.sign(content, 2, "2021-01-01 00:00:00");
  Bytes changed = content;
  changed[3] ^= 1;
  // The record's digest field no longer matches, so DigestMismatch is reported.
  EXPECT_EQ(failureOf([&] { verify(record, changed); }), Code::DigestMismatch);

  // Without a digest field the signature check alone must catch it.
  Bytes standard = standardForm(s, content, "2021-01-01 00:00:00");
  verify(standard, content);
  // The standard form has no digest field, so only the RSA check can reject the changed content.
  // It reports code 0 with its own text.
  try {
    verify(standard, changed);
    FAIL() << "no failure";
  } catch (const Failure& failure) {
    EXPECT_EQ(failure.code(), 0u);
    EXPECT_STREQ(failure.what(), "验证签名失败：签名无效");
  }
  // A flipped signature bit in the written form.
  Bytes flipped = record;
  // The signature starts at 34 + L, after 6 bytes, the certificate, 4 bytes and the 20-byte
  // digest. The flipped byte at 34 + L + 5 is the sixth signature byte.
  flipped[14 + s.cert.size() + 20 + 5] ^= 0x10;
  EXPECT_EQ(failureOf([&] { verify(flipped, content); }), Code{0});
}

TEST(SignResult, StandardFormAndTrailingField) {
  Signer s;
  const Bytes content = bytesOf("abc");
  verify(standardForm(s, content, "t", bytesOf("xyz")), content);
  // A trailing length that does not match the bytes left.
  Bytes bad = standardForm(s, content, "t", bytesOf("xyz"));
  // One extra byte makes the trailing length disagree with the bytes left.
  bad.push_back(0);
  EXPECT_EQ(failureOf([&] { verify(bad, content); }), Code::BadSignResult);
  Bytes cut = standardForm(s, content, "t");
  cut.push_back(0);
  cut.push_back(0);
  EXPECT_EQ(failureOf([&] { verify(cut, content); }), Code::BadSignResult);
  // A file record ends exactly after its time text.
  Bytes file = s.sign(content, 3, "t", "n");
  file.insert(file.end(), {0, 0, 0, 0});
  const SignResult parsed = parseSignResult(file, {3});
  EXPECT_EQ(failureOf([&] { checkSignResultEnd(parsed); }), Code::BadSignResult);
}

TEST(SignResult, MalformedRecordsAreRefused) {
  Signer s;
  const Bytes content = bytesOf("abc");
  const Bytes data = s.sign(content, 2, "2020-01-01 00:00:00");
  const Bytes file = s.sign(content, 3, "2020-01-01 00:00:00", "f.txt");
  const std::size_t l = s.cert.size();
  // The offsets follow the written form: L at 2, D at 6 + L, S at 30 + L, and the 256 signature
  // bytes at 34 + L. markers is where those signature bytes end.
  const std::size_t markers = 14 + l + 20 + 256;
  auto edit = [](const Bytes& b, std::size_t at, std::uint32_t value) { return withValue(b, at, value, 4); };
  auto cut = [](const Bytes& b, std::size_t n) { return Bytes(b.begin(), b.begin() + static_cast<long>(n)); };
  struct Case {
    const char* name;
    Bytes record;
    std::uint8_t type;
    Code code;
  };
  // The limits are L up to 4096, D up to 50 and S up to 400. An S of 399 is within its limit but
  // needs more bytes than remain, so it is refused as past the end.
  const Case cases[] = {
      {"empty", Bytes{}, 2, Code::WrongType},
      {"file record as data", file, 2, Code::WrongType},
      {"data record as file", data, 3, Code::WrongType},
      {"no form", cut(data, 1), 2, Code::BadSignResult},
      {"L above 4096", edit(data, 2, 4097), 2, Code::BadSignResult},
      {"L past the end", edit(data, 2, static_cast<std::uint32_t>(data.size())), 2, Code::BadSignResult},
      {"D above 50", edit(data, 6 + l, 51), 2, Code::BadSignResult},
      {"S above 400", edit(data, 30 + l, 401), 2, Code::BadSignResult},
      {"S past the end", edit(data, 30 + l, 399), 2, Code::BadSignResult},
      {"no markers", cut(data, markers), 2, Code::BadSignResult},
      {"no time length", cut(data, markers + 2), 2, Code::BadSignResult},
      {"time past the end", cut(data, data.size() - 1), 2, Code::BadSignResult},
      {"file: ends after the markers", cut(file, markers + 2), 3, Code::NoFileName},
      {"file: ends after the name length", cut(file, markers + 6), 3, Code::NoFileName},
      {"file: name past the end", cut(file, markers + 8), 3, Code::BadSignResult},
      {"file: N cut", cut(file, markers + 4), 3, Code::BadSignResult},
  };
  // Each case fails in parseSignResult alone. Parsing only for c.type also triggers the WrongType
  // cases.
  for (const auto& c : cases) {
    EXPECT_EQ(failureOf([&] { parseSignResult(c.record, {c.type}); }), c.code) << c.name;
  }
}

// The writer refuses the same limits the reader checks: a certificate of 4097 bytes and a
// signature of 401 bytes.
TEST(SignResult, WriterRefusesFieldsBeyondTheirLimits) {
  Signer s;
  const Bytes big(4097, 0x30);
  EXPECT_EQ(failureOf([&] { writeSignResult({2, big, {}, Bytes(256), {}, bytesOf("t")}); }), Code::BadArgument);
  EXPECT_EQ(failureOf([&] { writeSignResult({2, s.cert, {}, Bytes(401), {}, bytesOf("t")}); }), Code::BadArgument);
}

TEST(Sha1, DigestOfDataFollowedByExtraBytes) {
  const Sha1Digest abc = sha1Of(bytesOf("abc"));
  const Sha1Digest expected = {0xa9, 0x99, 0x3e, 0x36, 0x47, 0x06, 0x81, 0x6a, 0xba, 0x3e,
                               0x25, 0x71, 0x78, 0x50, 0xc2, 0x6c, 0x9c, 0xd0, 0xd8, 0x9d};
  EXPECT_EQ(abc, expected);
  EXPECT_EQ(sha1Of(bytesOf("ab"), bytesOf("c")), expected);
  EXPECT_EQ(sha1OfInSteps(bytesOf("ab"), bytesOf("c"), nullptr), expected);
  // The length is not a multiple of kDigestStep, so the stepped digest crosses step boundaries and
  // ends on a partial step. It must still equal the one-pass result.
  Bytes big(3 * kDigestStep + 17, 0x5A);
  EXPECT_EQ(sha1OfInSteps(big, bytesOf("x"), nullptr), sha1Of(big, bytesOf("x")));
}

}  // namespace
