// The walk-through's windows offscreen, answered by the scripted operator as a
// user would answer them, one program per process (the walk-through starts
// `vidozozir-demo --scripted STEP DIR` for each, which measures each
// program's memory on its own):
//   senmora   the unit applies for its official seal in Senmora's window
//   drovane   Drovane reads the key's seals, downloads, previews and installs
//             the made seal, shows the seal and the applications
//   stamp     yastel-stamp stamps the contract (the key's PIN window)
// Every window answered is saved as a PNG in the layout's pictures folder.
// The step prints what the user saw, one line each ("window ...", "box ...",
// "picture ...", "outcome ..."), and a failure as "failed: <reason>".
#pragma once

#include <iosfwd>
#include <string>

#include "demo/layout.h"

namespace vz::demo {

inline constexpr const char* kScriptedSteps[] = {"senmora", "drovane", "stamp"};

// Runs inside the process's QApplication. Returns 0 when the step reached its end.
int runScriptedStep(const std::string& step, const Layout& layout, std::ostream& out);

}  // namespace vz::demo
