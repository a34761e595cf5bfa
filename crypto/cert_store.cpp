#include "crypto/cert_store.h"

#include <openssl/x509v3.h>

#include <algorithm>

#include "crypto/core/certificate.h"
#include "common/hex.h"

namespace vz::pellix {
namespace {

const CK_OBJECT_CLASS kCertificateClass = CKO_CERTIFICATE;
const CK_OBJECT_CLASS kPrivateKeyClass = CKO_PRIVATE_KEY;
const CK_OBJECT_CLASS kPublicKeyClass = CKO_PUBLIC_KEY;

// The certificate's own key usage, for a key pair whose halves are both
// hidden before the PIN is given.
std::uint32_t keySpecFromUsage(const Bytes& der) {
  try {
    const vz::crypto::Certificate cert(der);
    const std::uint32_t usage = X509_get_key_usage(cert.x509());
    const bool decrypts = usage != UINT32_MAX && (usage & (KU_KEY_ENCIPHERMENT | KU_DATA_ENCIPHERMENT)) != 0;
    return decrypts ? kKeySpecExchange : kKeySpecSignature;
  } catch (const vz::crypto::Failure&) {
    return kKeySpecSignature;  // an undecodable certificate is never offered anyway
  }
}

// Exchange when the key pair decrypts or unwraps. Private keys are usually
// hidden until the PIN is given; then the public half answers.
std::uint32_t keySpecOf(const Session& session, const Bytes& keyId, const Bytes& certificate) {
  for (CK_OBJECT_HANDLE key : session.find({classIs(kPrivateKeyClass), idIs(keyId)})) {
    return session.flag(key, CKA_DECRYPT) || session.flag(key, CKA_UNWRAP) ? kKeySpecExchange : kKeySpecSignature;
  }
  for (CK_OBJECT_HANDLE key : session.find({classIs(kPublicKeyClass), idIs(keyId)})) {
    return session.flag(key, CKA_ENCRYPT) || session.flag(key, CKA_WRAP) ? kKeySpecExchange : kKeySpecSignature;
  }
  return keySpecFromUsage(certificate);
}

void readToken(const Session& session, const CK_TOKEN_INFO& info, std::vector<StoreEntry>& store) {
  for (CK_OBJECT_HANDLE object : session.find({classIs(kCertificateClass)})) {
    auto der = session.attribute(object, CKA_VALUE);
    auto id = session.attribute(object, CKA_ID);
    if (!der || der->empty() || !id || id->empty()) continue;
    StoreEntry entry;
    entry.keySpec = keySpecOf(session, *id, *der);
    entry.certificate = std::move(*der);
    entry.providerName = providerName(info);
    entry.containerName = containerNameOf(*id);
    entry.tokenSerial = tokenSerial(info);
    entry.keyId = std::move(*id);
    store.push_back(std::move(entry));
  }
}

}  // namespace

std::vector<StoreEntry> readUserStore(const CryptokiCall& cryptoki) {
  std::vector<StoreEntry> store;
  for (CK_SLOT_ID slot : cryptoki.presentSlots()) {
    const CK_TOKEN_INFO info = cryptoki.tokenInfo(slot);
    if ((info.flags & CKF_TOKEN_INITIALIZED) == 0) continue;  // a blank token holds nothing yet
    const Session session(cryptoki, slot);
    readToken(session, info, store);
  }
  return store;
}

std::string containerNameOf(const Bytes& keyId) {
  auto end = keyId.end();
  while (end != keyId.begin() && *(end - 1) == 0) --end;
  const bool isText = end != keyId.begin() &&
                      std::all_of(keyId.begin(), end, [](std::uint8_t c) { return c >= 0x20 && c != 0x7F; });
  return isText ? std::string(keyId.begin(), end) : vz::lowerHex(keyId);
}

}  // namespace vz::pellix
