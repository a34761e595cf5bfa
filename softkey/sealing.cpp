/*
 * Moves a key record's private objects between clear and sealed form under the key's data key.
 * Sealing serializes each private object and seals it with additional data built from the key's
 * uid and the object's id. Opening checks each decrypted record against its box's id and private
 * flag, then merges it with the clear objects. Both directions wipe the plaintext record after use
 * and keep their list sorted by id.
 */
#include "softkey/sealing.h"

#include <openssl/crypto.h>

#include <algorithm>

#include "common/byte_io.h"
#include "softkey/aead.h"

namespace vz::softkey {
namespace {

// Additional data for the AEAD: a fixed text tag, then the key uid, then the object id, so a box
// opens only under that same pair.
Bytes binding(std::uint64_t keyUid, std::uint64_t objectId) {
  ByteWriter out;
  out.text("VZSOFTKY object");
  out.u64(keyUid);
  out.u64(objectId);
  return out.take();
}

}  // namespace

bool isSealed(const StoredObject& object) { return object.flag(CKA_PRIVATE); }

std::vector<StoredObject> unsealedObjects(const KeyRecord& key, const DataKey& dataKey) {
  std::vector<StoredObject> all = key.objects;
  all.reserve(key.objectCount());
  for (const auto& sealed : key.sealedObjects) {
    auto record = aeadOpen(dataKey.bytes(), sealed.box, binding(key.uid, sealed.id));
    if (!record) throw FormatError("a private object does not open under the key's data key");
    StoredObject object = parseObject(*record);
    OPENSSL_cleanse(record->data(), record->size());
    // The box's id and the record's own id must agree, and the record must still be private;
    // otherwise the key is treated as damaged.
    if (object.id != sealed.id || !isSealed(object)) throw FormatError("a sealed object is not the one its box names");
    all.push_back(std::move(object));
  }
  std::sort(all.begin(), all.end(), [](const StoredObject& a, const StoredObject& b) { return a.id < b.id; });
  return all;
}

void sealPrivateObjects(KeyRecord& key, const DataKey& dataKey) {
  std::vector<StoredObject> clear;
  // Boxes already on the record are kept, and the newly sealed ones are appended before the single
  // sort by id below.
  std::vector<SealedObject> sealed = std::move(key.sealedObjects);
  for (auto& object : key.objects) {
    if (!isSealed(object)) {
      clear.push_back(std::move(object));
      continue;
    }
    Bytes record = serializeObject(object);
    sealed.push_back(SealedObject{object.id, aeadSeal(dataKey.bytes(), record, binding(key.uid, object.id))});
    OPENSSL_cleanse(record.data(), record.size());
  }
  std::sort(sealed.begin(), sealed.end(), [](const SealedObject& a, const SealedObject& b) { return a.id < b.id; });
  key.objects = std::move(clear);
  key.sealedObjects = std::move(sealed);
}

}  // namespace vz::softkey
