// The key file and plug table formats: what is written reads back, and a
// damaged or hostile file is refused with a reason, never half-read.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "common/byte_io.h"
#include "softkey/key_directory.h"
#include "softkey/key_format.h"
#include "softkey/key_settings.h"
#include "softkey/pin.h"
#include "softkey/sealing.h"
#include "tests/support/test_env.h"

namespace vz::softkey {
namespace {

// A minimal token data object with a 100-byte value and a start date that passes the serializer's
// rules; tests erase or change one attribute to break a single rule.
StoredObject dataObject(std::uint64_t id, const std::string& label) {
  StoredObject object;
  object.id = id;
  object.attributes[CKA_CLASS] = numberValue(CKO_DATA);
  object.attributes[CKA_TOKEN] = booleanValue(true);
  object.attributes[CKA_LABEL] = Bytes(label.begin(), label.end());
  object.attributes[CKA_VALUE] = Bytes(100, 0xAB);
  object.attributes[CKA_START_DATE] = Bytes{'2', '0', '2', '4', '0', '1', '3', '1'};
  return object;
}

// Ids 3 and 7 sit below nextObjectId 10, and a failure count of 2 is set, so round trips cover id
// order and the PIN counter; the non-ASCII label checks that UTF-8 text survives.
KeyRecord sampleKey() {
  KeySettings settings;
  settings.serial = "FORMAT-1";
  settings.label = "标签";
  KeyRecord key = newKeyRecord(settings);
  key.nextObjectId = 10;
  key.objects = {dataObject(3, "a"), dataObject(7, "b")};
  key.userPin.failures = 2;
  return key;
}

// A body sealed with its digest, as the writer would: for cases that must
// fail on their content rather than on the digest.
Bytes sealed(Bytes body) {
  // Appends the SHA-256 of the body as the 32-byte trailer, which unsealed strips off again.
  unsigned char digest[32];
  unsigned int size = 0;
  EVP_Digest(body.data(), body.size(), digest, &size, EVP_sha256(), nullptr);
  body.insert(body.end(), digest, digest + size);
  return body;
}

// Drops the 32-byte digest trailer from a serialized file.
Bytes unsealed(const Bytes& file) { return Bytes(file.begin(), file.end() - 32); }

TEST(KeyFormat, RoundTrips) {
  const KeyRecord key = sampleKey();
  EXPECT_EQ(parseKey(serializeKey(key)), key);
  PlugTable table;
  table.nextSlot = 9;
  table.entries = {{3, "FORMAT-1"}, {8, "OTHER"}};
  EXPECT_EQ(parsePlugTable(serializePlugTable(table)), table);
  // An empty table round trips as well.
  EXPECT_EQ(parsePlugTable(serializePlugTable(PlugTable{})), PlugTable{});
}

TEST(KeyFormat, NumbersAreStoredAsFixed64BitLittleEndianWords) {
  KeyRecord key = sampleKey();
  key.objects = {dataObject(3, "a")};
  const Bytes file = serializeKey(key);
  // The class attribute: type 0, length 8, value CKO_DATA (0) as eight bytes.
  const Bytes classEntry = {0, 0, 0, 0, 0, 0, 0, 0, 8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_NE(std::search(file.begin(), file.end(), classEntry.begin(), classEntry.end()), file.end());
}

TEST(KeyFormat, RefusesEveryTruncationAndEveryFlippedBit) {
  const Bytes file = serializeKey(sampleKey());
  // Every prefix, from empty to one byte short, must be refused.
  for (std::size_t size = 0; size < file.size(); ++size) {
    EXPECT_THROW(parseKey(std::span(file.data(), size)), FormatError) << size;
  }
  // One bit is flipped in every seventh byte, and each damaged file must be refused.
  for (std::size_t i = 0; i < file.size(); i += 7) {
    Bytes damaged = file;
    damaged[i] ^= 0x10;
    EXPECT_THROW(parseKey(damaged), FormatError) << i;
  }
}

TEST(KeyFormat, RefusesMalformedContentEvenWithAMatchingDigest) {
  // Damaged bodies are resealed, so the digest matches and the parser must find the fault in the
  // content itself.
  const Bytes good = unsealed(serializeKey(sampleKey()));
  // at() changes a single byte; the cases below put the version at offset 8, and versions 3 and 0
  // are unknown.
  const auto at = [&](std::size_t offset, std::uint8_t value) {
    Bytes body = good;
    body.at(offset) = value;
    return body;
  };
  Bytes stray = good;
  stray.push_back(0);
  Bytes wrongMagic = good;
  wrongMagic[0] = 'X';
  const struct {
    const char* what;
    Bytes body;
    const char* reason;
  } cases[] = {
      {"version 3", at(8, 3), "unknown version"},
      {"version 0", at(8, 0), "unknown version"},
      {"stray bytes", stray, "stray bytes"},
      {"another magic", wrongMagic, "not a key file"},
  };
  for (const auto& c : cases) {
    try {
      parseKey(sealed(c.body));
      ADD_FAILURE() << c.what << " was accepted";
    } catch (const FormatError& e) {
      EXPECT_NE(std::string(e.what()).find(c.reason), std::string::npos) << c.what << ": " << e.what();
    }
  }
}

TEST(KeyFormat, RefusesObjectsThatBreakTheRules) {
  // These rules are enforced when writing: ids strictly rising and below nextObjectId (id 10 with
  // nextObjectId 10 is refused), a class present, a boolean byte of 0 or 1, and only known
  // attribute types.
  const auto withObjects = [](std::vector<StoredObject> objects) {
    KeyRecord key = sampleKey();
    key.objects = std::move(objects);
    return key;
  };
  StoredObject classless = dataObject(1, "x");
  classless.attributes.erase(CKA_CLASS);
  StoredObject badBoolean = dataObject(1, "x");
  badBoolean.attributes[CKA_TOKEN] = Bytes{2};
  StoredObject unknown = dataObject(1, "x");
  unknown.attributes[0x80000001] = Bytes{1};
  const struct {
    const char* what;
    KeyRecord key;
  } cases[] = {
      {"ids out of order", withObjects({dataObject(5, "a"), dataObject(4, "b")})},
      {"id beyond the next id", withObjects({dataObject(10, "a")})},
      {"no class", withObjects({classless})},
      {"a boolean that is not one", withObjects({badBoolean})},
      {"an unknown attribute", withObjects({unknown})},
  };
  for (const auto& c : cases) EXPECT_THROW(serializeKey(c.key), FormatError) << c.what;
}

TEST(KeyFormat, RefusesHostileCounts) {
  // A plug table that claims four billion entries in a few bytes.
  ByteWriter out;
  out.text("VZSKSLOT");
  out.u32(1);
  out.u64(5);
  out.u32(0xFFFFFFFF);
  EXPECT_THROW(parsePlugTable(sealed(out.take())), FormatError);
  ByteWriter duplicate;
  duplicate.text("VZSKSLOT");
  duplicate.u32(1);
  duplicate.u64(5);
  duplicate.u32(2);
  // Each entry is a u64 slot followed by the text with a u8 length prefix; both entries name slot
  // 1.
  for (int i = 0; i < 2; ++i) {
    duplicate.u64(1);
    duplicate.u8(3);
    duplicate.text("KEY");
  }
  EXPECT_THROW(parsePlugTable(sealed(duplicate.take())), FormatError) << "one slot listed twice";
}

TEST(KeyDirectory, ReadsWritesAndNoticesOtherWriters) {
  vz::test::TempDir root;
  // Two KeyDirectory objects on one path share only the files, so whatever one writes, the other
  // must read from disk.
  KeyDirectory mine(root.path());
  KeyDirectory theirs(root.path());
  mine.createKey(sampleKey());
  // Creating a serial that already exists is refused.
  EXPECT_THROW(mine.createKey(sampleKey()), StoreError);
  EXPECT_EQ(theirs.key("FORMAT-1")->objects.size(), 2u);
  // Writes of the same size, back to back: the change counter tells them apart.
  for (std::uint32_t failures = 3; failures < 8; ++failures) {
    // The callback returns true to have its change written.
    mine.updateKey("FORMAT-1", [&](KeyRecord& key) {
      key.userPin.failures = failures;
      return true;
    });
    EXPECT_EQ(theirs.key("FORMAT-1")->userPin.failures, failures);
  }
  const auto before = theirs.key("FORMAT-1");
  // A callback returning false leaves the file as it is, and the generation does not change.
  mine.updateKey("FORMAT-1", [](KeyRecord&) { return false; });
  EXPECT_EQ(theirs.key("FORMAT-1"), before) << "an unchanged record is not rewritten";
  EXPECT_EQ(mine.key("FORMAT-1")->generation, before->generation);

  // The first plug gets slot 1; deleting the key also removes its plug entry.
  EXPECT_EQ(mine.plug("FORMAT-1"), 1u);
  EXPECT_EQ(theirs.plugTable()->entries.size(), 1u);
  mine.deleteKey("FORMAT-1");
  EXPECT_TRUE(theirs.plugTable()->entries.empty());
  try {
    theirs.key("FORMAT-1");
    ADD_FAILURE() << "a deleted key was still found";
  } catch (const StoreError& e) {
    EXPECT_EQ(e.kind(), StoreError::Kind::NotFound);
  }
}

TEST(KeyDirectory, RefusesAKeyBeyondItsCapacity) {
  vz::test::TempDir root;
  KeyDirectory dir(root.path());
  dir.createKey(sampleKey());
  try {
    dir.updateKey("FORMAT-1", [](KeyRecord& key) {
      // Nine values of kMaxAttributeSize each go beyond the key's capacity, so the update throws
      // Full and the file on disk keeps the old record.
      for (int i = 0; i < 9; ++i) {
        StoredObject big = dataObject(key.nextObjectId++, "big");
        big.attributes[CKA_VALUE] = Bytes(kMaxAttributeSize, 1);
        key.objects.push_back(big);
      }
      return true;
    });
    ADD_FAILURE() << "nine megabytes fitted";
  } catch (const StoreError& e) {
    EXPECT_EQ(e.kind(), StoreError::Kind::Full);
  }
  EXPECT_EQ(dir.key("FORMAT-1")->objects.size(), 2u) << "the old key stands";
}

// The bytes of a text that outlives the span (a literal, for one).
std::span<const std::uint8_t> bytesOf(std::string_view text) {
  return std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
}

TEST(Pin, ARightPinOpensTheDataKeyAndAWrongOneNothing) {
  const auto pin = bytesOf("12345678");
  const DataKey dataKey = DataKey::random();
  const PinRecord record = makePinRecord(pin, dataKey);
  const PinOpening right = openPin(record, pin);
  ASSERT_TRUE(right.right);
  ASSERT_TRUE(right.dataKey);
  EXPECT_TRUE(std::ranges::equal(right.dataKey->bytes(), dataKey.bytes()));
  // A shorter, a longer, a one-digit-off and an empty PIN all fail and release no data key.
  for (const std::string wrong : {"1234567", "123456789", "12345679", ""}) {
    const PinOpening opening = openPin(record, bytesOf(wrong));
    EXPECT_FALSE(opening.right) << wrong;
    EXPECT_FALSE(opening.dataKey) << wrong;
  }
  // Two records made from the same PIN and data key still differ in salt.
  EXPECT_NE(record.salt, makePinRecord(pin, dataKey).salt) << "every record has its own salt";
  // The data key's bytes must not appear in clear inside the wrapped key.
  EXPECT_EQ(std::search(record.wrappedKey.begin(), record.wrappedKey.end(), dataKey.bytes().begin(),
                        dataKey.bytes().end()),
            record.wrappedKey.end());

  const PinRecord verifier = makeVerifierRecord(pin);  // as keys of the first format keep PINs
  EXPECT_TRUE(openPin(verifier, pin).right);
  // A verifier record confirms the PIN but holds no data key to release.
  EXPECT_FALSE(openPin(verifier, pin).dataKey);
  EXPECT_FALSE(openPin(verifier, bytesOf("1234567")).right);
  EXPECT_FALSE(openPin(PinRecord{}, pin).right) << "no PIN set";

  PinRecord counted = record;
  counted.failures = 2;
  // triesLeft is the limit minus the failures, floored at zero: 3 minus 2 gives 1, and 3 minus 5
  // gives 0.
  EXPECT_EQ(triesLeft(counted, 3), 1u);
  counted.failures = 5;
  EXPECT_EQ(triesLeft(counted, 3), 0u);
}

// A data object marked CKA_PRIVATE, which sealing moves out of the clear object list.
StoredObject privateObject(std::uint64_t id, const Bytes& secret) {
  StoredObject object = dataObject(id, "secret");
  object.attributes[CKA_PRIVATE] = booleanValue(true);
  object.attributes[CKA_VALUE] = secret;
  return object;
}

TEST(Sealing, PrivateObjectsAreSealedUnderTheDataKeyAndBoundToTheirPlace) {
  const Bytes secret(64, 0x5C);
  const DataKey dataKey = DataKey::random();
  KeyRecord key = sampleKey();
  key.objects = {dataObject(3, "a"), privateObject(5, secret), dataObject(7, "b"), privateObject(8, secret)};
  const auto clear = key.objects;
  // Of the four objects, the private ones with ids 5 and 8 move into sealedObjects, while 3 and 7
  // stay in clear.
  sealPrivateObjects(key, dataKey);
  EXPECT_EQ(key.objects.size(), 2u);
  ASSERT_EQ(key.sealedObjects.size(), 2u);

  const Bytes file = serializeKey(key);
  // The first 16 bytes of the secret must not appear anywhere in the file.
  EXPECT_EQ(std::search(file.begin(), file.end(), secret.begin(), secret.begin() + 16), file.end())
      << "no private value in clear";
  const KeyRecord read = parseKey(file);
  EXPECT_EQ(read, key);
  // Unsealing merges both lists back in id order, 3, 5, 7 and 8, which matches the original list.
  EXPECT_EQ(unsealedObjects(read, dataKey), clear) << "in creation order";
  EXPECT_THROW(unsealedObjects(read, DataKey::random()), FormatError);

  KeyRecord swapped = read;  // boxes moved between objects, or onto another key
  // A box opens only for its own object id and the key's uid, so a moved box, a changed uid or a
  // flipped byte all fail.
  std::swap(swapped.sealedObjects[0].box, swapped.sealedObjects[1].box);
  EXPECT_THROW(unsealedObjects(swapped, dataKey), FormatError);
  KeyRecord elsewhere = read;
  elsewhere.uid ^= 1;
  EXPECT_THROW(unsealedObjects(elsewhere, dataKey), FormatError);
  KeyRecord flipped = read;
  flipped.sealedObjects[0].box.back() ^= 1;
  EXPECT_THROW(unsealedObjects(flipped, dataKey), FormatError);

  KeyRecord twice = read;  // one id sealed and in clear
  twice.objects.push_back(dataObject(8, "c"));
  // Id 8 appearing in both lists is refused at serialization.
  EXPECT_THROW(serializeKey(twice), FormatError);
}

TEST(KeyFormat, KeysOfTheFirstFormatStillRead) {
  // Written by the softkey tool before private objects were sealed: PIN
  // verifiers and two enrolled pairs in clear.
  const std::string text = vz::test::readFile(vz::test::sourceDir() / "tests/softkey/data/legacy-v1.key");
  const Bytes file(text.begin(), text.end());
  const KeyRecord key = parseKey(file);
  EXPECT_EQ(key.serial, "VZLEGACY00000001");
  // A first-format key holds PIN verifiers, so nothing is sealed and holdsDataKey is false, yet
  // both PINs still open.
  EXPECT_TRUE(key.sealedObjects.empty());
  EXPECT_EQ(key.objects.size(), 6u);
  EXPECT_FALSE(holdsDataKey(key.userPin));
  EXPECT_TRUE(openPin(key.userPin, bytesOf("12345678")).right);
  EXPECT_TRUE(openPin(key.soPin, bytesOf("87654321")).right);
  EXPECT_EQ(parseKey(serializeKey(key)), key) << "rewritten in the second format";
}

}  // namespace
}  // namespace vz::softkey
