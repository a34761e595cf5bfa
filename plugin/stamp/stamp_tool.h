// yastel-stamp, the sample signing host: its command line and its three
// tasks. Kept apart from main() so that tests run it in their own process,
// where the scripted operator answers the plug-in's and the PIN windows.
#pragma once

#include <iosfwd>
#include <string>
#include <vector>

#include "crypto/token_key.h"

namespace vz::stamp {

// args without the program name. Returns the exit status: 0 done, 1 failed
// (the reason on err), 2 a wrong command line (the usage on err).
// pin asks for the key's PIN when signing with --sign; empty: the key's PIN
// window (the program itself never takes a PIN from anywhere else).
int runStampTool(const std::vector<std::string>& args, std::ostream& out, std::ostream& err,
                 const pellix::PinPrompt& pin = {});

}  // namespace vz::stamp
