// Signing, decryption, key pair generation and random numbers.
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <climits>
#include <cstring>

#include "softkey/module.h"
#include "softkey/pkcs11_error.h"
#include "softkey/rsa.h"

namespace vz::softkey {
namespace {

// Mechanisms that signInit and verifyInit accept. The two hashing ones feed each part into a hash
// as it arrives. CKM_RSA_PKCS buffers the parts and pads them as they are.
constexpr CK_MECHANISM_TYPE kSignMechanisms[] = {CKM_RSA_PKCS, CKM_SHA1_RSA_PKCS, CKM_SHA256_RSA_PKCS};
// Encryption and decryption accept only raw PKCS #1 v1.5 with no hash.
constexpr CK_MECHANISM_TYPE kRsaMechanisms[] = {CKM_RSA_PKCS};
// Caps the bytes an unhashed sign or verify may buffer. takePart fails with CKR_DATA_LEN_RANGE
// past 64 KiB, so the buffer cannot grow without limit across many update calls.
constexpr std::size_t kMaxParts = 64 * 1024;  // CKM_RSA_PKCS parts: far beyond any modulus
// Lower bound on CKA_MODULUS_BITS for generation. takeModulusBits answers CKR_KEY_SIZE_RANGE
// outside the two bounds.
constexpr CK_ULONG kMinGeneratedBits = 1024;
constexpr CK_ULONG kMaxGeneratedBits = 4096;
// Data plus these 11 bytes must fit in the modulus. For a 2048-bit key of 256 bytes, at most 245
// bytes may be signed raw or encrypted.
constexpr std::size_t kPkcs1Overhead = 11;  // the padding of a PKCS #1 v1.5 block

// The hash a mechanism applies first; null for one that takes data as given.
const EVP_MD* hashOf(CK_MECHANISM_TYPE mechanism) {
  // Serves both the plain digest mechanisms and the hashing sign mechanisms. The null answer makes
  // startKeyOperation leave the hash empty, so parts are buffered instead.
  switch (mechanism) {
    case CKM_SHA_1:
    case CKM_SHA1_RSA_PKCS:
      return EVP_sha1();
    case CKM_SHA256:
    case CKM_SHA256_RSA_PKCS:
      return EVP_sha256();
    default:
      return nullptr;
  }
}

// The shared_ptr frees the context with EVP_MD_CTX_free. A failed allocation or init is reported
// as CKR_HOST_MEMORY through fail, which throws.
std::shared_ptr<EVP_MD_CTX> startHash(const EVP_MD* hash) {
  std::shared_ptr<EVP_MD_CTX> context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!context || EVP_DigestInit_ex(context.get(), hash, nullptr) != 1) fail(CKR_HOST_MEMORY);
  return context;
}

void hashPart(EVP_MD_CTX* context, std::span<const std::uint8_t> part) {
  if (EVP_DigestUpdate(context, part.data(), part.size()) != 1) fail(CKR_FUNCTION_FAILED);
}

// Sizes the buffer from the context's digest size, 20 bytes for SHA-1 and 32 for SHA-256. It fails
// if OpenSSL wrote a different count.
Bytes finishHash(EVP_MD_CTX* context) {
  Bytes digest(static_cast<std::size_t>(EVP_MD_CTX_get_size(context)));
  unsigned int size = 0;
  if (EVP_DigestFinal_ex(context, digest.data(), &size) != 1 || size != digest.size()) fail(CKR_FUNCTION_FAILED);
  return digest;
}

// A null pointer with length zero yields an empty span. A null pointer with any data claimed is
// CKR_ARGUMENTS_BAD.
std::span<const std::uint8_t> input(CK_BYTE_PTR data, CK_ULONG length) {
  if (data == nullptr && length > 0) fail(CKR_ARGUMENTS_BAD);
  return std::span<const std::uint8_t>(data, data == nullptr ? 0 : length);
}

// Takes one part of a sign or verify operation.
void takePart(KeyOperation& operation, std::span<const std::uint8_t> part) {
  // Hashing operations keep no bytes, so kMaxParts does not limit them.
  if (operation.hash) {
    hashPart(operation.hash.get(), part);
    return;
  }
  // The check comes before the insert, so an oversized part adds nothing. The thrown error still
  // ends the operation through the caller's OperationEnd.
  if (operation.parts.size() + part.size() > kMaxParts) fail(CKR_DATA_LEN_RANGE);
  operation.parts.insert(operation.parts.end(), part.begin(), part.end());
}

// What the PKCS #1 v1.5 block carries: the parts as given, or the DigestInfo
// of their hash.
Bytes blockContent(KeyOperation& operation) {
  // For CKM_RSA_PKCS the buffered bytes go into the block unchanged. Otherwise the hash is
  // finished here, which consumes the context, so this is called once per operation, from
  // signFinal or verifyFinal.
  if (!operation.hash) return operation.parts;
  const EVP_MD* hash = EVP_MD_CTX_get0_md(operation.hash.get());
  return digestInfo(hash, finishHash(operation.hash.get()));
}

// Ends a key operation when the call leaves, unless the standard keeps it
// going (a length query, or a buffer too small for the answer).
class OperationEnd {
 public:
  // Accepts anything with reset(): the optional KeyOperation slots or the digest context pointer.
  // The lambda captures by reference, so the session's member must outlive the guard.
  template <typename Operation>  // an optional or a pointer
  explicit OperationEnd(Operation& operation) : end_([&operation] { operation.reset(); }) {}
  // Runs on every exit, including the exceptions thrown by fail. Any error or normal finish
  // therefore clears the operation unless keepWith ran first.
  ~OperationEnd() {
    if (!keep_) end_();
  }
  OperationEnd(const OperationEnd&) = delete;
  OperationEnd& operator=(const OperationEnd&) = delete;
  // Marks the operation to be kept and passes rv through, so it can sit directly in a return
  // statement.
  CK_RV keepWith(CK_RV rv) {
    keep_ = true;
    return rv;
  }

