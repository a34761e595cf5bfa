/*
 * Runs the demo walk-through as a fixed sequence of steps and turns their findings into a Report
 * that printSummary formats. Each step is a Walk member called through a member pointer, and every
 * helper appends notes to the outcome of the step in progress. Any exception a step throws becomes
 * that step's failure reason and ends the walk. Child programs run through test::ChildProcess, and
 * each run's peak resident size is folded into the report under its program label. Steps hand
 * state to later ones through the demo folder, environment variables, the running server and
 * report_.applicationId, so their order matters.
 */
#include "demo/walkthrough.h"

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <iomanip>
#include <memory>
#include <ostream>
#include <regex>
#include <sstream>
#include <stdexcept>

#include "demo/made_on_the_spot.h"
#include "demo/sides.h"
#include "tests/support/child_process.h"
#include "tests/support/test_env.h"

namespace vz::demo {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// run treats it like any other std::exception: its message becomes the failed step's last outcome
// line.
struct StepFailed : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Splits at newlines and drops empty lines, so blank lines and a trailing newline add no note; for
// "a\n\nb\n" it yields {"a", "b"}.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> found;
  std::stringstream stream(text);
  for (std::string line; std::getline(stream, line);) {
    if (!line.empty()) found.push_back(line);
  }
  return found;
}

// Rewraps any read error as StepFailed naming the path, so the step's reason tells which file
// could not be read.
std::string readBytes(const fs::path& path) {
  try {
    return test::readFile(path);
  } catch (const std::exception&) {
    throw StepFailed("cannot read " + path.string());
  }
}

class Walk {
 public:
  // options_ and layout_ are references into the caller's Options, so those Options must outlive
  // the Walk.
  explicit Walk(const Options& options) : options_(options), layout_(options.layout) {}
  // Stops a server that is still running if run never reached its own stopServer; after run,
  // server_ is empty and this does nothing.
  ~Walk() { stopServer(); }
  Walk(const Walk&) = delete;
  Walk& operator=(const Walk&) = delete;

  Report run() {
    const Clock::time_point start = Clock::now();
    // Each entry pairs the title that is shown and recorded with the member that does the step.
    // The order is required: the server needs the key's environment, makeSeal needs the
    // application id from apply, and install needs the made seal.
    const std::pair<std::string, void (Walk::*)()> steps[] = {
        {std::string("software key ") + kSerial + " with its demo certificates", &Walk::createKey},
        {"application server on a free loopback port", &Walk::startServer},
        {"Senmora: the unit applies for its official seal", &Walk::apply},
        {"operator: sees the application, makes the seal from a picture", &Walk::makeSeal},
        {"Drovane: reads the key's seals, downloads, previews and installs the seal, sees the applications",
         &Walk::install},
        {"yastel-stamp: stamps the contract with the seal and verifies it", &Walk::stamp},
    };
    for (const auto& [title, step] : steps) {
      // The outcome is added before the step runs so that note() has somewhere to write. current_
      // is reset on every iteration, so a reallocation by this push_back cannot leave it dangling.
      report_.steps.push_back({title, false, {}, 0});
      current_ = &report_.steps.back();
      // The guide line reads like "[3/6] title", with the total taken from the table.
      say("[" + std::to_string(report_.steps.size()) + "/" + std::to_string(std::size(steps)) + "] " + title);
      const Clock::time_point stepStart = Clock::now();
      try {
        (this->*step)();
        current_->ok = true;
      } catch (const std::exception& error) {
        current_->outcome.push_back(error.what());
      }
      current_->seconds = std::chrono::duration<double>(Clock::now() - stepStart).count();
      // The first failed step ends the walk, since every later step depends on its results.
      if (!current_->ok) break;
    }
    // True only when all six steps ran and the last one succeeded; an earlier failure leaves fewer
    // entries.
    report_.completed = report_.steps.size() == std::size(steps) && current_->ok;
    // This must come before report_ is moved out, because stopServer records the server's peak
    // into report_.
    stopServer();
    report_.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    // Moving report_ out leaves nothing for a second call, so a Walk runs once.
    return std::move(report_);
  }

