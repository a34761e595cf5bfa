// Objects: data objects as the token file store uses them, certificates and
// keys, attributes with their length protocol, search, sessions objects.
#include <gtest/gtest.h>

#include <cstring>

#include "tests/softkey/p11_test_util.h"
#include "tests/support/softkey_fixture.h"

namespace vz::softkey::test {
namespace {

using vz::test::SoftKeyDir;
using vz::test::SoftKeySpec;

// PIN passed to every login in these tests.
constexpr const char* kPin = "12345678";

// Each test gets a fresh key directory holding one key with serial OBJ-KEY, the module loaded and
// initialised, and one read/write session on that key's slot.
class ObjectsTest : public ::testing::Test {
 protected:
  // The key is written before the Module is constructed, and constructing it loads and initialises
  // the module; slotOf then fails the test if no slot reports the serial set here.
  void SetUp() override {
    SoftKeySpec spec;
    spec.serial = "OBJ-KEY";
    spec.enrol = enrolled();
    keys.createKey(spec);
    module = std::make_unique<Module>();
    slot = module->slotOf("OBJ-KEY");
    session = module->open(slot);
  }
  // Read from SetUp rather than from the constructor, so the override in EnrolledObjectsTest is
  // the one that takes effect.
  virtual bool enrolled() const { return false; }
  // Creates a data object in the fixture's session, on the token unless onToken is false. A failed
  // creation is reported with EXPECT_CKR so the test goes on, and the returned handle stays
  // CK_INVALID_HANDLE.
  CK_OBJECT_HANDLE data(const std::string& label, const Bytes& value, bool onToken = true) const {
    CK_OBJECT_HANDLE object = CK_INVALID_HANDLE;
    EXPECT_CKR(CKR_OK, module->createData(session, label, value, &object, onToken));
    return object;
  }
  // Returns the CKA_LABEL of every object the given session finds with an empty template, in the
  // order the search yields them, so tests can compare both visibility and order as plain strings.
  std::vector<std::string> labels(CK_SESSION_HANDLE in) const {
    std::vector<std::string> found;
    for (CK_OBJECT_HANDLE object : module->find(in)) {
      const Bytes label = module->attribute(in, object, CKA_LABEL);
      found.emplace_back(label.begin(), label.end());
    }
    return found;
  }

