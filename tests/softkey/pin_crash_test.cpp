// A caller killed anywhere inside C_Login or C_SetPIN never dodges the PIN
// counter: a wrong try is on disk before the caller can learn the answer, and
// a right PIN leaves the key whole (old or new PIN, private objects readable).
//
// The calls run in softkey_test_child with SOFTKEY_CRASH_AT=N, which kills it
// at the N-th crash point of the module (each side of every key file write,
// the PIN check, the new PIN record), for N = 1, 2, ... until a call ends.
#include <gtest/gtest.h>

#include "tests/softkey/p11_test_util.h"
#include "tests/support/softkey_fixture.h"
#include "tests/support/test_env.h"

namespace vz::softkey::test {
namespace {

using vz::test::SoftKeyDir;

constexpr const char* kSerial = "CRASH-KEY";
constexpr const char* kPin = "12345678";
constexpr const char* kNewPin = "24682468";
constexpr const char* kCheckPoint = "a PIN was checked";
constexpr unsigned kRetries = 60;
const Bytes kSecret(48, 0x3C);

struct ChildRun {
  bool crashed = false;
  std::string point;   // where it was killed
  std::string output;  // the call's result when it ended
};

ChildRun runChild(int crashAt, const std::vector<std::string>& args) {
  std::string command = "SOFTKEY_CRASH_AT=" + std::to_string(crashAt) + " " +
                        vz::test::shellQuote(childProgram().string()) + " " +
                        vz::test::shellQuote(vz::test::softkeyModule().string());
  for (const auto& arg : args) command += " " + vz::test::shellQuote(arg);
  ChildRun result;
  vz::test::run(command, &result.output);
  const std::string marker = "softkey: crash point " + std::to_string(crashAt) + ": ";
  const auto at = result.output.find(marker);
  if (at != std::string::npos) {
    result.crashed = true;
    result.point = result.output.substr(at + marker.size());
    result.point = result.point.substr(0, result.point.find('\n'));
  }
  return result;
}

CK_RV loginWith(const std::string& pin) {
  Module module;
  return module.login(module.open(module.slotOf(kSerial)), pin);
}

// The private object, read after a login with pin; empty when it cannot be.
Bytes secretWith(const std::string& pin) {
  Module module;
  const CK_SESSION_HANDLE session = module.open(module.slotOf(kSerial));
  if (module.login(session, pin) != CKR_OK) return {};
  std::string label = "secret";
  const auto found = module.find(session, {{CKA_LABEL, label.data(), label.size()}});
  return found.size() == 1 ? module.attribute(session, found[0], CKA_VALUE) : Bytes{};
}

class PinCrash : public ::testing::Test {
 protected:
  void SetUp() override {
    vz::test::SoftKeySpec spec = plainKey(kSerial);
    spec.pinRetries = kRetries;
    keys.createKey(spec);
    Module module;
    const CK_SESSION_HANDLE session = module.open(module.slotOf(kSerial));
    ASSERT_CKR(CKR_OK, module.login(session, kPin));
    CK_OBJECT_CLASS dataClass = CKO_DATA;
    CK_BBOOL yes = CK_TRUE;
    std::string label = "secret";
    CK_ATTRIBUTE attributes[] = {{CKA_CLASS, &dataClass, sizeof dataClass},
                                 {CKA_TOKEN, &yes, sizeof yes},
                                 {CKA_PRIVATE, &yes, sizeof yes},
                                 {CKA_LABEL, label.data(), label.size()},
                                 {CKA_VALUE, const_cast<std::uint8_t*>(kSecret.data()), kSecret.size()}};
    CK_OBJECT_HANDLE object = CK_INVALID_HANDLE;
    ASSERT_CKR(CKR_OK, module->C_CreateObject(session, attributes, std::size(attributes), &object));
  }
  unsigned triesLeft() { return keys.userPinTriesLeft(kSerial); }

