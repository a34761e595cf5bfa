// The certificate choice over the user's store as the exports use it.
#pragma once

#include <string>
#include <vector>

#include "crypto/cert_choice.h"

namespace vz::pellix {

// The store of the present USB keys. Keys that are no longer present lose
// the PIN the process remembered for them.
std::vector<StoreEntry> readStoreOfPresentKeys();

// Reads the store and lets the user choose (the window opens only when
// several certificates remain).
StoreEntry selectFromUserStore(const ChoiceRequest& request);

// The signing key: the current certificate when there is one (no window),
// else any certificate with a private key on a present USB key.
StoreEntry chooseSigningKey();

// Makes the chosen certificate the current certificate.
void makeCurrent(const StoreEntry& entry);

}  // namespace vz::pellix
