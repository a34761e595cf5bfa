// The private keys on the USB key: the PIN window, refused and locked PINs,
// the key's login kept per key until the key refuses it, loses it or is gone,
// and the module shared with the token store that holds a key open in the
// same process.
#include "common/config.h"
#include "common/pkcs11_module.h"
#include "tests/crypto/pellix_test_util.h"
#include "tests/support/softkey_fixture.h"
#include "tokenstore/Olbrith.h"

namespace {

using namespace vz::test::pellix;
using vz::ui::Answer;
using vz::ui::testing::Operator;

constexpr char kPin[] = "12345678";

void sign() {
  Bytes out(5000);
  std::uint32_t length = 5000;
  ORVSignData(data("abc"), 3, nullptr, 0, out.data(), &length);
}

// The module as another user in the process reaches it directly (not
// through p11-kit): what it does to the token's login or sessions, Pellix
// finds on its next call.
class BehindPellix {
 public:
  BehindPellix() {
    std::string error;
    module_ = vz::Pkcs11Module::load(vz::config::pkcs11ModulePath(), &error);
    if (!module_) throw std::runtime_error(error);
    const CK_RV rv = p11()->C_Initialize(nullptr);
    if (rv != CKR_OK && rv != CKR_CRYPTOKI_ALREADY_INITIALIZED) throw std::runtime_error("C_Initialize");
    CK_ULONG count = 1;
    if (p11()->C_GetSlotList(CK_TRUE, &slot_, &count) != CKR_OK || count != 1) throw std::runtime_error("slots");
    if (p11()->C_OpenSession(slot_, CKF_SERIAL_SESSION, nullptr, nullptr, &session_) != CKR_OK) {
      throw std::runtime_error("C_OpenSession");
    }
  }
  CK_FUNCTION_LIST* p11() const { return module_->functions(); }
  void logOut() const { EXPECT_EQ(p11()->C_Logout(session_), CKR_OK); }
  void closeAllSessions() const { EXPECT_EQ(p11()->C_CloseAllSessions(slot_), CKR_OK); }

 private:
  std::unique_ptr<vz::Pkcs11Module> module_;
  CK_SLOT_ID slot_ = 0;
  CK_SESSION_HANDLE session_ = 0;
};

class PellixToken : public ::testing::Test {
 protected:
  void SetUp() override {
    ORVClearCert();
    vz::test::SoftKeySpec spec;
    spec.pinRetries = 3;
    keys.createKey(spec);
    select(PELLIX_KEY_USE_SIGNING);
  }
  void TearDown() override { ORVClearCert(); }
  vz::test::SoftKeyDir keys;
  Operator op;
};

TEST_F(PellixToken, RefusedPinGivesTheKeysTextAndIsNotKept) {
  op.answer(typePin("00000000")).answer(typePin(kPin));
  EXPECT_EQ(failureOf(sign), "验证 USBKEY 的 PIN 码失败：PIN 码不正确 (CKR_PIN_INCORRECT, 0x000000A0)");
  sign();  // asks again and is accepted
  sign();  // kept now
  EXPECT_EQ(op.shown().size(), 2u);
  EXPECT_EQ(op.pending(), 0u);
}

TEST_F(PellixToken, ThePinIsAskedOncePerProcessWhateverTheTokenStoreDoes) {
  op.answer(typePin(kPin));
  sign();
  for (int i = 0; i < 3; ++i) {
    char serial[17] = {};
    char* serials[4] = {serial, nullptr, nullptr, nullptr};
    unsigned long count = 0;
    ASSERT_EQ(ListToken(serials, &count), 1) << "the token store's own initialisation is its own";
    unsigned long session = 0;
    ASSERT_EQ(OpenDevice(&session, serial), 1);
    sign();
    CloseDevice(session);  // finalises the token store's use of the module, not Pellix's
    sign();
  }
  EXPECT_EQ(op.shown().size(), 1u);
}

// The key's login or Pellix's session taken away behind its back: the next
// call starts over, with a new session and the PIN window.
TEST_F(PellixToken, ALostLoginOrSessionStartsOverWithThePin) {
  op.answer(typePin(kPin));
  sign();
  const BehindPellix other;
  other.logOut();
  op.answer(typePin(kPin));
  sign();
  EXPECT_EQ(op.shown().size(), 2u);
  other.closeAllSessions();
  op.answer(typePin(kPin));
  sign();
  sign();
  EXPECT_EQ(op.shown().size(), 3u);
  EXPECT_EQ(op.pending(), 0u);
}

TEST_F(PellixToken, CancelledPinWindowAbandonsTheOperation) {
  op.answer(Reply::press(Answer::Cancel).in(kPinWindow));
  EXPECT_EQ(failureOf(sign), kCancelled);
}

TEST_F(PellixToken, LockedPinIsReportedInTheKeysWords) {
  op.answer(typePin("00000000")).answer(typePin("00000000")).answer(typePin("00000000")).answer(typePin(kPin));
  for (int i = 0; i < 3; ++i) EXPECT_NE(failureOf(sign).find("PIN 码"), std::string::npos);
  EXPECT_EQ(failureOf(sign), "验证 USBKEY 的 PIN 码失败：PIN 码已被锁定 (CKR_PIN_LOCKED, 0x000000A4)");
  EXPECT_EQ(keys.userPinTriesLeft("VZ00000000000001"), 0u);
}

TEST_F(PellixToken, AnUnpluggedKeyLosesItsPin) {
  op.answer(typePin(kPin));
  sign();
  keys.unplug("VZ00000000000001");
  EXPECT_EQ(failureOf(sign), kNoCertificate);
  keys.plug("VZ00000000000001");
  op.answer(typePin(kPin));
  sign();
  EXPECT_EQ(op.shown().size(), 2u);
}

// A signing host holds the key open through the token store while it signs:
// the module is already initialised; signing neither fails on that nor
// finalises the module under the token store's session.
TEST_F(PellixToken, WorksBesideTheTokenStoreHoldingTheKeyOpen) {
  char serial[17] = {};
  char* serials[4] = {serial, nullptr, nullptr, nullptr};
  unsigned long count = 0;
  ASSERT_EQ(ListToken(serials, &count), 1);
  ASSERT_EQ(count, 1u);
  unsigned long session = 0;
  ASSERT_EQ(OpenDevice(&session, serial), 1);
  op.answer(typePin(kPin));
  sign();
  char again[17] = {};
  unsigned long length = 0;
  EXPECT_EQ(GetCardID(session, again, &length), 1);  // the token store's session survived
  EXPECT_STREQ(again, serial);
  EXPECT_EQ(ExistFiles(session, "ORVBmpFile1"), 0);
  CloseDevice(session);
  sign();  // and afterwards on its own again, still logged in
  EXPECT_EQ(op.shown().size(), 1u);
}

}  // namespace