 private:
  std::function<void()> end_;
  bool keep_ = false;
};

// Answers the length protocol: a null buffer asks for the size, a short one
// gets CKR_BUFFER_TOO_SMALL; both keep the operation going.
bool answersLengthQuery(CK_BYTE_PTR out, CK_ULONG_PTR outLength, std::size_t needed, OperationEnd& end, CK_RV& rv) {
  // Returns false when a buffer is given and large enough; the caller then produces the output.
  if (out != nullptr && *outLength >= needed) return false;
  // A null buffer gets CKR_OK and a short one CKR_BUFFER_TOO_SMALL. Both get the needed size
  // written back and keep the operation. For example, signing with a 2048-bit key and a null
  // buffer sets *outLength to 256 and leaves the operation ready for the real call.
  rv = end.keepWith(out == nullptr ? CKR_OK : CKR_BUFFER_TOO_SMALL);
  *outLength = needed;
  return true;
}

// None of the mechanisms here takes a parameter, so any pointer or nonzero length is rejected.
void checkNoParameter(const CK_MECHANISM& mechanism) {
  if (mechanism.pParameter != nullptr || mechanism.ulParameterLen != 0) fail(CKR_MECHANISM_PARAM_INVALID);
}

// A class or key type given in a generation template must agree with the
// mechanism; when absent, the mechanism decides it.
void settle(AttributeMap& given, CK_ATTRIBUTE_TYPE type, CK_ULONG value) {
  // A value that is not a readable number also fails, since an empty numberOf result never equals
  // value. For example, CKA_CLASS set to CKO_PRIVATE_KEY in the public template gives
  // CKR_TEMPLATE_INCONSISTENT.
  const auto it = given.find(type);
  if (it == given.end()) {
    given[type] = numberValue(value);
  } else if (numberOf(it->second) != value) {
    fail(CKR_TEMPLATE_INCONSISTENT);
  }
}

// The attribute is required. It is erased after being read, so the later buildObject calls see the
// template without it.
CK_ULONG takeModulusBits(AttributeMap& publicTemplate) {
  const auto it = publicTemplate.find(CKA_MODULUS_BITS);
  if (it == publicTemplate.end()) fail(CKR_TEMPLATE_INCOMPLETE);
  const auto bits = numberOf(it->second);
  if (!bits) fail(CKR_ATTRIBUTE_VALUE_INVALID);
  if (*bits < kMinGeneratedBits || *bits > kMaxGeneratedBits) fail(CKR_KEY_SIZE_RANGE);
  publicTemplate.erase(it);
  return *bits;
}

// Absent means the exponent 65537. Leading zero bytes are stripped first, so {00,01,00,01} becomes
// {01,00,01}. An all-zero value becomes empty and is refused. Like the bit count, the exponent is
// erased from the template.
Bytes takePublicExponent(AttributeMap& publicTemplate) {
  const auto it = publicTemplate.find(CKA_PUBLIC_EXPONENT);
  if (it == publicTemplate.end()) return Bytes{0x01, 0x00, 0x01};
  Bytes exponent = it->second;
  publicTemplate.erase(it);
  const auto first = std::find_if(exponent.begin(), exponent.end(), [](std::uint8_t b) { return b != 0; });
  exponent.erase(exponent.begin(), first);
  // An odd number from 3 up to 64 bits: what OpenSSL and every verifier accept.
  const bool usable = !exponent.empty() && exponent.size() <= 8 && (exponent.back() & 1) != 0 &&
                      !(exponent.size() == 1 && exponent[0] < 3);
  if (!usable) fail(CKR_ATTRIBUTE_VALUE_INVALID);
  return exponent;
}

// Collects the modulus, both exponents and the CRT values in the order RsaComponents takes them.
RsaComponents componentsOf(const StoredObject& key) {
  return RsaComponents{key.value(CKA_MODULUS),   key.value(CKA_PUBLIC_EXPONENT), key.value(CKA_PRIVATE_EXPONENT),
                       key.value(CKA_PRIME_1),   key.value(CKA_PRIME_2),         key.value(CKA_EXPONENT_1),
                       key.value(CKA_EXPONENT_2), key.value(CKA_COEFFICIENT)};
}

}  // namespace

