// Which attributes each kind of object has, which the creator may give, which
// may change later, and which stay hidden: the object model of the software
// key (data objects, X.509 certificates, RSA public and private keys).
#pragma once

#include <p11-kit/pkcs11.h>

#include <map>
#include <span>

#include "softkey/key_format.h"

namespace vz::softkey {

// A caller's template, checked for shape (throws Pkcs11Error).
using AttributeMap = std::map<CK_ATTRIBUTE_TYPE, Bytes>;
AttributeMap readTemplate(const CK_ATTRIBUTE* attributes, CK_ULONG count);

enum class Origin {
  Created,    // C_CreateObject: the template carries the key material
  Generated,  // C_GenerateKeyPair: the key material comes from the token
};

// A new object from a template, with every attribute of its kind filled in.
// For a generated key, `material` holds the attributes the token computed
// (modulus, exponents, primes). Throws Pkcs11Error with the standard code.
StoredObject buildObject(const AttributeMap& given, Origin origin, const AttributeMap& material = {});

// The object with the given attributes changed, if each change is allowed.
// Throws Pkcs11Error (CKR_ACTION_PROHIBITED, CKR_ATTRIBUTE_READ_ONLY, ...).
StoredObject modifiedObject(const StoredObject& object, const AttributeMap& changes);

// Whether an attribute's value must not leave the key.
bool isHidden(const StoredObject& object, CK_ATTRIBUTE_TYPE type);

// Fills one attribute of a C_GetAttributeValue template, as the standard
// prescribes; returns CKR_OK or the code for this attribute.
CK_RV readAttribute(const StoredObject& object, CK_ATTRIBUTE& attribute);

// Whether the object matches a search template (hidden values never match).
bool matches(const StoredObject& object, const AttributeMap& pattern);

std::size_t objectSize(const StoredObject& object);

}  // namespace vz::softkey
