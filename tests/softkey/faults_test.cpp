// Fault injection: SOFTKEY_FAULT as other components' tests rely on it.
#include <gtest/gtest.h>

#include "softkey/faults.h"
#include "tests/softkey/p11_test_util.h"
#include "tests/support/softkey_fixture.h"

namespace vz::softkey::test {
namespace {

using vz::test::ScopedEnv;
using vz::test::SoftKeyDir;
using vz::test::SoftKeySpec;

// Rules are separated by ';'. Spaces around a rule are trimmed and empty rules are skipped. Each
// rule is function=code with an optional @n. An unknown function, an unknown code name, @0 and a
// rule without '=' are reported in problems and dropped, while the other rules still apply.
TEST(FaultPlan, ParsesRulesAndSkipsWhatItCannotRead) {
  std::vector<std::string> problems;
  FaultPlan plan = FaultPlan::parse(
      " C_Login=CKR_DEVICE_ERROR ; C_Sign=0x30@2;C_Sign=CKR_GENERAL_ERROR@3;;C_Nonsense=CKR_OK;C_Login=CKR_NOPE;"
      "C_Sign=CKR_OK@0;C_Decrypt;C_GetInfo=1A0",
      &problems);
  EXPECT_EQ(problems, (std::vector<std::string>{"C_Nonsense=CKR_OK", "C_Login=CKR_NOPE", "C_Sign=CKR_OK@0",
                                                "C_Decrypt"}));
  const struct {
    const char* function;
    std::optional<CK_RV> rv;
  } calls[] = {
      {"C_Login", CKR_DEVICE_ERROR}, {"C_Login", CKR_DEVICE_ERROR},  // every call
      {"C_Sign", std::nullopt},      {"C_Sign", 0x30},                // the second only
      {"C_Sign", CKR_GENERAL_ERROR}, {"C_Sign", std::nullopt},
      {"C_GetInfo", 0x1A0},          {"C_Finalize", std::nullopt},
  };
  // Calls are counted per function name. For C_Sign, @2 fails the second call and @3 the third,
  // and the fourth passes. A rule without @ hits every call. 1A0 is read as hex without a prefix.
  // A function with no rule gives nullopt.
  for (const auto& call : calls) EXPECT_EQ(plan.onCall(call.function), call.rv) << call.function;
}

TEST(FaultInjection, FailsEveryCallOrTheNthCall) {
  SoftKeyDir keys;
  keys.createKey(plainKey());
  // C_GetTokenInfo fails only on its second call, while C_OpenSession fails every time.
  ScopedEnv fault("SOFTKEY_FAULT", "C_GetTokenInfo=CKR_DEVICE_ERROR@2;C_OpenSession=CKR_TOKEN_NOT_PRESENT");
  Module module;
  const CK_SLOT_ID slot = module.slots().at(0);
  CK_TOKEN_INFO info{};
  EXPECT_CKR(CKR_OK, module->C_GetTokenInfo(slot, &info));
  EXPECT_CKR(CKR_DEVICE_ERROR, module->C_GetTokenInfo(slot, &info));
  EXPECT_CKR(CKR_OK, module->C_GetTokenInfo(slot, &info));
  CK_SESSION_HANDLE session = CK_INVALID_HANDLE;
  for (int i = 0; i < 3; ++i) {
    EXPECT_CKR(CKR_TOKEN_NOT_PRESENT,
               module->C_OpenSession(slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &session));
  }
}

TEST(FaultInjection, IsReReadWithCountersResetAtEachInitialize) {
  SoftKeyDir keys;
  keys.createKey(plainKey());
  // Wrapping the variable in an optional lets reset() remove it partway through the test.
  std::optional<ScopedEnv> fault(std::in_place, "SOFTKEY_FAULT", "C_GetSlotList=CKR_HOST_MEMORY@1");
  Module module;
  CK_ULONG count = 0;
  EXPECT_CKR(CKR_HOST_MEMORY, module->C_GetSlotList(CK_TRUE, nullptr, &count));
  EXPECT_CKR(CKR_OK, module->C_GetSlotList(CK_TRUE, nullptr, &count));
  // Finalize followed by Initialize re-reads SOFTKEY_FAULT and zeroes the counts, so @1 hits the
  // first call again.
  ASSERT_CKR(CKR_OK, module->C_Finalize(nullptr));
  ASSERT_CKR(CKR_OK, module->C_Initialize(nullptr));
  EXPECT_CKR(CKR_HOST_MEMORY, module->C_GetSlotList(CK_TRUE, nullptr, &count)) << "counting starts again";
  fault.reset();
  ASSERT_CKR(CKR_OK, module->C_Finalize(nullptr));
  ASSERT_CKR(CKR_OK, module->C_Initialize(nullptr));
  EXPECT_CKR(CKR_OK, module->C_GetSlotList(CK_TRUE, nullptr, &count)) << "the rule is gone with the variable";
}

// A library may keep the module initialised for its whole life: a rule set
// meanwhile applies from the next call, counted from there.
TEST(FaultInjection, AVariableChangedWhileInitialisedAppliesAtTheNextCall) {
  SoftKeyDir keys;
  keys.createKey(plainKey());
  Module module;
  CK_ULONG count = 0;
  // The module starts with no rule in force, so this first call passes.
  EXPECT_CKR(CKR_OK, module->C_GetSlotList(CK_TRUE, nullptr, &count));
  {
    // The rule is set while the module is initialised, and the next call counts as call one for
    // it.
    ScopedEnv fault("SOFTKEY_FAULT", "C_GetSlotList=CKR_HOST_MEMORY@1");
    EXPECT_CKR(CKR_HOST_MEMORY, module->C_GetSlotList(CK_TRUE, nullptr, &count));
    EXPECT_CKR(CKR_OK, module->C_GetSlotList(CK_TRUE, nullptr, &count));
  }
  EXPECT_CKR(CKR_OK, module->C_GetSlotList(CK_TRUE, nullptr, &count)) << "the rule is gone with the variable";
}

TEST(FaultInjection, InitializeCountsFromTheModulesLoad) {
  SoftKeyDir keys;
  // A fresh process: its module counts C_Initialize calls from its load, across finalisations.
  const auto child = [](const std::string& rules) {
    // The child prints the results of its four C_Initialize calls on one line; the rule text is
    // shell-quoted because it may be empty.
    std::string output;
    const int status = vz::test::run("SOFTKEY_FAULT=" + vz::test::shellQuote(rules) + " " +
                                         vz::test::shellQuote(childProgram().string()) + " " +
                                         vz::test::shellQuote(vz::test::softkeyModule().string()) + " init-sequence 4",
                                     &output);
    EXPECT_EQ(status, 0) << output;
    return output;
  };
  // @3 fails only the third initialisation, so the count carries across finalisation within one
  // process.
  EXPECT_EQ(child("C_Initialize=CKR_DEVICE_ERROR@3"), "CKR_OK CKR_OK CKR_DEVICE_ERROR CKR_OK\n");
  EXPECT_EQ(child("C_Initialize=CKR_CANT_LOCK"), "CKR_CANT_LOCK CKR_CANT_LOCK CKR_CANT_LOCK CKR_CANT_LOCK\n");
  // An empty variable means there are no rules.
  EXPECT_EQ(child(""), "CKR_OK CKR_OK CKR_OK CKR_OK\n");
}

TEST(FaultInjection, AFailingCallDoesNothingElse) {
  SoftKeyDir keys;
  keys.createKey(plainKey());
  // The numeric C_SetPIN code is the one the test expects back as CKR_PIN_INCORRECT below.
  ScopedEnv fault("SOFTKEY_FAULT", "C_CreateObject=CKR_DEVICE_MEMORY@1;C_SetPIN=0x000000A0@1;C_Login=CKR_PIN_LOCKED@1");
  Module module;
  const CK_SLOT_ID slot = module.slots().at(0);
  const CK_SESSION_HANDLE session = module.open(slot);
  CK_OBJECT_HANDLE object = CK_INVALID_HANDLE;
  EXPECT_CKR(CKR_DEVICE_MEMORY, module.createData(session, "file", {1, 2, 3}, &object));
  EXPECT_TRUE(module.find(session).empty()) << "nothing was created";
  EXPECT_CKR(CKR_PIN_INCORRECT, module.setPin(session, "12345678", "12345678"));
  // A real wrong PIN would be counted; the injected failure must not touch the counter or set the
  // low-count flag.
  EXPECT_EQ(module.tokenInfo(slot).flags & CKF_USER_PIN_COUNT_LOW, 0u) << "no wrong try was counted";
  EXPECT_CKR(CKR_PIN_LOCKED, module.login(session, "12345678"));
  EXPECT_EQ(module.state(session), CKS_RW_PUBLIC_SESSION) << "nobody logged in";
  // The @1 rules are spent, so the same calls now succeed.
  EXPECT_CKR(CKR_OK, module.createData(session, "file", {1, 2, 3}, &object));
  EXPECT_CKR(CKR_OK, module.login(session, "12345678"));
}

}  // namespace
}  // namespace vz::softkey::test