// Turns CKR_OBJECT_HANDLE_INVALID into CKR_KEY_HANDLE_INVALID and rethrows any other error
// unchanged. Each sign, verify, encrypt and decrypt step looks its key up again, so a key gone
// mid-operation fails at that step.
Module::ObjectRef Module::keyObject(const Bound& bound, CK_OBJECT_HANDLE handle) {
  try {
    return object(bound, handle);
  } catch (const Pkcs11Error& e) {
    if (e.rv() == CKR_OBJECT_HANDLE_INVALID) fail(CKR_KEY_HANDLE_INVALID);
    throw;
  }
}

// The RSA key of a private or public key object, parsed once.
EVP_PKEY* Module::rsaKey(const Bound& bound, const ObjectRef& key) {
  // Token objects are cached by key uid and object id. Session objects use uid 0 with their
  // handle, which stays unique because handles are never reused within the process.
  const TokenObjectId id = key.onToken ? TokenObjectId{bound.key->uid, key.object->id} : TokenObjectId{0, key.handle};
  // operator[] inserts an empty entry when the id is new. It is erased below if parsing fails, so
  // no empty entry stays in the cache.
  auto& cached = parsedKeys_[id];
  if (!cached) {
    // A private key object is parsed with all its CRT components. Any other class is parsed from
    // its modulus and public exponent only.
    cached = key.object->number(CKA_CLASS) == CKO_PRIVATE_KEY
                 ? rsaPrivateKey(componentsOf(*key.object))
                 : rsaPublicKey(key.object->value(CKA_MODULUS), key.object->value(CKA_PUBLIC_EXPONENT));
  }
  if (!cached) {
    parsedKeys_.erase(id);
    fail(CKR_DEVICE_ERROR);  // key material that OpenSSL refuses: a damaged key
  }
  // The pointer stays owned by parsedKeys_ and remains valid only while its entry is kept.
  return cached.get();
}

