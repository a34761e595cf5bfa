// The shared PKCS#11 client against real modules: the software key (with its
// injected faults) and SoftHSM2.
#include "common/pkcs11_client.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <memory>

#include "common/config.h"
#include "tests/support/softhsm_fixture.h"
#include "tests/support/softkey_fixture.h"

namespace vz::pkcs11 {
namespace {

using test::ScopedEnv;

// Loads the module named by the configuration. On failure it records a test failure with the
// loader's message but still returns null, so callers must ASSERT on the result themselves.
CK_FUNCTION_LIST* configuredModule() {
  std::string error;
  CK_FUNCTION_LIST* module = sharedModule(config::pkcs11ModulePath(), &error);
  EXPECT_NE(module, nullptr) << error;
  return module;
}

// Creates a public token data object with the given label and value. const_cast is needed because
// CK_ATTRIBUTE holds non-const pointers. The new handle is dropped; tests find the objects again
// by class.
CK_RV createData(const SessionCalls& session, const std::string& label, const Bytes& value) {
  CK_OBJECT_CLASS dataClass = CKO_DATA;
  CK_BBOOL yes = CK_TRUE, no = CK_FALSE;
  CK_ATTRIBUTE pattern[] = {
      {CKA_CLASS, &dataClass, sizeof dataClass},
      {CKA_TOKEN, &yes, sizeof yes},
      {CKA_PRIVATE, &no, sizeof no},
      {CKA_LABEL, const_cast<char*>(label.data()), label.size()},
      {CKA_VALUE, const_cast<std::uint8_t*>(value.data()), value.size()},
  };
  CK_OBJECT_HANDLE object = CK_INVALID_HANDLE;
  return session.module()->C_CreateObject(session.handle(), pattern, std::size(pattern), &object);
}

// Searches for every data object and checks the return code against expected. Whatever was found
// is returned even when the search failed, and the fault tests depend on that.
std::vector<CK_OBJECT_HANDLE> findData(const SessionCalls& session, CK_RV expected = CKR_OK) {
  CK_OBJECT_CLASS dataClass = CKO_DATA;
  const CK_ATTRIBUTE pattern[] = {{CKA_CLASS, &dataClass, sizeof dataClass}};
  std::vector<CK_OBJECT_HANDLE> found;
  EXPECT_EQ(session.find(pattern, found), expected);
  return found;
}

std::string text(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

// --- loading -----------------------------------------------------------------

struct UnloadableCase {
  // Used both as the test name suffix and by PrintTo.
  const char* name;
  const char* library;   // given as it stands; nullptr: a file in the test directory
  const char* contents;  // of that file; nullptr: no file
  const char* reason;    // part of the text that says why
};

// Prints only the case name, so GoogleTest does not dump the raw pointers in failure messages.
void PrintTo(const UnloadableCase& c, std::ostream* out) { *out << c.name; }

// Long enough for the loader to read its header.
constexpr char kNotALibrary[] = "This is a text file that somebody named like a PKCS#11 module by mistake.\n";

class UnloadableModule : public ::testing::TestWithParam<UnloadableCase> {};

// Both calls must return null. The first fills error; the second gives no error string and must
// print nothing more, so exactly one line reaches standard error, and that line contains the error
// text.
TEST_P(UnloadableModule, GivesNothingAndSaysWhyOnceOnStandardError) {
  test::TempDir dir;
  // A named library is passed as it stands, for the dynamic loader's own search. Otherwise a path
  // inside the temporary directory is used, and the file is written only when contents are given.
  const std::string path = GetParam().library ? GetParam().library : (dir / "module.so").string();
  if (GetParam().contents != nullptr) std::ofstream(path) << GetParam().contents;
  ::testing::internal::CaptureStderr();
  std::string error;
  EXPECT_EQ(sharedModule(path, &error), nullptr);
  EXPECT_EQ(sharedModule(path), nullptr) << "tried again, said nothing more";
  const std::string said = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(error.find(path), std::string::npos) << error;
  EXPECT_NE(error.find(GetParam().reason), std::string::npos) << error;
  EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 1) << said;
  EXPECT_NE(said.find(error), std::string::npos) << said;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, UnloadableModule,
    ::testing::Values(UnloadableCase{"Missing", nullptr, nullptr, "No such file or directory"},
                      UnloadableCase{"NotALibrary", nullptr, kNotALibrary, "invalid ELF header"},
                      UnloadableCase{"NoFunctionList", "libc.so.6", nullptr, "没有导出 C_GetFunctionList"}),
    [](const auto& test) { return std::string(test.param.name); });

TEST(SharedModule, IsLoadedOnceAndSaysNothing) {
  test::SoftKeyDir keys;
  ::testing::internal::CaptureStderr();
  CK_FUNCTION_LIST* first = configuredModule();
  // A second lookup by the same path returns the same function list pointer, and a successful load
  // prints nothing.
  EXPECT_EQ(sharedModule(config::pkcs11ModulePath()), first);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

// --- initialisation and slots ---------------------------------------------------

TEST(Initialization, FinalisesOnlyWhatItInitialised) {
  test::SoftKeyDir keys;
  CK_FUNCTION_LIST* module = configuredModule();
  ASSERT_NE(module, nullptr);
  CK_INFO info{};
  {
    // The outer object's C_Initialize succeeds, so it finalises the module when it goes out of
    // scope.
    Initialization outer(module);
    ASSERT_EQ(outer.rv(), CKR_OK);
    {
      // This one sees CKR_CRYPTOKI_ALREADY_INITIALIZED and still counts as usable, yet it must not
      // finalise a module it did not initialise.
      Initialization inner(module);
      EXPECT_EQ(inner.rv(), CKR_CRYPTOKI_ALREADY_INITIALIZED);
      EXPECT_TRUE(inner.usable());
    }
    EXPECT_EQ(module->C_GetInfo(&info), CKR_OK) << "the inner one left the module as it found it";
  }
  EXPECT_EQ(module->C_GetInfo(&info), CKR_CRYPTOKI_NOT_INITIALIZED);
  // keep() gives up the finalisation, so the module stays initialised after the temporary is gone
  // and has to be finalised by hand.
  Initialization(module).keep();
  EXPECT_EQ(module->C_GetInfo(&info), CKR_OK) << "kept";
  module->C_Finalize(nullptr);
  {
    // SOFTKEY_FAULT makes the software key return the given code from the named call. A failed
    // initialisation is not usable and must leave the module uninitialised.
    ScopedEnv fault("SOFTKEY_FAULT", "C_Initialize=CKR_GENERAL_ERROR");
    Initialization failed(module);
    EXPECT_EQ(failed.rv(), CKR_GENERAL_ERROR);
    EXPECT_FALSE(failed.usable());
  }
  EXPECT_EQ(module->C_GetInfo(&info), CKR_CRYPTOKI_NOT_INITIALIZED);
}

struct SlotCase {
  const char* fault;
  CK_RV rv;
  std::size_t slots;
};
// Quotes the fault string, so the empty first case still shows as "".
void PrintTo(const SlotCase& c, std::ostream* out) { *out << '"' << c.fault << '"'; }

class SlotList : public ::testing::TestWithParam<SlotCase> {};

// Two keys that are not enrolled give two slots with a token. The list starts with a dummy 99 to
// prove it is replaced, and it must be left empty whenever the call fails.
TEST_P(SlotList, AsksAgainWhenAKeyIsPluggedInBetween) {
  test::SoftKeyDir keys;
  for (const char* serial : {"SLOT0001", "SLOT0002"}) {
    test::SoftKeySpec spec;
    spec.serial = serial;
    spec.enrol = false;
    keys.createKey(spec);
  }
  CK_FUNCTION_LIST* module = configuredModule();
  ASSERT_NE(module, nullptr);
  ScopedEnv fault("SOFTKEY_FAULT", GetParam().fault);
  const Initialization initialization(module);
  std::vector<CK_SLOT_ID> slots = {99};
  EXPECT_EQ(slotsWithToken(module, slots), GetParam().rv);
  EXPECT_EQ(slots.size(), GetParam().slots);
}

INSTANTIATE_TEST_SUITE_P(Cases, SlotList,
                         ::testing::Values(SlotCase{"", CKR_OK, 2},
                                           SlotCase{"C_GetSlotList=CKR_BUFFER_TOO_SMALL@2", CKR_OK, 2},
                                           SlotCase{"C_GetSlotList=CKR_BUFFER_TOO_SMALL@2;C_GetSlotList=CKR_BUFFER_TOO_SMALL@4",
                                                    CKR_OK, 2},
                                           SlotCase{"C_GetSlotList=CKR_DEVICE_ERROR@1", CKR_DEVICE_ERROR, 0},
                                           SlotCase{"C_GetSlotList=CKR_DEVICE_ERROR@2", CKR_DEVICE_ERROR, 0}));

// With no key created the call still succeeds, and it clears the dummy entry.
TEST(SlotList, NoKeyIsAnEmptyList) {
  test::SoftKeyDir keys;
  CK_FUNCTION_LIST* module = configuredModule();
  ASSERT_NE(module, nullptr);
  const Initialization initialization(module);
  std::vector<CK_SLOT_ID> slots = {99};
  EXPECT_EQ(slotsWithToken(module, slots), CKR_OK);
  EXPECT_TRUE(slots.empty());
}

// --- sessions, searches, attributes on both modules ----------------------------

// A module with one token, initialised, and a read/write session on it.
class OnModule : public ::testing::TestWithParam<const char*> {
 protected:
  // Builds one token on the chosen module, initialises the module, and opens a read/write session
  // on the first slot whose token reports itself initialised.
  void SetUp() override {
    if (std::string(GetParam()) == "SoftKey") {
      softkey_ = std::make_unique<test::SoftKeyDir>();
      test::SoftKeySpec spec;
      spec.enrol = false;
      softkey_->createKey(spec);
    } else {
      softhsm_ = std::make_unique<test::SoftHsmDir>();
      softhsm_->initToken();
    }
    module = configuredModule();
    ASSERT_NE(module, nullptr);
    initialization = std::make_unique<Initialization>(module);
    ASSERT_EQ(initialization->rv(), CKR_OK);
    std::vector<CK_SLOT_ID> slots;
    ASSERT_EQ(slotsWithToken(module, slots), CKR_OK);
    // SoftHSM2 shows a blank token beside the one made here.
    const auto made = std::find_if(slots.begin(), slots.end(), [&](CK_SLOT_ID candidate) {
      CK_TOKEN_INFO info{};
      // Only a token with CKF_TOKEN_INITIALIZED set counts as the one made here.
      return module->C_GetTokenInfo(candidate, &info) == CKR_OK && (info.flags & CKF_TOKEN_INITIALIZED) != 0;
    });
    ASSERT_NE(made, slots.end());
    slot = *made;
    ASSERT_EQ(session.open(module, slot, CKF_RW_SESSION), CKR_OK);
  }
  // Members are destroyed in reverse order, so the session closes before the initialisation
  // finalises the module, and both go before the token directories are removed.
  std::unique_ptr<test::SoftKeyDir> softkey_;
  std::unique_ptr<test::SoftHsmDir> softhsm_;
  CK_FUNCTION_LIST* module = nullptr;
  std::unique_ptr<Initialization> initialization;
  CK_SLOT_ID slot = 0;
  Session session;
};

TEST_P(OnModule, SessionsCloseWhenTheirOwnerGoes) {
  CK_SESSION_INFO info{};
  ASSERT_EQ(module->C_GetSessionInfo(session.handle(), &info), CKR_OK);
  EXPECT_NE(info.flags & CKF_RW_SESSION, 0u);
  const CK_SESSION_HANDLE handle = session.handle();
  // The moved-from session reports closed, and closing it is a no-op that must not touch the
  // handle now held by moved.
  Session moved = std::move(session);
  EXPECT_FALSE(session.isOpen());
  EXPECT_EQ(moved.handle(), handle);
  session.close();  // nothing to close
  EXPECT_EQ(module->C_GetSessionInfo(handle, &info), CKR_OK) << "the move kept it open";
  {
    Session second;
    ASSERT_EQ(second.open(module, slot, 0), CKR_OK);
    // Assigning an open session over moved closes the handle moved held before, which then reads
    // as CKR_SESSION_HANDLE_INVALID.
    moved = std::move(second);
  }
  EXPECT_EQ(module->C_GetSessionInfo(handle, &info), CKR_SESSION_HANDLE_INVALID) << "replaced, so closed";
  Session none;
  // Opening on a slot that does not exist fails and leaves the session closed.
  EXPECT_EQ(none.open(module, 0xBAD, 0), CKR_SLOT_ID_INVALID);
  EXPECT_FALSE(none.isOpen());
}

TEST_P(OnModule, FindsEveryObjectAndReadsValuesOfAnyLength) {
  // Values of 1, 100000 and 0 bytes cover the short, large and empty ends of attribute reading;
  // the empty one must come back as an empty Bytes.
  const Bytes large(100000, 0x5A);
  ASSERT_EQ(createData(session, "first", {'1'}), CKR_OK);
  ASSERT_EQ(createData(session, "large", large), CKR_OK);
  ASSERT_EQ(createData(session, "empty", {}), CKR_OK);
  const auto found = findData(session);
  ASSERT_EQ(found.size(), 3u);
  std::vector<std::string> labels;
  for (CK_OBJECT_HANDLE object : found) {
    Bytes label;
    ASSERT_EQ(session.attribute(object, CKA_LABEL, label), CKR_OK);
    labels.push_back(text(label));
  }
  std::sort(labels.begin(), labels.end());
  EXPECT_EQ(labels, (std::vector<std::string>{"empty", "first", "large"}));
  const CK_ATTRIBUTE_TYPE both[] = {CKA_LABEL, CKA_VALUE};
  for (CK_OBJECT_HANDLE object : found) {
    std::vector<Bytes> values;
    ASSERT_EQ(session.attributes(object, both, values), CKR_OK);
    ASSERT_EQ(values.size(), 2u);
    const std::string label = text(values[0]);
    EXPECT_EQ(values[1], label == "large" ? large : label == "first" ? Bytes{'1'} : Bytes{}) << label;
  }
  // A failed read empties the output, even though it started with three bytes.
  Bytes value = {1, 2, 3};
  EXPECT_EQ(session.attribute(found.front(), CKA_MODULUS, value), CKR_ATTRIBUTE_TYPE_INVALID);
  EXPECT_TRUE(value.empty());
  // optionalAttribute reports success with no value when the object lacks the attribute, and it
  // fills the value when the attribute is present.
  std::optional<Bytes> optional = Bytes{1};
  EXPECT_EQ(session.optionalAttribute(found.front(), CKA_MODULUS, optional), CKR_OK);
  EXPECT_FALSE(optional.has_value()) << "the object has none";
  EXPECT_EQ(session.optionalAttribute(found.front(), CKA_LABEL, optional), CKR_OK);
  EXPECT_TRUE(optional.has_value());
}

INSTANTIATE_TEST_SUITE_P(Modules, OnModule, ::testing::Values("SoftKey", "SoftHsm"),
                         [](const auto& test) { return std::string(test.param); });

// Faults are injected into the software key only.
class OnSoftKey : public OnModule {};

// The session and the initialisation are dropped first, so that a fresh initialisation and session
// run while the fault variable is set.
TEST_P(OnSoftKey, AFailedSearchGivesWhatItFoundAndEndsTheSearch) {
  for (const char* label : {"a", "b", "c"}) ASSERT_EQ(createData(session, label, {'x'}), CKR_OK);
  session.close();
  initialization.reset();
  {
    ScopedEnv fault("SOFTKEY_FAULT", "C_FindObjects=CKR_DEVICE_ERROR@2;C_FindObjectsInit=CKR_OPERATION_ACTIVE@2;"
                                     "C_GetAttributeValue=CKR_BUFFER_TOO_SMALL@2");
    const Initialization again(module);
    ASSERT_EQ(again.rv(), CKR_OK);
    ASSERT_EQ(session.open(module, slot, CKF_RW_SESSION), CKR_OK);
    // The first search fails with CKR_DEVICE_ERROR yet returns the one object it had gathered, and
    // the second cannot start. The third finds all three, which shows that both failed searches
    // were ended.
    EXPECT_EQ(findData(session, CKR_DEVICE_ERROR).size(), 1u);
    EXPECT_TRUE(findData(session, CKR_OPERATION_ACTIVE).empty());
    const auto found = findData(session);
    EXPECT_EQ(found.size(), 3u) << "the failed searches were ended";
    Bytes value;
    ASSERT_FALSE(found.empty());
    EXPECT_EQ(session.attribute(found.front(), CKA_VALUE, value), CKR_OK) << "asked again when the value grew";
    EXPECT_EQ(value, Bytes{'x'});
    session.close();
  }
}

INSTANTIATE_TEST_SUITE_P(Faults, OnSoftKey, ::testing::Values("SoftKey"));

}  // namespace
}  // namespace vz::pkcs11
