// Pellix: certificates, envelopes, signatures, digests and Base64 for the
// seal system, over OpenSSL and the USB key's PKCS#11 module.
//
// Failures. Every export except ORVCertGetItemInfo returns nothing; a failure
// throws a `const char*` that points to the zero-terminated UTF-8 message in
// the module's 1024-byte message buffer. It stays valid until the next
// failing call. Catch exactly that around each call:
//
//     try { ORVSignFile(path, nullptr, 0, out, &length); }
//     catch (const char* message) { show(message); }
//
// The module's own failures carry these texts (platform failures carry
// OpenSSL's text, the PKCS#11 return value's meaning and name, or the
// system's text for a file):
//   0x9001 错误的参数值            0x9009 缺少加密或解密密码
//   0x9002 未找到任何证书          0x900A 对称加密数据格式错误
//   0x9003 操作被放弃              0x900B 当前系统中找不到指定证书
//   0x9004 签名值错误              0x900C 指定的文件不存在或无法操作此文件
//   0x9005 明文数据与签名时数据不一致 0x900D 指定被创建的文件已经存在
//   0x9006 证书长度超过4K          0x900E 错误的密文长度
//   0x9007 分配内存失败            0x900F (none: shown as 未知错误)
//   0x9008 返回值长度大于为其分配的内存长度  0x9010 错误的数据类型
// A failing call leaves the module's state (current certificate, last signer
// certificate) as it was.
//
// Widths. Counts, flags and in/out lengths are 32-bit unsigned except the
// data lengths of the data operations, which are 64-bit. Texts cross as
// zero-terminated UTF-8, except the four exports that take or return
// std::string (one C++ runtime for the whole system).
//
// Threads. Use the module from one thread at a time. Encryption, decryption
// and digests above 500 MiB show a modal progress window and return when it
// has closed; certificate choice and the PIN of a key may open windows too
// (the host needs a display; a Qt application object is made when there is
// none).
#pragma once

#include <cstdint>
#include <string>

#define PELLIX_API __attribute__((visibility("default")))

#ifdef __clang__
#pragma clang diagnostic push
// std::string by value through C linkage: caller and module share one C++ runtime.
#pragma clang diagnostic ignored "-Wreturn-type-c-linkage"
#endif