  // Runs the wrong-PIN call once per crash point, then to its end.
  void expectEveryWrongTryCounted(const std::vector<std::string>& call) {
    bool checked = false;
    for (int point = 1;; ++point) {
      ASSERT_LT(point, 50) << "the call never ended";
      const unsigned before = triesLeft();
      const ChildRun child = runChild(point, call);
      const unsigned after = triesLeft();
      if (!child.crashed) {
        EXPECT_NE(child.output.find("CKR_PIN_INCORRECT"), std::string::npos) << child.output;
        EXPECT_EQ(after, before - 1);
        break;
      }
      SCOPED_TRACE("killed at " + std::to_string(point) + ": " + child.point);
      checked = checked || child.point == kCheckPoint;
      if (checked) {
        EXPECT_EQ(after, before - 1) << "the caller could know the answer: the try must be counted";
      } else {
        EXPECT_TRUE(after == before || after == before - 1);
      }
    }
    EXPECT_TRUE(checked) << "no run was killed at the PIN check";
  }

  SoftKeyDir keys;
};

TEST_F(PinCrash, AWrongLoginIsCountedWhereverTheCallerDies) {
  expectEveryWrongTryCounted({"login", kSerial, "00000000"});
  EXPECT_EQ(secretWith(kPin), kSecret);
}

TEST_F(PinCrash, AWrongOldPinInSetPinIsCountedWhereverTheCallerDies) {
  expectEveryWrongTryCounted({"setpin", kSerial, "00000000", kNewPin});
  EXPECT_CKR(CKR_PIN_INCORRECT, loginWith(kNewPin));
  EXPECT_EQ(secretWith(kPin), kSecret);
}

TEST_F(PinCrash, ARightLoginKilledAnywhereCostsAtMostOneTry) {
  for (int point = 1;; ++point) {
    ASSERT_LT(point, 50) << "the call never ended";
    const ChildRun child = runChild(point, {"login", kSerial, kPin});
    SCOPED_TRACE("killed at " + std::to_string(point) + ": " + child.point);
    const unsigned after = triesLeft();
    EXPECT_TRUE(after == kRetries || after == kRetries - 1) << after;
    if (!child.crashed) {
      EXPECT_NE(child.output.find("CKR_OK"), std::string::npos) << child.output;
      EXPECT_EQ(after, kRetries) << "a right PIN gives its try back";
      break;
    }
    ASSERT_CKR(CKR_OK, loginWith(kPin)) << "and the count starts afresh";
  }
}

TEST_F(PinCrash, ASetPinKilledAnywhereLeavesTheOldOrTheNewPinWithTheObjects) {
  bool sawNew = false;
  for (int point = 1;; ++point) {
    ASSERT_LT(point, 50) << "the call never ended";
    const ChildRun child = runChild(point, {"setpin", kSerial, kPin, kNewPin});
    SCOPED_TRACE("killed at " + std::to_string(point) + ": " + child.point);
    const Bytes withNew = secretWith(kNewPin);
    const bool isNew = !withNew.empty();
    EXPECT_EQ(isNew ? withNew : secretWith(kPin), kSecret) << "one of the PINs opens the private object";
    if (!child.crashed) {
      EXPECT_NE(child.output.find("CKR_OK"), std::string::npos) << child.output;
      EXPECT_TRUE(isNew);
      break;
    }
    if (isNew) {  // back to the old PIN for the next point
      sawNew = true;
      Module module;
      ASSERT_CKR(CKR_OK, module.setPin(module.open(module.slotOf(kSerial)), kNewPin, kPin));
    }
  }
  EXPECT_TRUE(sawNew) << "a kill after the new PIN's write leaves the new PIN";
  EXPECT_CKR(CKR_PIN_INCORRECT, loginWith(kPin));
  EXPECT_EQ(triesLeft(), kRetries - 1);
}

}  // namespace
}  // namespace vz::softkey::test
