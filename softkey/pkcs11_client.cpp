#include "softkey/pkcs11_client.h"

#include <cstring>

namespace vz::softkey {
namespace {

std::vector<CK_ATTRIBUTE> view(const std::vector<Attribute>& attributes) {
  std::vector<CK_ATTRIBUTE> raw;
  raw.reserve(attributes.size());
  for (const auto& attribute : attributes) {
    raw.push_back({attribute.type, const_cast<std::uint8_t*>(attribute.value.data()),
                   static_cast<CK_ULONG>(attribute.value.size())});
  }
  return raw;
}

}  // namespace

Pkcs11Failure::Pkcs11Failure(const std::string& function, CK_RV rv)
    : std::runtime_error(function + ": " + ckrText(rv)), rv_(rv) {}

void check(CK_RV rv, const char* function) {
  if (rv != CKR_OK) throw Pkcs11Failure(function, rv);
}

Cryptoki::Cryptoki(const std::string& modulePath) {
  std::string error;
  module_ = Pkcs11Module::load(modulePath, &error);
  if (!module_) throw std::runtime_error(error);
  CK_C_INITIALIZE_ARGS args{};
  args.flags = CKF_OS_LOCKING_OK;
  const CK_RV rv = module_->functions()->C_Initialize(&args);
  if (rv != CKR_CRYPTOKI_ALREADY_INITIALIZED) check(rv, "C_Initialize");
  finalize_ = rv == CKR_OK;
}

Cryptoki::~Cryptoki() {
  if (finalize_) module_->functions()->C_Finalize(nullptr);
}

std::vector<CK_SLOT_ID> Cryptoki::slotsWithToken() const {
  CK_ULONG count = 0;
  check((*this)->C_GetSlotList(CK_TRUE, nullptr, &count), "C_GetSlotList");
  std::vector<CK_SLOT_ID> slots(count);
  if (count > 0) check((*this)->C_GetSlotList(CK_TRUE, slots.data(), &count), "C_GetSlotList");
  slots.resize(count);
  return slots;
}

CK_TOKEN_INFO Cryptoki::tokenInfo(CK_SLOT_ID slot) const {
  CK_TOKEN_INFO info{};
  check((*this)->C_GetTokenInfo(slot, &info), "C_GetTokenInfo");
  return info;
}

std::optional<CK_SLOT_ID> Cryptoki::findToken(const std::string& serial) const {
  for (CK_SLOT_ID slot : slotsWithToken()) {
    const CK_TOKEN_INFO info = tokenInfo(slot);
    if (trimPadded(info.serialNumber, sizeof info.serialNumber) == serial) return slot;
  }
  return std::nullopt;
}

Attribute flagAttribute(CK_ATTRIBUTE_TYPE type, bool value) { return {type, booleanValue(value)}; }
Attribute numberAttribute(CK_ATTRIBUTE_TYPE type, CK_ULONG value) { return {type, numberValue(value)}; }
Attribute bytesAttribute(CK_ATTRIBUTE_TYPE type, const Bytes& value) { return {type, value}; }
Attribute textAttribute(CK_ATTRIBUTE_TYPE type, const std::string& text) { return {type, Bytes(text.begin(), text.end())}; }

TokenSession::TokenSession(const Cryptoki& cryptoki, CK_SLOT_ID slot, bool readWrite) : cryptoki_(cryptoki) {
  const CK_FLAGS flags = CKF_SERIAL_SESSION | (readWrite ? CKF_RW_SESSION : 0);
  check(cryptoki_->C_OpenSession(slot, flags, nullptr, nullptr, &session_), "C_OpenSession");
}

TokenSession::~TokenSession() {
  if (loggedIn_) cryptoki_->C_Logout(session_);
  cryptoki_->C_CloseSession(session_);
}

void TokenSession::login(const std::string& pin) {
  auto* text = reinterpret_cast<CK_UTF8CHAR*>(const_cast<char*>(pin.data()));
  const CK_RV rv = cryptoki_->C_Login(session_, CKU_USER, text, pin.size());
  if (rv != CKR_USER_ALREADY_LOGGED_IN) check(rv, "C_Login");
  loggedIn_ = rv == CKR_OK;
}

std::vector<CK_OBJECT_HANDLE> TokenSession::find(const std::vector<Attribute>& pattern) const {
  auto raw = view(pattern);
  check(cryptoki_->C_FindObjectsInit(session_, raw.data(), raw.size()), "C_FindObjectsInit");
  std::vector<CK_OBJECT_HANDLE> found;
  CK_RV rv = CKR_OK;
  for (;;) {
    CK_OBJECT_HANDLE batch[64];
    CK_ULONG count = 0;
    rv = cryptoki_->C_FindObjects(session_, batch, std::size(batch), &count);
    if (rv != CKR_OK || count == 0) break;
    found.insert(found.end(), batch, batch + count);
  }
  const CK_RV finalRv = cryptoki_->C_FindObjectsFinal(session_);
  check(rv, "C_FindObjects");
  check(finalRv, "C_FindObjectsFinal");
  return found;
}

std::optional<Bytes> TokenSession::attribute(CK_OBJECT_HANDLE object, CK_ATTRIBUTE_TYPE type) const {
  CK_ATTRIBUTE query{type, nullptr, 0};
  CK_RV rv = cryptoki_->C_GetAttributeValue(session_, object, &query, 1);
  if (rv == CKR_ATTRIBUTE_TYPE_INVALID || rv == CKR_ATTRIBUTE_SENSITIVE) return std::nullopt;
  check(rv, "C_GetAttributeValue");
  if (query.ulValueLen == CK_UNAVAILABLE_INFORMATION) return std::nullopt;
  Bytes value(query.ulValueLen);
  query.pValue = value.data();
  check(cryptoki_->C_GetAttributeValue(session_, object, &query, 1), "C_GetAttributeValue");
  value.resize(query.ulValueLen);
  return value;
}

CK_OBJECT_HANDLE TokenSession::create(const std::vector<Attribute>& attributes) const {
  auto raw = view(attributes);
  CK_OBJECT_HANDLE object = CK_INVALID_HANDLE;
  check(cryptoki_->C_CreateObject(session_, raw.data(), raw.size(), &object), "C_CreateObject");
  return object;
}

std::pair<CK_OBJECT_HANDLE, CK_OBJECT_HANDLE> TokenSession::generateKeyPair(
    CK_MECHANISM_TYPE mechanism, const std::vector<Attribute>& publicTemplate,
    const std::vector<Attribute>& privateTemplate) const {
  CK_MECHANISM m{mechanism, nullptr, 0};
  auto publicRaw = view(publicTemplate);
  auto privateRaw = view(privateTemplate);
  CK_OBJECT_HANDLE publicKey = CK_INVALID_HANDLE;
  CK_OBJECT_HANDLE privateKey = CK_INVALID_HANDLE;
  check(cryptoki_->C_GenerateKeyPair(session_, &m, publicRaw.data(), publicRaw.size(), privateRaw.data(),
                                     privateRaw.size(), &publicKey, &privateKey),
        "C_GenerateKeyPair");
  return {publicKey, privateKey};
}

}  // namespace vz::softkey
