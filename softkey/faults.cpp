/*
 * Reads fault rules from SOFTKEY_FAULT and crash points from SOFTKEY_CRASH_AT for tests.
 * FaultPlan::parse splits the spec on ';', checks each rule's function name against the known
 * list, and checks its return value and optional call number; rules that fail a check are dropped.
 * onCall keeps a per-function call count and asks failureFor, which returns the value of the first
 * rule that matches. Crash points share one process-wide counter that is read from the environment
 * on first use and re-read by resetCrashPoints.
 */
#include "softkey/faults.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstdlib>

#include <signal.h>
#include <unistd.h>

#include "common/pkcs11_module.h"

namespace vz::softkey {
namespace {

// Every function of the v2.40 function list: a rule naming anything else is a typo.
constexpr std::string_view kFunctions[] = {
    "C_Initialize", "C_Finalize", "C_GetInfo", "C_GetFunctionList", "C_GetSlotList", "C_GetSlotInfo",
    "C_GetTokenInfo", "C_GetMechanismList", "C_GetMechanismInfo", "C_InitToken", "C_InitPIN", "C_SetPIN",
    "C_OpenSession", "C_CloseSession", "C_CloseAllSessions", "C_GetSessionInfo", "C_GetOperationState",
    "C_SetOperationState", "C_Login", "C_Logout", "C_CreateObject", "C_CopyObject", "C_DestroyObject",
    "C_GetObjectSize", "C_GetAttributeValue", "C_SetAttributeValue", "C_FindObjectsInit", "C_FindObjects",
    "C_FindObjectsFinal", "C_EncryptInit", "C_Encrypt", "C_EncryptUpdate", "C_EncryptFinal", "C_DecryptInit",
    "C_Decrypt", "C_DecryptUpdate", "C_DecryptFinal", "C_DigestInit", "C_Digest", "C_DigestUpdate", "C_DigestKey",
    "C_DigestFinal", "C_SignInit", "C_Sign", "C_SignUpdate", "C_SignFinal", "C_SignRecoverInit", "C_SignRecover",
    "C_VerifyInit", "C_Verify", "C_VerifyUpdate", "C_VerifyFinal", "C_VerifyRecoverInit", "C_VerifyRecover",
    "C_DigestEncryptUpdate", "C_DecryptDigestUpdate", "C_SignEncryptUpdate", "C_DecryptVerifyUpdate",
    "C_GenerateKey", "C_GenerateKeyPair", "C_WrapKey", "C_UnwrapKey", "C_DeriveKey", "C_SeedRandom",
    "C_GenerateRandom", "C_GetFunctionStatus", "C_CancelFunction", "C_WaitForSlotEvent",
};

// Strips only spaces and tabs, so "  C_Login\t" becomes "C_Login"; empty or all-blank text becomes
// an empty view.
std::string_view trimmed(std::string_view text) {
  const auto begin = text.find_first_not_of(" \t");
  if (begin == std::string_view::npos) return {};
  return text.substr(begin, text.find_last_not_of(" \t") - begin + 1);
}

// Accepts the text only if from_chars consumes all of it: "12x" stops at 'x' and is refused, and
// empty text is refused. Overflow also gives nullopt, and an unsigned T refuses a leading '-'.
template <typename T>
std::optional<T> number(std::string_view text, int base) {
  T value{};
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  if (text.empty() || error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace

// The "CKR_" check is case-sensitive. from_chars does not accept a "0x" prefix ("0x30" would stop
// after "0"), so the prefix is stripped first and "0x30" and "30" both give 0x30.
std::optional<CK_RV> parseReturnValue(std::string_view text) {
  text = trimmed(text);
  if (text.substr(0, 4) == "CKR_") return ckrFromName(text);
  if (text.substr(0, 2) == "0x" || text.substr(0, 2) == "0X") text.remove_prefix(2);
  return number<CK_RV>(text, 16);
}

// Example: "C_Login=CKR_PIN_INCORRECT@2" gives function "C_Login", the value of that name, and
// onlyCall 2. "C_Sign=0x5" gives onlyCall 0, which applies to every call.
FaultPlan FaultPlan::parse(std::string_view spec, std::vector<std::string>* problems) {
  FaultPlan plan;
  while (!spec.empty()) {
    const auto end = spec.find(';');
    const std::string_view item = trimmed(spec.substr(0, end));
    spec = end == std::string_view::npos ? std::string_view{} : spec.substr(end + 1);
    if (item.empty()) continue;
    const auto equals = item.find('=');
    // The '@' is searched for only after the '=', so an '@' in the function part is never taken as
    // the call separator.
    const auto at = item.find('@', equals == std::string_view::npos ? 0 : equals);
    Rule rule;
    rule.function = std::string(trimmed(item.substr(0, equals)));
    const bool known = std::find(std::begin(kFunctions), std::end(kFunctions), rule.function) != std::end(kFunctions);
    // A rule without '=' has no value and is rejected. When there is no '@', at is npos and the
    // substring runs to the end of the item.
    const auto rv = equals == std::string_view::npos ? std::nullopt
                                                     : parseReturnValue(item.substr(equals + 1, at - equals - 1));
    const auto nth = at == std::string_view::npos ? std::optional<std::uint64_t>(0)
                                                  : number<std::uint64_t>(trimmed(item.substr(at + 1)), 10);
    // "@0" is refused because onlyCall 0 already means every call.
    if (!known || !rv || !nth || (at != std::string_view::npos && *nth == 0)) {
      // problems may be null; the trimmed item text is what gets reported.
      if (problems) problems->push_back(std::string(item));
      continue;
    }
    rule.rv = *rv;
    rule.onlyCall = *nth;
    plan.rules_.push_back(std::move(rule));
  }
  return plan;
}

// An unset variable gives an empty plan, and onCall on an empty plan returns at once.
FaultPlan FaultPlan::fromEnvironment() {
  const char* spec = std::getenv("SOFTKEY_FAULT");
  if (spec == nullptr) return {};
  std::vector<std::string> problems;
  FaultPlan plan = parse(spec, &problems);
  for (const auto& problem : problems) {
    std::fprintf(stderr, "softkey: SOFTKEY_FAULT: ignoring \"%s\" (expected C_Name=CKR_NAME or C_Name=RV@N)\n",
                 problem.c_str());
  }
  return plan;
}

// While the plan has no rules nothing is counted. The count is raised before the lookup, so the
// first call is call 1.
std::optional<CK_RV> FaultPlan::onCall(std::string_view function) {
  if (rules_.empty()) return std::nullopt;
  auto it = calls_.find(function);
  // find takes the string_view directly through the transparent std::less<>; only a new entry
  // needs a std::string key.
  if (it == calls_.end()) it = calls_.emplace(std::string(function), 0).first;
  return failureFor(function, ++it->second);
}

// Rules are tried in spec order and the first match wins. With "C_Sign=0x5;C_Sign=0x6@2", the
// second call fails with 0x5 because the first rule matches every call.
std::optional<CK_RV> FaultPlan::failureFor(std::string_view function, std::uint64_t call) const {
  for (const auto& rule : rules_) {
    if (rule.function == function && (rule.onlyCall == 0 || rule.onlyCall == call)) return rule.rv;
  }
  return std::nullopt;
}

namespace {

// at is the crash point to die at; passed counts the crash points reached since the last reset.
struct CrashPlan {
  std::uint64_t at = 0;  // 0: never
  std::uint64_t passed = 0;
};

// A function-local static, set up once on first use. A value that does not parse becomes 0, which
// disables crash points.
CrashPlan& crashPlan() {
  static CrashPlan plan = [] {
    CrashPlan fresh;
    const char* text = std::getenv("SOFTKEY_CRASH_AT");
    if (text != nullptr) fresh.at = number<std::uint64_t>(text, 10).value_or(0);
    return fresh;
  }();
  return plan;
}

}  // namespace

void crashPoint(std::string_view where) {
  CrashPlan& plan = crashPlan();
  // passed moves only while crash points are enabled. With at=3, the third call kills the process.
  if (plan.at == 0 || ++plan.passed != plan.at) return;
  std::fprintf(stderr, "softkey: crash point %llu: %.*s\n", static_cast<unsigned long long>(plan.passed),
               static_cast<int>(where.size()), where.data());
  // Flushed so the line naming the point is written out; SIGKILL cannot be caught, and nothing
  // runs after it.
  std::fflush(stderr);
  ::raise(SIGKILL);
}

// Re-reads the variable, so a new value takes effect and counting restarts from zero.
void resetCrashPoints() {
  CrashPlan& plan = crashPlan();
  const char* text = std::getenv("SOFTKEY_CRASH_AT");
  plan.at = text == nullptr ? 0 : number<std::uint64_t>(text, 10).value_or(0);
  plan.passed = 0;
}

}  // namespace vz::softkey
