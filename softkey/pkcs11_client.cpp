/*
 * Wraps a PKCS#11 module for client code. Cryptoki loads and initialises the module. TokenSession
 * opens a session on one slot and logs in, searches, reads attributes, creates objects and
 * generates key pairs through it. Every return value passes through check, which throws
 * Pkcs11Failure naming the function and the code. Templates are Attribute values that own their
 * bytes; view turns them into raw CK_ATTRIBUTE arrays just before each call. A TokenSession keeps
 * a reference to its Cryptoki, which must therefore outlive it.
 */
#include "softkey/pkcs11_client.h"

#include <cstring>
#include <stdexcept>

namespace vz::softkey {
namespace {

// The raw entries point into the given Attributes' bytes, so the result is only valid while that
// vector lives unchanged; the const_cast exists because CK_ATTRIBUTE takes a non-const pointer.
std::vector<CK_ATTRIBUTE> view(const std::vector<Attribute>& attributes) {
  std::vector<CK_ATTRIBUTE> raw;
  raw.reserve(attributes.size());
  for (const auto& attribute : attributes) {
    raw.push_back({attribute.type, const_cast<std::uint8_t*>(attribute.value.data()),
                   static_cast<CK_ULONG>(attribute.value.size())});
  }
  return raw;
}

std::unique_ptr<Pkcs11Module> loadModule(const std::string& path) {
  std::string error;
  auto module = Pkcs11Module::load(path, &error);
  if (!module) throw std::runtime_error(error);
  return module;
}

}  // namespace

Pkcs11Failure::Pkcs11Failure(const std::string& function, CK_RV rv)
    : std::runtime_error(function + ": " + ckrText(rv)), rv_(rv) {}

void check(CK_RV rv, const char* function) {
  if (rv != CKR_OK) throw Pkcs11Failure(function, rv);
}

Cryptoki::Cryptoki(const std::string& modulePath)
    : module_(loadModule(modulePath)), initialization_(module_->functions()) {
  if (!initialization_.usable()) throw Pkcs11Failure("C_Initialize", initialization_.rv());
}

std::vector<CK_SLOT_ID> Cryptoki::slotsWithToken() const {
  std::vector<CK_SLOT_ID> slots;
  check(pkcs11::slotsWithToken(functions(), slots), "C_GetSlotList");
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
    // Serials are blank-padded fixed-width fields, so the padding is trimmed before comparing; the
    // first slot that matches wins.
    if (trimPadded(info.serialNumber, sizeof info.serialNumber) == serial) return slot;
  }
  return std::nullopt;
}

Attribute flagAttribute(CK_ATTRIBUTE_TYPE type, bool value) { return {type, booleanValue(value)}; }
Attribute numberAttribute(CK_ATTRIBUTE_TYPE type, CK_ULONG value) { return {type, numberValue(value)}; }
Attribute bytesAttribute(CK_ATTRIBUTE_TYPE type, const Bytes& value) { return {type, value}; }
Attribute textAttribute(CK_ATTRIBUTE_TYPE type, const std::string& text) { return {type, Bytes(text.begin(), text.end())}; }

TokenSession::TokenSession(const Cryptoki& cryptoki, CK_SLOT_ID slot, bool readWrite) : cryptoki_(cryptoki) {
  check(session_.open(cryptoki_.functions(), slot, readWrite ? CKF_RW_SESSION : 0), "C_OpenSession");
}

TokenSession::~TokenSession() {
  // Logs out only after a login this object completed with CKR_OK; a session already logged in
  // elsewhere is left as found.
  if (loggedIn_) cryptoki_->C_Logout(handle());
}

void TokenSession::login(const std::string& pin) {
  auto* text = reinterpret_cast<CK_UTF8CHAR*>(const_cast<char*>(pin.data()));
  const CK_RV rv = cryptoki_->C_Login(handle(), CKU_USER, text, pin.size());
  // CKR_USER_ALREADY_LOGGED_IN is accepted because PKCS#11 login state is shared by all of an
  // application's sessions on a token.
  if (rv != CKR_USER_ALREADY_LOGGED_IN) check(rv, "C_Login");
  loggedIn_ = rv == CKR_OK;
}

std::vector<CK_OBJECT_HANDLE> TokenSession::find(const std::vector<Attribute>& pattern) const {
  std::vector<CK_OBJECT_HANDLE> found;
  check(session_.find(view(pattern), found), "C_FindObjects");
  return found;
}

std::optional<Bytes> TokenSession::attribute(CK_OBJECT_HANDLE object, CK_ATTRIBUTE_TYPE type) const {
  std::optional<Bytes> value;
  check(session_.optionalAttribute(object, type, value), "C_GetAttributeValue");
  return value;
}

CK_OBJECT_HANDLE TokenSession::create(const std::vector<Attribute>& attributes) const {
  auto raw = view(attributes);
  CK_OBJECT_HANDLE object = CK_INVALID_HANDLE;
  check(cryptoki_->C_CreateObject(handle(), raw.data(), raw.size(), &object), "C_CreateObject");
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
  // check throws on any failure, so a returned pair never holds the CK_INVALID_HANDLE
  // placeholders.
  check(cryptoki_->C_GenerateKeyPair(handle(), &m, publicRaw.data(), publicRaw.size(), privateRaw.data(),
                                     privateRaw.size(), &publicKey, &privateKey),
        "C_GenerateKeyPair");
  return {publicKey, privateKey};
}

}  // namespace vz::softkey
