// The envelope formats of the crypto core: writer and reader against each
// other, against a reader written here from the byte layout with plain
// OpenSSL calls, and against malformed input.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <fcntl.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <map>
#include <set>

#include "common/byte_io.h"
#include "crypto/core/envelope.h"
#include "crypto/core/failure.h"
#include "crypto/core/file_io.h"
#include "tests/support/cert_factory.h"
#include "tests/crypto/core_test_util.h"
#include "tests/crypto/layout_reader.h"
#include "tests/support/test_env.h"

namespace {

using namespace vz::crypto;
using vz::test::Bytes;

// Deterministic test bytes: byte i is the low 8 bits of seed + 31·i + i/256, so pattern(3) is {1,
// 32, 63}. The i>>8 term keeps the sequence from repeating every 256 bytes, because 31·256 is a
// multiple of 256.
Bytes pattern(std::size_t n, std::uint8_t seed = 1) {
  Bytes out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(seed + i * 31 + (i >> 8));
  return out;
}

// Exactly 24 bytes are read from the text's data, so the text must have at least 24 characters;
// the characters themselves become the key bytes.
SessionKey keyOf(const std::string& text) {
  return SessionKey(std::span<const std::uint8_t, SessionKey::kSize>(reinterpret_cast<const std::uint8_t*>(text.data()), 24));
}

// The key every shared-key test uses; its bytes also serve as the raw 24-byte key given to the
// layout helpers' des3.
const SessionKey kSharedKey = keyOf("0123456789abcdefghijklmn");

using vz::test::layout::des3;
using vz::test::layout::little;
using vz::test::layout::rsaEncrypt;

Bytes seal(const Bytes& plain, const SessionKey& key, const EnvelopeRecipient* recipient) {
  return sealData(plain, key, recipient);
}

// The envelope is taken by value and that copy is decrypted in place, so the caller's bytes stay
// untouched. The session key comes from the trailer and key order when a recipient is present,
// otherwise from shared. The count openDataInPlace returns is the plaintext length, so resizing to
// it drops the filler and the trailer.
Bytes open(Bytes env, const SessionKey* shared, const PrivateKeyFinder& finder = {}) {
  const DataEnvelope parsed = parseDataEnvelope(env);
  const SessionKey key = envelopeSessionKey(parsed.trailer, parsed.keyOrder, shared, finder);
  const auto n = openDataInPlace(env, parsed, key, nullptr);
  env.resize(n);
  return env;
}

using vz::test::core::failureOf;
using vz::test::core::withValue;

// A recipient with a fresh 2048-bit RSA key, a certificate made for that key, and the private key
// written as PEM into a temporary directory. dir is declared before keyFile because keyFile is
// built from it, and the constructor body writes the file only after all members exist.
struct Recipient {
  vz::EvpPkeyPtr key = vz::test::rsaKey(2048);
  Bytes cert = vz::test::makeCertificate({}, key.get(), key.get());
  vz::test::TempDir dir;
  std::filesystem::path keyFile = dir / "recipient.key";
  Recipient() { vz::test::writePrivateKeyPem(key.get(), keyFile); }
  // The finder captures this, so the Recipient must outlive it. Certificate bytes other than cert
  // throw CertificateNotFound; a match yields a private key read from keyFile.
  PrivateKeyFinder finder() const {
    return [this](std::span<const std::uint8_t> certificate) -> std::unique_ptr<PrivateKey> {
      if (!std::equal(certificate.begin(), certificate.end(), cert.begin(), cert.end())) {
        throw Failure(Code::CertificateNotFound);
      }
      return std::make_unique<KeyFilePrivateKey>(keyFile);
    };
  }
};

TEST(DataEnvelope, LayoutAndRoundTripWithSharedKey) {
  struct Case {
    std::size_t plain, cipher;
  };
  // Each case pairs a plaintext length with its ciphertext length E, which is the plaintext
  // rounded up to a multiple of 8: 17 gives 24 and 7169 gives 7176, while 8 and 16 stay as they
  // are.
  for (const Case c : {Case{1, 8}, {7, 8}, {8, 8}, {16, 16}, {17, 24}, {7168, 7168}, {7169, 7176}, {20001, 20008}}) {
    const Bytes plain = pattern(c.plain);
    const Bytes env = seal(plain, kSharedKey, nullptr);
    // The size is 18 header bytes (type, key order, then P and E as 64-bit little-endian values at
    // 2 and 10), plus E, plus two trailer bytes.
    ASSERT_EQ(env.size(), 20 + c.cipher) << c.plain;
    EXPECT_EQ(env[0], 0);
    EXPECT_EQ(env[1], 0);
    EXPECT_EQ(little<std::uint64_t>(env, 2), c.plain);
    EXPECT_EQ(little<std::uint64_t>(env, 10), c.cipher);
    // The trailer is a marker 1 followed by the recipient flag, which is 0 here because no
    // recipient is given.
    EXPECT_EQ(env[18 + c.cipher], 1);
    EXPECT_EQ(env[19 + c.cipher], 0);
    const Bytes keyBytes(kSharedKey.bytes().begin(), kSharedKey.bytes().end());
    // The envelope must open both with the reader written from the layout and with the module's
    // own reader.
    EXPECT_EQ(vz::test::layout::openDataEnvelope(env, nullptr, &keyBytes), plain) << c.plain;
    EXPECT_EQ(open(env, &kSharedKey), plain) << c.plain;
    // The filler of the last block is zero bytes.
    const Bytes decrypted = des3(vz::test::core::slice(env, 18, 18 + c.cipher), keyBytes.data(), false);
    // Decrypting all E bytes exposes the filler. For a 17-byte plaintext, bytes 17 through 23 of
    // the 24 decrypted bytes must be zero.
    EXPECT_TRUE(std::all_of(decrypted.begin() + static_cast<std::ptrdiff_t>(c.plain), decrypted.end(), [](auto b) { return b == 0; }));
  }
}

TEST(DataEnvelope, CapacityIsPlainRoundedDownPlusTrailerRoom) {
  // Capacity is the plaintext rounded down to a multiple of 8, plus 28 for header, trailer and one
  // more block. Both 16 and 17 give 16 + 28 = 44, and sealing 17 bytes needs exactly 20 + 24 = 44.
  EXPECT_EQ(dataEnvelopeCapacity(16, std::nullopt, 0), 44u);
  EXPECT_EQ(dataEnvelopeCapacity(17, std::nullopt, 0), 44u);
  // With a recipient, the certificate and wrapped-key lengths (900 and 256) are added, plus 8 for
  // their two 4-byte length fields.
  EXPECT_EQ(dataEnvelopeCapacity(17, 900, 256), 16u + 28 + 900 + 256 + 8);
  // A size whose capacity cannot be represented gives nullopt instead of a wrapped-around number.
  EXPECT_EQ(dataEnvelopeCapacity(UINT64_MAX, std::nullopt, 0), std::nullopt);
  // Sealing in exactly that capacity works for both a whole and a partial last block.
  for (std::size_t p : {16u, 17u, 23u}) {
    // The plaintext sits at the front of the buffer, which is then grown to the capacity. For 23
    // bytes the capacity is 16 + 28 = 44, and the sealed envelope of 20 + 24 = 44 bytes fills it
    // exactly.
    Bytes buffer = pattern(p);
    buffer.resize(*dataEnvelopeCapacity(p, std::nullopt, 0));
    EXPECT_EQ(sealDataInPlace(buffer, p, kSharedKey, nullptr, nullptr), 20 + (p + 7) / 8 * 8);
  }
  Bytes tooSmall = pattern(17);
  // This is one byte short of the 44 that 17 bytes need, so sealing must fail with ResultTooLong.
  tooSmall.resize(43);
  EXPECT_EQ(failureOf([&] { sealDataInPlace(tooSmall, 17, kSharedKey, nullptr, nullptr); }), Code::ResultTooLong);
}

TEST(DataEnvelope, RecipientWrapsTheKeyLeastSignificantByteFirst) {
  Recipient recipient;
  const SessionKey key = SessionKey::generate();
  const EnvelopeRecipient wrapped = wrapSessionKey(recipient.cert, key);
  const Bytes plain = pattern(1000);
  const Bytes env = seal(plain, key, &wrapped);
  const std::size_t e = 1000 + 0;  // 1000 is a multiple of 8
  // A recipient adds 8 bytes for the certificate length L and the wrapped-key length W. The
  // wrapped key is 256 bytes, the RSA output size of a 2048-bit modulus.
  ASSERT_EQ(env.size(), 28 + e + recipient.cert.size() + 256);
  EXPECT_EQ(env[19 + e], 1);
  // L follows the flag at 20 + E, the certificate starts at 24 + E, and W sits at 24 + E + L.
  EXPECT_EQ(little<std::uint32_t>(env, 20 + e), recipient.cert.size());
  EXPECT_TRUE(std::equal(recipient.cert.begin(), recipient.cert.end(), env.begin() + 24 + e));
  EXPECT_EQ(little<std::uint32_t>(env, 24 + e + recipient.cert.size()), 256u);

  EXPECT_EQ(vz::test::layout::openDataEnvelope(env, recipient.key.get(), nullptr), plain);
  // The module's reader must unwrap the key through the finder when no shared key is given.
  EXPECT_EQ(open(env, nullptr, recipient.finder()), plain);
  // The caller's shared key is not used when the envelope carries a wrapped key.
  EXPECT_EQ(open(env, &kSharedKey, recipient.finder()), plain);
}

TEST(DataEnvelope, OpensEnvelopesBuiltFromTheLayoutInEitherKeyOrder) {
  Recipient recipient;
  const Bytes keyBytes = vz::test::bytesOf("ABCDEFGHIJKLMNOPQRSTUVWX");
  const Bytes plain = vz::test::bytesOf("seventeen bytes!!");
  // Key order 1 stores the wrapped key as RSA produces it, and order 0 stores it reversed; the
  // module must read both.
  for (const std::uint8_t order : {std::uint8_t{1}, std::uint8_t{0}}) {
    const Bytes env = vz::test::layout::makeDataEnvelope(plain, keyBytes, recipient.cert, recipient.key.get(), order);
    EXPECT_EQ(open(env, nullptr, recipient.finder()), plain) << int(order);
  }
}

TEST(DataEnvelope, WithoutRecipientTheSharedKeyIsNeeded) {
  const Bytes env = seal(pattern(40), kSharedKey, nullptr);
  // Without a recipient the key can only come from the caller, so a null shared key fails with
  // MissingKey.
  EXPECT_EQ(failureOf([&] { open(env, nullptr); }), Code::MissingKey);
  // A wrong shared key decrypts to something else; the format cannot tell.
  EXPECT_NE(open(env, &static_cast<const SessionKey&>(keyOf("xxxxxxxxxxxxxxxxxxxxxxxx"))), pattern(40));
}

TEST(DataEnvelope, CertificateNotInTheStoreIsReportedByTheFinder) {
  Recipient recipient;
  // A second key and certificate that the recipient's finder does not know.
  auto otherKey = vz::test::rsaKey(1024, 7);
  const Bytes other = vz::test::makeCertificate({}, otherKey.get(), otherKey.get());
  const auto wrapped = wrapSessionKey(other, kSharedKey);
  const Bytes env = seal(pattern(64), kSharedKey, &wrapped);
  // The finder's CertificateNotFound propagates out of open unchanged.
  EXPECT_EQ(failureOf([&] { open(env, nullptr, recipient.finder()); }), Code::CertificateNotFound);
}

TEST(DataEnvelope, WrapRefusesLongAndUndecodableCertificates) {
  // These 4097 bytes are also undecodable, yet the code is CertificateTooLong, so the length is
  // checked before any decoding; 4096 is the limit the parser applies to L as well.
  EXPECT_EQ(failureOf([&] { wrapSessionKey(Bytes(4097, 0x30), kSharedKey); }), Code::CertificateTooLong);
  try {
    // Bytes of an allowed size that are not a certificate fail with code 0, so only the message
    // text identifies this failure.
    wrapSessionKey(Bytes(100, 0x30), kSharedKey);
    FAIL() << "no failure";
  } catch (const Failure& failure) {
    EXPECT_EQ(failure.code(), 0u);
    EXPECT_NE(std::string(failure.what()).find("证书解码失败："), std::string::npos) << failure.what();
  }
}

// Malformed data envelopes are refused before anything beyond them is read.
TEST(DataEnvelope, MalformedEnvelopesAreRefused) {
  const Bytes good = seal(pattern(16), kSharedKey, nullptr);  // E = 16, 36 bytes
  Recipient recipient;
  const auto wrapped = wrapSessionKey(recipient.cert, kSharedKey);
  const Bytes withCert = seal(pattern(16), kSharedKey, &wrapped);
  // These are the offsets in withCert of L (after 18 header bytes, 16 cipher bytes and 2 trailer
  // bytes) and of W (after L's 4 bytes and the certificate).
  const std::size_t lAt = 20 + 16, wAt = 24 + 16 + recipient.cert.size();

  struct Case {
    const char* name;
    Bytes envelope;
    Code code;
  };
  // Offsets in good: the header ends at 18, the marker sits at 34 and the flag at 35. A 17-byte
  // cut therefore ends inside the header, and E = 24 claims bytes that are not there. P = 17
  // exceeds E = 16, and the huge E would overflow 18 + E.
  const Case cases[] = {
      {"file envelope type", withValue(good, 0, 1, 1), Code::WrongType},
      {"sign result type", withValue(good, 0, 2, 1), Code::WrongType},
      {"header cut", Bytes(good.begin(), good.begin() + 17), Code::BadCiphertextLength},
      {"E not a multiple of 8", withValue(good, 10, 15, 8), Code::BadCiphertextLength},
      {"E past the end", withValue(good, 10, 24, 8), Code::BadCiphertextLength},
      {"E huge", withValue(good, 10, 0xFFFFFFFFFFFFFFF8ull, 8), Code::BadCiphertextLength},
      {"P beyond E", withValue(good, 2, 17, 8), Code::BadCiphertextLength},
      {"no marker", Bytes(good.begin(), good.begin() + 34), Code::BadEnvelope},
      {"no flag", Bytes(good.begin(), good.begin() + 35), Code::BadEnvelope},
      {"flag 1 without L", withValue(good, 35, 1, 1), Code::BadEnvelope},
      {"L above 4096", withValue(withCert, lAt, 4097, 4), Code::BadEnvelope},
      {"L past the end", withValue(withCert, lAt, withCert.size(), 4), Code::BadEnvelope},
      {"W above 1024", withValue(withCert, wAt, 1025, 4), Code::BadEnvelope},
      {"W past the end", withValue(withCert, wAt, 257, 4), Code::BadEnvelope},
      {"W missing", Bytes(withCert.begin(), withCert.begin() + static_cast<long>(wAt) + 2), Code::BadEnvelope},
  };
  // Each malformed envelope is only parsed, so the error must come from the layout checks alone,
  // with no key involved.
  for (const auto& c : cases) {
    EXPECT_EQ(failureOf([&] { parseDataEnvelope(c.envelope); }), c.code) << c.name;
  }
  // Any flag other than 1 means "no recipient", and trailing bytes are ignored.
  Bytes flag7 = withValue(good, 35, 7, 1);
  flag7.push_back(0xEE);
  EXPECT_EQ(open(flag7, &kSharedKey), pattern(16));
}

TEST(DataEnvelope, UnwrappedKeyShorterThan24BytesIsAFormatError) {
  Recipient recipient;
  // Ten bytes are wrapped under the recipient's real key, so RSA unwrapping succeeds and only the
  // key length check can reject the result.
  const Bytes shortKey = rsaEncrypt(recipient.key.get(), pattern(10));
  // The RSA output is reversed to match the least-significant-first order that wrapSessionKey is
  // tested to produce.
  EnvelopeRecipient block{recipient.cert, Bytes(shortKey.rbegin(), shortKey.rend())};
  const Bytes env = seal(pattern(8), kSharedKey, &block);
  EXPECT_EQ(failureOf([&] { open(env, nullptr, recipient.finder()); }), Code::BadEnvelope);
}

// Sums the bytes of each step and counts the steps. On the stopAfter-th step it throws Cancelled
// after counting; a stopAfter of 0 never stops.
class CountingSink : public StepSink {
 public:
  void stepDone(std::uint64_t bytes) override {
    total += bytes;
    ++steps;
    if (stopAfter != 0 && steps == stopAfter) throw Failure(Code::Cancelled);
  }
  std::uint64_t total = 0;
  int steps = 0;
  int stopAfter = 0;
};

TEST(DataEnvelope, StepsOf7168ReportPlaintextAndCiphertextBytes) {
  // 3 × 7168 + 5 = 21,509 bytes, which makes three full 7168-byte steps and one step of 5.
  Bytes buffer = pattern(3 * 7168 + 5);
  buffer.resize(*dataEnvelopeCapacity(buffer.size(), std::nullopt, 0));
  CountingSink sealing;
  const auto length = sealDataInPlace(buffer, 3 * 7168 + 5, kSharedKey, nullptr, &sealing);
  EXPECT_EQ(sealing.steps, 4);
  // While sealing, the steps report plaintext bytes.
  EXPECT_EQ(sealing.total, 3u * 7168 + 5);
  buffer.resize(length);
  CountingSink opening;
  const DataEnvelope parsed = parseDataEnvelope(buffer);
  openDataInPlace(buffer, parsed, kSharedKey, &opening);
  EXPECT_EQ(opening.steps, 4);
  // Opening counts ciphertext, so the last step reports the 5 bytes rounded up to 8, giving 21,512
  // in all.
  EXPECT_EQ(opening.total, 3u * 7168 + 8);
}

// ---- file envelopes ----------------------------------------------------

struct FilePair {
  // dir is declared first because the three paths are built from it.
  vz::test::TempDir dir;
  std::filesystem::path source = dir / "source.bin", envelope = dir / "sealed.enc", target = dir / "opened.bin";
};

// The ASSERT_ macros return early from this void helper. The envelope is created or truncated with
// mode 0600, and the name is passed as raw bytes.
void sealFileAt(const FilePair& f, const std::string& name, const SessionKey& key, const EnvelopeRecipient* r,
                StepSink* sink = nullptr) {
  auto in = openForReading(f.source);
  ASSERT_TRUE(in);
  vz::UniqueFd out(::open(f.envelope.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  ASSERT_TRUE(out);
  sealFile(in.get(), fileSize(in.get()), vz::test::bytesOf(name), out.get(), key, r, sink);
}

// This helper returns a value, so it uses EXPECT_TRUE where sealFileAt can use ASSERT. The header
// and trailer are read first because the trailer decides the session key before any content is
// decrypted.
Bytes openFileAt(const FilePair& f, const SessionKey* shared, const PrivateKeyFinder& finder = {}) {
  auto in = openForReading(f.envelope);
  EXPECT_TRUE(in);
  const FileEnvelope env = readFileEnvelope(in.get());
  const SessionKey key = envelopeSessionKey(env.trailer, env.header.keyOrder, shared, finder);
  vz::UniqueFd out(::open(f.target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  openFile(in.get(), env.header, out.get(), key, nullptr);
  return vz::test::bytesOf(vz::test::readFile(f.target));
}

TEST(FileEnvelope, LayoutAndRoundTrip) {
  Recipient recipient;
  const auto wrapped = wrapSessionKey(recipient.cert, kSharedKey);
  // The sizes cover an empty file, a partial block, whole blocks, two 7168-byte steps plus one
  // byte (E = 14,344) and a file of several steps.
  for (std::size_t size : {0u, 5u, 8192u, 7168u * 2 + 1, 100000u}) {
    FilePair f;
    const Bytes content = pattern(size, 9);
    vz::test::writeFile(f.source, std::string(content.begin(), content.end()));
    // The name has multibyte characters, so N counts its encoded bytes, not its characters.
    sealFileAt(f, "申请材料.zip", kSharedKey, &wrapped);
    const Bytes env = vz::test::bytesOf(vz::test::readFile(f.envelope));
    const std::string name = "申请材料.zip";
    const std::size_t n = name.size(), e = (size + 7) / 8 * 8;
    // 22 bytes hold the type, the order byte, the 4-byte N and the 8-byte P and E. Then come the
    // name, E cipher bytes, marker and flag, 8 bytes for L and W, the certificate and the 256-byte
    // wrapped key.
    ASSERT_EQ(env.size(), 22 + n + e + 2 + 8 + recipient.cert.size() + 256) << size;
    EXPECT_EQ(env[0], 1);
    EXPECT_EQ(env[1], 0);
    EXPECT_EQ(little<std::uint32_t>(env, 2), n);
    const Bytes nameBytes = vz::test::core::slice(env, 6, 6 + n);
    EXPECT_EQ(std::string(nameBytes.begin(), nameBytes.end()), name);
    EXPECT_EQ(little<std::uint64_t>(env, 6 + n), size);
    EXPECT_EQ(little<std::uint64_t>(env, 14 + n), e);  // the placeholder was rewritten
    // The marker is 1, and the flag is 1 because a recipient was given.
    EXPECT_EQ(env[22 + n + e], 1);
    EXPECT_EQ(env[23 + n + e], 1);
    // Content by the layout: the same bytes a data envelope would carry.
    Bytes cipher = vz::test::core::slice(env, 22 + n, 22 + n + e);
    // The wrapped key holds kSharedKey, so the content decrypts directly with it.
    Bytes plain = des3(cipher, kSharedKey.bytes().data(), false);
    plain.resize(size);
    EXPECT_EQ(plain, content) << size;
    // Opening with no shared key shows that the key was taken from the wrapped block.
    EXPECT_EQ(openFileAt(f, nullptr, recipient.finder()), content) << size;
  }
}

TEST(FileEnvelope, A8KiBFileDecryptsToExactly8192Bytes) {
  FilePair f;
  // 8192 bytes is one 7168-byte step plus 1024, all whole blocks, so no filler may appear in the
  // output.
  vz::test::writeFile(f.source, std::string(8192, 'x'));
  CountingSink sink;
  sealFileAt(f, "a", kSharedKey, nullptr, &sink);
  EXPECT_EQ(sink.total, 8192u);
  EXPECT_EQ(openFileAt(f, &kSharedKey), Bytes(8192, 'x'));
}

TEST(FileEnvelope, StopBetweenStepsUnwindsWithCancelled) {
  FilePair f;
  vz::test::writeFile(f.source, std::string(7168 * 5, 'y'));
  CountingSink sink;
  // Sealing stops on the second of five steps. The throw comes after that step's bytes were added,
  // hence the total of 2 × 7168.
  sink.stopAfter = 2;
  EXPECT_EQ(failureOf([&] { sealFileAt(f, "a", kSharedKey, nullptr, &sink); }), Code::Cancelled);
  EXPECT_EQ(sink.total, 2u * 7168);
}

TEST(FileEnvelope, MalformedHeadersAndTrailersAreRefused) {
  FilePair f;
  vz::test::writeFile(f.source, std::string(100, 'z'));
  sealFileAt(f, "name.txt", kSharedKey, nullptr);
  const Bytes good = vz::test::bytesOf(vz::test::readFile(f.envelope));  // N = 8, E = 104, 136 bytes
  struct Case {
    const char* name;
    Bytes envelope;
    Code code;
  };
  // Offsets in good: N at 2, the name from 6 to 14, P at 14, E at 22 and the cipher from 30. So a
  // 10-byte cut ends inside the name, a 20-byte cut ends inside P, and 105 exceeds E = 104.
  const Case cases[] = {
      {"empty file", Bytes{}, Code::WrongType},
      {"data envelope type", withValue(good, 0, 0, 1), Code::WrongType},
      {"N above 260", withValue(good, 2, 261, 4), Code::BadEnvelope},
      {"N past the end", Bytes(good.begin(), good.begin() + 10), Code::BadEnvelope},
      {"lengths cut", Bytes(good.begin(), good.begin() + 20), Code::BadCiphertextLength},
      {"E not a multiple of 8", withValue(good, 22, 103, 8), Code::BadCiphertextLength},
      {"E past the end", withValue(good, 22, 200, 8), Code::BadCiphertextLength},
      {"E overflowing", withValue(good, 22, 0xFFFFFFFFFFFFFFF8ull, 8), Code::BadCiphertextLength},
      {"P beyond E", withValue(good, 14, 105, 8), Code::BadCiphertextLength},
      {"no trailer", Bytes(good.begin(), good.end() - 2), Code::BadEnvelope},
      {"flag 1 without a certificate", withValue(good, good.size() - 1, 1, 1), Code::BadEnvelope},
  };
  for (const auto& c : cases) {
    // Each case overwrites the envelope file and is read through a newly opened descriptor.
    vz::test::writeFile(f.envelope, std::string(c.envelope.begin(), c.envelope.end()));
    auto in = openForReading(f.envelope);
    EXPECT_EQ(failureOf([&] { readFileEnvelope(in.get()); }), c.code) << c.name;
  }
}

TEST(SessionKeyGenerator, DrawsEvenlyFromThe62CharacterAlphabet) {
  const std::string alphabet = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
  std::map<char, int> seen;
  std::set<std::string> keys;
  constexpr int kKeys = 2600;  // 62,400 characters: about 1006 of each
  for (int i = 0; i < kKeys; ++i) {
    const SessionKey key = SessionKey::generate();
    const std::string text(key.bytes().begin(), key.bytes().end());
    keys.insert(text);
    for (char c : text) {
      ASSERT_NE(alphabet.find(c), std::string::npos) << int(c);
      ++seen[c];
    }
  }
  // All 2600 generated keys must be distinct.
  EXPECT_EQ(keys.size(), static_cast<std::size_t>(kKeys));
  // Every one of the 62 characters must occur at least once.
  ASSERT_EQ(seen.size(), alphabet.size());
  // A biased mapping (byte mod 62 without rejection) gives the first 8
  // characters 5/4 of the others' share; the bounds lie far outside chance.
  for (const auto& [c, count] : seen) {
    EXPECT_GT(count, 850) << c;
    EXPECT_LT(count, 1170) << c;
  }
}

}  // namespace
