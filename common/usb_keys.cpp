#include "common/usb_keys.h"

#include <p11-kit/uri.h>

#include <cstdio>
#include <mutex>
#include <set>
#include <utility>

#include "common/config.h"
#include "common/dynamic_library.h"
#include "common/pkcs11_client.h"

namespace vz::pkcs11 {
namespace {

constexpr CK_FLAGS kInitialisedWithUserPin = CKF_TOKEN_INITIALIZED | CKF_USER_PIN_INITIALIZED;

bool isWhatAUsbKeyIs(const CK_SLOT_INFO& slotInfo, const CK_TOKEN_INFO& tokenInfo) {
  return (slotInfo.flags & CKF_REMOVABLE_DEVICE) != 0 &&
         (tokenInfo.flags & kInitialisedWithUserPin) == kInitialisedWithUserPin;
}

void tellOnce(const std::string& uri, const std::string& error) {
  static std::mutex mutex;
  static std::set<std::string> told;
  const std::lock_guard lock(mutex);
  if (told.insert(uri).second) {
    std::fprintf(stderr, "%s: VIDOZOZIR_TOKEN_URI \"%s\": %s; no token counts as a USB key\n",
                 ownFileName().c_str(), uri.c_str(), error.c_str());
  }
}

}  // namespace

void TokenRule::UriFree::operator()(p11_kit_uri* uri) const { p11_kit_uri_free(uri); }

TokenRule::TokenRule(const std::string& uri) : hasUri_(!uri.empty()) {
  if (!hasUri_) return;
  std::unique_ptr<p11_kit_uri, UriFree> parsed(p11_kit_uri_new());
  if (!parsed) {
    error_ = "out of memory";
    return;
  }
  // Every part is taken in: object parts of a pasted object URI do not count
  // against its token, and only parts unknown to p11-kit make it match nothing.
  const int result = p11_kit_uri_parse(uri.c_str(), P11_KIT_URI_FOR_ANY, parsed.get());
  if (result != P11_KIT_URI_OK) {
    error_ = p11_kit_uri_message(result);
  } else if (p11_kit_uri_any_unrecognized(parsed.get())) {
    error_ = "parts unknown to p11-kit";
  } else {
    uri_ = std::move(parsed);
  }
}

TokenRule::~TokenRule() = default;
TokenRule::TokenRule(TokenRule&&) noexcept = default;
TokenRule& TokenRule::operator=(TokenRule&&) noexcept = default;

TokenRule TokenRule::configured() {
  const std::string uri = config::tokenUri();
  TokenRule rule(uri);
  if (!rule.error().empty()) tellOnce(uri, rule.error());
  return rule;
}

bool TokenRule::matches(const CK_INFO& moduleInfo, CK_SLOT_ID slot, const CK_SLOT_INFO& slotInfo,
                        const CK_TOKEN_INFO& tokenInfo) const {
  if (!hasUri_) return isWhatAUsbKeyIs(slotInfo, tokenInfo);
  if (!uri_) return false;
  const CK_SLOT_ID slotId = p11_kit_uri_get_slot_id(uri_.get());
  return p11_kit_uri_match_token_info(uri_.get(), &tokenInfo) == 1 &&
         p11_kit_uri_match_slot_info(uri_.get(), &slotInfo) == 1 &&
         p11_kit_uri_match_module_info(uri_.get(), &moduleInfo) == 1 &&
         (slotId == static_cast<CK_SLOT_ID>(-1) || slotId == slot);
}

CK_RV usbKeys(CK_FUNCTION_LIST* module, std::vector<UsbKey>& keys, Unreadable unreadable) {
  keys.clear();
  // Every slot, the empty ones left out by their slot information below, which
  // is read anyway: asked for the slots with a token, p11-kit's proxy would
  // read each slot's information for it first.
  std::vector<CK_SLOT_ID> slots;
  CK_RV rv = slotList(module, CK_FALSE, slots);
  if (rv != CKR_OK || slots.empty()) return rv;
  const TokenRule rule = TokenRule::configured();
  CK_INFO moduleInfo{};
  if (rule.hasUri() && (rv = module->C_GetInfo(&moduleInfo)) != CKR_OK) return rv;
  for (CK_SLOT_ID slot : slots) {
    CK_SLOT_INFO slotInfo{};
    CK_TOKEN_INFO tokenInfo{};
    rv = module->C_GetSlotInfo(slot, &slotInfo);
    // A fixed slot holds no USB key by itself: its token is not read (with
    // p11-kit's proxy, most slots are other modules' fixed ones).
    const bool present = (slotInfo.flags & CKF_TOKEN_PRESENT) != 0;
    const bool mayBeKey = present && (rule.hasUri() || (slotInfo.flags & CKF_REMOVABLE_DEVICE) != 0);
    if (rv == CKR_OK && mayBeKey) rv = module->C_GetTokenInfo(slot, &tokenInfo);
    if (rv != CKR_OK && unreadable == Unreadable::Skipped) continue;
    if (rv != CKR_OK) return rv;
    if (mayBeKey && rule.matches(moduleInfo, slot, slotInfo, tokenInfo)) keys.push_back({slot, tokenInfo});
  }
  return CKR_OK;
}

CK_RV usbKeySlots(CK_FUNCTION_LIST* module, std::vector<CK_SLOT_ID>& slots) {
  std::vector<UsbKey> keys;
  const CK_RV rv = usbKeys(module, keys);
  slots.clear();
  if (rv != CKR_OK) return rv;
  for (const UsbKey& key : keys) slots.push_back(key.slot);
  return rv;
}

}  // namespace vz::pkcs11
