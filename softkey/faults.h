// Fault injection for tests: SOFTKEY_FAULT holds rules separated by ";", each
// "C_Name=RV" (every call of C_Name fails with RV) or "C_Name=RV@N" (only the
// N-th call, counted from 1). RV is a CKR_ name or a hexadecimal number. A
// failing call returns RV and does nothing else.
#pragma once

#include <p11-kit/pkcs11.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vz::softkey {

class FaultPlan {
 public:
  // Rules that do not parse are skipped; their text goes to problems.
  static FaultPlan parse(std::string_view spec, std::vector<std::string>* problems);
  // From the environment; reports unreadable rules on stderr.
  static FaultPlan fromEnvironment();

  // Counts one call of function; the value to fail it with, if any.
  std::optional<CK_RV> onCall(std::string_view function);
  // The value to fail the given call of function with, if any (for a caller
  // that keeps its own count).
  std::optional<CK_RV> failureFor(std::string_view function, std::uint64_t call) const;

  bool empty() const { return rules_.empty(); }

 private:
  struct Rule {
    std::string function;
    CK_RV rv = CKR_OK;
    std::uint64_t onlyCall = 0;  // 0: every call
  };
  std::vector<Rule> rules_;
  std::map<std::string, std::uint64_t, std::less<>> calls_;
};

// Crash points for tests: with SOFTKEY_CRASH_AT=N in the environment the
// process kills itself (SIGKILL, after naming the point on stderr) at the N-th
// crash point it passes, counted from the last resetCrashPoints (the module
// calls it at every C_Initialize, which re-reads the variable). Without the
// variable a crash point does nothing.
void crashPoint(std::string_view where);
void resetCrashPoints();

// A CKR_ name or a hexadecimal number ("0x30" or "30").
std::optional<CK_RV> parseReturnValue(std::string_view text);

}  // namespace vz::softkey
