// PIN checks, retry counters and locks, through C_SetPIN and C_Login.
#include <gtest/gtest.h>

#include "tests/softkey/p11_test_util.h"
#include "tests/support/softkey_fixture.h"

namespace vz::softkey::test {
namespace {

using vz::test::SoftKeyDir;
using vz::test::SoftKeySpec;

constexpr const char* kPin = "12345678";
// Masks the token info down to the three user PIN flags, so pinFlags() compares only the counter
// state and ignores flags such as CKF_RNG or CKF_LOGIN_REQUIRED that the token also reports.
constexpr CK_FLAGS kPinFlags = CKF_USER_PIN_COUNT_LOW | CKF_USER_PIN_FINAL_TRY | CKF_USER_PIN_LOCKED;

class PinTest : public ::testing::Test {
 protected:
  // Each test gets its own key directory holding one key with three user PIN tries, a fresh module
  // and one read-write session on that key's slot.
  void SetUp() override {
    SoftKeySpec spec;
    spec.serial = "PIN-KEY";
    spec.pinRetries = 3;
    spec.enrol = false;
    keys.createKey(spec);
    module = std::make_unique<Module>();
    slot = module->slotOf("PIN-KEY");
    session = module->open(slot);
  }
  CK_FLAGS pinFlags() const { return module->tokenInfo(slot).flags & kPinFlags; }
  // The way Olbrith verifies a PIN: change it to itself without logging in.
  CK_RV verify(const std::string& pin) const { return module->setPin(session, pin, pin); }

