// Private objects at rest: each one's record sealed under the key's data key
// (softkey/pin.h), bound to the key's uid and the object's id so that a box
// cannot be moved to another object or key.
#pragma once

#include "softkey/key_format.h"
#include "softkey/pin.h"

namespace vz::softkey {

// An object that is kept sealed on the key: a private one.
bool isSealed(const StoredObject& object);

// Every object of the key in clear, in creation order. Throws FormatError
// when a box does not open under this data key (a damaged key).
std::vector<StoredObject> unsealedObjects(const KeyRecord& key, const DataKey& dataKey);

// Takes a record whose objects are all in clear and seals the private ones.
void sealPrivateObjects(KeyRecord& key, const DataKey& dataKey);

}  // namespace vz::softkey