extern "C" {

// ---- module state and Base64 ------------------------------------------

// Makes the Base64 text of a DER certificate the current certificate (not
// checked). Signing then uses exactly that certificate, without a window.
PELLIX_API void ORVSetCert(std::string certificateBase64);
// Empties the current certificate: the next signing lets the user choose.
PELLIX_API void ORVClearCert();
// The Base64 text of the signer certificate of the last sign result that
// verified; empty before the first.
PELLIX_API std::string ORVGetSignCert();

// Base64 (standard alphabet, "=" padding, no line breaks); empty for null
// data or length 0.
PELLIX_API std::string ORVDataBase64Enc(const unsigned char* data, std::uint32_t length);
// Decodes text into out; *length holds the capacity on entry and the bytes
// written on return. Characters outside the alphabet are skipped; a zero byte
// at the start of a group of four ends the text; a last group of n characters
// yields floor(6n/8) bytes. 0x9001 for null out or length, 0x9008 when the
// result does not fit (then *length is unchanged).
PELLIX_API void ORVDataBase64Dec(std::string text, unsigned char* out, std::uint32_t* length);

// ---- certificates -----------------------------------------------------

// Key use: 1 encryption keys only, 2 signing keys only, other: any.
#define PELLIX_KEY_USE_ENCRYPTION 1
#define PELLIX_KEY_USE_SIGNING 2
// Filter mode: 1 subject text contains filterText; 2 the certificate equals
// the Base64 certificate filterText; 3 issued under the Base64 CA certificate
// filterText; other: no filter.
#define PELLIX_FILTER_SUBJECT 1
#define PELLIX_FILTER_CERTIFICATE 2
#define PELLIX_FILTER_ISSUER 3
// Key spec: 1 the key decrypts (encryption key), 2 the key only signs.
#define PELLIX_KEY_SPEC_EXCHANGE 1
#define PELLIX_KEY_SPEC_SIGNATURE 2

// Lets the user choose one certificate with a private key on the present
// USB keys (a window opens only when several remain after filtering) and
// makes it the current certificate. providerName and containerName receive
// at most 200 bytes each (terminator included); certificate (may be null)
// receives at most 4096 bytes. filterLength is the length of the Base64 text
// in modes 2 and 3. 0x9002 when no certificate passes, 0x9003 when the user
// cancels.
PELLIX_API void ORVSelCert(std::uint32_t keyUse, std::uint32_t filterMode, const char* filterText,
                           std::uint32_t filterLength, char* providerName, char* containerName,
                           std::uint32_t* providerType, std::uint32_t* keySpec, unsigned char* certificate,
                           std::uint32_t* certificateLength);

// One field of a DER certificate as zero-terminated text. Returns 1 when
// produced, 0 for a null certificate or length pointer, an item outside 1-9,
// or an item 9 lookup that finds nothing; a certificate that does not decode
// is a failure (OpenSSL's text).
//   1 "V1".."V3"; *length = 2 (also with null out); out needs 3 bytes.
//   2 serial as lower-case hex without one leading "00"; null out: *length =
//     the text's length; otherwise *length is the capacity on entry (0x9008
//     when the text and its terminator do not fit) and the text's length after.
//   3 "md2WithRSAEncryption", "md4…", "md5…", "sha1WithRSAEncryption" or
//     "unknown"; *length = its length (21 with null out); out needs 22 bytes.
//   4 issuer, 7 subject, as "C=CN, O=Unit, CN=Name" (quoting with single
//     quotes); *length is the capacity on entry; the text is cut to fit and
//     *length set to the bytes written including the terminator; with null
//     out or capacity 0, *length = the size needed.
//   5 start, 6 end of validity, "YYYY-MM-DD"; *length unchanged (10 with
//     null out); out needs 11 bytes.
//   8 the subject public key (for RSA its DER) as lower-case hex; *length as
//     for item 2 (a 2048-bit key needs 541 bytes).
//   9 the value (DER) of one extension: on entry out holds the dotted
//     identifier of the wanted extension, or an empty text for the first;
//     *length is the capacity on entry (0x9008 when the value and a
//     terminating zero do not fit) and the value's length on return. With
//     null out, *length = the length of the first extension's value.
PELLIX_API int ORVCertGetItemInfo(const unsigned char* certificate, std::uint32_t certificateLength,
                                  std::uint32_t item, char* out, std::uint32_t* length);

// ---- envelopes ----------------------------------------------------------

// Encrypts data in place into a data envelope: *length holds the plaintext
// length on entry and the envelope's length on return; capacity is the
// buffer's size and must be at least (length rounded down to a multiple of
// 8) + 28, plus certificateLength + 264 with a 2048-bit recipient certificate
// (0x9008 otherwise). With a certificate (DER, at most 4096 bytes) the
// session key is wrapped for it; key (24 bytes) is the session key, else a
// fresh random one is made. At least one of the two is required.
PELLIX_API void ORVEncryptData(unsigned char* data, std::uint64_t* length, std::uint64_t capacity,
                               const unsigned char* certificate, std::uint32_t certificateLength,
                               const unsigned char* key, std::uint32_t keyLength);
// Decrypts a data envelope in place; *length holds the envelope's length on
// entry and the plaintext length on return. An envelope with a recipient
// certificate is opened with that certificate's private key on a present USB
// key (0x900B when none has it); one without needs the 24-byte key.
PELLIX_API void ORVDecryptData(unsigned char* data, std::uint64_t* length, const unsigned char* key,
                               std::uint32_t keyLength);
// Writes the file envelope of source to target (which must not exist); the
// target is removed again when the encryption fails or is cancelled. The
// envelope records the source's file name in GBK (its bytes as they are when
// they are not valid UTF-8 or have no GBK form).
PELLIX_API void ORVEncryptFile(const char* sourcePath, const char* targetPath, const unsigned char* certificate,
                               std::uint32_t certificateLength, const unsigned char* key, std::uint32_t keyLength);
// Writes the plaintext of the file envelope at source to target (which must
// not exist). A malformed envelope leaves an empty target; a failed or
// cancelled transfer removes it.
PELLIX_API void ORVDecryptFile(const char* sourcePath, const char* targetPath, const unsigned char* key,
                               std::uint32_t keyLength);

// ---- signatures ---------------------------------------------------------

// Minimum output capacities.
#define PELLIX_SIGN_RESULT_CAPACITY 4360
#define PELLIX_SIGNATURE_CAPACITY 400
#define PELLIX_DIGEST_CAPACITY 50
// The file name buffer of ORVGetFileNameFromSignResult; longer names are refused.
#define PELLIX_FILE_NAME_CAPACITY 260
// The longest time text the module writes or reads.
#define PELLIX_MAX_TIME_TEXT 64

// Signs with the current certificate's key (or, with no current certificate,
// a key the user chooses, which then becomes current). The signed digest is
// SHA-1(content ‖ time text); timeText (at most 64 bytes, null or length 0:
// the local time as "%Y-%m-%d %H:%M:%S"). *resultLength holds the capacity
// on entry (at least 4360) and the sign result's length on return.
PELLIX_API void ORVSignData(const unsigned char* data, std::uint64_t length, const char* timeText,
                            std::uint32_t timeLength, unsigned char* result, std::uint32_t* resultLength);
PELLIX_API void ORVSignFile(const char* path, const char* timeText, std::uint32_t timeLength, unsigned char* result,
                            std::uint32_t* resultLength);
// The bare RSA signature of a 20-byte SHA-1 digest, least significant byte
// first; *signatureLength holds the capacity (at least 400) on entry.
PELLIX_API void ORVSignHash(const unsigned char* hash, std::uint32_t hashLength, unsigned char* signature,
                            std::uint32_t* signatureLength);
// Return normally when the sign result's signature holds for the content
// (0x9005 when the digest differs, OpenSSL's text for a bad signature) and
// make its certificate the last signer certificate.
PELLIX_API void ORVVerifyData(const unsigned char* data, std::uint64_t length, const unsigned char* signResult,
                              std::uint32_t signResultLength);
PELLIX_API void ORVVerifyFile(const char* path, const unsigned char* signResult, std::uint32_t signResultLength);
// Copies the time text (no terminator; timeText may be null) and sets its
// length; a text over 64 bytes is refused (0x9004), so 64 bytes always suffice.
PELLIX_API void ORVGetSignTimeFromSignResult(const unsigned char* signResult, std::uint32_t signResultLength,
                                             char* timeText, std::uint32_t* timeLength);
// Copies the signed file's name (UTF-8; the record keeps it in GBK as the
// signer wrote it) and a terminating zero into name, which holds 260 bytes;
// a longer name is refused (0x9004).
PELLIX_API void ORVGetFileNameFromSignResult(const unsigned char* signResult, std::uint32_t signResultLength,
                                             char* name);

// ---- digests --------------------------------------------------------------

// SHA-1 of the content followed by extra bytes (extra may be null);
// *digestLength holds the capacity (at least 50) on entry and 20 on return.
PELLIX_API void ORVGetDigest(const unsigned char* data, std::uint64_t length, const unsigned char* extra,
                             std::uint32_t extraLength, unsigned char* digest, std::uint32_t* digestLength);
PELLIX_API void ORVGetFileDigest(const char* path, const unsigned char* extra, std::uint32_t extraLength,
                                 unsigned char* digest, std::uint32_t* digestLength);

}  // extern "C"

#ifdef __clang__
#pragma clang diagnostic pop
#endif