 private:
  bool offscreen() const { return options_.mode == Mode::Offscreen; }
  fs::path tool(const std::string& name) const { return options_.binDir / name; }
  void note(const std::string& line) { current_->outcome.push_back(line); }
  void say(const std::string& line) const {
    if (options_.guide != nullptr) *options_.guide << line << std::endl;
  }

  // Keeps one entry per label, in first-run order. A label seen again keeps the larger peak and
  // counts the run; runs of 12.0 and 9.5 MiB leave 12.0 MiB and 2 runs.
  void recordPeak(const std::string& program, double peakMiB) {
    auto found = std::find_if(report_.peaks.begin(), report_.peaks.end(),
                              [&](const ProgramPeak& p) { return p.program == program; });
    if (found == report_.peaks.end()) {
      report_.peaks.push_back({program, 0, 0});
      found = report_.peaks.end() - 1;
    }
    found->peakMiB = std::max(found->peakMiB, peakMiB);
    ++found->runs;
  }

  struct Ran {
    bool ok = false;
    std::string output;
  };
  // A program to its end, its standard output kept (standard error goes to ours).
  Ran runProgram(const std::string& label, const std::vector<std::string>& argv) {
    test::ChildProcess child(argv);
    Ran ran;
    ran.output = child.readAll();
    const test::ChildProcess::Exit exit = child.wait();
    // A failed run still has its peak recorded and its output returned; only ok tells the caller
    // it failed.
    recordPeak(label, exit.peakMiB);
    ran.ok = exit.exitedWith(0);
    return ran;
  }
  // Returns the output of a run that exited with 0; otherwise the step fails with the label and
  // whatever the program printed.
  std::string mustRun(const std::string& label, const std::vector<std::string>& argv) {
    Ran ran = runProgram(label, argv);
    if (!ran.ok) throw StepFailed(label + " failed: " + ran.output);
    return ran.output;
  }

  // One of the scripted steps in its own process; its findings become the step's outcome.
  void runScripted(const std::string& step, const std::string& program) {
    // The child is the demo program itself, given the step name and the demo folder; the program
    // name is the label its memory peak is recorded under.
    const Ran ran = runProgram(program, {options_.demoProgram.string(), "--scripted", step, layout_.root.string()});
    std::string reason, pictures;
    for (const std::string& line : lines(ran.output)) {
      // The child's lines work as a small protocol. "picture <path>" adds a saved picture (the
      // 8-character prefix is cut off), "failed: <reason>" gives the failure reason, and any other
      // line is a finding.
      if (line.starts_with("picture ")) {
        report_.pictures.emplace_back(line.substr(8));
        pictures += " " + report_.pictures.back().filename().string();
      } else if (line.starts_with("failed: ")) {
        reason = line.substr(8);
      } else {
        note(line);
      }
    }
    // All picture file names of the run become one note, for example "pictures: a.png b.png".
    if (!pictures.empty()) note("pictures:" + pictures);
    // A failing child that printed no reason still fails the step, with a generic message.
    if (!ran.ok) throw StepFailed(reason.empty() ? program + " ended before its work was done" : reason);
  }

  // A real program on the display, until the user closes it.
  void runOnScreen(const std::string& program, const std::vector<std::string>& arguments, const std::string& guide) {
    say("    " + guide);
    std::vector<std::string> argv{tool(program).string()};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    const Ran ran = runProgram(program, argv);
    for (const std::string& line : lines(ran.output)) note(line);
    if (!ran.ok) throw StepFailed(program + " ended with a failure");
  }

  // ---- the steps -----------------------------------------------------------