KeyOperation Module::startKeyOperation(const Bound& bound, CK_MECHANISM_PTR mechanism, CK_OBJECT_HANDLE key,
                                       std::span<const CK_MECHANISM_TYPE> mechanisms, CK_OBJECT_CLASS keyClass,
                                       CK_ATTRIBUTE_TYPE usage) {
  // Checks run in order: mechanism pointer, allowed mechanism, no parameter, key handle, class and
  // key type, usage flag. The first failure throws and nothing is started.
  if (mechanism == nullptr) fail(CKR_ARGUMENTS_BAD);
  if (std::find(mechanisms.begin(), mechanisms.end(), mechanism->mechanism) == mechanisms.end()) {
    fail(CKR_MECHANISM_INVALID);
  }
  checkNoParameter(*mechanism);
  const ObjectRef ref = keyObject(bound, key);
  // For example, verifyInit with a private key handle, or a non-RSA key, gives
  // CKR_KEY_TYPE_INCONSISTENT.
  if (ref.object->number(CKA_CLASS) != keyClass || ref.object->number(CKA_KEY_TYPE) != CKK_RSA) {
    fail(CKR_KEY_TYPE_INCONSISTENT);
  }
  // The usage attribute, such as CKA_SIGN for signInit, must be true on the key object.
  if (!ref.object->flag(usage)) fail(CKR_KEY_FUNCTION_NOT_PERMITTED);
  KeyOperation operation{mechanism->mechanism, key, nullptr, {}};
  if (const EVP_MD* hash = hashOf(mechanism->mechanism)) operation.hash = startHash(hash);
  return operation;
}

// The member pointer picks which of the session's four slots to use, so each session holds at most
// one operation of each kind.
CK_RV Module::beginKeyOperation(CK_SESSION_HANDLE session, std::optional<KeyOperation> Session::*operation,
                                CK_MECHANISM_PTR mechanism, CK_OBJECT_HANDLE key,
                                std::span<const CK_MECHANISM_TYPE> mechanisms, CK_OBJECT_CLASS keyClass,
                                CK_ATTRIBUTE_TYPE usage) {
  const Bound bound = bind(session);
  auto& current = bound.session.*operation;
  // A second init returns CKR_OPERATION_ACTIVE without touching the running operation. If
  // startKeyOperation throws, the slot stays empty.
  if (current) return CKR_OPERATION_ACTIVE;
  current = startKeyOperation(bound, mechanism, key, mechanisms, keyClass, usage);
  return CKR_OK;
}

// Shared by signUpdate and verifyUpdate. Success keeps the operation. A failing part, such as too
// much buffered data or a hash error, ends it through the guard.
CK_RV Module::continueKeyOperation(CK_SESSION_HANDLE session, std::optional<KeyOperation> Session::*operation,
                                   CK_BYTE_PTR part, CK_ULONG partLength) {
  const Bound bound = bind(session);
  auto& current = bound.session.*operation;
  if (!current) return CKR_OPERATION_NOT_INITIALIZED;
  OperationEnd end(current);
  takePart(*current, input(part, partLength));
  return end.keepWith(CKR_OK);
}

CK_RV Module::signInit(CK_SESSION_HANDLE session, CK_MECHANISM_PTR mechanism, CK_OBJECT_HANDLE key) {
  return beginKeyOperation(session, &Session::signing, mechanism, key, kSignMechanisms, CKO_PRIVATE_KEY, CKA_SIGN);
}

// The guard is built right after the operation check, so even a null signatureLength ends the
// operation.
CK_RV Module::sign(CK_SESSION_HANDLE session, CK_BYTE_PTR data, CK_ULONG dataLength, CK_BYTE_PTR signature,
                   CK_ULONG_PTR signatureLength) {
  const Bound bound = bind(session);
  if (!bound.session.signing) return CKR_OPERATION_NOT_INITIALIZED;
  OperationEnd end(bound.session.signing);
  KeyOperation& operation = *bound.session.signing;
  if (signatureLength == nullptr) return CKR_ARGUMENTS_BAD;
  const auto message = input(data, dataLength);
  EVP_PKEY* key = rsaKey(bound, keyObject(bound, operation.key));
  const std::size_t size = modulusSize(key);
  // The raw length is checked before the length query. Data too long for the key fails even when
  // the caller only asks for the size.
  if (!operation.hash && operation.parts.size() + message.size() + kPkcs1Overhead > size) return CKR_DATA_LEN_RANGE;
  CK_RV rv = CKR_OK;
  // The query returns before the message is taken, so a retry with the same data does not count it
  // twice.
  if (answersLengthQuery(signature, signatureLength, size, end, rv)) return rv;
  takePart(operation, message);
  // The message is appended and signFinal does the work. This call's own guard then ends the
  // operation after signFinal returns, whatever its result.
  return signFinal(session, signature, signatureLength);
}

