// Named, fixed-size files on the key: PKCS#11 data objects of the application
// "e-Sign", named by their label. The library never logs in, so these are
// objects that a public read/write session may create, read, change and destroy.
#include <cstring>
#include <string_view>

#include "tokenstore/Olbrith.h"
#include "tokenstore/cryptoki.h"

namespace vz::olbrith {
namespace {

// The application attribute of the store's files: "e-Sign" and its zero byte.
constexpr char kApplication[] = "e-Sign";
constexpr CK_ULONG kApplicationLength = sizeof kApplication;  // 7

// What a search reads of each data object, in this order.
enum Field { kApplicationField, kLabelField, kValueField };

using Fields = std::vector<pkcs11::Bytes>;

std::string_view text(const pkcs11::Bytes& value) {
  const std::string_view bytes(reinterpret_cast<const char*>(value.data()), value.size());
  return bytes.substr(0, bytes.find('\0'));  // up to the first zero byte
}

bool sameNameIgnoringCase(std::string_view a, std::string_view b) {
  // Only ASCII letters fold; the bytes of multibyte characters compare as they are.
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto fold = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
    if (fold(a[i]) != fold(b[i])) return false;
  }
  return true;
}

bool isStoreFile(const Fields& fields, const char* name) {
  return text(fields[kApplicationField]) == kApplication && sameNameIgnoringCase(text(fields[kLabelField]), name);
}

// Walks the token's data objects and calls visit(object, fields) for every
// file of that name until visit returns false. An object whose attributes
// cannot be read ends the walk as if no further object existed.
template <typename Visit>
void forEachFile(CK_SESSION_HANDLE session, const char* name, bool withValue, Visit&& visit) {
  std::vector<CK_ATTRIBUTE_TYPE> types = {CKA_APPLICATION, CKA_LABEL};
  if (withValue) types.push_back(CKA_VALUE);
  for (CK_OBJECT_HANDLE object : tokenObjects(session, CKO_DATA)) {
    Fields fields;
    if (calls(session).attributes(object, types, fields) != CKR_OK) return;
    if (isStoreFile(fields, name) && !visit(object, fields)) return;
  }
}

// offset + length within size, without overflow.
bool withinFile(unsigned long offset, unsigned long length, std::size_t size) {
  return offset <= size && length <= size - offset;
}

bool usable(const char* name) { return name != nullptr && cryptoki() != nullptr; }

}  // namespace
}  // namespace vz::olbrith

using namespace vz::olbrith;

int CreFileEx(unsigned long session, unsigned long size, const char* name) {
  if (!usable(name)) return 0;
  CK_OBJECT_CLASS dataClass = CKO_DATA;
  CK_BBOOL onToken = CK_TRUE;
  std::vector<CK_BYTE> zeros(size, 0);
  char application[kApplicationLength];
  std::memcpy(application, kApplication, kApplicationLength);
  CK_ATTRIBUTE pattern[] = {
      {CKA_CLASS, &dataClass, sizeof dataClass},
      {CKA_VALUE, zeros.data(), zeros.size()},
      {CKA_LABEL, const_cast<char*>(name), std::strlen(name)},
      {CKA_TOKEN, &onToken, sizeof onToken},
      {CKA_APPLICATION, application, kApplicationLength},
  };
  CK_OBJECT_HANDLE created = CK_INVALID_HANDLE;
  return cryptoki()->C_CreateObject(session, pattern, 5, &created) == CKR_OK ? 1 : 0;
}

int ExistFiles(unsigned long session, const char* name) {
  if (!usable(name)) return 0;
  bool found = false;
  forEachFile(session, name, false, [&](CK_OBJECT_HANDLE, const auto&) {
    found = true;
    return true;  // every object is examined
  });
  return found ? 1 : 0;
}

int ReadFileBytes(unsigned long session, unsigned long offset, unsigned char* buffer, unsigned long length,
                  const char* name) {
  if (!usable(name) || (buffer == nullptr && length > 0)) return 0;
  int result = 0;
  forEachFile(session, name, true, [&](CK_OBJECT_HANDLE, const auto& fields) {
    const auto& value = fields[kValueField];
    if (withinFile(offset, length, value.size())) {
      if (length > 0) std::memcpy(buffer, value.data() + offset, length);
      result = 1;
    }
    return false;  // only the first file of that name counts
  });
  return result;
}

int WriteFile(unsigned long session, unsigned long offset, const unsigned char* data, unsigned long length,
              const char* name) {
  if (!usable(name) || (data == nullptr && length > 0)) return 0;
  int result = 0;
  forEachFile(session, name, true, [&](CK_OBJECT_HANDLE object, const auto& fields) {
    Fields update = fields;
    auto& value = update[kValueField];
    if (!withinFile(offset, length, value.size())) return false;
    if (length > 0) std::memcpy(value.data() + offset, data, length);
    // The file is rewritten whole: its size never changes.
    CK_ATTRIBUTE attributes[] = {
        {CKA_APPLICATION, update[kApplicationField].data(), update[kApplicationField].size()},
        {CKA_LABEL, update[kLabelField].data(), update[kLabelField].size()},
        {CKA_VALUE, value.data(), value.size()},
    };
    result = cryptoki()->C_SetAttributeValue(session, object, attributes, 3) == CKR_OK ? 1 : 0;
    return false;
  });
  return result;
}

int DelFiles(unsigned long session, const char* name) {
  if (!usable(name)) return 0;
  bool destroyed = false;
  forEachFile(session, name, false, [&](CK_OBJECT_HANDLE object, const auto&) {
    if (cryptoki()->C_DestroyObject(session, object) == CKR_OK) destroyed = true;
    return true;  // a file that stays does not stop the others
  });
  return destroyed ? 1 : 0;
}
