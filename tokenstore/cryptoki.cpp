#include "tokenstore/cryptoki.h"

#include "common/config.h"

namespace vz::olbrith {

CK_FUNCTION_LIST* cryptoki() {
  static CK_FUNCTION_LIST* const module = pkcs11::sharedModule(config::pkcs11ModulePath());
  return module;
}

std::vector<CK_OBJECT_HANDLE> tokenObjects(CK_SESSION_HANDLE session, CK_OBJECT_CLASS objectClass) {
  CK_BBOOL onToken = CK_TRUE;
  const CK_ATTRIBUTE pattern[] = {
      {CKA_CLASS, &objectClass, sizeof objectClass},
      {CKA_TOKEN, &onToken, sizeof onToken},
  };
  std::vector<CK_OBJECT_HANDLE> found;
  calls(session).find(pattern, found);  // a failure ends the list, as no further object would
  return found;
}

}  // namespace vz::olbrith