CK_RV Module::signUpdate(CK_SESSION_HANDLE session, CK_BYTE_PTR part, CK_ULONG partLength) {
  return continueKeyOperation(session, &Session::signing, part, partLength);
}

CK_RV Module::signFinal(CK_SESSION_HANDLE session, CK_BYTE_PTR signature, CK_ULONG_PTR signatureLength) {
  const Bound bound = bind(session);
  if (!bound.session.signing) return CKR_OPERATION_NOT_INITIALIZED;
  OperationEnd end(bound.session.signing);
  KeyOperation& operation = *bound.session.signing;
  if (signatureLength == nullptr) return CKR_ARGUMENTS_BAD;
  EVP_PKEY* key = rsaKey(bound, keyObject(bound, operation.key));
  const std::size_t size = modulusSize(key);
  // Raw signing must fit the buffered parts plus the padding overhead into the modulus.
  if (!operation.hash && operation.parts.size() + kPkcs1Overhead > size) return CKR_DATA_LEN_RANGE;
  CK_RV rv = CKR_OK;
  if (answersLengthQuery(signature, signatureLength, size, end, rv)) return rv;
  // blockContent finishes any hash and wraps it in a DigestInfo. signPkcs1 then pads and signs.
  const auto result = signPkcs1(key, blockContent(operation));
  if (!result) return CKR_FUNCTION_FAILED;
  std::memcpy(signature, result->data(), result->size());
  *signatureLength = result->size();
  return CKR_OK;
}

CK_RV Module::verifyInit(CK_SESSION_HANDLE session, CK_MECHANISM_PTR mechanism, CK_OBJECT_HANDLE key) {
  return beginKeyOperation(session, &Session::verifying, mechanism, key, kSignMechanisms, CKO_PUBLIC_KEY,
                           CKA_VERIFY);
}

// No length protocol applies because nothing is returned. A part that is too long throws from
// takePart, and the guard ends the operation.
CK_RV Module::verify(CK_SESSION_HANDLE session, CK_BYTE_PTR data, CK_ULONG dataLength, CK_BYTE_PTR signature,
                     CK_ULONG signatureLength) {
  const Bound bound = bind(session);
  if (!bound.session.verifying) return CKR_OPERATION_NOT_INITIALIZED;
  OperationEnd end(bound.session.verifying);
  takePart(*bound.session.verifying, input(data, dataLength));
  return verifyFinal(session, signature, signatureLength);
}

CK_RV Module::verifyUpdate(CK_SESSION_HANDLE session, CK_BYTE_PTR part, CK_ULONG partLength) {
  return continueKeyOperation(session, &Session::verifying, part, partLength);
}

CK_RV Module::verifyFinal(CK_SESSION_HANDLE session, CK_BYTE_PTR signature, CK_ULONG signatureLength) {
  const Bound bound = bind(session);
  if (!bound.session.verifying) return CKR_OPERATION_NOT_INITIALIZED;
  OperationEnd end(bound.session.verifying);
  KeyOperation& operation = *bound.session.verifying;
  // Verification never keeps the operation: every return, match or mismatch, clears it.
  const auto given = input(signature, signatureLength);
  EVP_PKEY* key = rsaKey(bound, keyObject(bound, operation.key));
  // The signature must be exactly the modulus size, 256 bytes for a 2048-bit key, or
  // CKR_SIGNATURE_LEN_RANGE is returned.
  if (given.size() != modulusSize(key)) return CKR_SIGNATURE_LEN_RANGE;
  if (!operation.hash && operation.parts.size() + kPkcs1Overhead > given.size()) return CKR_DATA_LEN_RANGE;
  return verifyPkcs1(key, blockContent(operation), given) ? CKR_OK : CKR_SIGNATURE_INVALID;
}