  // The demo folder is emptied first, but only one that an earlier run made.
  void freshFolder() {
    // The marker shows that a folder came from an earlier run. It is written again after emptying,
    // so the next run may empty the folder too.
    const fs::path marker = layout_.root / ".vidozozir-demo";
    // A missing or empty folder is accepted; only a non-empty folder without the marker is
    // refused, so the walk never deletes files it did not make.
    if (fs::exists(layout_.root) && !fs::is_empty(layout_.root) && !fs::exists(marker)) {
      throw StepFailed(layout_.root.string() + " is not empty and no demo folder: choose another");
    }
    // Removal errors are ignored; create_directories then throws if the folder still cannot be
    // made, and run records that as the step's failure.
    std::error_code ignored;
    fs::remove_all(layout_.root, ignored);
    fs::create_directories(layout_.root);
    test::writeFile(marker, "made by vidozozir-demo; emptied by its next run\n");
  }

  // The PINs go to the softkey tool through the environment, where other
  // users of the machine cannot read them (a command line they can).
  struct PinOptions {
    std::vector<std::string> user, so;
  };
  // setenv changes this process's environment, which the children it starts inherit; the returned
  // options name the variables, not their values.
  static PinOptions pinOptions() {
    setenv("VZ_DEMO_PIN", kPin, 1);
    setenv("VZ_DEMO_SO_PIN", kSoPin, 1);
    return {{"--pin-env", "VZ_DEMO_PIN"}, {"--so-pin-env", "VZ_DEMO_SO_PIN"}};
  }

  void createKey() {
    freshFolder();
    for (const fs::path& dir : {layout_.keys(), layout_.serverData(), layout_.work(), layout_.pictures()}) {
      fs::create_directories(dir);
    }
    // work/ is opened to its owner only (rwx------), since offscreen it becomes the runtime
    // directory, which is meant to be private to its user.
    fs::permissions(layout_.work(), fs::perms::owner_all);
    // Offscreen, the programs keep their fixed-name temporary files in the
    // demo folder, away from other runs; on screen the session's runtime
    // directory stays (a Wayland display's socket lies there).
    if (offscreen()) setenv("XDG_RUNTIME_DIR", layout_.work().c_str(), 1);
    setenv("SOFTKEY_DIR", layout_.keys().c_str(), 1);
    // The module is looked up next to binDir: with binDir /x/bin it is
    // /x/lib/libsoftkey-pkcs11.so.
    setenv("VIDOZOZIR_PKCS11_MODULE", (options_.binDir.parent_path() / "lib" / "libsoftkey-pkcs11.so").c_str(), 1);
    const std::string softkey = tool("softkey").string();
    const PinOptions pins = pinOptions();
    std::vector<std::string> create{softkey, "create", kSerial, "--label", "Demo Key"};
    create.insert(create.end(), pins.user.begin(), pins.user.end());
    create.insert(create.end(), pins.so.begin(), pins.so.end());
    // create gets both the user PIN and the SO PIN; enrol below gets only the user PIN.
    mustRun("softkey create", create);
    std::vector<std::string> enrol{softkey, "enrol", kSerial, "--holder", kUnit};
    enrol.insert(enrol.end(), pins.user.begin(), pins.user.end());
    mustRun("softkey enrol", enrol);
    for (const std::string& line : lines(mustRun("softkey list", {softkey, "list"}))) note("softkey list: " + line);
    note(std::string("key directory ") + layout_.keys().string() + ", user PIN " + kPin);
  }

  void startServer() {
    // Port 0 lets the server pick a free port; the first line it prints must end with the loopback
    // URL it bound.
    server_ = std::make_unique<test::ChildProcess>(std::vector<std::string>{
        tool("appserver").string(), "serve", "--data", layout_.serverData().string(), "--port", "0", "--quiet"});
    const std::string banner = server_->readLine();
    std::smatch match;
    if (!std::regex_search(banner, match, std::regex("(http://127\\.0\\.0\\.1:[0-9]+)$"))) {
      throw StepFailed("appserver did not start: " + banner);
    }
    setenv("VIDOZOZIR_SERVER", match[1].str().c_str(), 1);
    note("listening on " + match[1].str() + ", data in " + layout_.serverData().string());
  }

  void stopServer() {
    if (!server_) return;
    // SIGTERM, then wait, so the server's exit and peak resident size are collected before the
    // handle is dropped.
    server_->signal(SIGTERM);
    recordPeak("appserver serve", server_->wait().peakMiB);
    server_.reset();
  }

