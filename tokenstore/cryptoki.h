// The PKCS#11 module as Olbrith sees it: loaded once per process from the
// configured path, and small RAII helpers around the calls Olbrith makes.
#pragma once

#include <p11-kit/pkcs11.h>

#include <optional>
#include <vector>

namespace olbrith {

// The module's function list, or null when the module cannot be loaded (every
// export then fails). Loaded on first use and kept for the life of the process.
CK_FUNCTION_LIST* cryptoki();

// C_Initialize for the duration of a call: finalises on destruction unless
// the module is to stay initialised (an opened device).
class Initialization {
 public:
  Initialization();
  ~Initialization();
  Initialization(const Initialization&) = delete;
  Initialization& operator=(const Initialization&) = delete;

  bool ok() const { return ok_; }
  void keep() { keep_ = true; }

 private:
  bool ok_ = false;
  bool keep_ = false;
};

// The slots that hold a token, in the module's order; nothing when the list
// cannot be read.
std::optional<std::vector<CK_SLOT_ID>> presentSlots();

// One search over the session's objects, taken one at a time and always ended
// with C_FindObjectsFinal. The result of C_FindObjectsInit is not tested: a
// failed start shows up as a failing C_FindObjects.
class ObjectSearch {
 public:
  ObjectSearch(CK_SESSION_HANDLE session, CK_OBJECT_CLASS objectClass);
  ~ObjectSearch();
  ObjectSearch(const ObjectSearch&) = delete;
  ObjectSearch& operator=(const ObjectSearch&) = delete;

  bool started() const { return initRv_ == CKR_OK; }
  // The next object; nothing when the search fails or has no more.
  std::optional<CK_OBJECT_HANDLE> next();

 private:
  CK_SESSION_HANDLE session_;
  CK_RV initRv_;
};

// Reads the given attributes in two passes (lengths, then values). Each value
// comes back with one extra zero byte behind it, so texts read as terminated.
// Nothing when either pass fails.
std::optional<std::vector<std::vector<CK_BYTE>>> readAttributes(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object,
                                                                const std::vector<CK_ATTRIBUTE_TYPE>& types);

}  // namespace olbrith
