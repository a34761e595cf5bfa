// The envelope exports: data and file envelopes for the software key's
// encryption certificate, opened with its private key on the key (PIN
// window) or with a shared key; checked against the byte layout, malformed
// input, and the progress window with its cancel question.

#include <algorithm>
#include <cctype>

#include "crypto/core/certificate.h"
#include "tests/crypto/layout_reader.h"
#include "tests/crypto/pellix_test_util.h"
#include "tests/support/softhsm_fixture.h"
#include "tests/support/softkey_fixture.h"

namespace {

using namespace vz::test::pellix;
using vz::ui::Answer;
using vz::ui::Icon;
using vz::ui::testing::Operator;
using vz::ui::testing::Shown;
namespace layout = vz::test::layout;

// PIN typed into the PIN window whenever the software key's private key is used.
constexpr char kPin[] = "12345678";
// Shared key of exactly 24 characters, 10 digits and 14 letters. decryptData always passes 24 as
// its length, and ArgumentChecks shows that 23 is refused.
const std::string kKey = "0123456789abcdefghijklmn";
// Expected entries of op.shown(): the progress window each encryption and decryption opens, and
// the PIN window.
const Shown kProgress = vz::ui::testing::window(kProgressWindow, kProgressCaption);
const Shown kPinShown = vz::ui::testing::window(kPinWindow, kPinCaption);

// Deterministic test bytes: byte i is (i*7+3) mod 256, so i=0 gives 3, i=1 gives 10 and i=37 gives
// 262-256=6. The sequence repeats every 256 bytes.
Bytes pattern(std::size_t n) {
  Bytes out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(i * 7 + 3);
  return out;
}

// ORVEncryptData over a copy of plain in a buffer of the given capacity.
Bytes encryptData(const Bytes& plain, std::uint64_t capacity, const Bytes* certificate, const std::string* key) {
  Bytes buffer = plain;
  buffer.resize(capacity);
  std::uint64_t length = plain.size();
  // A null certificate or key goes in as a null pointer with length 0. That is how the tests make
  // shared-key-only and certificate-only envelopes.
  ORVEncryptData(buffer.data(), &length, capacity, certificate ? certificate->data() : nullptr,
                 certificate ? static_cast<std::uint32_t>(certificate->size()) : 0, key ? data(*key) : nullptr,
                 key ? static_cast<std::uint32_t>(key->size()) : 0);
  buffer.resize(length);
  return buffer;
}

// The envelope is decrypted in place and length comes back as the plaintext size. Without a key
// the module has to open it through a certificate on the key; with a key, 24 is passed as its
// length.
Bytes decryptData(Bytes envelope, const std::string* key) {
  std::uint64_t length = envelope.size();
  ORVDecryptData(envelope.data(), &length, key ? data(*key) : nullptr, key ? 24 : 0);
  envelope.resize(length);
  return envelope;
}

class PellixEnvelope : public ::testing::Test {
 protected:
  void SetUp() override {
    keys.createKey();
    // The tests encrypt to this certificate of the freshly created key and expect decryption
    // through the key's matching private key.
    encryption = select(PELLIX_KEY_USE_ENCRYPTION).certificate;
  }
  vz::test::SoftKeyDir keys;
  Operator op;
  Bytes encryption;
  vz::test::TempDir dir;
};

TEST_F(PellixEnvelope, DataRoundTripWithTheKeysEncryptionCertificate) {
  const Bytes plain = pattern(10000);
  const Bytes envelope = encryptData(plain, 20000, &encryption, nullptr);
  // P = 10000 is a multiple of 8, so there is no filler. The 28 fixed bytes are the 19-byte
  // header, the flag byte after the ciphertext and eight more; the certificate and 256 bytes of
  // wrapped key follow.
  EXPECT_EQ(envelope.size(), 28 + 10000 + encryption.size() + 256);
  // Encryption needs only the public certificate: a progress window opens, but no PIN window.
  EXPECT_EQ(op.shown(), (std::vector{kProgress}));
  // The answer is queued before the call whose PIN window it fills.
  op.answer(typePin(kPin));
  EXPECT_EQ(decryptData(envelope, nullptr), plain);
  EXPECT_EQ(op.shown(), (std::vector{kProgress, kPinShown, kProgress}));
  // The key keeps the PIN it accepted: the next envelope asks nothing.
  EXPECT_EQ(decryptData(encryptData(plain, 20000, &encryption, nullptr), nullptr), plain);
  // Two more progress windows, one per call, and no PIN window: 3 + 2 = 5.
  EXPECT_EQ(op.shown().size(), 5u);
}

TEST_F(PellixEnvelope, MadeSessionKeysDifferAndComeFromTheAlphabet) {
  // The demo PKI supplies the platform's private key, so the test can unwrap each session key
  // itself.
  const auto platformKey = vz::test::readPemPrivateKey(vz::test::demoPki() / "platform.key");
  const Bytes platform = vz::test::readPemCertificate(vz::test::demoPki() / "platform.crt");
  const Bytes plain = pattern(40);
  std::vector<layout::Bytes> sessionKeys;
  for (int i = 0; i < 3; ++i) {
    const Bytes envelope = encryptData(plain, 2000, &platform, nullptr);
    EXPECT_EQ(layout::openDataEnvelope(envelope, platformKey.get(), nullptr), plain);
    // Worked layout for P = 40: E = 40, the flag is at 19+40 = 59 and the certificate length l is
    // at 60. The certificate starts at 64, four bytes sit at 64+l, and the wrapped session key
    // runs from 68+l to the end.
    const auto l = layout::little<std::uint32_t>(envelope, 60);
    Bytes wrapped(envelope.begin() + 68 + l, envelope.end());
    // The wrapped key is stored least significant byte first. Reversing it gives the big-endian
    // block that RSA decryption expects.
    std::reverse(wrapped.begin(), wrapped.end());
    sessionKeys.push_back(layout::rsaDecrypt(platformKey.get(), wrapped));
    EXPECT_TRUE(std::all_of(sessionKeys.back().begin(), sessionKeys.back().end(),
                            [](std::uint8_t c) { return std::isalnum(c) != 0; }));
  }
  // Three fresh envelopes of the same plaintext must not share a session key.
  EXPECT_NE(sessionKeys[0], sessionKeys[1]);
  EXPECT_NE(sessionKeys[1], sessionKeys[2]);
  // The platform certificate is not on the key.
  EXPECT_EQ(failureOf([&] { decryptData(encryptData(plain, 2000, &platform, nullptr), nullptr); }), kCertificateNotFound);
}

TEST_F(PellixEnvelope, SharedKeySizesAndCapacities) {
  // P = 16: no filler block, 36 bytes, capacity 44 needed.
  const Bytes sixteen = pattern(16);
  // Capacity 43 is refused and 44 accepted, eight bytes above the 36-byte result.
  EXPECT_EQ(failureOf([&] { encryptData(sixteen, 43, nullptr, &kKey); }), kResultTooLong);
  const Bytes env16 = encryptData(sixteen, 44, nullptr, &kKey);
  // 36 = 19 header bytes + 16 ciphertext bytes + 1 flag byte.
  ASSERT_EQ(env16.size(), 36u);
  const layout::Bytes keyBytes(kKey.begin(), kKey.end());
  // The layout reader opens the envelope with the shared key, apart from the module.
  EXPECT_EQ(layout::openDataEnvelope(env16, nullptr, &keyBytes), sixteen);
  // P = 17: E = 24, exactly 17 bytes come back.
  const Bytes seventeen = pattern(17);
  const Bytes env17 = encryptData(seventeen, 44, nullptr, &kKey);
  // E, the ciphertext length, is a little-endian 64-bit field at offset 10. P = 17 rounds up to
  // the next multiple of 8, which is 24.
  EXPECT_EQ(layout::little<std::uint64_t>(env17, 10), 24u);
  // The filler is dropped, because P at offset 2 tells how many of the 24 bytes are plaintext.
  EXPECT_EQ(decryptData(env17, &kKey), seventeen);
  // Without a recipient the key is needed.
  EXPECT_EQ(failureOf([&] { decryptData(env17, nullptr); }), kMissingKey);
}

TEST_F(PellixEnvelope, KeyAndCertificateTogetherWrapTheCallersKey) {
  const Bytes plain = pattern(100);
  // Given both, the caller's key becomes the session key and is wrapped for the certificate.
  Bytes envelope = encryptData(plain, 3000, &encryption, &kKey);
  op.answer(typePin(kPin));
  // The envelope is opened through the certificate on the key, so only the PIN is needed.
  EXPECT_EQ(decryptData(envelope, nullptr), plain);
  // For P = 100, E = 104 and the flag sits at 19 + 104. Zeroing it makes a shared-key envelope
  // that kKey opens, which shows kKey was the session key.
  envelope[19 + 104] = 0;  // certificate flag: no recipient
  EXPECT_EQ(decryptData(envelope, &kKey), plain);
}

TEST_F(PellixEnvelope, OpensEnvelopesBuiltFromTheLayoutInBothKeyOrders) {
  const auto publicKey = layout::publicKeyOf(encryption);
  const Bytes plain = vz::test::bytesOf("seventeen bytes!!");
  // One PIN answer serves both envelopes, because the key keeps the PIN it accepted.
  op.answer(typePin(kPin));
  for (const std::uint8_t order : {std::uint8_t{1}, std::uint8_t{0}}) {
    // The layout writer builds each envelope with kKey wrapped for the certificate's public key,
    // once in each key order.
    const Bytes envelope =
        layout::makeDataEnvelope(plain, layout::Bytes(kKey.begin(), kKey.end()), encryption, publicKey.get(), order);
    EXPECT_EQ(decryptData(envelope, nullptr), plain) << int(order);
  }
}

TEST_F(PellixEnvelope, ArgumentChecksAndMalformedEnvelopes) {
  Bytes buffer(100, 1);
  std::uint64_t length = 10;
  const Bytes huge(4097, 0x30);
  // Neither a certificate nor a key.
  EXPECT_EQ(failureOf([&] { ORVEncryptData(buffer.data(), &length, 100, nullptr, 0, nullptr, 0); }), kBadArgument);
  // A certificate pointer with length 0.
  EXPECT_EQ(failureOf([&] { ORVEncryptData(buffer.data(), &length, 100, encryption.data(), 0, nullptr, 0); }),
            kBadArgument);
  // A 23-byte key.
  EXPECT_EQ(failureOf([&] { ORVEncryptData(buffer.data(), &length, 100, nullptr, 0, data(kKey), 23); }), kBadArgument);
  // Capacity 9000 is ample, so only the 4097-byte certificate can fail the call.
  EXPECT_EQ(failureOf([&] { ORVEncryptData(buffer.data(), &length, 9000, huge.data(), 4097, nullptr, 0); }),
            kCertificateTooLong);
  // An empty plaintext and an empty envelope are both refused.
  length = 0;
  EXPECT_EQ(failureOf([&] { ORVEncryptData(buffer.data(), &length, 100, nullptr, 0, data(kKey), 24); }), kBadArgument);
  EXPECT_EQ(failureOf([&] { ORVDecryptData(buffer.data(), &length, nullptr, 0); }), kBadArgument);

  const Bytes good = encryptData(pattern(16), 44, nullptr, &kKey);
  // Each edit copies the good 36-byte envelope and changes one byte.
  auto edit = [&](std::size_t at, std::uint8_t value) {
    Bytes b = good;
    b[at] = value;
    return b;
  };
  // Offset 0 holds the type byte.
  EXPECT_EQ(failureOf([&] { decryptData(edit(0, 1), &kKey); }), kWrongType);
  // E = 17 is not a multiple of 8.
  EXPECT_EQ(failureOf([&] { decryptData(edit(10, 17), &kKey); }), kBadCiphertextLength);   // E = 17
  EXPECT_EQ(failureOf([&] { decryptData(edit(10, 24), &kKey); }), kBadCiphertextLength);   // E past the end
  EXPECT_EQ(failureOf([&] { decryptData(edit(2, 17), &kKey); }), kBadCiphertextLength);    // P beyond E
  EXPECT_EQ(failureOf([&] { decryptData(edit(35, 1), &kKey); }), kBadEnvelope);            // flag 1, no certificate
  // Dropping the last byte removes the flag byte.
  EXPECT_EQ(failureOf([&] { decryptData(Bytes(good.begin(), good.end() - 1), &kKey); }), kBadEnvelope);
  EXPECT_EQ(op.shown().size(), 1u);  // only the encryption's window: nothing malformed got that far
}

// ---- files ------------------------------------------------------------------

TEST_F(PellixEnvelope, FileRoundTripOf8KiB) {
  // Chinese names check that paths pass through intact; the envelope stores the name's length in
  // its GBK form.
  const auto source = dir / "材料.zip", sealed = dir / "材料.enc", opened = dir / "opened.zip";
  const Bytes content = pattern(8192);
  vz::test::writeFile(source, std::string(content.begin(), content.end()));
  ORVEncryptFile(source.c_str(), sealed.c_str(), encryption.data(), static_cast<std::uint32_t>(encryption.size()),
                 nullptr, 0);
  const Bytes envelope = bytesOfFile(sealed);
  // Type 1 marks a file envelope; the data envelopes above fail ORVDecryptFile as kWrongType.
  EXPECT_EQ(envelope[0], 1);
  // Two Chinese characters at two GBK bytes each plus ".zip": 4 + 4 = 8.
  EXPECT_EQ(layout::little<std::uint32_t>(envelope, 2), 8u);  // "材料.zip" in GBK
  // The 64-bit fields at 14 and 22 are both 8192, since a multiple of 8 needs no filler.
  EXPECT_EQ(layout::little<std::uint64_t>(envelope, 14), 8192u);
  EXPECT_EQ(layout::little<std::uint64_t>(envelope, 22), 8192u);
  op.answer(typePin(kPin));
  ORVDecryptFile(sealed.c_str(), opened.c_str(), nullptr, 0);
  EXPECT_EQ(bytesOfFile(opened), content);
  // Progress for the encryption, then the PIN, then progress for the decryption.
  EXPECT_EQ(op.shown(), (std::vector{kProgress, kPinShown, kProgress}));
}

TEST_F(PellixEnvelope, FileChecksAndWhatIsLeftBehind) {
  const auto source = dir / "a.bin", sealed = dir / "a.enc", target = dir / "a.out";
  vz::test::writeFile(source, std::string(100, 'a'));
  // A missing source is a file error.
  EXPECT_EQ(failureOf([&] { ORVEncryptFile((dir / "none").c_str(), sealed.c_str(), nullptr, 0, data(kKey), 24); }),
            kFileError);
  vz::test::writeFile(target, "old");
  // An existing target is refused and its content left as it was.
  EXPECT_EQ(failureOf([&] { ORVEncryptFile(source.c_str(), target.c_str(), nullptr, 0, data(kKey), 24); }),
            kTargetExists);
  EXPECT_EQ(vz::test::readFile(target), "old");
  std::filesystem::remove(target);
  // Neither a certificate nor a key.
  EXPECT_EQ(failureOf([&] { ORVEncryptFile(source.c_str(), sealed.c_str(), nullptr, 0, nullptr, 0); }), kBadArgument);

  ORVEncryptFile(source.c_str(), sealed.c_str(), nullptr, 0, data(kKey), 24);
  // The envelope names no recipient and no key is given.
  EXPECT_EQ(failureOf([&] { ORVDecryptFile(sealed.c_str(), target.c_str(), nullptr, 0); }), kMissingKey);
  EXPECT_TRUE(std::filesystem::exists(target));  // a failure before the transfer leaves the empty target
  EXPECT_EQ(std::filesystem::file_size(target), 0u);
  std::filesystem::remove(target);

  // A data envelope is not a file envelope.
  const Bytes dataEnvelope = encryptData(pattern(16), 44, nullptr, &kKey);
  // The type byte is checked first, so even the right key cannot open a data envelope as a file.
  vz::test::writeFile(dir / "data.env", std::string(dataEnvelope.begin(), dataEnvelope.end()));
  EXPECT_EQ(failureOf([&] { ORVDecryptFile((dir / "data.env").c_str(), target.c_str(), data(kKey), 24); }),
            kWrongType);
  std::filesystem::remove(target);
  // E larger than the file: refused before anything is read beyond it.
  Bytes cut = bytesOfFile(sealed);
  // Removing 30 bytes leaves fewer bytes than E announces.
  cut.resize(cut.size() - 30);
  vz::test::writeFile(dir / "cut.enc", std::string(cut.begin(), cut.end()));
  EXPECT_EQ(failureOf([&] { ORVDecryptFile((dir / "cut.enc").c_str(), target.c_str(), data(kKey), 24); }),
            kBadCiphertextLength);
  std::filesystem::remove(target);
  // A file envelope is not a data envelope.
  EXPECT_EQ(failureOf([&] { decryptData(bytesOfFile(sealed), &kKey); }), kWrongType);
  // Before this line, the data call refuses the file envelope on its type byte. Here the intact
  // file decrypts to the 100 'a' bytes with the right key.
  ORVDecryptFile(sealed.c_str(), target.c_str(), data(kKey), 24);
  EXPECT_EQ(vz::test::readFile(target), std::string(100, 'a'));
}

TEST_F(PellixEnvelope, CancellingAFileEncryptionAsksAndThenDeletesTheTarget) {
  const auto source = dir / "big.bin", sealed = dir / "big.enc";
  vz::test::writeFile(source, "");
  // 512 << 20 = 536870912 bytes.
  std::filesystem::resize_file(source, 512ull << 20);  // sparse: read at once, encrypted for seconds
  // Expected question box: empty caption, the cancel question and a question icon.
  const Shown question = vz::ui::testing::box("", kCancelQuestion, Icon::Question);
  // Escape in the progress window asks, and No lets the work go on. Closing the window asks again,
  // and Yes cancels, so two questions are shown.
  op.answer(Reply::escape().in(kProgressWindow))
      .answer(Reply::press(Answer::No))
      .answer(Reply::closeBox().in(kProgressWindow))
      .answer(Reply::press(Answer::Yes));
  EXPECT_EQ(failureOf([&] { ORVEncryptFile(source.c_str(), sealed.c_str(), nullptr, 0, data(kKey), 24); }),
            kCancelled);
  EXPECT_EQ(op.shown(), (std::vector{kProgress, question, question}));
  // A cancelled encryption leaves no target behind.
  EXPECT_FALSE(std::filesystem::exists(sealed));
}

TEST(PellixSoftHsmEnvelope, DataRoundTripOnAnotherModule) {
  vz::test::SoftHsmDir hsm;
  // The token gets its own PIN, and enrol gives it the certificate select() finds below.
  hsm.initToken({.label = "HSM Key", .userPin = "24681357", .enrol = true});
  Operator op;
  const Bytes certificate = select(PELLIX_KEY_USE_ENCRYPTION).certificate;
  const Bytes plain = pattern(777);
  op.answer(typePin("24681357"));
  // The same round trip as with the software key, with the token's PIN.
  EXPECT_EQ(decryptData(encryptData(plain, 5000, &certificate, nullptr), nullptr), plain);
}

}  // namespace