CK_RV Module::encryptInit(CK_SESSION_HANDLE session, CK_MECHANISM_PTR mechanism, CK_OBJECT_HANDLE key) {
  return beginKeyOperation(session, &Session::encrypting, mechanism, key, kRsaMechanisms, CKO_PUBLIC_KEY,
                           CKA_ENCRYPT);
}

// Encryption is single-part: the data goes straight to encryptPkcs1 without the parts buffer.
CK_RV Module::encrypt(CK_SESSION_HANDLE session, CK_BYTE_PTR data, CK_ULONG dataLength, CK_BYTE_PTR encrypted,
                      CK_ULONG_PTR encryptedLength) {
  const Bound bound = bind(session);
  if (!bound.session.encrypting) return CKR_OPERATION_NOT_INITIALIZED;
  OperationEnd end(bound.session.encrypting);
  const KeyOperation& operation = *bound.session.encrypting;
  if (encryptedLength == nullptr) return CKR_ARGUMENTS_BAD;
  const auto plain = input(data, dataLength);
  EVP_PKEY* key = rsaKey(bound, keyObject(bound, operation.key));
  const std::size_t size = modulusSize(key);
  // With a 2048-bit key, at most 245 bytes of plain text are accepted.
  if (plain.size() + kPkcs1Overhead > size) return CKR_DATA_LEN_RANGE;
  CK_RV rv = CKR_OK;
  if (answersLengthQuery(encrypted, encryptedLength, size, end, rv)) return rv;
  const auto result = encryptPkcs1(key, plain);
  if (!result) return CKR_FUNCTION_FAILED;
  std::memcpy(encrypted, result->data(), result->size());
  *encryptedLength = result->size();
  return CKR_OK;
}

// The pointer is checked before the active test, and only CKM_SHA_1 and CKM_SHA256 pass. Any
// failure leaves digesting empty.
CK_RV Module::digestInit(CK_SESSION_HANDLE session, CK_MECHANISM_PTR mechanism) {
  const Bound bound = bind(session);
  if (mechanism == nullptr) return CKR_ARGUMENTS_BAD;
  if (bound.session.digesting) return CKR_OPERATION_ACTIVE;
  if (mechanism->mechanism != CKM_SHA_1 && mechanism->mechanism != CKM_SHA256) return CKR_MECHANISM_INVALID;
  checkNoParameter(*mechanism);
  bound.session.digesting = startHash(hashOf(mechanism->mechanism));
  return CKR_OK;
}

CK_RV Module::digest(CK_SESSION_HANDLE session, CK_BYTE_PTR data, CK_ULONG dataLength, CK_BYTE_PTR digest,
                     CK_ULONG_PTR digestLength) {
  const Bound bound = bind(session);
  if (!bound.session.digesting) return CKR_OPERATION_NOT_INITIALIZED;
  OperationEnd end(bound.session.digesting);
  if (digestLength == nullptr) return CKR_ARGUMENTS_BAD;
  const auto message = input(data, dataLength);
  CK_RV rv = CKR_OK;
  // The answer size comes from the running context, 20 or 32 bytes.
  const auto size = static_cast<std::size_t>(EVP_MD_CTX_get_size(bound.session.digesting.get()));
  // The query is answered before hashing, so a retried call hashes the data only once.
  if (answersLengthQuery(digest, digestLength, size, end, rv)) return rv;
  hashPart(bound.session.digesting.get(), message);
  // digestFinal writes the digest; this call's guard then drops the context.
  return digestFinal(session, digest, digestLength);
}

// The guard ends the digest only when hashPart throws.
CK_RV Module::digestUpdate(CK_SESSION_HANDLE session, CK_BYTE_PTR part, CK_ULONG partLength) {
  const Bound bound = bind(session);
  if (!bound.session.digesting) return CKR_OPERATION_NOT_INITIALIZED;
  OperationEnd end(bound.session.digesting);
  hashPart(bound.session.digesting.get(), input(part, partLength));
  return end.keepWith(CKR_OK);
}