  // Lists the applications through the appserver tool against its data folder; with show, the raw
  // listing becomes notes. A runtime_error from the listing becomes StepFailed.
  std::vector<ListedApplication> applications(bool show) {
    std::string listing;
    try {
      std::vector<ListedApplication> listed = listApplications(tool("appserver"), layout_.serverData(), &listing);
      if (show) {
        for (const std::string& line : lines(listing)) note("appserver list: " + line);
      }
      return listed;
    } catch (const std::runtime_error& error) {
      throw StepFailed(error.what());
    }
  }

  void apply() {
    // The papers archive is written before the applicant runs, because the user or the script
    // picks it in a file dialog.
    writeApplicationArchive(layout_.archive(), kUnit, kSealName);
    note("papers " + layout_.archive().string());
    if (offscreen()) {
      runScripted("senmora", "Senmora");
    } else {
      runOnScreen("Senmora", {},
                  std::string("Senmora is open: choose ") + kSealType + ", type the seal name " + kSealName +
                      ", a contact name and phone, press 浏览 and choose " + layout_.archive().string() +
                      ", press 提交申请, type the PIN " + kPin + ", confirm the key's holder, answer 取消 to "
                      "applying for another seal.");
    }
    const std::vector<ListedApplication> listed = applications(false);
    // Since the folder was emptied first, any count other than one means the application was lost
    // or submitted again.
    if (listed.size() != 1) throw StepFailed(std::to_string(listed.size()) + " applications reached the server, not one");
    const ListedApplication& application = listed.front();
    if (application.at("seal name") != kSealName) throw StepFailed("the server got the seal name " + application.at("seal name"));
    // The id is kept in the report because makeSeal passes it to make-seal.
    report_.applicationId = application.at("id");
    note("the server holds application " + report_.applicationId + " for " + kSealName + ", state " +
         application.at("state"));
  }

  void makeSeal() {
    // With show set to true, the server's listing is put into this step's notes.
    applications(true);
    writeSealPicture(layout_.sealPicture(), kUnit);
    note("seal picture " + layout_.sealPicture().string() + " (" +
         std::to_string(fs::file_size(layout_.sealPicture())) + " bytes)");
    mustRun("appserver make-seal", {tool("appserver").string(), "make-seal", "--data", layout_.serverData().string(), "--id",
                          report_.applicationId, "--picture", layout_.sealPicture().string(), "--label", kSealName});
    const std::vector<ListedApplication> listed = applications(false);
    // The listing is read again after make-seal, to check that the server records the seal as
    // made.
    if (listed.size() != 1 || listed.front().at("seal") != "made") throw StepFailed("the server shows no made seal");
    note("application " + report_.applicationId + ": seal made, state " + listed.front().at("state"));
  }

  void install() {
    if (offscreen()) {
      runScripted("drovane", "Drovane");
    } else {
      runOnScreen("Drovane", {},
                  std::string("Drovane is open: press 读取印章列表, then 下载印章数据 (PIN ") + kPin + "), choose " +
                      kSealName + " and press 将印章写入UK, look at the preview and confirm it; press 我的申请 to "
                      "see the application; then 退出.");
    }
    std::vector<InstalledSeal> installed;
    try {
      // The key's slots are read directly, apart from anything the seal manager reported.
      installed = readInstalledSeals();
    } catch (const std::runtime_error& error) {
      throw StepFailed(error.what());
    }
    const auto found = std::find_if(installed.begin(), installed.end(),
                                    [](const InstalledSeal& seal) { return seal.name == kSealName; });
    if (found == installed.end()) throw StepFailed(std::string("the key holds no seal ") + kSealName);
    const std::string made = readBytes(layout_.sealPicture());
    // The slot's picture and the file the seal was made from are compared as strings, so size and
    // every byte must match.
    if (std::string(found->picture.begin(), found->picture.end()) != made) {
      throw StepFailed("the picture in the key's slot differs from the one the seal was made from");
    }
    note("key side: slot " + std::to_string(found->slot) + " holds " + kSealName + ", its picture byte for byte (" +
         std::to_string(found->picture.size()) + " bytes)");
  }

