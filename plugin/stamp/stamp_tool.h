// yastel-stamp, the sample signing host: its command line and its three
// tasks. Kept apart from main() so that tests run it in their own process,
// where the scripted operator answers the plug-in's and the PIN windows.
#pragma once

#include <iosfwd>
#include <string>
#include <vector>

namespace vz::stamp {

// args without the program name. Returns the exit status: 0 done, 1 failed
// (the reason on err), 2 a wrong command line (the usage on err).
int runStampTool(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

}  // namespace vz::stamp
