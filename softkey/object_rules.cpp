/*
 * Builds, changes and reads objects from attribute templates, checked against per-class rule
 * tables. rulesFor picks the table from CKA_CLASS and the certificate or key type. buildObject
 * checks the given attributes and fills the missing ones from generated material or fallbacks,
 * rejecting any that are required. It then checks the RSA modulus size and sets the computed
 * attributes. modifiedObject applies each rule's change limits to a copy, and readAttribute and
 * matches keep secret attributes of sensitive or non-extractable keys hidden. Each table is built
 * once, on first use, and kept for the life of the program.
 */
#include "softkey/object_rules.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "softkey/pkcs11_error.h"
#include "softkey/rsa.h"

namespace vz::softkey {
namespace {

// Decides how checkGiven and buildObject treat an attribute that is present in, or missing from, a
// template.
enum class Presence {
  Optional,  // the token fills in the fallback when the template lacks it
  Required,  // the template must carry it (the token does, for generated key material)
  Computed,  // only the token sets it
};

// Enforced only by modifiedObject; setting a value equal to the current one passes under every
// rule.
enum class Change {
  Never,        // fixed once the object exists
  Free,         // C_SetAttributeValue may change it
  OnlyToTrue,   // may go from false to true, never back (CKA_SENSITIVE)
  OnlyToFalse,  // may go from true to false, never back (CKA_EXTRACTABLE)
};

// One entry per attribute type a class allows. A type without an entry gives
// CKR_ATTRIBUTE_TYPE_INVALID on creation and on change, and an empty fallback means an omitted
// attribute is stored with an empty value rather than left out.
struct Rule {
  CK_ATTRIBUTE_TYPE type;
  Presence presence;
  Change change;
  Bytes fallback;
  bool material = false;  // key material: from the token when it generates the key
  bool secret = false;    // hidden while the key is sensitive or not extractable
};
using RuleSet = std::vector<Rule>;

// Differs from flag only in that the value cannot change after creation.
Rule fixedFlag(CK_ATTRIBUTE_TYPE type, bool fallback) {
  return {type, Presence::Optional, Change::Never, booleanValue(fallback)};
}
Rule flag(CK_ATTRIBUTE_TYPE type, bool fallback) {
  return {type, Presence::Optional, Change::Free, booleanValue(fallback)};
}
Rule fixedNumber(CK_ATTRIBUTE_TYPE type, CK_ULONG fallback) {
  return {type, Presence::Optional, Change::Never, numberValue(fallback)};
}
Rule bytes(CK_ATTRIBUTE_TYPE type, Change change = Change::Free) { return {type, Presence::Optional, change, {}}; }
Rule required(CK_ATTRIBUTE_TYPE type, Change change = Change::Never) { return {type, Presence::Required, change, {}}; }
Rule computed(CK_ATTRIBUTE_TYPE type) { return {type, Presence::Computed, Change::Never, {}}; }
// Material never changes once the object exists and has no fallback.
Rule material(CK_ATTRIBUTE_TYPE type, Presence presence, bool secret) {
  return {type, presence, Change::Never, {}, true, secret};
}

// Concatenates the parts in order; findRule returns the first entry for a type.
RuleSet joined(std::initializer_list<RuleSet> parts) {
  RuleSet all;
  for (const auto& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

// Only private keys pass true, so they are private unless the template says otherwise; CKA_TOKEN
// defaults to false, making an object a session object unless asked.
RuleSet storageRules(bool privateByDefault) {
  return {required(CKA_CLASS),
          fixedFlag(CKA_TOKEN, false),
          fixedFlag(CKA_PRIVATE, privateByDefault),
          fixedFlag(CKA_MODIFIABLE, true),
          fixedFlag(CKA_COPYABLE, true),
          fixedFlag(CKA_DESTROYABLE, true),
          bytes(CKA_LABEL)};
}

RuleSet keyRules() {
  return {required(CKA_KEY_TYPE),  bytes(CKA_ID),       bytes(CKA_START_DATE),
          bytes(CKA_END_DATE),     flag(CKA_DERIVE, false), computed(CKA_LOCAL),
          computed(CKA_KEY_GEN_MECHANISM), bytes(CKA_SUBJECT)};
}

// A static local, built on the first call and shared afterwards.
const RuleSet& dataRules() {
  static const RuleSet rules =
      joined({storageRules(false), {bytes(CKA_APPLICATION), bytes(CKA_OBJECT_ID), bytes(CKA_VALUE)}});
  return rules;
}

const RuleSet& certificateRules() {
  static const RuleSet rules = joined({storageRules(false),
                                       {required(CKA_CERTIFICATE_TYPE), fixedFlag(CKA_TRUSTED, false),
                                        fixedNumber(CKA_CERTIFICATE_CATEGORY, 0), bytes(CKA_START_DATE),
                                        bytes(CKA_END_DATE), required(CKA_SUBJECT, Change::Free), bytes(CKA_ID),
                                        bytes(CKA_ISSUER), bytes(CKA_SERIAL_NUMBER), required(CKA_VALUE),
                                        bytes(CKA_URL, Change::Never),
                                        bytes(CKA_HASH_OF_SUBJECT_PUBLIC_KEY, Change::Never),
                                        bytes(CKA_HASH_OF_ISSUER_PUBLIC_KEY, Change::Never),
                                        fixedNumber(CKA_JAVA_MIDP_SECURITY_DOMAIN, 0)}});
  return rules;
}

// CKA_MODULUS_BITS is computed, so a template that gives it fails with CKR_ATTRIBUTE_READ_ONLY.
const RuleSet& rsaPublicKeyRules() {
  static const RuleSet rules =
      joined({storageRules(false), keyRules(),
              {flag(CKA_ENCRYPT, true), flag(CKA_VERIFY, true), flag(CKA_VERIFY_RECOVER, true), flag(CKA_WRAP, true),
               fixedFlag(CKA_TRUSTED, false), material(CKA_MODULUS, Presence::Required, false),
               computed(CKA_MODULUS_BITS), material(CKA_PUBLIC_EXPONENT, Presence::Required, false)}});
  return rules;
}

// By default a key is sensitive and not extractable, so fillComputed then marks it always
// sensitive and never extractable.
const RuleSet& rsaPrivateKeyRules() {
  static const RuleSet rules = joined(
      {storageRules(true), keyRules(),
       {{CKA_SENSITIVE, Presence::Optional, Change::OnlyToTrue, booleanValue(true)},
        flag(CKA_DECRYPT, true), flag(CKA_SIGN, true), flag(CKA_SIGN_RECOVER, true), flag(CKA_UNWRAP, true),
        {CKA_EXTRACTABLE, Presence::Optional, Change::OnlyToFalse, booleanValue(false)},
        computed(CKA_ALWAYS_SENSITIVE), computed(CKA_NEVER_EXTRACTABLE), fixedFlag(CKA_WRAP_WITH_TRUSTED, false),
        fixedFlag(CKA_ALWAYS_AUTHENTICATE, false), material(CKA_MODULUS, Presence::Required, false),
        material(CKA_PUBLIC_EXPONENT, Presence::Required, false),
        material(CKA_PRIVATE_EXPONENT, Presence::Required, true), material(CKA_PRIME_1, Presence::Optional, true),
        material(CKA_PRIME_2, Presence::Optional, true), material(CKA_EXPONENT_1, Presence::Optional, true),
        material(CKA_EXPONENT_2, Presence::Optional, true), material(CKA_COEFFICIENT, Presence::Optional, true)}});
  return rules;
}

const Rule* findRule(const RuleSet& rules, CK_ATTRIBUTE_TYPE type) {
  const auto it = std::find_if(rules.begin(), rules.end(), [type](const Rule& rule) { return rule.type == type; });
  return it == rules.end() ? nullptr : &*it;
}

// A number attribute the rules depend on; its absence is an incomplete template.
CK_ULONG requiredNumber(const AttributeMap& attributes, CK_ATTRIBUTE_TYPE type) {
  const auto it = attributes.find(type);
  if (it == attributes.end()) fail(CKR_TEMPLATE_INCOMPLETE);
  const auto number = numberOf(it->second);
  if (!number) fail(CKR_ATTRIBUTE_VALUE_INVALID);
  return *number;
}

// Only X.509 certificates and RSA keys are accepted. The type lookup for the second branch fails
// with CKR_TEMPLATE_INCOMPLETE when that attribute is absent.
const RuleSet& rulesFor(const AttributeMap& attributes) {
  switch (requiredNumber(attributes, CKA_CLASS)) {
    case CKO_DATA:
      return dataRules();
    case CKO_CERTIFICATE:
      if (requiredNumber(attributes, CKA_CERTIFICATE_TYPE) != CKC_X_509) fail(CKR_ATTRIBUTE_VALUE_INVALID);
      return certificateRules();
    case CKO_PUBLIC_KEY:
      if (requiredNumber(attributes, CKA_KEY_TYPE) != CKK_RSA) fail(CKR_ATTRIBUTE_VALUE_INVALID);
      return rsaPublicKeyRules();
    case CKO_PRIVATE_KEY:
      if (requiredNumber(attributes, CKA_KEY_TYPE) != CKK_RSA) fail(CKR_ATTRIBUTE_VALUE_INVALID);
      return rsaPrivateKeyRules();
    default:
      fail(CKR_ATTRIBUTE_VALUE_INVALID);
  }
}

// The checks run in order per attribute: unknown type, malformed value, computed attribute, and
// key material given for a generated key, which must come from the token.
void checkGiven(const RuleSet& rules, const AttributeMap& given, Origin origin) {
  for (const auto& [type, value] : given) {
    const Rule* rule = findRule(rules, type);
    if (rule == nullptr) fail(CKR_ATTRIBUTE_TYPE_INVALID);
    if (!isWellFormed(*attributeShape(type), value)) fail(CKR_ATTRIBUTE_VALUE_INVALID);
    if (rule->presence == Presence::Computed) fail(CKR_ATTRIBUTE_READ_ONLY);
    if (origin == Origin::Generated && rule->material) fail(CKR_TEMPLATE_INCONSISTENT);
  }
}

// Runs after fallbacks are filled, so CKA_ALWAYS_SENSITIVE and CKA_NEVER_EXTRACTABLE reflect the
// settled CKA_SENSITIVE and CKA_EXTRACTABLE. CKA_LOCAL is true, and the mechanism is the RSA pair
// generator, only for generated objects.
void fillComputed(StoredObject& object, Origin origin) {
  const auto computedValue = [&](CK_ATTRIBUTE_TYPE type) -> Bytes {
    switch (type) {
      case CKA_LOCAL:
        return booleanValue(origin == Origin::Generated);
      case CKA_KEY_GEN_MECHANISM:
        return numberValue(origin == Origin::Generated ? CKM_RSA_PKCS_KEY_PAIR_GEN : CK_UNAVAILABLE_INFORMATION);
      case CKA_ALWAYS_SENSITIVE:
        return booleanValue(object.flag(CKA_SENSITIVE));
      case CKA_NEVER_EXTRACTABLE:
        return booleanValue(!object.flag(CKA_EXTRACTABLE));
      case CKA_MODULUS_BITS:
        return numberValue(modulusBits(object.value(CKA_MODULUS)));
      default:
        return {};
    }
  };
  for (const auto& rule : rulesFor(object.attributes)) {
    if (rule.presence == Presence::Computed) object.attributes[rule.type] = computedValue(rule.type);
  }
}

// Only the RSA private key rules mark attributes secret, and that table is consulted whatever the
// object's class.
bool isSecretAttribute(CK_ATTRIBUTE_TYPE type) {
  const Rule* rule = findRule(rsaPrivateKeyRules(), type);
  return rule != nullptr && rule->secret;
}

}  // namespace

// Copies every value. A repeated type gives CKR_TEMPLATE_INCONSISTENT, and a length of
// CK_UNAVAILABLE_INFORMATION is rejected before the size limit is checked. A zero length with a
// null pointer yields an empty value.
AttributeMap readTemplate(const CK_ATTRIBUTE* attributes, CK_ULONG count) {
  if (count > 0 && attributes == nullptr) fail(CKR_ARGUMENTS_BAD);
  AttributeMap map;
  for (CK_ULONG i = 0; i < count; ++i) {
    const CK_ATTRIBUTE& attribute = attributes[i];
    if (attribute.ulValueLen == CK_UNAVAILABLE_INFORMATION) fail(CKR_ATTRIBUTE_VALUE_INVALID);
    if (attribute.ulValueLen > kMaxAttributeSize) fail(CKR_DEVICE_MEMORY);
    if (attribute.pValue == nullptr && attribute.ulValueLen > 0) fail(CKR_ATTRIBUTE_VALUE_INVALID);
    const auto* begin = static_cast<const std::uint8_t*>(attribute.pValue);
    const Bytes value = attribute.ulValueLen == 0 ? Bytes{} : Bytes(begin, begin + attribute.ulValueLen);
    if (!map.emplace(attribute.type, value).second) fail(CKR_TEMPLATE_INCONSISTENT);
  }
  return map;
}

// For each rule missing from the template, material of a generated key comes from material, a
// required attribute fails, and any other takes its fallback. A created private key without
// CKA_PRIME_1 stores it empty; one without CKA_PRIVATE_EXPONENT fails with
// CKR_TEMPLATE_INCOMPLETE.
StoredObject buildObject(const AttributeMap& given, Origin origin, const AttributeMap& material) {
  const RuleSet& rules = rulesFor(given);
  checkGiven(rules, given, origin);
  StoredObject object;
  object.attributes = given;
  for (const auto& rule : rules) {
    if (object.has(rule.type) || rule.presence == Presence::Computed) continue;
    const auto supplied = material.find(rule.type);
    if (origin == Origin::Generated && rule.material && supplied != material.end()) {
      object.attributes[rule.type] = supplied->second;
    } else if (rule.presence == Presence::Required) {
      fail(CKR_TEMPLATE_INCOMPLETE);
    } else {
      object.attributes[rule.type] = rule.fallback;
    }
  }
  // Applies to created and generated keys alike, after material is filled in.
  if (object.has(CKA_MODULUS) && modulusBits(object.value(CKA_MODULUS)) < 512) fail(CKR_ATTRIBUTE_VALUE_INVALID);
  fillComputed(object, origin);
  return object;
}

// Works on a copy, so a failure on any change leaves the stored object untouched. CKA_CLASS can
// never change, so the rule set stays the same.
StoredObject modifiedObject(const StoredObject& object, const AttributeMap& changes) {
  if (!object.flag(CKA_MODIFIABLE)) fail(CKR_ACTION_PROHIBITED);
  const RuleSet& rules = rulesFor(object.attributes);
  StoredObject changed = object;
  for (const auto& [type, value] : changes) {
    const Rule* rule = findRule(rules, type);
    if (rule == nullptr) fail(CKR_ATTRIBUTE_TYPE_INVALID);
    if (!isWellFormed(*attributeShape(type), value)) fail(CKR_ATTRIBUTE_VALUE_INVALID);
    // Read as booleans for every type, but used only by the two one-way rules. For example,
    // CKA_SENSITIVE going from true to false is neither free nor equal nor false-to-true, so it
    // fails.
    const bool before = object.flag(type);
    const bool after = booleanOf(value);
    const bool allowed = rule->change == Change::Free || value == object.value(type) ||
                         (rule->change == Change::OnlyToTrue && !before && after) ||
                         (rule->change == Change::OnlyToFalse && before && !after);
    if (!allowed) fail(CKR_ATTRIBUTE_READ_ONLY);
    changed.attributes[type] = value;
  }
  return changed;
}

bool isHidden(const StoredObject& object, CK_ATTRIBUTE_TYPE type) {
  return isSecretAttribute(type) && (object.flag(CKA_SENSITIVE) || !object.flag(CKA_EXTRACTABLE));
}

// With a null pValue only the length is reported. A buffer of 256 for a 128-byte value receives
// 128 bytes, and ulValueLen becomes 128.
CK_RV readAttribute(const StoredObject& object, CK_ATTRIBUTE& attribute) {
  const auto it = object.attributes.find(attribute.type);
  const auto unavailable = [&](CK_RV rv) {
    attribute.ulValueLen = CK_UNAVAILABLE_INFORMATION;
    return rv;
  };
  if (it == object.attributes.end()) return unavailable(CKR_ATTRIBUTE_TYPE_INVALID);
  if (isHidden(object, attribute.type)) return unavailable(CKR_ATTRIBUTE_SENSITIVE);
  const Bytes& value = it->second;
  if (attribute.pValue != nullptr) {
    if (attribute.ulValueLen < value.size()) return unavailable(CKR_BUFFER_TOO_SMALL);
    if (!value.empty()) std::memcpy(attribute.pValue, value.data(), value.size());
  }
  attribute.ulValueLen = value.size();
  return CKR_OK;
}

// An empty pattern matches every object. Hidden attributes never match, so a search cannot test
// secret values.
bool matches(const StoredObject& object, const AttributeMap& pattern) {
  return std::all_of(pattern.begin(), pattern.end(), [&](const auto& wanted) {
    const auto it = object.attributes.find(wanted.first);
    return it != object.attributes.end() && !isHidden(object, wanted.first) && it->second == wanted.second;
  });
}

// Adds the size of the type field and the value's length for each stored attribute.
std::size_t objectSize(const StoredObject& object) {
  std::size_t size = 0;
  for (const auto& [type, value] : object.attributes) size += sizeof type + value.size();
  return size;
}

}  // namespace vz::softkey
