// The life of a seal on one machine, step by step, in a fresh demo folder: a
// software key with its demo certificates and the reference application
// server on a free loopback port; Senmora applies for the unit's official
// seal; the operator lists the application and makes the seal from a picture;
// Drovane reads the key's seals, downloads, previews and installs the made
// seal and shows the applications; yastel-stamp stamps a contract with it and
// verifies the signature.
//
// Offscreen, the scripted operator answers every window (each program in a
// process of its own, see scripted_steps.h) and every window is saved as a
// PNG; on screen, the real programs open and the user answers them, guided by
// one line per step. Either way each step's outcome is checked on the
// server's side (its operator commands) and on the key's side (its slots).
// `./dev demo` and the end-to-end test both run this.
#pragma once

#include <filesystem>
#include <iosfwd>
#include <string>
#include <vector>

#include "demo/layout.h"

namespace vz::demo {

enum class Mode { Offscreen, OnScreen };

struct Options {
  Layout layout;
  Mode mode = Mode::Offscreen;
  std::filesystem::path demoProgram;  // vidozozir-demo, which runs the scripted steps
  std::filesystem::path binDir;       // the programs and tools (Senmora, Drovane, appserver, softkey, ...)
  std::ostream* guide = nullptr;      // one line as each step starts; nothing when null
};

struct StepOutcome {
  std::string title;
  bool ok = false;
  std::vector<std::string> outcome;  // what was found, or the reason it failed
  double seconds = 0;
};

struct ProgramPeak {
  std::string program;
  double peakMiB = 0;  // the largest peak resident size of its runs
  int runs = 0;
};

struct Report {
  std::vector<StepOutcome> steps;
  std::vector<ProgramPeak> peaks;
  std::vector<std::filesystem::path> pictures;
  std::string applicationId;
  bool completed = false;  // every step ran
  double seconds = 0;  // the walk-through, from the key's creation to the last check
  bool ok() const;
};

// Needs a Qt GUI application in the calling process (the seal picture and the
// contract are drawn on the spot). Sets SOFTKEY_DIR, VIDOZOZIR_PKCS11_MODULE,
// VIDOZOZIR_SERVER and, offscreen, XDG_RUNTIME_DIR (the folder's work/) for
// itself and the programs it starts. The demo folder
// is emptied first (only a folder an earlier run made, or an empty one). Stops at the first step that fails.
Report runWalkthrough(const Options& options);

// Each step with its outcome and time, each program's peak memory, where the pictures are.
void printSummary(const Report& report, const Options& options, std::ostream& out);

}  // namespace vz::demo
