// Slots, tokens, the module's life cycle and what it exports.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <functional>
#include <regex>
#include <set>
#include <thread>

#include "tests/softkey/p11_test_util.h"
#include "tests/support/softkey_fixture.h"

namespace vz::softkey::test {
namespace {

using vz::test::SoftKeyDir;
using vz::test::SoftKeySpec;

// Copies exactly width bytes, NULs and blanks included, so the blank padding of the fixed-width
// token fields takes part in the comparison.
std::string field(const CK_UTF8CHAR* bytes, std::size_t width) {
  return std::string(reinterpret_cast<const char*>(bytes), width);
}

TEST(SlotList, ShowsPluggedKeysOnlyWithStableIds) {
  SoftKeyDir keys;
  keys.createKey(plainKey("KEY-A"));
  keys.createKey(plainKey("KEY-B"));
  // KEY-C is created unplugged, so only KEY-A and KEY-B get slots at first.
  keys.tool("create KEY-C --unplugged --pin 12345678 --so-pin 87654321");
  Module module;
  const auto both = module.slots();
  ASSERT_EQ(both.size(), 2u);
  CK_ULONG all = 0;
  // Asking for all slots, not only those with a token, still gives 2: the list holds plugged keys
  // only.
  EXPECT_CKR(CKR_OK, module->C_GetSlotList(CK_FALSE, nullptr, &all));
  EXPECT_EQ(all, 2u) << "no spare empty slot beside the plugged keys";
  const CK_SLOT_ID slotB = module.slotOf("KEY-B");

  // Unplugging KEY-A removes its slot, while KEY-B keeps the slot ID it had.
  keys.unplug("KEY-A");
  EXPECT_EQ(module.slots(), std::vector<CK_SLOT_ID>{slotB});
  EXPECT_EQ(module.slotOf("KEY-B"), slotB) << "a key keeps its slot while it stays plugged";

  keys.plug("KEY-A");
  keys.plug("KEY-C");
  const auto three = module.slots();
  EXPECT_EQ(three.size(), 3u);
  EXPECT_EQ(std::set<CK_SLOT_ID>(three.begin(), three.end()).size(), 3u);
  EXPECT_EQ(module.slotOf("KEY-B"), slotB);
  EXPECT_NE(module.slotOf("KEY-A"), both[0]) << "a replugged key gets a new slot: old sessions cannot reach it";
}

// A count of 1 is too small for two keys. The call then returns CKR_BUFFER_TOO_SMALL and sets
// count to the 2 needed, and the second call fills the list in ascending order. A null count
// pointer is refused.
TEST(SlotList, FollowsTheBufferProtocol) {
  SoftKeyDir keys;
  keys.createKey(plainKey("KEY-A"));
  keys.createKey(plainKey("KEY-B"));
  Module module;
  CK_SLOT_ID list[2] = {};
  CK_ULONG count = 1;
  EXPECT_CKR(CKR_BUFFER_TOO_SMALL, module->C_GetSlotList(CK_TRUE, list, &count));
  EXPECT_EQ(count, 2u);
  EXPECT_CKR(CKR_OK, module->C_GetSlotList(CK_TRUE, list, &count));
  EXPECT_EQ(count, 2u);
  EXPECT_LT(list[0], list[1]);
  EXPECT_CKR(CKR_ARGUMENTS_BAD, module->C_GetSlotList(CK_TRUE, list, nullptr));
}

// SOFTKEY_DIR names a directory that does not exist. The module then lists no slots and leaves the
// path uncreated.
TEST(SlotList, IsEmptyWithoutKeysOrDirectory) {
  vz::test::TempDir root;
  vz::test::ScopedEnv dir("SOFTKEY_DIR", (root.path() / "not-yet").string());
  Module module;
  EXPECT_TRUE(module.slots().empty());
  EXPECT_FALSE(std::filesystem::exists(root.path() / "not-yet")) << "reading must not create the directory";
}

TEST(TokenInfo, ReportsTheKeysFieldsBlankPadded) {
  SoftKeyDir keys;
  SoftKeySpec spec = plainKey("VZ1");
  spec.label = "单位印章钥匙";
  spec.manufacturer = "Microsoft Corporation";
  spec.model = "Smart Card";
  keys.createKey(spec);
  Module module;
  const CK_SLOT_ID slot = module.slotOf("VZ1");
  const CK_TOKEN_INFO info = module.tokenInfo(slot);
  // Serial "VZ1" is padded with 13 blanks to the field's 16 bytes.
  EXPECT_EQ(field(info.serialNumber, 16), "VZ1             ");
  EXPECT_EQ(field(info.label, 32), "单位印章钥匙              ");  // 18 bytes of UTF-8, 14 blanks
  EXPECT_EQ(field(info.manufacturerID, 32), "Microsoft Corporation           ");
  EXPECT_EQ(field(info.model, 16), "Smart Card      ");
  // A fresh key reports none of the user PIN counter flags. PINs may be 4 to 64 bytes long.
  const CK_FLAGS expected = CKF_RNG | CKF_LOGIN_REQUIRED | CKF_USER_PIN_INITIALIZED | CKF_TOKEN_INITIALIZED;
  EXPECT_EQ(info.flags, expected);
  EXPECT_EQ(info.ulMinPinLen, 4u);
  EXPECT_EQ(info.ulMaxPinLen, 64u);

  CK_SLOT_INFO slotInfo{};
  EXPECT_CKR(CKR_OK, module->C_GetSlotInfo(slot, &slotInfo));
  EXPECT_EQ(slotInfo.flags, CKF_TOKEN_PRESENT | CKF_REMOVABLE_DEVICE);
}

// One read-write and one read-only session give a session count of 2, of which 1 is read-write.
TEST(TokenInfo, CountsTheApplicationsSessions) {
  SoftKeyDir keys;
  keys.createKey(plainKey("KEY-A"));
  Module module;
  const CK_SLOT_ID slot = module.slotOf("KEY-A");
  module.open(slot, true);
  module.open(slot, false);
  const CK_TOKEN_INFO info = module.tokenInfo(slot);
  EXPECT_EQ(info.ulSessionCount, 2u);
  EXPECT_EQ(info.ulRwSessionCount, 1u);
}

TEST(TokenInfo, RefusesUnknownSlotsAndBadArguments) {
  SoftKeyDir keys;
  keys.createKey(plainKey("KEY-A"));
  Module module;
  const CK_SLOT_ID slot = module.slotOf("KEY-A");
  CK_TOKEN_INFO info{};
  CK_SLOT_INFO slotInfo{};
  // Slot + 100 names no key. After KEY-A is unplugged, its old slot ID is refused in the same way.
  EXPECT_CKR(CKR_SLOT_ID_INVALID, module->C_GetTokenInfo(slot + 100, &info));
  EXPECT_CKR(CKR_SLOT_ID_INVALID, module->C_GetSlotInfo(slot + 100, &slotInfo));
  EXPECT_CKR(CKR_ARGUMENTS_BAD, module->C_GetTokenInfo(slot, nullptr));
  keys.unplug("KEY-A");
  EXPECT_CKR(CKR_SLOT_ID_INVALID, module->C_GetTokenInfo(slot, &info));
}

TEST(TokenInfo, ADamagedKeyFileIsNotRecognisedAndNeverCrashes) {
  SoftKeyDir keys;
  keys.createKey(plainKey("KEY-A"));
  std::string content = vz::test::readFile(keys.keyFile("KEY-A"));
  // XOR with 0x40 flips one bit in the middle byte of the key file. The key stays plugged and
  // listed, but its token info and sessions are refused with CKR_TOKEN_NOT_RECOGNIZED.
  content[content.size() / 2] ^= 0x40;
  vz::test::writeFile(keys.keyFile("KEY-A"), content);
  Module module;
  const auto slots = module.slots();
  ASSERT_EQ(slots.size(), 1u) << "the key is plugged, though unreadable";
  CK_TOKEN_INFO info{};
  EXPECT_CKR(CKR_TOKEN_NOT_RECOGNIZED, module->C_GetTokenInfo(slots[0], &info));
  CK_SESSION_HANDLE session = CK_INVALID_HANDLE;
  EXPECT_CKR(CKR_TOKEN_NOT_RECOGNIZED,
             module->C_OpenSession(slots[0], CKF_SERIAL_SESSION, nullptr, nullptr, &session));
}

TEST(Mechanisms, ListsWhatTheKeyOffers) {
  SoftKeyDir keys;
  keys.createKey(plainKey("KEY-A"));
  Module module;
  const CK_SLOT_ID slot = module.slotOf("KEY-A");
  CK_ULONG count = 0;
  // The mechanism list follows the same two-call buffer protocol as the slot list, and it holds
  // exactly these six mechanisms.
  ASSERT_CKR(CKR_OK, module->C_GetMechanismList(slot, nullptr, &count));
  std::vector<CK_MECHANISM_TYPE> list(count);
  CK_ULONG tooFew = 1;
  EXPECT_CKR(CKR_BUFFER_TOO_SMALL, module->C_GetMechanismList(slot, list.data(), &tooFew));
  EXPECT_EQ(tooFew, count);
  ASSERT_CKR(CKR_OK, module->C_GetMechanismList(slot, list.data(), &count));
  EXPECT_EQ(std::set<CK_MECHANISM_TYPE>(list.begin(), list.end()),
            (std::set<CK_MECHANISM_TYPE>{CKM_RSA_PKCS_KEY_PAIR_GEN, CKM_RSA_PKCS, CKM_SHA1_RSA_PKCS,
                                         CKM_SHA256_RSA_PKCS, CKM_SHA_1, CKM_SHA256}));

  const struct {
    CK_MECHANISM_TYPE type;
    CK_FLAGS flags;
  } cases[] = {{CKM_RSA_PKCS, CKF_HW | CKF_SIGN | CKF_VERIFY | CKF_ENCRYPT | CKF_DECRYPT},
               {CKM_SHA1_RSA_PKCS, CKF_HW | CKF_SIGN | CKF_VERIFY},
               {CKM_SHA256_RSA_PKCS, CKF_HW | CKF_SIGN | CKF_VERIFY},
               {CKM_RSA_PKCS_KEY_PAIR_GEN, CKF_HW | CKF_GENERATE_KEY_PAIR}};
  // Each listed RSA mechanism reports exactly these flags and a key size range that includes 2048
  // bits.
  for (const auto& c : cases) {
    CK_MECHANISM_INFO info{};
    ASSERT_CKR(CKR_OK, module->C_GetMechanismInfo(slot, c.type, &info));
    EXPECT_EQ(info.flags, c.flags) << c.type;
    EXPECT_LE(info.ulMinKeySize, 2048u);
    EXPECT_GE(info.ulMaxKeySize, 2048u);
  }
  CK_MECHANISM_INFO info{};
  // OAEP is not offered, so its info is refused with CKR_MECHANISM_INVALID.
  EXPECT_CKR(CKR_MECHANISM_INVALID, module->C_GetMechanismInfo(slot, CKM_RSA_PKCS_OAEP, &info));
}

TEST(Lifecycle, InitializeFinalizeAndTheirArguments) {
  SoftKeyDir keys;
  // Here the module starts uninitialised, so calls before C_Initialize return
  // CKR_CRYPTOKI_NOT_INITIALIZED.
  Module module(false);
  CK_ULONG count = 0;
  EXPECT_CKR(CKR_CRYPTOKI_NOT_INITIALIZED, module->C_GetSlotList(CK_TRUE, nullptr, &count));
  EXPECT_CKR(CKR_CRYPTOKI_NOT_INITIALIZED, module->C_Finalize(nullptr));

  CK_C_INITIALIZE_ARGS reserved{};
  reserved.pReserved = &count;
  // A non-null pReserved is refused. Setting only one of the four mutex callbacks is refused as
  // well, since PKCS#11 wants all of them or none.
  EXPECT_CKR(CKR_ARGUMENTS_BAD, module->C_Initialize(&reserved));
  CK_C_INITIALIZE_ARGS someCallbacks{};
  someCallbacks.CreateMutex = [](CK_VOID_PTR_PTR) -> CK_RV { return CKR_OK; };
  EXPECT_CKR(CKR_ARGUMENTS_BAD, module->C_Initialize(&someCallbacks));

  CK_C_INITIALIZE_ARGS osLocking{};
  osLocking.flags = CKF_OS_LOCKING_OK;
  // CKF_OS_LOCKING_OK alone is accepted. A second C_Initialize then returns
  // CKR_CRYPTOKI_ALREADY_INITIALIZED, and C_Finalize refuses a non-null argument.
  EXPECT_CKR(CKR_OK, module->C_Initialize(&osLocking));
  EXPECT_CKR(CKR_CRYPTOKI_ALREADY_INITIALIZED, module->C_Initialize(nullptr));
  EXPECT_CKR(CKR_ARGUMENTS_BAD, module->C_Finalize(&count));
  CK_INFO info{};
  ASSERT_CKR(CKR_OK, module->C_GetInfo(&info));
  EXPECT_EQ(info.cryptokiVersion.major, 2);
  EXPECT_EQ(info.cryptokiVersion.minor, 40);
}

TEST(Lifecycle, FinalizeClosesEverySession) {
  SoftKeyDir keys;
  keys.createKey(plainKey("KEY-A"));
  Module module;
  const CK_SESSION_HANDLE session = module.open(module.slotOf("KEY-A"));
  ASSERT_CKR(CKR_OK, module.login(session, "12345678"));
  // C_Finalize closes every session and ends the login, so the old handle is invalid after the
  // next C_Initialize.
  ASSERT_CKR(CKR_OK, module->C_Finalize(nullptr));
  ASSERT_CKR(CKR_OK, module->C_Initialize(nullptr));
  CK_SESSION_INFO info{};
  EXPECT_CKR(CKR_SESSION_HANDLE_INVALID, module->C_GetSessionInfo(session, &info));
  const CK_SESSION_HANDLE fresh = module.open(module.slotOf("KEY-A"));
  EXPECT_EQ(module.state(fresh), CKS_RW_PUBLIC_SESSION) << "the login ended with the old sessions";
}

// While the second key directory exists, C_Initialize finds its two keys. Once it is destroyed,
// the next C_Initialize finds FIRST again.
TEST(Lifecycle, TheKeyDirectoryIsReadAtEachInitialize) {
  SoftKeyDir first;
  first.createKey(plainKey("FIRST"));
  Module module;
  EXPECT_EQ(module.slots().size(), 1u);
  ASSERT_CKR(CKR_OK, module->C_Finalize(nullptr));
  {
    SoftKeyDir second;
    second.createKey(plainKey("SECOND-A"));
    second.createKey(plainKey("SECOND-B"));
    ASSERT_CKR(CKR_OK, module->C_Initialize(nullptr));
    EXPECT_EQ(module.slots().size(), 2u);
    module.slotOf("SECOND-B");
    ASSERT_CKR(CKR_OK, module->C_Finalize(nullptr));
  }
  ASSERT_CKR(CKR_OK, module->C_Initialize(nullptr));
  module.slotOf("FIRST");
}

TEST(Lifecycle, HostAndLibraryLoadingOneModuleShareOneState) {
  SoftKeyDir keys;
  keys.createKey(plainKey("KEY-A"));
  Module host;
  std::string error;
  // Loading the same library a second time hands back the very function list the host uses. The
  // second loader therefore sees the module as already initialised and can query the host's
  // session.
  const auto library = Pkcs11Module::load(vz::test::softkeyModule().string(), &error);
  ASSERT_TRUE(library) << error;
  EXPECT_EQ(library->functions(), host.operator->());
  EXPECT_CKR(CKR_CRYPTOKI_ALREADY_INITIALIZED, library->functions()->C_Initialize(nullptr));
  const CK_SESSION_HANDLE session = host.open(host.slotOf("KEY-A"));
  CK_SESSION_INFO info{};
  EXPECT_CKR(CKR_OK, library->functions()->C_GetSessionInfo(session, &info));
}

TEST(Lifecycle, SessionsOfAPulledKeyEnd) {
  KeyInSession fixture("KEY-A");
  auto& keys = fixture.keys;
  auto& module = fixture.module;
  const CK_SESSION_HANDLE session = fixture.session;
  ASSERT_CKR(CKR_OK, module.login(session, "12345678"));
  // The first call on a session of a pulled key returns CKR_DEVICE_REMOVED and the handle is
  // invalid afterwards. Replugging gives a public session, so the login did not survive.
  keys.unplug("KEY-A");
  CK_SESSION_INFO info{};
  EXPECT_CKR(CKR_DEVICE_REMOVED, module->C_GetSessionInfo(session, &info));
  EXPECT_CKR(CKR_SESSION_HANDLE_INVALID, module->C_GetSessionInfo(session, &info));
  keys.plug("KEY-A");
  const CK_SESSION_HANDLE again = module.open(module.slotOf("KEY-A"));
  EXPECT_EQ(module.state(again), CKS_RW_PUBLIC_SESSION) << "pulling the key logged it out";
}

TEST(Lifecycle, ThreadsSharingTheModuleDoNotCorruptIt) {
  SoftKeyDir keys;
  keys.createKey(plainKey("KEY-A"));
  Module module;
  const CK_SLOT_ID slot = module.slotOf("KEY-A");
  // Four threads each open their own session and create 25 data objects with labels
  // "t<thread>-<i>". Each thread records failures in its own vector, so the threads share no
  // vector.
  constexpr int kThreads = 4, kObjectsEach = 25;
  std::vector<std::thread> threads;
  std::vector<CK_RV> failures[kThreads];
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      CK_SESSION_HANDLE session = CK_INVALID_HANDLE;
      module->C_OpenSession(slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &session);
      for (int i = 0; i < kObjectsEach; ++i) {
        CK_OBJECT_HANDLE object = CK_INVALID_HANDLE;
        const CK_RV rv = module.createData(session, "t" + std::to_string(t) + "-" + std::to_string(i), {1, 2}, &object);
        if (rv != CKR_OK) failures[t].push_back(rv);
      }
      module->C_CloseSession(session);
    });
  }
  for (auto& thread : threads) thread.join();
  for (const auto& failed : failures) EXPECT_TRUE(failed.empty());
  const CK_SESSION_HANDLE session = module.open(slot);
  std::set<std::string> labels;
  for (CK_OBJECT_HANDLE object : module.findByClass(session, CKO_DATA)) {
    const Bytes label = module.attribute(session, object, CKA_LABEL);
    labels.emplace(label.begin(), label.end());
  }
  // The 100 labels are all different, so getting 100 distinct labels back means no object was
  // lost.
  EXPECT_EQ(labels.size(), static_cast<std::size_t>(kThreads * kObjectsEach));
}

