/*
 * Implements the layout helpers with OpenSSL directly: 3DES in ECB mode without padding, RSA with
 * PKCS #1 v1.5 padding through one shared EVP_PKEY routine, and SHA-1. On top of these primitives,
 * readers and writers walk data envelopes and sign results by fixed byte offsets. Mismatches are
 * recorded as gtest expectation failures instead of being thrown, so a test keeps running and
 * reports each one. Offsets beyond the bytes still throw, from vector::at and slice.
 */
#include "tests/crypto/layout_reader.h"

#include <gtest/gtest.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <algorithm>

#include "tests/crypto/core_test_util.h"

namespace vz::test::layout {
namespace {

// Fixed bytes that signSha1 places before a 20-byte digest before signing, and that
// checkSignResult expects to recover ahead of the digest.
const Bytes kDigestInfoPrefix = {0x30, 0x21, 0x30, 0x09, 0x06, 0x05, 0x2b, 0x0e, 0x03, 0x02, 0x1a, 0x05, 0x00, 0x04, 0x14};

// Runs one RSA operation with PKCS #1 v1.5 padding; init selects encrypt, decrypt or sign. The
// 1024-byte buffer holds the output of any key up to 8192 bits, because the output never exceeds
// the modulus size, and n comes back as the real length.
Bytes pkeyCall(EVP_PKEY* key, int (*init)(EVP_PKEY_CTX*),
               int (*call)(EVP_PKEY_CTX*, unsigned char*, std::size_t*, const unsigned char*, std::size_t),
               const Bytes& in) {
  const EvpPkeyCtxPtr ctx(EVP_PKEY_CTX_new(key, nullptr));
  EXPECT_EQ(init(ctx.get()), 1);
  EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING);
  std::size_t n = 1024;
  Bytes out(n);
  EXPECT_EQ(call(ctx.get(), out.data(), &n, in.data(), in.size()), 1);
  out.resize(n);
  return out;
}

}  // namespace

// Padding is off, so the input must be whole 8-byte blocks and the output is as long as the input.
// Callers add zero filler before encrypting and trim to P after decrypting.
Bytes des3(const Bytes& in, const std::uint8_t* key24, bool encrypt) {
  const EvpCipherCtxPtr ctx(EVP_CIPHER_CTX_new());
  EVP_CipherInit_ex(ctx.get(), EVP_des_ede3_ecb(), nullptr, key24, nullptr, encrypt ? 1 : 0);
  EVP_CIPHER_CTX_set_padding(ctx.get(), 0);
  Bytes out(in.size());
  int n = 0;
  EXPECT_EQ(EVP_CipherUpdate(ctx.get(), out.data(), &n, in.data(), static_cast<int>(in.size())), 1);
  return out;
}

Bytes rsaDecrypt(EVP_PKEY* key, const Bytes& in) { return pkeyCall(key, EVP_PKEY_decrypt_init, EVP_PKEY_decrypt, in); }
Bytes rsaEncrypt(EVP_PKEY* key, const Bytes& in) { return pkeyCall(key, EVP_PKEY_encrypt_init, EVP_PKEY_encrypt, in); }

Bytes sha1(const Bytes& data) {
  Bytes digest(20);
  unsigned n = 0;
  EVP_Digest(data.data(), data.size(), digest.data(), &n, EVP_sha1(), nullptr);
  return digest;
}

// The result is the RSA output as OpenSSL gives it, most significant byte first; the module's own
// sign results store it reversed.
Bytes signSha1(EVP_PKEY* key, const Bytes& digest) {
  Bytes info = kDigestInfoPrefix;
  info.insert(info.end(), digest.begin(), digest.end());
  return pkeyCall(key, EVP_PKEY_sign_init, EVP_PKEY_sign, info);  // no digest set: signs the DigestInfo as given
}

// d2i_X509 advances p past the parsed bytes. The public key is returned as its own reference, so
// it outlives the certificate that is freed here.
EvpPkeyPtr publicKeyOf(const Bytes& certificateDer) {
  const unsigned char* p = certificateDer.data();
  const X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(certificateDer.size())));
  EXPECT_NE(cert, nullptr);
  return EvpPkeyPtr(X509_get_pubkey(cert.get()));
}

// Walks the layout: P at 2, then E at 10 with E equal to P rounded up to 8 (P = 17 gives 24), the
// marker at 18 + E and the flag at 19 + E.
Bytes openDataEnvelope(const Bytes& env, EVP_PKEY* recipientKey, const Bytes* sharedKey) {
  EXPECT_EQ(env.at(0), 0);
  const auto plain = little<std::uint64_t>(env, 2);
  const auto cipher = little<std::uint64_t>(env, 10);
  EXPECT_EQ(cipher, (plain + 7) / 8 * 8);
  EXPECT_EQ(env.at(18 + cipher), 1);
  Bytes key;
  // With flag 1, L is at 20 + E and W at 24 + E + L, and the wrapped key must end the envelope.
  // The certificate is skipped, because the caller supplies the matching private key.
  if (env.at(19 + cipher) == 1) {
    const auto l = little<std::uint32_t>(env, 20 + cipher);
    const auto w = little<std::uint32_t>(env, 24 + cipher + l);
    EXPECT_EQ(env.size(), 28 + cipher + l + w);
    Bytes wrapped = core::slice(env, 28 + cipher + l, 28 + cipher + l + w);
    // Key order 0 stores the wrapped key least significant byte first, so it is reversed back into
    // the order RSA decryption expects.
    if (env.at(1) == 0) std::reverse(wrapped.begin(), wrapped.end());
    key = rsaDecrypt(recipientKey, wrapped);
  } else {
    // Any other flag means no recipient: the envelope ends after the trailer, and the caller's
    // shared key is used.
    EXPECT_EQ(env.size(), 20 + cipher);
    key = *sharedKey;
  }
  EXPECT_EQ(key.size(), 24u);
  Bytes out = des3(core::slice(env, 18, 18 + cipher), key.data(), false);
  // Drops the zero filler of the last block.
  out.resize(plain);
  return out;
}

