#include "crypto/selection.h"

#include "common/base64.h"
#include "crypto/choose_cert_dialog.h"
#include "crypto/module_state.h"

namespace pellix {

StoreEntry selectFromUserStore(const ChoiceRequest& request) {
  std::vector<StoreEntry> store;
  {
    const CryptokiCall cryptoki;
    store = readUserStore(cryptoki);
  }  // the module is released before any window opens
  return chooseCertificate(store, request, runChooseCertDialog);
}

StoreEntry chooseSigningKey() {
  const std::string& current = moduleState().currentCertificate;
  ChoiceRequest request;
  request.mode = static_cast<std::uint32_t>(current.empty() ? FilterMode::None : FilterMode::Certificate);
  request.filterText = current;
  return selectFromUserStore(request);
}

void makeCurrent(const StoreEntry& entry) { moduleState().currentCertificate = vz::base64::encode(entry.certificate); }

}  // namespace pellix
