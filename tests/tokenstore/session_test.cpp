// Enumerating keys, opening one, its serial number and PIN, on the software key.
#include <dlfcn.h>

#include <algorithm>
#include <cctype>
#include <filesystem>

#include "tests/tokenstore/olbrith_fixture.h"

namespace vz::olbrith_test {
namespace {

using vz::test::ScopedEnv;
using vz::test::SoftKeySpec;

// A key with the given serial and retry count and no certificates; these tests need only the
// token.
SoftKeySpec bareKey(const std::string& serial, unsigned retries = 10) {
  SoftKeySpec spec;
  spec.serial = serial;
  spec.pinRetries = retries;
  spec.enrol = false;
  return spec;
}

TEST_F(OlbrithTest, NoKeyIsAnEmptyListNotAnError) {
  SerialBuffers list;
  // count starts at 99 so the test sees ListToken write 0.
  unsigned long count = 99;
  EXPECT_EQ(ListToken(list.pointers.data(), &count), 1);
  EXPECT_EQ(count, 0u);
  EXPECT_TRUE(list.untouched(0));
  unsigned long session = 0;
  // With no key present, opening the first key fails.
  EXPECT_EQ(OpenDevice(&session, ""), 0);
}

TEST_F(OlbrithTest, ListsEverySerialWithItsBlankPadding) {
  keys.createKey(bareKey("SHORT"));
  keys.createKey(bareKey("ABCDEFGHIJKLMNOP"));
  SerialBuffers list;
  unsigned long count = 0;
  ASSERT_EQ(ListToken(list.pointers.data(), &count), 1);
  ASSERT_EQ(count, 2u);
  std::vector<std::string> serials = {list.serial(0), list.serial(1)};
  std::sort(serials.begin(), serials.end());
  // Serials come back as the 16-byte field: a 16-character serial unchanged, a shorter one padded
  // with blanks. Sorting removes any dependence on slot order.
  EXPECT_EQ(serials, (std::vector<std::string>{"ABCDEFGHIJKLMNOP", padded("SHORT")}));
  // Byte 16 is the terminator right after the field.
  EXPECT_EQ(list.buffers[0][16], '\0');
  // With only two keys, the third buffer keeps its fill of #.
  EXPECT_TRUE(list.untouched(2));
}

TEST_F(OlbrithTest, CountsMoreKeysThanTheFourBuffersButWritesOnlyFour) {
  for (int i = 1; i <= 5; ++i) keys.createKey(bareKey("KEY" + std::to_string(i)));
  SerialBuffers list;
  unsigned long count = 0;
  ASSERT_EQ(ListToken(list.pointers.data(), &count), 1);
  // count reports all five keys, but only the four buffers are written; the fifth, the guard,
  // stays untouched.
  EXPECT_EQ(count, 5u);
  for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(list.serial(i).size(), 16u);
  EXPECT_TRUE(list.untouched(4));
}

TEST_F(OlbrithTest, OpensByExactSerialPrefixOrTheFirstKey) {
  keys.createKey(bareKey("ALPHA0001"));
  keys.createKey(bareKey("BETA0002"));
  struct Case {
    std::string serial;
    bool opens;
    std::string opened;
  };
  // The exact padded serial and a prefix both open a key; an unknown serial fails, and so does one
  // longer than the 16-byte field, even though it starts with a real serial.
  const Case cases[] = {
      {padded("BETA0002"), true, padded("BETA0002")},  // the string ListToken gives
      {"ALPHA", true, padded("ALPHA0001")},             // a prefix
      {"GAMMA", false, ""},
      {padded("BETA0002") + "X", false, ""},  // longer than the serial field
  };
  for (const auto& c : cases) {
    unsigned long session = 0;
    ASSERT_EQ(OpenDevice(&session, c.serial.c_str()), c.opens ? 1 : 0) << c.serial;
    if (!c.opens) continue;
    // 17 bytes: the 16-byte serial plus its terminator.
    char serial[17] = {};
    unsigned long length = 0;
    EXPECT_EQ(GetCardID(session, serial, &length), 1);
    EXPECT_EQ(std::string(serial), c.opened);
    CloseDevice(session);
  }
  unsigned long session = 0;
  EXPECT_EQ(OpenDevice(&session, ""), 1) << "the empty serial opens the first readable key";
}

TEST_F(OlbrithTest, ListingWhileAKeyIsOpenFailsAndLeavesTheSessionUsable) {
  keys.createKey(bareKey("OPEN0001"));
  const unsigned long session = open("OPEN0001");
  SerialBuffers list;
  unsigned long count = 0;
  // ListToken is refused while a device is open, and so is a second OpenDevice; the open session
  // keeps working, and after CloseDevice listing succeeds again.
  EXPECT_EQ(ListToken(list.pointers.data(), &count), 0);
  unsigned long second = 0;
  EXPECT_EQ(OpenDevice(&second, "OPEN0001"), 0) << "a second OpenDevice without CloseDevice";
  char serial[17] = {};
  unsigned long length = 0;
  EXPECT_EQ(GetCardID(session, serial, &length), 1);
  EXPECT_EQ(CloseDevice(session), 1);
  EXPECT_EQ(ListToken(list.pointers.data(), &count), 1);
  EXPECT_EQ(count, 1u);
}

TEST_F(OlbrithTest, GetCardIdAcceptsOnlyTheOpenHandle) {
  keys.createKey(bareKey("CARD0001"));
  const unsigned long first = open();
  char serial[17];
  unsigned long length = 12345;
  ASSERT_EQ(GetCardID(first, serial, &length), 1);
  EXPECT_EQ(length, 16u) << "set whatever the caller put there";
  EXPECT_EQ(std::string(serial), padded("CARD0001"));
  // Any handle other than the open one is refused.
  EXPECT_EQ(GetCardID(first + 1, serial, &length), 0);
  CloseDevice(first);
  EXPECT_EQ(GetCardID(first, serial, &length), 0) << "after CloseDevice";
  const unsigned long second = open();
  EXPECT_EQ(GetCardID(second, serial, &length), 1);
  // A new open may return the same handle value, so the old handle is checked only when it
  // differs.
  if (second != first) {
    EXPECT_EQ(GetCardID(first, serial, &length), 0);
  }
}

TEST_F(OlbrithTest, GetCardIdBeforeAnyOpenDeviceFails) {
  keys.createKey(bareKey("FRESH001"));
  // A private copy of the library starts with its own, empty open-device state.
  const auto copy = keys.path() / "libOlbrith-copy.so";
  // The copy loaded with dlopen has its own static state, apart from the library linked into the
  // test.
  std::filesystem::copy_file(vz::test::libDir() / "libOlbrith.so", copy);
  void* library = dlopen(copy.c_str(), RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(library, nullptr) << dlerror();
  auto getCardId = reinterpret_cast<decltype(&GetCardID)>(dlsym(library, "GetCardID"));
  char serial[17] = {};
  unsigned long length = 0;
  // The call fails and leaves length at 0.
  EXPECT_EQ(getCardId(0, serial, &length), 0);
  EXPECT_EQ(length, 0u);
  dlclose(library);
}

TEST_F(OlbrithTest, VerifyPinChecksWithoutChangingAndCountsRetries) {
  SoftKeySpec spec = bareKey("PIN00001", 3);
  keys.createKey(spec);
  const unsigned long session = open();
  const std::string right = spec.userPin;
  // The PIN goes as raw bytes with its length in an unsigned char, without a terminator.
  auto verify = [&](const std::string& pin) {
    return VerifyPin(session, reinterpret_cast<const unsigned char*>(pin.data()), static_cast<unsigned char>(pin.size()));
  };
  EXPECT_EQ(verify(right), 1);
  EXPECT_EQ(verify(right), 1) << "the PIN stayed the same";
  EXPECT_EQ(verify("123"), 0);
  EXPECT_EQ(verify("000000"), 0);
  // A right PIN between wrong ones resets the counter, so three further wrong PINs are needed to
  // lock a key created with 3 retries.
  EXPECT_EQ(verify(right), 1) << "a right PIN resets the count";
  for (int i = 0; i < 3; ++i) EXPECT_EQ(verify("999"), 0);
  // Once the key is locked, even the right PIN fails.
  EXPECT_EQ(verify(right), 0) << "locked after three wrong PINs";
  // A null PIN pointer fails even with a nonzero length.
  EXPECT_EQ(VerifyPin(session, nullptr, 4), 0);
}

TEST_F(OlbrithTest, AMissingModuleFailsEveryCallAndSaysWhyOnce) {
  const std::string tried = (keys.path() / "no-such-module.so").string();
  // The path names a file in the key directory that does not exist.
  ScopedEnv module("VIDOZOZIR_PKCS11_MODULE", tried);
  // The module is loaded once per process; a private copy of the library loads afresh.
  const auto copy = keys.path() / "libOlbrith-copy.so";
  std::filesystem::copy_file(vz::test::libDir() / "libOlbrith.so", copy);
  ::testing::internal::CaptureStderr();
  // Stderr capture starts before the dlopen, so it covers anything the copy prints while it loads
  // or during the calls.
  void* library = dlopen(copy.c_str(), RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(library, nullptr) << dlerror();
  auto listToken = reinterpret_cast<decltype(&ListToken)>(dlsym(library, "ListToken"));
  auto openDevice = reinterpret_cast<decltype(&OpenDevice)>(dlsym(library, "OpenDevice"));
  auto existFiles = reinterpret_cast<decltype(&ExistFiles)>(dlsym(library, "ExistFiles"));
  auto closeDevice = reinterpret_cast<decltype(&CloseDevice)>(dlsym(library, "CloseDevice"));
  SerialBuffers list;
  unsigned long count = 7;
  unsigned long session = 0;
  // Each export fails, while CloseDevice with nothing open still reports success.
  EXPECT_EQ(listToken(list.pointers.data(), &count), 0);
  EXPECT_EQ(openDevice(&session, ""), 0);
  EXPECT_EQ(existFiles(1, "ORVBmpFile1"), 0);
  EXPECT_EQ(closeDevice(0), 1);
  const std::string said = ::testing::internal::GetCapturedStderr();
  dlclose(library);
  // One line for the person who set the path: who speaks, the path tried and the loader's reason.
  EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 1) << said;
  EXPECT_TRUE(said.starts_with("libOlbrith-copy.so: ")) << said;
  EXPECT_NE(said.find(tried), std::string::npos) << said;
  EXPECT_NE(said.find("No such file or directory"), std::string::npos) << said;
}

// Failures of the module on the way: what each export reports, and that the
// module is left finalised (a later ListToken works).
struct FaultCase {
  // fault is the SOFTKEY_FAULT value; listResult and openResult are what ListToken and OpenDevice
  // are expected to return under it.
  const char* fault;
  int listResult;
  int openResult;
};

// gtest prints the parameter as its fault text in failure messages.
void PrintTo(const FaultCase& c, std::ostream* os) { *os << c.fault; }

class OlbrithFaultTest : public OlbrithTest, public ::testing::WithParamInterface<FaultCase> {};

TEST_P(OlbrithFaultTest, FailsCleanly) {
  keys.createKey(bareKey("FAULT001"));
  keys.createKey(bareKey("FAULT002"));
  SerialBuffers list;
  unsigned long count = 0;
  unsigned long session = 0;
  {
    // The fault lasts only for this block, so the final ListToken initialises the module without
    // it.
    ScopedEnv fault("SOFTKEY_FAULT", GetParam().fault);
    EXPECT_EQ(ListToken(list.pointers.data(), &count), GetParam().listResult);
    EXPECT_EQ(OpenDevice(&session, ""), GetParam().openResult);
    // An opened session is closed inside the block; ListToken is refused while a key is open, so
    // the final check needs this.
    if (GetParam().openResult == 1) CloseDevice(session);
  }
  EXPECT_EQ(ListToken(list.pointers.data(), &count), 1) << "the module was left initialised";
  EXPECT_EQ(count, 2u);
}

// A suffix @N restricts the fault to the Nth call. With two keys, failing only the first
// C_GetTokenInfo still fails ListToken but lets OpenDevice move on to the second slot; a
// C_OpenSession fault leaves ListToken unaffected.
INSTANTIATE_TEST_SUITE_P(
    Faults, OlbrithFaultTest,
    ::testing::Values(FaultCase{"C_Initialize=CKR_GENERAL_ERROR", 0, 0},
                      FaultCase{"C_GetSlotList=CKR_DEVICE_ERROR", 0, 0},
                      FaultCase{"C_GetSlotList=CKR_DEVICE_ERROR@2", 0, 0},  // the second call, with the list
                      FaultCase{"C_GetTokenInfo=CKR_DEVICE_REMOVED", 0, 0},
                      FaultCase{"C_GetTokenInfo=CKR_DEVICE_REMOVED@1", 0, 1},  // OpenDevice skips that slot
                      FaultCase{"C_OpenSession=CKR_SESSION_COUNT", 1, 0},
                      FaultCase{"C_OpenSession=CKR_SESSION_COUNT@1", 1, 1}),  // the next slot opens
    [](const ::testing::TestParamInfo<FaultCase>& testCase) {
      // Test names may hold only letters, digits and underscores, so every other character becomes
      // _. Example: C_GetSlotList=CKR_DEVICE_ERROR@2 becomes C_GetSlotList_CKR_DEVICE_ERROR_2.
      std::string name = testCase.param.fault;
      for (char& c : name) {
        if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
      }
      return name;
    });

TEST_F(OlbrithTest, ATokenInfoFailureKeepsTheSerialsAlreadyWritten) {
  keys.createKey(bareKey("PART0001"));
  keys.createKey(bareKey("PART0002"));
  // Only the second C_GetTokenInfo fails, after the first key's serial has been written.
  ScopedEnv fault("SOFTKEY_FAULT", "C_GetTokenInfo=CKR_DEVICE_ERROR@2");
  SerialBuffers list;
  unsigned long count = 0;
  EXPECT_EQ(ListToken(list.pointers.data(), &count), 0);
  // The serial already written stays, 16 characters long, and the second buffer is untouched.
  EXPECT_EQ(list.serial(0).size(), 16u);
  EXPECT_TRUE(list.untouched(1));
}

}  // namespace
}  // namespace vz::olbrith_test
