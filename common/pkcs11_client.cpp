/*
 * Shares loaded PKCS#11 modules across the process and wraps the calls made on them. sharedModule
 * returns a module's function list, which Initialization, slotList and Session then call.
 * SessionCalls only borrows a module and a handle, and Session owns the handle and closes it.
 * Size-then-fill queries are retried up to kAttempts times when an answer grows between the two
 * calls.
 */
#include "common/pkcs11_client.h"

#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <utility>

#include "common/config.h"
#include "common/dynamic_library.h"
#include "common/p11kit_proxy.h"

namespace vz::pkcs11 {
namespace {

// A module that keeps answering CKR_BUFFER_TOO_SMALL is not asked forever.
constexpr int kAttempts = 8;

CK_ATTRIBUTE_PTR writable(std::span<const CK_ATTRIBUTE> pattern) {
  // C_FindObjectsInit takes a non-const template but only reads it.
  return const_cast<CK_ATTRIBUTE_PTR>(pattern.data());
}

struct LoadedModules {
  std::mutex mutex;
  // A failed load leaves a null entry, so the next call for that path tries to load it again.
  std::map<std::string, std::unique_ptr<Pkcs11Module>> byPath;
  // Paths whose load failure was already printed, so repeated failures print once.
  std::set<std::string> reported;
};

LoadedModules& loadedModules() {
  static LoadedModules modules;
  return modules;
}

// This compares files rather than strings, so another spelling of the proxy path still matches;
// any filesystem error counts as not the proxy.
bool isP11KitProxy(const std::string& path) {
  std::error_code ec;
  return std::filesystem::equivalent(path, config::p11KitProxyPath(), ec);
}

}  // namespace

CK_FUNCTION_LIST* sharedModule(const std::string& path, std::string* error) {
  LoadedModules& modules = loadedModules();
  // One lock covers the lookup, the load and the proxy wrapping, so two threads cannot load the
  // same path twice.
  const std::lock_guard lock(modules.mutex);
  auto& module = modules.byPath[path];
  if (!module) {
    std::string why;
    module = Pkcs11Module::loadShared(path, &why);
    if (!module) {
      if (modules.reported.insert(path).second) std::fprintf(stderr, "%s: %s\n", ownFileName().c_str(), why.c_str());
      if (error) *error = std::move(why);
      return nullptr;
    }
  }
  return isP11KitProxy(path) ? keptInitialized(module->functions()) : module->functions();
}

// rv_ can call through module_ here only because module_ is declared before rv_; module must not
// be null.
Initialization::Initialization(CK_FUNCTION_LIST* module) : module_(module), rv_(module->C_Initialize(nullptr)) {}

Initialization::~Initialization() {
  // CKR_CRYPTOKI_ALREADY_INITIALIZED means another user initialised the module, so only an
  // initialisation this object made is undone.
  if (rv_ == CKR_OK && !keep_) module_->C_Finalize(nullptr);
}

CK_RV slotsWithToken(CK_FUNCTION_LIST* module, std::vector<CK_SLOT_ID>& slots) {
  return slotList(module, CK_TRUE, slots);
}

CK_RV slotList(CK_FUNCTION_LIST* module, CK_BBOOL tokenPresent, std::vector<CK_SLOT_ID>& slots) {
  // The loop ends only through a return; attempt bounds the retries after a grown list.
  for (int attempt = 0;; ++attempt) {
    CK_ULONG count = 0;
    CK_RV rv = module->C_GetSlotList(tokenPresent, nullptr, &count);
    // The vector is sized before rv is checked, so a failed count leaves it empty.
    slots.assign(count, 0);
    // With zero slots the second call is skipped, because an empty vector's data() may be null and
    // would turn that call into another count query.
    if (rv != CKR_OK || count == 0) return rv;
    rv = module->C_GetSlotList(tokenPresent, slots.data(), &count);
    // For example, a count of 2 is followed by a third key being plugged in; the fill then answers
    // CKR_BUFFER_TOO_SMALL and the count is asked again. After the eighth attempt the error is
    // returned with an empty vector.
    if (rv == CKR_BUFFER_TOO_SMALL && attempt + 1 < kAttempts) continue;  // a key was plugged in between
    slots.resize(rv == CKR_OK ? count : 0);
    return rv;
  }
}

CK_RV SessionCalls::find(std::span<const CK_ATTRIBUTE> pattern, std::vector<CK_OBJECT_HANDLE>& found) const {
  found.clear();
  CK_RV rv = module_->C_FindObjectsInit(handle_, writable(pattern), pattern.size());
  if (rv != CKR_OK) return rv;
  for (;;) {
    CK_OBJECT_HANDLE object = CK_INVALID_HANDLE;
    CK_ULONG count = 0;
    // Objects are fetched one at a time, and a count of 0 ends the search.
    rv = module_->C_FindObjects(handle_, &object, 1, &count);
    if (rv != CKR_OK || count == 0) break;
    found.push_back(object);
  }
  // Final runs even after a failed C_FindObjects so that the session is not left searching, and
  // the earlier error takes precedence over Final's.
  const CK_RV finalRv = module_->C_FindObjectsFinal(handle_);
  return rv != CKR_OK ? rv : finalRv;
}

CK_RV SessionCalls::attributes(CK_OBJECT_HANDLE object, std::span<const CK_ATTRIBUTE_TYPE> types,
                               std::vector<Bytes>& values) const {
  std::vector<CK_ATTRIBUTE> query;
  for (CK_ATTRIBUTE_TYPE type : types) query.push_back({type, nullptr, 0});
  values.assign(types.size(), {});
  for (int attempt = 0;; ++attempt) {
    // A null pValue asks only for lengths; it is reset each round because the previous round
    // pointed it at buffers.
    for (auto& attribute : query) attribute.pValue = nullptr;
    CK_RV rv = module_->C_GetAttributeValue(handle_, object, query.data(), query.size());
    if (rv != CKR_OK) return rv;
    for (std::size_t i = 0; i < query.size(); ++i) {
      // CKR_OK with an unavailable length is outside the standard.
      if (query[i].ulValueLen == CK_UNAVAILABLE_INFORMATION) return CKR_GENERAL_ERROR;
      // The second call writes the actual lengths back over these sizes.
      values[i].resize(query[i].ulValueLen);
      query[i].pValue = values[i].data();
    }
    rv = module_->C_GetAttributeValue(handle_, object, query.data(), query.size());
    if (rv == CKR_BUFFER_TOO_SMALL && attempt + 1 < kAttempts) continue;  // a value grew in between
    if (rv != CKR_OK) return rv;
    for (std::size_t i = 0; i < query.size(); ++i) {
      if (query[i].ulValueLen > values[i].size()) return CKR_GENERAL_ERROR;  // a module that overran its answer
      // The buffer is trimmed to what was written: 64 bytes reserved and 60 written leaves 60.
      values[i].resize(query[i].ulValueLen);
    }
    return CKR_OK;
  }
}

CK_RV SessionCalls::attribute(CK_OBJECT_HANDLE object, CK_ATTRIBUTE_TYPE type, Bytes& value) const {
  std::vector<Bytes> values;
  const CK_RV rv = attributes(object, {&type, 1}, values);
  value = rv == CKR_OK ? std::move(values.front()) : Bytes();
  return rv;
}

CK_RV SessionCalls::optionalAttribute(CK_OBJECT_HANDLE object, CK_ATTRIBUTE_TYPE type,
                                      std::optional<Bytes>& value) const {
  Bytes read;
  const CK_RV rv = attribute(object, type, read);
  // A missing or sensitive attribute becomes an empty optional with CKR_OK. Any other failure
  // returns its code and also leaves value empty.
  const bool absent = rv == CKR_ATTRIBUTE_TYPE_INVALID || rv == CKR_ATTRIBUTE_SENSITIVE;
  value = rv == CKR_OK ? std::optional<Bytes>(std::move(read)) : std::nullopt;
  return absent ? CKR_OK : rv;
}

// The moved-from object is left with a null module, so its destructor closes nothing.
Session::Session(Session&& other) noexcept
    : SessionCalls(std::exchange(other.module_, nullptr), std::exchange(other.handle_, CK_INVALID_HANDLE)) {}

Session& Session::operator=(Session&& other) noexcept {
  if (this != &other) {
    close();
    module_ = std::exchange(other.module_, nullptr);
    handle_ = std::exchange(other.handle_, CK_INVALID_HANDLE);
  }
  return *this;
}

CK_RV Session::open(CK_FUNCTION_LIST* module, CK_SLOT_ID slot, CK_FLAGS flags) {
  // Closing first means a failed open leaves this object closed rather than still holding the old
  // session.
  close();
  CK_SESSION_HANDLE handle = CK_INVALID_HANDLE;
  // PKCS#11 requires CKF_SERIAL_SESSION on every C_OpenSession.
  const CK_RV rv = module->C_OpenSession(slot, flags | CKF_SERIAL_SESSION, nullptr, nullptr, &handle);
  if (rv == CKR_OK) {
    module_ = module;
    handle_ = handle;
  }
  return rv;
}

void Session::close() {
  // Both fields are reset before C_CloseSession runs, so a second close does nothing; the close's
  // return value is dropped.
  if (module_ != nullptr) std::exchange(module_, nullptr)->C_CloseSession(std::exchange(handle_, CK_INVALID_HANDLE));
}

}  // namespace vz::pkcs11
