/*
 * Reads the certificate store of the USB keys that are present now, and lets the user choose an
 * entry from it. The signing key is chosen with the current certificate as the filter.
 */
#include "crypto/selection.h"

#include "common/base64.h"
#include "crypto/choose_cert_dialog.h"
#include "crypto/module_state.h"
#include "crypto/token_key.h"

namespace vz::pellix {

std::vector<StoreEntry> readStoreOfPresentKeys() {
  const CryptokiCall cryptoki;
  std::vector<std::string> present;
  // Collects the serials of the present keys, so that kept sessions of any other key are closed
  // before the store is read.
  for (CK_SLOT_ID slot : cryptoki.presentSlots()) present.push_back(tokenSerial(cryptoki.tokenInfo(slot)));
  forgetKeptSessions(present);
  return readUserStore(cryptoki);
}

StoreEntry selectFromUserStore(const ChoiceRequest& request) {
  // The module is released before any window opens.
  return chooseCertificate(readStoreOfPresentKeys(), request, runChooseCertDialog);
}

StoreEntry chooseSigningKey() {
  const std::string& current = moduleState().currentCertificate;
  ChoiceRequest request;
  // The mode is None when no certificate is current, and otherwise filters on the current
  // certificate's text.
  request.mode = static_cast<std::uint32_t>(current.empty() ? FilterMode::None : FilterMode::Certificate);
  request.filterText = current;
  return selectFromUserStore(request);
}

void makeCurrent(const StoreEntry& entry) { moduleState().currentCertificate = vz::base64::encode(entry.certificate); }

}  // namespace vz::pellix