TEST(BadArguments, NullPointersAreRefusedNeverFollowed) {
  KeyInSession fixture("KEY-A");
  auto& module = fixture.module;
  const CK_SLOT_ID slot = fixture.slot;
  const CK_SESSION_HANDLE session = fixture.session;
  CK_OBJECT_HANDLE object = CK_INVALID_HANDLE;
  ASSERT_CKR(CKR_OK, module.createData(session, "file", {1}, &object));
  CK_MECHANISM sign{CKM_RSA_PKCS, nullptr, 0};
  CK_ULONG count = 0;
  // Each entry passes null where the call needs a pointer, and every one must return
  // CKR_ARGUMENTS_BAD.
  const struct {
    const char* call;
    std::function<CK_RV()> make;
  } calls[] = {
      {"C_GetInfo", [&] { return module->C_GetInfo(nullptr); }},
      {"C_GetFunctionList", [&] { return module->C_GetFunctionList(nullptr); }},
      {"C_GetSlotInfo", [&] { return module->C_GetSlotInfo(slot, nullptr); }},
      {"C_GetMechanismList", [&] { return module->C_GetMechanismList(slot, nullptr, nullptr); }},
      {"C_GetMechanismInfo", [&] { return module->C_GetMechanismInfo(slot, CKM_RSA_PKCS, nullptr); }},
      {"C_OpenSession", [&] { return module->C_OpenSession(slot, CKF_SERIAL_SESSION, nullptr, nullptr, nullptr); }},
      {"C_GetSessionInfo", [&] { return module->C_GetSessionInfo(session, nullptr); }},
      {"C_SetPIN", [&] { return module->C_SetPIN(session, nullptr, 8, nullptr, 8); }},
      {"C_CreateObject (template)", [&] { return module->C_CreateObject(session, nullptr, 2, &object); }},
      {"C_CreateObject (handle)", [&] { return module->C_CreateObject(session, nullptr, 0, nullptr); }},
      {"C_GetObjectSize", [&] { return module->C_GetObjectSize(session, object, nullptr); }},
      {"C_SetAttributeValue", [&] { return module->C_SetAttributeValue(session, object, nullptr, 1); }},
      {"C_FindObjectsInit", [&] { return module->C_FindObjectsInit(session, nullptr, 3); }},
      {"C_SignInit", [&] { return module->C_SignInit(session, nullptr, object); }},
      {"C_GenerateKeyPair", [&] { return module->C_GenerateKeyPair(session, &sign, nullptr, 0, nullptr, 0, nullptr, nullptr); }},
      {"C_GetSlotList", [&] { return module->C_GetSlotList(CK_TRUE, nullptr, nullptr); }},
      {"C_FindObjects", [&] {
         // An empty template is a valid search. Only the null result array passed to C_FindObjects
         // is meant to be refused, and the search is closed again either way.
         module->C_FindObjectsInit(session, nullptr, 0);
         const CK_RV rv = module->C_FindObjects(session, nullptr, 5, &count);
         module->C_FindObjectsFinal(session);
         return rv;
       }},
  };
  for (const auto& c : calls) EXPECT_CKR(CKR_ARGUMENTS_BAD, c.make()) << c.call;
  // After all the refusals, the session still finds the one object created above.
  EXPECT_EQ(module.find(session).size(), 1u) << "the module still works";
}

