// p11-kit's proxy module as the PKCS#11 client uses it (pkcs11_client.cpp).
//
// The proxy initialises every registered module on C_Initialize and finalises
// them all on C_Finalize: a few hundred microseconds for each foreign module,
// paid by every key enumeration, which initialises and finalises. It also
// counts C_Initialize calls and answers each with CKR_OK, so that a second
// user would not learn that the key is held open.
//
// So the client initialises the proxy once for the life of the process and
// hands its users a function list whose C_Initialize and C_Finalize behave as
// a plain module's: C_Initialize answers CKR_CRYPTOKI_ALREADY_INITIALIZED
// until C_Finalize, which closes every session opened through this list (what
// finalising a module does) and leaves the proxy and its modules running.
// Keys plugged in later still show: the proxy follows its modules' slots.
#pragma once

#include <p11-kit/pkcs11.h>

namespace vz::pkcs11 {

// The function list above, over the proxy's own. One per process (per copy of
// this code: each library has its own, and so its own sessions).
CK_FUNCTION_LIST* keptInitialized(CK_FUNCTION_LIST* proxy);

}  // namespace vz::pkcs11
