// The PKCS#11 module as Olbrith reaches it: the configured module, loaded once
// per process, and the searches Olbrith makes.
#pragma once

#include <vector>

#include "common/pkcs11_client.h"

namespace vz::olbrith {

// The module's function list, or null when the module cannot be loaded (every
// export then fails). Loaded on first use; a module that cannot be loaded is
// not retried within the process.
CK_FUNCTION_LIST* cryptoki();

// The calls within a session that a caller of Olbrith holds.
inline pkcs11::SessionCalls calls(CK_SESSION_HANDLE session) { return {cryptoki(), session}; }

// The token objects of that class, in the order of the token's search. A
// search that fails part way gives the objects found before it failed.
std::vector<CK_OBJECT_HANDLE> tokenObjects(CK_SESSION_HANDLE session, CK_OBJECT_CLASS objectClass);

}  // namespace vz::olbrith