  void stamp() {
    writeSamplePdf(layout_.samplePdf(), kUnit);
    note("contract " + layout_.samplePdf().string());
    if (offscreen()) {
      runScripted("stamp", "yastel-stamp");
    } else {
      runOnScreen("yastel-stamp", {layout_.samplePdf().string(), layout_.stampedPdf().string()},
                  std::string("yastel-stamp asks for the key's PIN: type ") + kPin + ".");
    }
    // Verification is a separate run in both modes; its output becomes notes even when it fails,
    // so the reason is visible.
    const Ran verified = runProgram("yastel-stamp", {tool("yastel-stamp").string(), "--verify", layout_.stampedPdf().string()});
    for (const std::string& line : lines(verified.output)) note("yastel-stamp --verify: " + line);
    if (!verified.ok) throw StepFailed("the stamped contract does not verify");
    const fs::path page = layout_.pictures() / "stamped-contract";
    // Renders the stamped contract as one PNG at 72 dpi; with -singlefile, pdftoppm adds ".png" to
    // the given prefix, which is why the path is built by hand below.
    mustRun("pdftoppm", {"pdftoppm", "-png", "-r", "72", "-singlefile", layout_.stampedPdf().string(), page.string()});
    report_.pictures.push_back(page.string() + ".png");
    note("pictures: " + page.filename().string() + ".png");
  }

  const Options& options_;
  const Layout& layout_;
  Report report_;
  // Null until run starts a step, so note must not be called before then.
  StepOutcome* current_ = nullptr;
  // Holds the running server from startServer until stopServer, and is empty otherwise.
  std::unique_ptr<test::ChildProcess> server_;
};

}  // namespace

// A report with no steps is not completed, so it is never ok.
bool Report::ok() const {
  return completed && std::all_of(steps.begin(), steps.end(), [](const StepOutcome& s) { return s.ok; });
}

// The Walk is a temporary, so its destructor runs as soon as run returns.
Report runWalkthrough(const Options& options) { return Walk(options).run(); }

void printSummary(const Report& report, const Options& options, std::ostream& out) {
  // std::fixed and the precision stay set on out after this call.
  out << "\n== the life of a seal: " << (report.ok() ? "done" : "FAILED") << " in " << std::fixed
      << std::setprecision(1) << report.seconds << " s\n";
  int number = 0;
  for (const StepOutcome& step : report.steps) {
    out << "\n[" << ++number << "] " << step.title << ": " << (step.ok ? "ok" : "FAILED") << " (" << std::setprecision(1)
        << step.seconds << " s)\n";
    for (const std::string& line : step.outcome) out << "    " << line << '\n';
  }
  out << "\npeak memory (resident) of each program:\n";
  for (const ProgramPeak& peak : report.peaks) {
    // Names are left-aligned in 20 columns and peaks right-aligned in 7, for example "appserver
    // serve" followed by 8 spaces and then "42.3 MiB  (1 run)".
    out << "    " << std::left << std::setw(20) << peak.program << std::right << std::setw(7) << std::setprecision(1)
        << peak.peakMiB << " MiB  (" << peak.runs << (peak.runs == 1 ? " run" : " runs") << ")\n";
  }
  if (options.mode == Mode::Offscreen) {
    out << "    (offscreen, Senmora, Drovane and yastel-stamp's stamping are their windows in a\n"
           "    `vidozozir-demo --scripted` process each)\n";
    out << "\npictures (" << report.pictures.size() << "): " << options.layout.pictures().string() << "\n";
  }
  out << "everything the walk-through made: " << options.layout.root.string() << "\n";
  // The last step is the failed one because run stops at the first failure; its last outcome line
  // is the exception's message.
  if (!report.ok() && !report.steps.empty()) {
    const StepOutcome& failed = report.steps.back();
    out << "\nFAILED at step " << report.steps.size() << " (" << failed.title
        << "): " << (failed.outcome.empty() ? "no reason given" : failed.outcome.back()) << "\n";
  }
}

}  // namespace vz::demo