CK_RV Module::digestFinal(CK_SESSION_HANDLE session, CK_BYTE_PTR digest, CK_ULONG_PTR digestLength) {
  const Bound bound = bind(session);
  if (!bound.session.digesting) return CKR_OPERATION_NOT_INITIALIZED;
  OperationEnd end(bound.session.digesting);
  if (digestLength == nullptr) return CKR_ARGUMENTS_BAD;
  CK_RV rv = CKR_OK;
  const auto size = static_cast<std::size_t>(EVP_MD_CTX_get_size(bound.session.digesting.get()));
  if (answersLengthQuery(digest, digestLength, size, end, rv)) return rv;
  // The context is finished here and released by the guard on return.
  const Bytes result = finishHash(bound.session.digesting.get());
  std::memcpy(digest, result.data(), result.size());
  *digestLength = result.size();
  return CKR_OK;
}

CK_RV Module::decryptInit(CK_SESSION_HANDLE session, CK_MECHANISM_PTR mechanism, CK_OBJECT_HANDLE key) {
  return beginKeyOperation(session, &Session::decrypting, mechanism, key, kRsaMechanisms, CKO_PRIVATE_KEY,
                           CKA_DECRYPT);
}

CK_RV Module::decrypt(CK_SESSION_HANDLE session, CK_BYTE_PTR encrypted, CK_ULONG encryptedLength, CK_BYTE_PTR data,
                      CK_ULONG_PTR dataLength) {
  const Bound bound = bind(session);
  if (!bound.session.decrypting) return CKR_OPERATION_NOT_INITIALIZED;
  OperationEnd end(bound.session.decrypting);
  // A copy is taken; only its key handle is used afterwards.
  const KeyOperation operation = *bound.session.decrypting;
  // The encrypted input must be non-null even when its length is zero.
  if (dataLength == nullptr || encrypted == nullptr) return CKR_ARGUMENTS_BAD;
  EVP_PKEY* key = rsaKey(bound, keyObject(bound, operation.key));
  const std::size_t size = modulusSize(key);
  // Ciphertext must be exactly the modulus size.
  if (encryptedLength != size) return CKR_ENCRYPTED_DATA_LEN_RANGE;
  CK_RV rv = CKR_OK;
  // The plain text is at most the modulus long; its exact length needs the decryption.
  if (data == nullptr && answersLengthQuery(data, dataLength, size, end, rv)) return rv;
  auto plain = decryptPkcs1(key, std::span<const std::uint8_t>(encrypted, encryptedLength));
  // A padding or decryption failure gives CKR_ENCRYPTED_DATA_INVALID and ends the operation.
  if (!plain) return CKR_ENCRYPTED_DATA_INVALID;
  // A non-null buffer is judged against the exact plain length. If it is too short, the caller
  // gets CKR_BUFFER_TOO_SMALL with the true size and the operation stays active for a retry.
  if (!answersLengthQuery(data, dataLength, plain->size(), end, rv)) {
    std::memcpy(data, plain->data(), plain->size());
    *dataLength = plain->size();
  }
  // The wipe runs whether the text was copied out or the buffer was too short.
  OPENSSL_cleanse(plain->data(), plain->size());  // often a session key
  return rv;
}