Bytes makeDataEnvelope(const Bytes& plain, const Bytes& key24, const Bytes& certificate, EVP_PKEY* recipientPublic,
                       std::uint8_t keyOrder) {
  // Zero filler up to a multiple of 8, like the filler the module's output is tested to carry.
  Bytes padded = plain;
  padded.resize((plain.size() + 7) / 8 * 8, 0);
  const Bytes cipher = des3(padded, key24.data(), true);
  Bytes wrapped = rsaEncrypt(recipientPublic, key24);
  // Order 0 stores the RSA output reversed, the form the reader above undoes.
  if (keyOrder == 0) std::reverse(wrapped.begin(), wrapped.end());
  // A recipient trailer is always written, so the result exercises a reader's unwrapping path.
  Bytes env = {0, keyOrder};
  putLittle<std::uint64_t>(env, plain.size());
  putLittle<std::uint64_t>(env, cipher.size());
  env.insert(env.end(), cipher.begin(), cipher.end());
  env.push_back(1);
  env.push_back(1);
  putLittle<std::uint32_t>(env, static_cast<std::uint32_t>(certificate.size()));
  env.insert(env.end(), certificate.begin(), certificate.end());
  putLittle<std::uint32_t>(env, static_cast<std::uint32_t>(wrapped.size()));
  env.insert(env.end(), wrapped.begin(), wrapped.end());
  return env;
}

// Record layout: a type byte and a zero, then the length-prefixed certificate, 20-byte digest and
// signature, then marker 1 and flag 1, then the time text, which must end the record.
std::string checkSignResult(const Bytes& record, const Bytes& content) {
  EXPECT_EQ(record.at(1), 0);
  const auto l = little<std::uint32_t>(record, 2);
  const Bytes certificate(record.begin() + 6, record.begin() + 6 + l);
  const auto d = little<std::uint32_t>(record, 6 + l);
  EXPECT_EQ(d, 20u);
  const Bytes digest(record.begin() + 10 + l, record.begin() + 10 + l + d);
  const auto s = little<std::uint32_t>(record, 10 + l + d);
  Bytes signature(record.begin() + 14 + l + d, record.begin() + 14 + l + d + s);
  // The signature is stored least significant byte first and is reversed here for verification.
  std::reverse(signature.begin(), signature.end());
  std::size_t at = 14 + l + d + s;
  EXPECT_EQ(record.at(at), 1);
  EXPECT_EQ(record.at(at + 1), 1);
  at += 2;
  // When byte 0 is 3, one more length-prefixed field precedes the time; it is skipped unread.
  if (record.at(0) == 3) at += 4 + little<std::uint32_t>(record, at);
  const auto t = little<std::uint32_t>(record, at);
  const Bytes timeBytes = core::slice(record, at + 4, at + 4 + t);
  const std::string time(timeBytes.begin(), timeBytes.end());
  EXPECT_EQ(at + 4 + t, record.size());

  // The digest covers the content followed directly by the time text, with no separator.
  Bytes hashed = content;
  hashed.insert(hashed.end(), time.begin(), time.end());
  EXPECT_EQ(digest, sha1(hashed));
  const EvpPkeyPtr key = publicKeyOf(certificate);
  const EvpPkeyCtxPtr ctx(EVP_PKEY_CTX_new(key.get(), nullptr));
  // Verify-recover returns the signed bytes themselves, so they are compared with the prefix plus
  // the carried digest.
  EVP_PKEY_verify_recover_init(ctx.get());
  EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING);
  Bytes recovered(1024);
  std::size_t length = recovered.size();
  EXPECT_EQ(EVP_PKEY_verify_recover(ctx.get(), recovered.data(), &length, signature.data(), signature.size()), 1);
  recovered.resize(length);
  Bytes expected = kDigestInfoPrefix;
  expected.insert(expected.end(), digest.begin(), digest.end());
  EXPECT_EQ(recovered, expected);
  return time;
}

// The standard form: type 2 and byte 1 = 1, the certificate, then the signature most significant
// byte first with no digest field. Marker and flag 1 follow, then the time, then the optional
// trailing field with its own 4-byte length.
Bytes standardSignResult(EVP_PKEY* key, const Bytes& certificate, const Bytes& content, const std::string& time,
                         const Bytes* trailing) {
  Bytes hashed = content;
  hashed.insert(hashed.end(), time.begin(), time.end());
  const Bytes signature = signSha1(key, sha1(hashed));
  Bytes record = {2, 1};
  putLittle<std::uint32_t>(record, static_cast<std::uint32_t>(certificate.size()));
  record.insert(record.end(), certificate.begin(), certificate.end());
  putLittle<std::uint32_t>(record, static_cast<std::uint32_t>(signature.size()));
  record.insert(record.end(), signature.begin(), signature.end());
  record.push_back(1);
  record.push_back(1);
  putLittle<std::uint32_t>(record, static_cast<std::uint32_t>(time.size()));
  record.insert(record.end(), time.begin(), time.end());
  if (trailing != nullptr) {
    putLittle<std::uint32_t>(record, static_cast<std::uint32_t>(trailing->size()));
    record.insert(record.end(), trailing->begin(), trailing->end());
  }
  return record;
}

}  // namespace vz::test::layout