TEST(Exports, OnlyThePkcs11FunctionsLeaveTheModule) {
  std::string symbols;
  // nm -D --defined-only lists the symbols the shared library defines for dynamic linking. Each of
  // them must start with C_, and there must be 68 in all.
  ASSERT_EQ(vz::test::run("nm -D --defined-only " + vz::test::softkeyModule().string(), &symbols), 0) << symbols;
  std::istringstream lines(symbols);
  std::string line;
  std::set<std::string> exported;
  while (std::getline(lines, line)) {
    // The name is the last field of each line. Without a blank, rfind returns npos, npos + 1 wraps
    // to 0, and the whole line is taken.
    const std::string name = line.substr(line.rfind(' ') + 1);
    EXPECT_EQ(name.rfind("C_", 0), 0u) << "also exported: " << name;
    exported.insert(name);
  }
  EXPECT_EQ(exported.size(), 68u) << "every function of the v2.40 list";
  EXPECT_EQ(exported.count("C_GetFunctionList"), 1u);
  EXPECT_EQ(exported.count("C_WaitForSlotEvent"), 1u);
}

TEST(Exports, FunctionsTheKeyLacksSaySo) {
  KeyInSession fixture("KEY-A");
  auto& module = fixture.module;
  const CK_SESSION_HANDLE session = fixture.session;
  CK_MECHANISM sha1{CKM_SHA_1, nullptr, 0};
  // Functions the module exports but does not implement return CKR_FUNCTION_NOT_SUPPORTED.
  // C_GetFunctionStatus returns CKR_FUNCTION_NOT_PARALLEL.
  EXPECT_CKR(CKR_FUNCTION_NOT_SUPPORTED, module->C_DigestKey(session, 1));
  EXPECT_CKR(CKR_FUNCTION_NOT_SUPPORTED, module->C_EncryptUpdate(session, nullptr, 0, nullptr, nullptr));
  EXPECT_CKR(CKR_FUNCTION_NOT_SUPPORTED, module->C_SignRecoverInit(session, &sha1, 1));
  EXPECT_CKR(CKR_FUNCTION_NOT_SUPPORTED, module->C_InitToken(0, nullptr, 0, nullptr));
  EXPECT_CKR(CKR_FUNCTION_NOT_SUPPORTED, module->C_WaitForSlotEvent(CKF_DONT_BLOCK, nullptr, nullptr));
  EXPECT_CKR(CKR_FUNCTION_NOT_PARALLEL, module->C_GetFunctionStatus(session));
}

}  // namespace
}  // namespace vz::softkey::test
