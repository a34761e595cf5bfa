// Objects: handles, visibility, creation, change, destruction and search.
#include <algorithm>

#include "softkey/module.h"
#include "softkey/pkcs11_error.h"

namespace vz::softkey {
namespace {

// Binary search by id; it returns end both for a missing id and for an empty list. For example,
// with ids 1, 3 and 4 and a wanted id of 2, lower_bound stops at 3, the ids differ, and the result
// is end.
std::vector<StoredObject>::const_iterator findById(const std::vector<StoredObject>& objects, std::uint64_t id) {
  // Objects are kept in creation order, and ids grow with it.
  const auto it = std::lower_bound(objects.begin(), objects.end(), id,
                                   [](const StoredObject& object, std::uint64_t wanted) { return object.id < wanted; });
  return (it != objects.end() && it->id == id) ? it : objects.end();
}

// Converts the const result back into a mutable iterator by its distance from begin, so the search
// itself exists only once; end maps to end.
std::vector<StoredObject>::iterator findById(std::vector<StoredObject>& objects, std::uint64_t id) {
  const auto& constant = objects;
  return objects.begin() + (findById(constant, id) - constant.begin());
}

}  // namespace

// Gives each (key uid, object id) pair one handle for as long as it is remembered, and keeps the
// two maps as inverses of each other. New handles come from nextObject_, the same counter session
// objects draw from, so a token handle and a session handle never coincide.
CK_OBJECT_HANDLE Module::handleFor(std::uint64_t keyUid, std::uint64_t objectId) {
  const TokenObjectId id{keyUid, objectId};
  const auto it = tokenHandles_.find(id);
  if (it != tokenHandles_.end()) return it->second;
  const CK_OBJECT_HANDLE handle = nextObject_++;
  tokenHandles_.emplace(id, handle);
  tokenObjects_.emplace(handle, id);
  return handle;
}

// Does nothing for a handle that is unknown. Parsed session keys are cached under a zero key uid
// with the handle as object id, which is why the session branch erases that id.
void Module::forgetObject(CK_OBJECT_HANDLE handle) {
  if (const auto it = tokenObjects_.find(handle); it != tokenObjects_.end()) {
    parsedKeys_.erase(it->second);
    tokenHandles_.erase(it->second);
    tokenObjects_.erase(it);
  }
  if (sessionObjects_.erase(handle) != 0) parsedKeys_.erase(TokenObjectId{0, handle});
}

// Only a CKU_USER login shows private objects; an SO login leaves them invisible.
bool Module::isVisible(const Bound& bound, const StoredObject& object) const {
  return !object.flag(CKA_PRIVATE) || userLoggedIn(bound.session.slot);
}

// A session object resolves only from the slot that made it, and a token handle only for the key
// bound to this session. A handle from another slot or key, a destroyed object and a private
// object without login all give the same CKR_OBJECT_HANDLE_INVALID.
Module::ObjectRef Module::object(const Bound& bound, CK_OBJECT_HANDLE handle) {
  const StoredObject* found = nullptr;
  bool onToken = false;
  if (const auto it = sessionObjects_.find(handle); it != sessionObjects_.end()) {
    if (it->second.slot == bound.session.slot) found = &it->second.object;
  } else if (const auto token = tokenObjects_.find(handle); token != tokenObjects_.end()) {
    if (token->second.first == bound.key->uid) {
      const auto stored = findById(bound.key->objects, token->second.second);
      if (stored == bound.key->objects.end()) {
        forgetObject(handle);  // destroyed, perhaps by another process
      } else {
        found = &*stored;
        onToken = true;
      }
    }
  }
  if (found == nullptr || !isVisible(bound, *found)) fail(CKR_OBJECT_HANDLE_INVALID);
  return ObjectRef{handle, found, onToken};
}

// Called for every object before anything is written, so one object that may not be stored stops
// the whole call.
void Module::checkMayStore(const Bound& bound, const StoredObject& object) const {
  if (object.flag(CKA_TOKEN) && !bound.session.readWrite) fail(CKR_SESSION_READ_ONLY);
  if (object.flag(CKA_PRIVATE) && !userLoggedIn(bound.session.slot)) fail(CKR_USER_NOT_LOGGED_IN);
}

std::vector<CK_OBJECT_HANDLE> Module::storeObjects(const Bound& bound, std::vector<StoredObject> objects) {
  for (const auto& object : objects) checkMayStore(bound, object);
  // Token objects of one call go to the key in one write: all or none.
  const bool anyOnToken =
      std::any_of(objects.begin(), objects.end(), [](const StoredObject& o) { return o.flag(CKA_TOKEN); });
  if (anyOnToken) {
    // Ids are taken from the key record inside the write, and objects is captured by reference, so
    // the handle loop below sees the ids that were actually stored.
    changeKey(bound, [&](KeyRecord& key) {
      for (auto& object : objects) {
        if (!object.flag(CKA_TOKEN)) continue;
        object.id = key.nextObjectId++;
        key.objects.push_back(object);
      }
      return true;
    });
  }
  std::vector<CK_OBJECT_HANDLE> handles;
  for (auto& object : objects) {
    if (object.flag(CKA_TOKEN)) {
      handles.push_back(handleFor(bound.session.keyUid, object.id));
      continue;
    }
    // Session object ids come from a counter in the module, separate from the handle.
    object.id = nextSessionObjectId_++;
    const CK_OBJECT_HANDLE handle = nextObject_++;
    // Recording the owning session lets closeSession remove the object with it.
    sessionObjects_.emplace(handle, SessionObject{bound.session.slot, bound.handle, std::move(object)});
    handles.push_back(handle);
  }
  return handles;
}

CK_RV Module::createObject(CK_SESSION_HANDLE session, CK_ATTRIBUTE_PTR attributes, CK_ULONG count,
                           CK_OBJECT_HANDLE_PTR object) {
  const Bound bound = bind(session);
  // The session is bound first, so a bad session is reported before a null output pointer.
  if (object == nullptr) return CKR_ARGUMENTS_BAD;
  StoredObject created = buildObject(readTemplate(attributes, count), Origin::Created);
  *object = storeObjects(bound, {std::move(created)}).front();
  return CKR_OK;
}

CK_RV Module::destroyObject(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE handle) {
  const Bound bound = bind(session);
  const ObjectRef ref = object(bound, handle);
  // The destroyable flag is checked before the read-only session, so a protected token object
  // reports CKR_ACTION_PROHIBITED even in a read-only session.
  if (!ref.object->flag(CKA_DESTROYABLE)) return CKR_ACTION_PROHIBITED;
  if (ref.onToken) {
    if (!bound.session.readWrite) return CKR_SESSION_READ_ONLY;
    const std::uint64_t id = ref.object->id;
    // The object is looked up again in the record being written, because the id found earlier may
    // no longer be there.
    changeKey(bound, [&](KeyRecord& key) {
      const auto it = findById(key.objects, id);
      if (it == key.objects.end()) fail(CKR_OBJECT_HANDLE_INVALID);
      key.objects.erase(it);
      return true;
    });
  }
  forgetObject(handle);
  return CKR_OK;
}

CK_RV Module::getObjectSize(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE handle, CK_ULONG_PTR size) {
  const Bound bound = bind(session);
  if (size == nullptr) return CKR_ARGUMENTS_BAD;
  *size = objectSize(*object(bound, handle).object);
  return CKR_OK;
}

CK_RV Module::getAttributeValue(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE handle, CK_ATTRIBUTE_PTR attributes,
                                CK_ULONG count) {
  const Bound bound = bind(session);
  if (count > 0 && attributes == nullptr) return CKR_ARGUMENTS_BAD;
  const ObjectRef ref = object(bound, handle);
  // Every attribute is answered; the call reports the first that failed.
  CK_RV result = CKR_OK;
  for (CK_ULONG i = 0; i < count; ++i) {
    // A failed read leaves that entry's ulValueLen at CK_UNAVAILABLE_INFORMATION, and the loop
    // goes on. With three attributes, a sensitive second and a third whose buffer is too small,
    // the call returns CKR_ATTRIBUTE_SENSITIVE.
    const CK_RV rv = readAttribute(*ref.object, attributes[i]);
    if (result == CKR_OK) result = rv;
  }
  return result;
}

CK_RV Module::setAttributeValue(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE handle, CK_ATTRIBUTE_PTR attributes,
                                CK_ULONG count) {
  const Bound bound = bind(session);
  // The template is read before the object is resolved, so a malformed template is reported first.
  const AttributeMap changes = readTemplate(attributes, count);
  const ObjectRef ref = object(bound, handle);
  if (ref.onToken && !bound.session.readWrite) return CKR_SESSION_READ_ONLY;
  const StoredObject changed = modifiedObject(*ref.object, changes);
  // A change that leaves the object equal to what it was writes nothing.
  if (changed == *ref.object) return CKR_OK;
  if (!ref.onToken) {
    sessionObjects_.at(handle).object = changed;
    return CKR_OK;
  }
  const std::uint64_t id = ref.object->id;
  changeKey(bound, [&](KeyRecord& key) {
    // Applied to the object as it now stands on disk, which another process may have changed.
    const auto it = findById(key.objects, id);
    if (it == key.objects.end()) fail(CKR_OBJECT_HANDLE_INVALID);
    *it = modifiedObject(*it, changes);
    return true;
  });
  return CKR_OK;
}

CK_RV Module::findObjectsInit(CK_SESSION_HANDLE session, CK_ATTRIBUTE_PTR attributes, CK_ULONG count) {
  const Bound bound = bind(session);
  // A session holds at most one search.
  if (bound.session.find) return CKR_OPERATION_ACTIVE;
  const AttributeMap pattern = readTemplate(attributes, count);
  FindOperation find;
  for (const auto& stored : bound.key->objects) {
    // The search gives handles to matching token objects as it runs, and lists them before session
    // objects.
    if (isVisible(bound, stored) && matches(stored, pattern)) find.found.push_back(handleFor(bound.key->uid, stored.id));
  }
  for (const auto& [handle, sessionObject] : sessionObjects_) {
    if (sessionObject.slot == bound.session.slot && isVisible(bound, sessionObject.object) &&
        matches(sessionObject.object, pattern)) {
      find.found.push_back(handle);
    }
  }
  bound.session.find = std::move(find);
  return CKR_OK;
}

CK_RV Module::findObjects(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE_PTR objects, CK_ULONG maxCount,
                          CK_ULONG_PTR count) {
  const Bound bound = bind(session);
  if (count == nullptr || (objects == nullptr && maxCount > 0)) return CKR_ARGUMENTS_BAD;
  if (!bound.session.find) return CKR_OPERATION_NOT_INITIALIZED;
  FindOperation& find = *bound.session.find;
  // Copies what remains, up to maxCount. With 5 found, next at 3 and maxCount 10, n is 2 and next
  // becomes 5; later calls return 0. A null buffer with maxCount 0 copies nothing.
  const std::size_t n = std::min<std::size_t>(maxCount, find.found.size() - find.next);
  std::copy_n(find.found.begin() + static_cast<std::ptrdiff_t>(find.next), n, objects);
  find.next += n;
  *count = n;
  return CKR_OK;
}

CK_RV Module::findObjectsFinal(CK_SESSION_HANDLE session) {
  const Bound bound = bind(session);
  if (!bound.session.find) return CKR_OPERATION_NOT_INITIALIZED;
  bound.session.find.reset();
  return CKR_OK;
}

}  // namespace vz::softkey