CK_RV Module::generateKeyPair(CK_SESSION_HANDLE session, CK_MECHANISM_PTR mechanism, CK_ATTRIBUTE_PTR publicTemplate,
                              CK_ULONG publicCount, CK_ATTRIBUTE_PTR privateTemplate, CK_ULONG privateCount,
                              CK_OBJECT_HANDLE_PTR publicKey, CK_OBJECT_HANDLE_PTR privateKey) {
  const Bound bound = bind(session);
  // The output pointers are checked before anything is read, so no generation is wasted on a call
  // that cannot report handles.
  if (mechanism == nullptr || publicKey == nullptr || privateKey == nullptr) return CKR_ARGUMENTS_BAD;
  if (mechanism->mechanism != CKM_RSA_PKCS_KEY_PAIR_GEN) return CKR_MECHANISM_INVALID;
  checkNoParameter(*mechanism);
  AttributeMap publicGiven = readTemplate(publicTemplate, publicCount);
  AttributeMap privateGiven = readTemplate(privateTemplate, privateCount);
  // The bit count and exponent are taken out of the public template before settle and
  // checkMayStore see it.
  const CK_ULONG bits = takeModulusBits(publicGiven);
  const Bytes exponent = takePublicExponent(publicGiven);
  settle(publicGiven, CKA_CLASS, CKO_PUBLIC_KEY);
  settle(publicGiven, CKA_KEY_TYPE, CKK_RSA);
  settle(privateGiven, CKA_CLASS, CKO_PRIVATE_KEY);
  settle(privateGiven, CKA_KEY_TYPE, CKK_RSA);
  // Templates are checked in full before the (slow) generation.
  const AttributeMap placeholder = {{CKA_MODULUS, Bytes(bits / 8, 0xFF)}, {CKA_PUBLIC_EXPONENT, exponent},
                                    {CKA_PRIVATE_EXPONENT, Bytes{1}}};
  checkMayStore(bound, buildObject(publicGiven, Origin::Generated, placeholder));
  checkMayStore(bound, buildObject(privateGiven, Origin::Generated, placeholder));
  // If generation fails after both templates passed, CKR_FUNCTION_FAILED is returned and nothing
  // is stored.
  const auto generated = generateRsa(static_cast<unsigned>(bits), exponent);
  if (!generated) return CKR_FUNCTION_FAILED;
  const AttributeMap publicMaterial = {{CKA_MODULUS, generated->modulus},
                                       {CKA_PUBLIC_EXPONENT, generated->publicExponent}};
  const AttributeMap privateMaterial = {
      {CKA_MODULUS, generated->modulus},         {CKA_PUBLIC_EXPONENT, generated->publicExponent},
      {CKA_PRIVATE_EXPONENT, generated->privateExponent}, {CKA_PRIME_1, generated->prime1},
      {CKA_PRIME_2, generated->prime2},          {CKA_EXPONENT_1, generated->exponent1},
      {CKA_EXPONENT_2, generated->exponent2},    {CKA_COEFFICIENT, generated->coefficient}};
  // Both objects go to storeObjects in one call. Handles come back in the same order, public
  // first, and are written only after the store succeeds.
  const auto handles = storeObjects(bound, {buildObject(publicGiven, Origin::Generated, publicMaterial),
                                            buildObject(privateGiven, Origin::Generated, privateMaterial)});
  *publicKey = handles[0];
  *privateKey = handles[1];
  return CKR_OK;
}

// A valid session is required even though no session state is used.
CK_RV Module::generateRandom(CK_SESSION_HANDLE session, CK_BYTE_PTR data, CK_ULONG length) {
  bind(session);
  if (data == nullptr && length > 0) return CKR_ARGUMENTS_BAD;
  // RAND_bytes takes an int count, so long requests are filled in chunks of at most INT_MAX;
  // INT_MAX + 5 bytes take two calls. A length of zero skips the loop and returns CKR_OK.
  for (CK_ULONG done = 0; done < length;) {
    const int chunk = static_cast<int>(std::min<CK_ULONG>(length - done, INT_MAX));
    if (RAND_bytes(data + done, chunk) != 1) return CKR_FUNCTION_FAILED;
    done += static_cast<CK_ULONG>(chunk);
  }
  return CKR_OK;
}

// The session and arguments are checked, then every call returns CKR_RANDOM_SEED_NOT_SUPPORTED
// without reading the seed.
CK_RV Module::seedRandom(CK_SESSION_HANDLE session, CK_BYTE_PTR seed, CK_ULONG length) {
  bind(session);
  if (seed == nullptr && length > 0) return CKR_ARGUMENTS_BAD;
  return CKR_RANDOM_SEED_NOT_SUPPORTED;  // the generator seeds itself
}

}  // namespace vz::softkey