  // Declared before module, so the module is destroyed first and its C_Finalize runs while the key
  // directory still exists.
  SoftKeyDir keys;
  std::unique_ptr<Module> module;
  CK_SLOT_ID slot = 0;
  CK_SESSION_HANDLE session = CK_INVALID_HANDLE;
};

// Same fixture with enrol set, so the key carries key pairs and certificates; its private keys are
// seen only after logging in with kPin.
class EnrolledObjectsTest : public ObjectsTest {
 protected:
  bool enrolled() const override { return true; }
};

TEST_F(ObjectsTest, DataObjectsArePublicModifiableAndStoredWithoutLogin) {
  // Created with no login at all, with 8192 zero bytes as its value.
  const CK_OBJECT_HANDLE file = data("ORVBmpFile1", Bytes(8192, 0));
  EXPECT_FALSE(module->flag(session, file, CKA_PRIVATE));
  EXPECT_TRUE(module->flag(session, file, CKA_MODIFIABLE));
  EXPECT_TRUE(module->flag(session, file, CKA_TOKEN));
  // createData passes sizeof of a char array, which counts the terminating NUL, so the stored
  // application is the six letters plus one zero byte, 7 bytes in all.
  EXPECT_EQ(module->attribute(session, file, CKA_APPLICATION), bytesOf(std::string("e-Sign", 7)));

  // The new value differs from the old one only in the ten digits at offsets 100 to 109, so the
  // later comparison shows the whole value was replaced.
  Bytes content(8192, 0);
  std::memcpy(content.data() + 100, "0123456789", 10);
  char application[] = "e-Sign";
  std::string label = "ORVBmpFile1";
  // Label and application are written with the same values they had at creation; sizeof
  // application is 7 again, so only the value changes.
  CK_ATTRIBUTE rewrite[] = {{CKA_APPLICATION, application, sizeof application},
                            {CKA_LABEL, label.data(), label.size()},
                            {CKA_VALUE, content.data(), content.size()}};
  ASSERT_CKR(CKR_OK, (*module)->C_SetAttributeValue(session, file, rewrite, 3));

  // Another application instance (a fresh initialisation) reads it from the key.
  ASSERT_CKR(CKR_OK, (*module)->C_Finalize(nullptr));
  // Handles from before C_Finalize are not used again; the slot is looked up anew and a new
  // session opened.
  ASSERT_CKR(CKR_OK, (*module)->C_Initialize(nullptr));
  // A read-only session without login is enough to find and read a public data object.
  const CK_SESSION_HANDLE reader = module->open(module->slotOf("OBJ-KEY"), false);
  const auto files = module->findByClass(reader, CKO_DATA);
  // Only one object was ever created on this key, so exactly one data object must come back.
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(module->attribute(reader, files[0], CKA_VALUE), content);
}

TEST_F(ObjectsTest, SearchReturnsObjectsInCreationOrder) {
  // The labels are neither sorted nor reversed, so a search that ordered by label or by handle
  // would fail the comparison.
  for (const char* label : {"c", "a", "b", "ORVBmpFile2", "ORVBmpFile1"}) data(label, {1});
  EXPECT_EQ(labels(session), (std::vector<std::string>{"c", "a", "b", "ORVBmpFile2", "ORVBmpFile1"}));
  // The order holds across processes: it is the order on the key.
  ASSERT_CKR(CKR_OK, (*module)->C_Finalize(nullptr));
  ASSERT_CKR(CKR_OK, (*module)->C_Initialize(nullptr));
  const CK_SESSION_HANDLE again = module->open(module->slotOf("OBJ-KEY"));
  EXPECT_EQ(labels(again), (std::vector<std::string>{"c", "a", "b", "ORVBmpFile2", "ORVBmpFile1"}));
}

TEST_F(ObjectsTest, SearchMatchesEveryTemplateAttributeExactly) {
  data("one", {1});
  data("two", {2});
  std::string two = "two";
  CK_BBOOL yes = CK_TRUE;
  CK_OBJECT_CLASS dataClass = CKO_DATA;
  // Holds the same class number as dataClass but is passed below with a length of 4 bytes.
  CK_ULONG wrongWidth = CKO_DATA;
  // Only the object labelled "two" matches: a template attribute must agree in length and in
  // bytes.
  EXPECT_EQ(module->find(session, {{CKA_LABEL, two.data(), two.size()}}).size(), 1u);
  // Both objects were created on the token, so both match class and token.
  EXPECT_EQ(module->find(session, {{CKA_CLASS, &dataClass, sizeof dataClass}, {CKA_TOKEN, &yes, 1}}).size(), 2u);
  // The 4 bytes must not match the stored class of sizeof(CK_OBJECT_CLASS) bytes even though the
  // number is the same.
  EXPECT_TRUE(module->find(session, {{CKA_CLASS, &wrongWidth, 4}}).empty()) << "a value of another width";
  // Only the first two bytes of the label, "tw".
  EXPECT_TRUE(module->find(session, {{CKA_LABEL, two.data(), 2}}).empty()) << "a prefix is not a match";
}

TEST_F(ObjectsTest, FindFollowsItsProtocol) {
  // Five objects, so a buffer of three yields batches of 3, then 2, then 0.
  for (int i = 0; i < 5; ++i) data("o" + std::to_string(i), {1});
  CK_OBJECT_HANDLE found[3];
  CK_ULONG count = 0;
  // Before C_FindObjectsInit there is no search to continue.
  EXPECT_CKR(CKR_OPERATION_NOT_INITIALIZED, (*module)->C_FindObjects(session, found, 3, &count));
  ASSERT_CKR(CKR_OK, (*module)->C_FindObjectsInit(session, nullptr, 0));
  // A second init while a search is active is refused and leaves the first search running.
  EXPECT_CKR(CKR_OPERATION_ACTIVE, (*module)->C_FindObjectsInit(session, nullptr, 0));
  // A null count pointer is refused without consuming results: the next call still returns the
  // first three.
  EXPECT_CKR(CKR_ARGUMENTS_BAD, (*module)->C_FindObjects(session, found, 3, nullptr));
  EXPECT_CKR(CKR_OK, (*module)->C_FindObjects(session, found, 3, &count));
  EXPECT_EQ(count, 3u);
  EXPECT_CKR(CKR_OK, (*module)->C_FindObjects(session, found, 3, &count));
  EXPECT_EQ(count, 2u);
  // An exhausted search returns CKR_OK with a count of zero, not an error; Module::find stops on
  // exactly this.
  EXPECT_CKR(CKR_OK, (*module)->C_FindObjects(session, found, 3, &count));
  EXPECT_EQ(count, 0u);
  EXPECT_CKR(CKR_OK, (*module)->C_FindObjectsFinal(session));
  // Final ended the search, so a second Final finds none active.
  EXPECT_CKR(CKR_OPERATION_NOT_INITIALIZED, (*module)->C_FindObjectsFinal(session));
}

TEST_F(ObjectsTest, AttributeLengthProtocol) {
  const CK_OBJECT_HANDLE object = data("label", bytesOf("0123456789"));
  // Null pValue asks only for lengths: the value "0123456789" is 10 bytes and the label "label" is
  // 5.
  CK_ATTRIBUTE query[] = {{CKA_VALUE, nullptr, 0}, {CKA_LABEL, nullptr, 0}};
  ASSERT_CKR(CKR_OK, (*module)->C_GetAttributeValue(session, object, query, 2));
  EXPECT_EQ(query[0].ulValueLen, 10u);
  EXPECT_EQ(query[1].ulValueLen, 5u);

  // value has exactly the 10 bytes needed; label has 4 for a 5-byte label.
  char value[10], label[4];
  CK_ATTRIBUTE shortOne[] = {{CKA_VALUE, value, sizeof value}, {CKA_LABEL, label, sizeof label}};
  // One attribute that does not fit makes the whole call return CKR_BUFFER_TOO_SMALL, yet each
  // attribute is still handled on its own.
  EXPECT_CKR(CKR_BUFFER_TOO_SMALL, (*module)->C_GetAttributeValue(session, object, shortOne, 2));
  EXPECT_EQ(shortOne[0].ulValueLen, 10u) << "the attributes that fit are still returned";
  EXPECT_EQ(std::string(value, 10), "0123456789");
  // The label that did not fit gets CK_UNAVAILABLE_INFORMATION as its length instead of its real
  // length.
  EXPECT_EQ(shortOne[1].ulValueLen, CK_UNAVAILABLE_INFORMATION);

  // A data object has no modulus, and the third type is not one it has either; the valid label
  // sits between them.
  CK_ATTRIBUTE unknown[] = {{CKA_MODULUS, nullptr, 0}, {CKA_LABEL, nullptr, 0}, {0x80001234, nullptr, 0}};
  // Each invalid type gets CK_UNAVAILABLE_INFORMATION, while the label in the middle still
  // receives its length 5.
  EXPECT_CKR(CKR_ATTRIBUTE_TYPE_INVALID, (*module)->C_GetAttributeValue(session, object, unknown, 3));
  EXPECT_EQ(unknown[0].ulValueLen, CK_UNAVAILABLE_INFORMATION);
  EXPECT_EQ(unknown[1].ulValueLen, 5u);
  EXPECT_EQ(unknown[2].ulValueLen, CK_UNAVAILABLE_INFORMATION);

  // A null template with a count of 1 is refused outright.
  EXPECT_CKR(CKR_ARGUMENTS_BAD, (*module)->C_GetAttributeValue(session, object, nullptr, 1));
  // Offsets of 1000 give a handle and a session that were not issued in this test.
  EXPECT_CKR(CKR_OBJECT_HANDLE_INVALID, (*module)->C_GetAttributeValue(session, object + 1000, query, 1));
  EXPECT_CKR(CKR_SESSION_HANDLE_INVALID, (*module)->C_GetAttributeValue(session + 1000, object, query, 1));
}

TEST_F(ObjectsTest, CreationChecksTheTemplate) {
  CK_OBJECT_CLASS dataClass = CKO_DATA, secretClass = CKO_SECRET_KEY, certificateClass = CKO_CERTIFICATE;
  CK_BBOOL yes = CK_TRUE, notBoolean = 7;
  CK_ULONG bits = 2048;
  // Each row pairs a template with the code C_CreateObject must return for it; every row is
  // refused.
  const struct {
    const char* what;
    std::vector<CK_ATTRIBUTE> attributes;
    CK_RV rv;
  } cases[] = {
      {"no class", {{CKA_TOKEN, &yes, 1}}, CKR_TEMPLATE_INCOMPLETE},
      {"unsupported class", {{CKA_CLASS, &secretClass, sizeof secretClass}}, CKR_ATTRIBUTE_VALUE_INVALID},
      {"attribute of another kind", {{CKA_CLASS, &dataClass, sizeof dataClass}, {CKA_SIGN, &yes, 1}},
       CKR_ATTRIBUTE_TYPE_INVALID},
      {"not a boolean", {{CKA_CLASS, &dataClass, sizeof dataClass}, {CKA_TOKEN, &notBoolean, 1}},
       CKR_ATTRIBUTE_VALUE_INVALID},
      {"twice", {{CKA_CLASS, &dataClass, sizeof dataClass}, {CKA_TOKEN, &yes, 1}, {CKA_TOKEN, &yes, 1}},
       CKR_TEMPLATE_INCONSISTENT},
      {"certificate without value", {{CKA_CLASS, &certificateClass, sizeof certificateClass}},
       CKR_TEMPLATE_INCOMPLETE},
      {"null value with a length", {{CKA_CLASS, &dataClass, sizeof dataClass}, {CKA_VALUE, nullptr, 5}},
       CKR_ATTRIBUTE_VALUE_INVALID},
      {"computed attribute", {{CKA_CLASS, &dataClass, sizeof dataClass}, {CKA_MODULUS_BITS, &bits, sizeof bits}},
       CKR_ATTRIBUTE_TYPE_INVALID},
  };
  for (const auto& c : cases) {
    // Copied because c is const while C_CreateObject takes a non-const template pointer.
    auto attributes = c.attributes;
    CK_OBJECT_HANDLE object = CK_INVALID_HANDLE;
    EXPECT_CKR(c.rv, (*module)->C_CreateObject(session, attributes.data(), attributes.size(), &object)) << c.what;
  }
  // Every row was refused, so an empty search shows no partly built object was stored.
  EXPECT_TRUE(module->find(session).empty()) << "a refused creation leaves nothing behind";
}

TEST_F(ObjectsTest, ChangesFollowTheAttributeRules) {
  const CK_OBJECT_HANDLE object = data("file", {1});
  CK_OBJECT_CLASS otherClass = CKO_CERTIFICATE;
  CK_BBOOL no = CK_FALSE;
  CK_ATTRIBUTE classChange = {CKA_CLASS, &otherClass, sizeof otherClass};
  // The class cannot change after creation.
  EXPECT_CKR(CKR_ATTRIBUTE_READ_ONLY, (*module)->C_SetAttributeValue(session, object, &classChange, 1));
  CK_ATTRIBUTE tokenChange = {CKA_TOKEN, &no, 1};
  // Neither can CKA_TOKEN: moving an object between token and session storage is refused as
  // read-only.
  EXPECT_CKR(CKR_ATTRIBUTE_READ_ONLY, (*module)->C_SetAttributeValue(session, object, &tokenChange, 1));
  CK_ATTRIBUTE foreign = {CKA_MODULUS, &no, 1};
  // A modulus is not an attribute of a data object, so the type is invalid rather than read-only.
  EXPECT_CKR(CKR_ATTRIBUTE_TYPE_INVALID, (*module)->C_SetAttributeValue(session, object, &foreign, 1));

  const CK_SESSION_HANDLE readOnly = module->open(slot, false);
  std::string label = "renamed";
  CK_ATTRIBUTE rename = {CKA_LABEL, label.data(), label.size()};
  // The same change is refused through a read-only session and accepted through the read/write
  // one.
  EXPECT_CKR(CKR_SESSION_READ_ONLY, (*module)->C_SetAttributeValue(readOnly, object, &rename, 1));
  EXPECT_CKR(CKR_OK, (*module)->C_SetAttributeValue(session, object, &rename, 1));
  // The handle issued in session reads the new label through readOnly.
  EXPECT_EQ(module->attribute(readOnly, object, CKA_LABEL), bytesOf("renamed")) << "handles hold across sessions";

  CK_OBJECT_CLASS dataClass = CKO_DATA;
  CK_BBOOL yes = CK_TRUE;
  CK_ATTRIBUTE fixed[] = {{CKA_CLASS, &dataClass, sizeof dataClass}, {CKA_TOKEN, &yes, 1}, {CKA_MODIFIABLE, &no, 1}};
  CK_OBJECT_HANDLE locked = CK_INVALID_HANDLE;
  ASSERT_CKR(CKR_OK, (*module)->C_CreateObject(session, fixed, 3, &locked));
  // Unlike class or token, which are read-only one attribute at a time, an object created with
  // CKA_MODIFIABLE false refuses any change with CKR_ACTION_PROHIBITED.
  EXPECT_CKR(CKR_ACTION_PROHIBITED, (*module)->C_SetAttributeValue(session, locked, &rename, 1));
}

TEST_F(ObjectsTest, DestroyRemovesTheObjectForEveryone) {
  const CK_OBJECT_HANDLE first = data("first", {1});
  data("second", {2});
  const CK_SESSION_HANDLE readOnly = module->open(slot, false);
  // Destroying a token object needs a read/write session.
  EXPECT_CKR(CKR_SESSION_READ_ONLY, (*module)->C_DestroyObject(readOnly, first));
  EXPECT_CKR(CKR_OK, (*module)->C_DestroyObject(session, first));
  // Once the object is gone its handle is invalid.
  EXPECT_CKR(CKR_OBJECT_HANDLE_INVALID, (*module)->C_DestroyObject(session, first));
  // The other session sees the removal at once; only "second" remains.
  EXPECT_EQ(labels(readOnly), std::vector<std::string>{"second"});
}

TEST_F(ObjectsTest, ReadOnlySessionsCannotStoreTokenObjects) {
  const CK_SESSION_HANDLE readOnly = module->open(slot, false);
  CK_OBJECT_HANDLE object = CK_INVALID_HANDLE;
  // createData makes a token object by default, which a read-only session cannot write.
  EXPECT_CKR(CKR_SESSION_READ_ONLY, module->createData(readOnly, "x", {1}, &object));
  EXPECT_CKR(CKR_OK, module->createData(readOnly, "session", {1}, &object, false)) << "session objects are fine";
}

TEST_F(ObjectsTest, SessionObjectsLiveAndDieWithTheirSession) {
  // A second read/write session on the same slot.
  const CK_SESSION_HANDLE other = module->open(slot);
  data("on token", {1});
  CK_OBJECT_HANDLE transient = CK_INVALID_HANDLE;
  ASSERT_CKR(CKR_OK, module->createData(other, "in session", {2}, &transient, false));
  // The session object made in other is visible from session too, listed after the token object
  // created before it.
  EXPECT_EQ(labels(session), (std::vector<std::string>{"on token", "in session"}));
  ASSERT_CKR(CKR_OK, (*module)->C_CloseSession(other));
  // Closing other destroys the session objects it created.
  EXPECT_EQ(labels(session), std::vector<std::string>{"on token"});
  // The destroyed object's handle is then invalid from any session.
  EXPECT_CKR(CKR_OBJECT_HANDLE_INVALID, (*module)->C_DestroyObject(session, transient));
  ASSERT_CKR(CKR_OK, (*module)->C_Finalize(nullptr));
  ASSERT_CKR(CKR_OK, (*module)->C_Initialize(nullptr));
  // After re-initialisation only the token object exists.
  EXPECT_EQ(labels(module->open(module->slotOf("OBJ-KEY"))), std::vector<std::string>{"on token"});
}

TEST_F(ObjectsTest, PrivateObjectsNeedALogin) {
  CK_OBJECT_CLASS dataClass = CKO_DATA;
  CK_BBOOL yes = CK_TRUE;
  std::string label = "secret";
  CK_ATTRIBUTE secret[] = {{CKA_CLASS, &dataClass, sizeof dataClass},
                           {CKA_TOKEN, &yes, 1},
                           {CKA_PRIVATE, &yes, 1},
                           {CKA_LABEL, label.data(), label.size()}};
  CK_OBJECT_HANDLE object = CK_INVALID_HANDLE;
  // Creating a private object requires a logged-in user.
  EXPECT_CKR(CKR_USER_NOT_LOGGED_IN, (*module)->C_CreateObject(session, secret, 4, &object));
  ASSERT_CKR(CKR_OK, module->login(session, kPin));
  ASSERT_CKR(CKR_OK, (*module)->C_CreateObject(session, secret, 4, &object));
  EXPECT_EQ(labels(session), std::vector<std::string>{"secret"});
  ASSERT_CKR(CKR_OK, (*module)->C_Logout(session));
  // After C_Logout the private object drops out of searches.
  EXPECT_TRUE(labels(session).empty());
  CK_ATTRIBUTE query = {CKA_LABEL, nullptr, 0};
  // Its handle is then reported as invalid rather than as needing a login.
  EXPECT_CKR(CKR_OBJECT_HANDLE_INVALID, (*module)->C_GetAttributeValue(session, object, &query, 1));
}

TEST_F(EnrolledObjectsTest, PrivateKeysStayHiddenAndSensitive) {
  // Used only in the template that searches on a secret attribute.
  CK_OBJECT_CLASS privateClass = CKO_PRIVATE_KEY;
  EXPECT_TRUE(module->findByClass(session, CKO_PRIVATE_KEY).empty()) << "invisible before login";
  // Two certificates, one for each enrolled key pair.
  EXPECT_EQ(module->findByClass(session, CKO_CERTIFICATE).size(), 2u) << "certificates are public";
  ASSERT_CKR(CKR_OK, module->login(session, kPin));
  const auto privateKeys = module->findByClass(session, CKO_PRIVATE_KEY);
  ASSERT_EQ(privateKeys.size(), 2u);
  for (CK_OBJECT_HANDLE key : privateKeys) {
    EXPECT_TRUE(module->flag(session, key, CKA_SENSITIVE));
    EXPECT_FALSE(module->flag(session, key, CKA_EXTRACTABLE));
    EXPECT_TRUE(module->flag(session, key, CKA_LOCAL)) << "generated on the key";
    EXPECT_TRUE(module->flag(session, key, CKA_NEVER_EXTRACTABLE));
    // Exponent and prime are secret; the modulus is public and reports its length.
    CK_ATTRIBUTE secrets[] = {{CKA_PRIVATE_EXPONENT, nullptr, 0}, {CKA_PRIME_1, nullptr, 0}, {CKA_MODULUS, nullptr, 0}};
    // One sensitive attribute makes the call return CKR_ATTRIBUTE_SENSITIVE, but the other
    // attributes are still processed.
    EXPECT_CKR(CKR_ATTRIBUTE_SENSITIVE, (*module)->C_GetAttributeValue(session, key, secrets, 3));
    EXPECT_EQ(secrets[0].ulValueLen, CK_UNAVAILABLE_INFORMATION);
    EXPECT_EQ(secrets[1].ulValueLen, CK_UNAVAILABLE_INFORMATION);
    // 256 bytes is a 2048-bit modulus (256 × 8).
    EXPECT_EQ(secrets[2].ulValueLen, 256u) << "the modulus is public";
    CK_BBOOL no = CK_FALSE, yes = CK_TRUE;
    CK_ATTRIBUTE unsensitive = {CKA_SENSITIVE, &no, 1};
    // Sensitivity and extractability are fixed; neither can be relaxed after creation.
    EXPECT_CKR(CKR_ATTRIBUTE_READ_ONLY, (*module)->C_SetAttributeValue(session, key, &unsensitive, 1));
    CK_ATTRIBUTE extractable = {CKA_EXTRACTABLE, &yes, 1};
    EXPECT_CKR(CKR_ATTRIBUTE_READ_ONLY, (*module)->C_SetAttributeValue(session, key, &extractable, 1));
    Bytes exponent = {1};
    // A template on a sensitive attribute matches nothing, so a search cannot be used to test a
    // guessed value.
    CK_ATTRIBUTE secretPattern[] = {{CKA_CLASS, &privateClass, sizeof privateClass},
                                    {CKA_PRIVATE_EXPONENT, exponent.data(), exponent.size()}};
    EXPECT_TRUE(module->find(session, {secretPattern[0], secretPattern[1]}).empty()) << "secrets never match";
  }
}

TEST_F(EnrolledObjectsTest, EnrolledPairsCarryTheContainerNames) {
  ASSERT_CKR(CKR_OK, module->login(session, kPin));
  // Expected use flags of each container's private key.
  struct Expected {
    const char* container;
    bool sign, decrypt, unwrap;
  };
  for (const Expected& e : {Expected{"VZ-OBJ-KEY-SIGN", true, false, false}, Expected{"VZ-OBJ-KEY-ENC", false, true, true}}) {
    SCOPED_TRACE(e.container);
    // enrolledKey fails the test unless exactly one private key and one certificate carry this
    // container's ID.
    const EnrolledKey key = enrolledKey(*module, session, e.container);
    // Null when the certificate value did not parse as DER X.509.
    ASSERT_TRUE(key.certificate);
    // CKA_ID is the container name followed by two zero bytes, while the label is the name alone.
    Bytes id = bytesOf(e.container);
    id.insert(id.end(), 2, 0);
    EXPECT_EQ(module->attribute(session, key.privateKey, CKA_ID), id);
    EXPECT_EQ(module->attribute(session, key.privateKey, CKA_LABEL), bytesOf(e.container));
    // The signing key only signs; the encryption key decrypts and unwraps but does not sign.
    EXPECT_EQ(module->flag(session, key.privateKey, CKA_SIGN), e.sign);
    EXPECT_EQ(module->flag(session, key.privateKey, CKA_DECRYPT), e.decrypt);
    EXPECT_EQ(module->flag(session, key.privateKey, CKA_UNWRAP), e.unwrap);
  }
}

}  // namespace
}  // namespace vz::softkey::test