  SoftKeyDir keys;
  std::unique_ptr<Module> module;
  CK_SLOT_ID slot = 0;
  CK_SESSION_HANDLE session = CK_INVALID_HANDLE;
};

TEST_F(PinTest, SetPinToItselfVerifiesWithoutLoggingIn) {
  EXPECT_CKR(CKR_OK, verify(kPin));
  EXPECT_EQ(module->state(session), CKS_RW_PUBLIC_SESSION);
  EXPECT_CKR(CKR_PIN_INCORRECT, verify("999"));
  EXPECT_CKR(CKR_OK, module->login(session, kPin)) << "the PIN is unchanged";
}

// With three tries, the first wrong PIN already sets COUNT_LOW (2 left). The second adds FINAL_TRY
// (1 left). The third swaps FINAL_TRY for LOCKED (0 left). A right PIN before the lock puts the
// count back to 3 and clears all three flags.
TEST_F(PinTest, WrongPinsCountDownToALockAndARightOneResets) {
  struct Step {
    const char* pin;
    CK_RV rv;
    CK_FLAGS flags;
    unsigned triesLeft;
  };
  const Step steps[] = {
      {"00000000", CKR_PIN_INCORRECT, CKF_USER_PIN_COUNT_LOW, 2},
      {kPin, CKR_OK, 0, 3},  // a right PIN starts the count afresh
      {"00000000", CKR_PIN_INCORRECT, CKF_USER_PIN_COUNT_LOW, 2},
      {"00000000", CKR_PIN_INCORRECT, CKF_USER_PIN_COUNT_LOW | CKF_USER_PIN_FINAL_TRY, 1},
      {"00000000", CKR_PIN_INCORRECT, CKF_USER_PIN_COUNT_LOW | CKF_USER_PIN_LOCKED, 0},
      {kPin, CKR_PIN_LOCKED, CKF_USER_PIN_COUNT_LOW | CKF_USER_PIN_LOCKED, 0},  // even the right one
  };
  // Each step checks the return code, the flags the module reports and the count the fixture reads
  // from the key file, so the three must agree after every try.
  for (const auto& step : steps) {
    SCOPED_TRACE(step.pin);
    EXPECT_CKR(step.rv, verify(step.pin));
    EXPECT_EQ(pinFlags(), step.flags);
    EXPECT_EQ(keys.userPinTriesLeft("PIN-KEY"), step.triesLeft) << "on disk, for every process";
  }
  // The lock set through C_SetPIN also refuses C_Login, because both calls share one counter.
  EXPECT_CKR(CKR_PIN_LOCKED, module->login(session, kPin));
}

TEST_F(PinTest, LoginCountsWrongPinsTheSameWay) {
  EXPECT_CKR(CKR_PIN_INCORRECT, module->login(session, "00000000"));
  EXPECT_CKR(CKR_PIN_INCORRECT, verify("11111111"));
  // One wrong C_Login and one wrong C_SetPIN take 3 tries down to 1, which is why FINAL_TRY is set
  // along with COUNT_LOW.
  EXPECT_EQ(pinFlags(), CKF_USER_PIN_COUNT_LOW | CKF_USER_PIN_FINAL_TRY) << "one count for both ways in";
  EXPECT_CKR(CKR_OK, module->login(session, kPin));
  EXPECT_EQ(pinFlags(), 0u);
  // A second login of the same user is refused. C_Logout then succeeds once and fails the second
  // time, because no user is logged in any more.
  EXPECT_CKR(CKR_USER_ALREADY_LOGGED_IN, module->login(session, kPin));
  EXPECT_CKR(CKR_OK, (*module)->C_Logout(session));
  EXPECT_CKR(CKR_USER_NOT_LOGGED_IN, (*module)->C_Logout(session));
}

TEST_F(PinTest, AReadOnlySessionCannotSetThePin) {
  // Passing false opens a read-only session. C_SetPIN is refused there with CKR_SESSION_READ_ONLY.
  const CK_SESSION_HANDLE readOnly = module->open(slot, false);
  EXPECT_CKR(CKR_SESSION_READ_ONLY, module->setPin(readOnly, kPin, kPin));
  EXPECT_EQ(pinFlags(), 0u) << "nothing was counted";
}

// The token allows PINs of 4 to 64 bytes: "123" is one byte short and 65 sevens are one byte over.
// The accepted PIN is four three-byte UTF-8 characters plus four digits, 16 bytes in all.
TEST_F(PinTest, ChangesThePinWithinTheLengthLimits) {
  EXPECT_CKR(CKR_PIN_LEN_RANGE, module->setPin(session, kPin, "123"));
  EXPECT_CKR(CKR_PIN_LEN_RANGE, module->setPin(session, kPin, std::string(65, '7')));
  EXPECT_CKR(CKR_OK, module->setPin(session, kPin, "新的口令2024"));
  EXPECT_CKR(CKR_PIN_INCORRECT, module->login(session, kPin));
  EXPECT_CKR(CKR_OK, module->login(session, "新的口令2024"));
}

// Three wrong verifies use up all three tries, so the user PIN is locked before the officer logs
// in.
TEST_F(PinTest, TheSecurityOfficerUnlocksTheUserPin) {
  for (int i = 0; i < 3; ++i) verify("00000000");
  ASSERT_EQ(pinFlags() & CKF_USER_PIN_LOCKED, CKF_USER_PIN_LOCKED);
  // The SO can still log in while the user PIN is locked.
  ASSERT_CKR(CKR_OK, module->login(session, "87654321", CKU_SO));
  std::string fresh = "24682468";
  // C_InitPIN gives the user a new PIN, and once the SO logs out the flags read 0: the lock and
  // the counter are both cleared.
  EXPECT_CKR(CKR_OK, (*module)->C_InitPIN(session, reinterpret_cast<CK_UTF8CHAR*>(fresh.data()), fresh.size()));
  ASSERT_CKR(CKR_OK, (*module)->C_Logout(session));
  EXPECT_EQ(pinFlags(), 0u);
  EXPECT_CKR(CKR_OK, module->login(session, fresh));
}

TEST_F(PinTest, LoginStatesFollowTheStandard) {
  const CK_SESSION_HANDLE readOnly = module->open(slot, false);
  // An SO login is refused while any read-only session is open on the token.
  EXPECT_CKR(CKR_SESSION_READ_ONLY_EXISTS, module->login(session, "87654321", CKU_SO));
  // User type 7 is neither CKU_USER nor CKU_SO.
  EXPECT_CKR(CKR_USER_TYPE_INVALID, module->login(session, kPin, 7));
  // A user login is allowed from a read-only session. It moves that session to
  // CKS_RO_USER_FUNCTIONS and the read-write session to CKS_RW_USER_FUNCTIONS.
  EXPECT_CKR(CKR_OK, module->login(readOnly, kPin));
  EXPECT_EQ(module->state(readOnly), CKS_RO_USER_FUNCTIONS);
  EXPECT_EQ(module->state(session), CKS_RW_USER_FUNCTIONS) << "a login holds for all the application's sessions";
  // While the user is logged in, an SO login is refused.
  EXPECT_CKR(CKR_USER_ANOTHER_ALREADY_LOGGED_IN, module->login(session, "87654321", CKU_SO));
  // A null PIN with a nonzero length is refused without being read.
  EXPECT_CKR(CKR_ARGUMENTS_BAD, (*module)->C_Login(session, CKU_USER, nullptr, 8));
}

// Closing the only session ends the login, so the next session opens in the public state.
TEST_F(PinTest, ClosingTheLastSessionLogsOut) {
  ASSERT_CKR(CKR_OK, module->login(session, kPin));
  ASSERT_CKR(CKR_OK, (*module)->C_CloseSession(session));
  const CK_SESSION_HANDLE next = module->open(slot);
  EXPECT_EQ(module->state(next), CKS_RW_PUBLIC_SESSION);
}

}  // namespace
}  // namespace vz::softkey::test
