#include "common/p11kit_proxy.h"

#include <algorithm>
#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace vz::pkcs11 {
namespace {

struct KeptProxy {
  std::mutex mutex;
  CK_FUNCTION_LIST* proxy = nullptr;
  CK_FUNCTION_LIST list{};
  bool proxyInitialised = false;  // once, for the life of the process
  bool initialised = false;       // as this list's users see it
  std::map<CK_SESSION_HANDLE, CK_SLOT_ID> sessions;
  // The list behind the last count query, for the list query that follows it.
  struct Listed {
    CK_BBOOL tokenPresent;
    std::vector<CK_SLOT_ID> slots;
    std::chrono::steady_clock::time_point when;
  };
  std::optional<Listed> listed;
};

// How long a count query's list answers the list query after it.
constexpr auto kListFresh = std::chrono::milliseconds(500);

KeptProxy& kept() {
  static KeptProxy state;
  return state;
}

CK_RV initialize(CK_VOID_PTR args) {
  KeptProxy& k = kept();
  const std::lock_guard lock(k.mutex);
  if (k.initialised) return CKR_CRYPTOKI_ALREADY_INITIALIZED;
  if (!k.proxyInitialised) {
    const CK_RV rv = k.proxy->C_Initialize(args);
    if (rv != CKR_OK && rv != CKR_CRYPTOKI_ALREADY_INITIALIZED) return rv;
    k.proxyInitialised = true;
  }
  k.initialised = true;
  return CKR_OK;
}

CK_RV finalize(CK_VOID_PTR reserved) {
  if (reserved != nullptr) return CKR_ARGUMENTS_BAD;
  KeptProxy& k = kept();
  const std::lock_guard lock(k.mutex);
  if (!k.initialised) return CKR_CRYPTOKI_NOT_INITIALIZED;
  for (const auto& [handle, slot] : k.sessions) k.proxy->C_CloseSession(handle);
  k.sessions.clear();
  k.initialised = false;
  return CKR_OK;
}

bool usable() {
  KeptProxy& k = kept();
  const std::lock_guard lock(k.mutex);
  return k.initialised;
}

CK_RV getInfo(CK_INFO_PTR info) { return usable() ? kept().proxy->C_GetInfo(info) : CKR_CRYPTOKI_NOT_INITIALIZED; }

// The proxy asks every module for its slots on each C_GetSlotList (so that it
// follows keys plugged in), which costs more than all the rest of a key
// enumeration. Enumerations ask twice, for the count and then for the list:
// the count query fetches the list, and the list query that follows within
// kListFresh takes it. (A key pulled out in between is a list that was out
// of date a moment later, as a plain module's can be.)
CK_RV fetchSlots(KeptProxy& k, CK_BBOOL tokenPresent, std::vector<CK_SLOT_ID>& slots) {
  for (int attempt = 0; attempt < 8; ++attempt) {
    CK_ULONG count = slots.size();
    const CK_RV rv = k.proxy->C_GetSlotList(tokenPresent, slots.data(), &count);
    if (rv == CKR_BUFFER_TOO_SMALL) {
      slots.resize(count + 4);
      continue;
    }
    slots.resize(rv == CKR_OK ? count : 0);
    return rv;
  }
  return CKR_BUFFER_TOO_SMALL;
}

CK_RV getSlotList(CK_BBOOL tokenPresent, CK_SLOT_ID_PTR slots, CK_ULONG_PTR count) {
  KeptProxy& k = kept();
  const std::lock_guard lock(k.mutex);
  if (!k.initialised) return CKR_CRYPTOKI_NOT_INITIALIZED;
  if (count == nullptr) return CKR_ARGUMENTS_BAD;
  const auto now = std::chrono::steady_clock::now();
  std::optional<KeptProxy::Listed> listed = std::exchange(k.listed, std::nullopt);
  if (slots == nullptr) {
    listed = KeptProxy::Listed{tokenPresent, std::vector<CK_SLOT_ID>(16), now};
    const CK_RV rv = fetchSlots(k, tokenPresent, listed->slots);
    if (rv != CKR_OK) return rv;
    *count = listed->slots.size();
    k.listed = std::move(listed);
    return CKR_OK;
  }
  if (!listed || listed->tokenPresent != tokenPresent || now - listed->when > kListFresh) {
    return k.proxy->C_GetSlotList(tokenPresent, slots, count);
  }
  const CK_ULONG room = *count;
  *count = listed->slots.size();
  if (room < listed->slots.size()) return CKR_BUFFER_TOO_SMALL;
  std::copy(listed->slots.begin(), listed->slots.end(), slots);
  return CKR_OK;
}

CK_RV openSession(CK_SLOT_ID slot, CK_FLAGS flags, CK_VOID_PTR application, CK_NOTIFY notify,
                  CK_SESSION_HANDLE_PTR session) {
  KeptProxy& k = kept();
  const std::lock_guard lock(k.mutex);
  if (!k.initialised) return CKR_CRYPTOKI_NOT_INITIALIZED;
  const CK_RV rv = k.proxy->C_OpenSession(slot, flags, application, notify, session);
  if (rv == CKR_OK && session != nullptr) k.sessions[*session] = slot;
  return rv;
}

CK_RV closeSession(CK_SESSION_HANDLE session) {
  KeptProxy& k = kept();
  const std::lock_guard lock(k.mutex);
  const CK_RV rv = k.proxy->C_CloseSession(session);
  k.sessions.erase(session);
  return rv;
}

CK_RV closeAllSessions(CK_SLOT_ID slot) {
  KeptProxy& k = kept();
  const std::lock_guard lock(k.mutex);
  // Only this list's sessions: another user of the proxy in the process keeps its own.
  CK_RV rv = CKR_OK;
  for (auto it = k.sessions.begin(); it != k.sessions.end();) {
    if (it->second != slot) {
      ++it;
      continue;
    }
    const CK_RV closed = k.proxy->C_CloseSession(it->first);
    if (rv == CKR_OK) rv = closed;
    it = k.sessions.erase(it);
  }
  return rv;
}

}  // namespace

CK_FUNCTION_LIST* keptInitialized(CK_FUNCTION_LIST* proxy) {
  KeptProxy& k = kept();
  const std::lock_guard lock(k.mutex);
  if (k.proxy == nullptr) {
    k.proxy = proxy;
    k.list = *proxy;  // every other call goes straight to the proxy
    k.list.C_Initialize = initialize;
    k.list.C_Finalize = finalize;
    k.list.C_GetInfo = getInfo;
    k.list.C_GetSlotList = getSlotList;
    k.list.C_OpenSession = openSession;
    k.list.C_CloseSession = closeSession;
    k.list.C_CloseAllSessions = closeAllSessions;
  }
  return &k.list;
}

}  // namespace vz::pkcs11
