/*
 * Gets a PIN string from exactly one source: a literal value, a file's first line, an environment
 * variable, or else a terminal prompt. readPin rejects more than one source and dispatches to the
 * right reader. The terminal path turns echo off with NoEcho before printing the prompt, then
 * reads byte by byte up to the newline. While echo is off, SIGINT and SIGTERM restore the terminal
 * kept in a shared global and re-raise. Every failure is thrown as PinInputError with a message
 * for the user.
 */
#include "softkey/pin_input.h"

#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>

namespace vz::softkey {
namespace {

constexpr std::size_t kMaxLine = 1024;  // far beyond any PIN; a longer line is no PIN

// Strips any run of trailing newlines and carriage returns, so a file with CRLF line ends gives
// the same PIN.
std::string withoutLineEnd(std::string line) {
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  return line;
}

std::string fromFile(const std::string& path, const std::string& what) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw PinInputError("cannot read the " + what + " from " + path + ": " + std::strerror(errno));
  std::string line;
  std::getline(in, line);
  if (line.size() > kMaxLine) throw PinInputError("the first line of " + path + " is too long to be a " + what);
  line = withoutLineEnd(line);
  // An empty first line, or one made only of line ends, is an error rather than an empty PIN.
  if (line.empty()) throw PinInputError(path + " holds no " + what + " on its first line");
  return line;
}

std::string fromEnvironment(const std::string& name, const std::string& what) {
  const char* value = std::getenv(name.c_str());
  if (value == nullptr) throw PinInputError("the environment variable " + name + " (the " + what + ") is not set");
  return value;
}

// The terminal as it was, for a signal that ends the tool during a prompt.
termios savedTerminal{};

// Puts the saved terminal back, restores the default action and re-raises, so the process still
// ends by the same signal but with echo on.
extern "C" void restoreTerminalAndDie(int signal) {
  tcsetattr(STDIN_FILENO, TCSANOW, &savedTerminal);
  ::signal(signal, SIG_DFL);
  ::raise(signal);
}

// Echo off on the terminal while it lives; Ctrl-C in between gives the echo back.
class NoEcho {
 public:
  NoEcho() {
    if (tcgetattr(STDIN_FILENO, &savedTerminal) != 0) {
      throw PinInputError(std::string("terminal: ") + std::strerror(errno));
    }
    // The handlers go in before echo is turned off, so there is no moment with echo off and no
    // handler to restore it.
    previousInt_ = ::signal(SIGINT, restoreTerminalAndDie);
    previousTerm_ = ::signal(SIGTERM, restoreTerminalAndDie);
    termios quiet = savedTerminal;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    // ICANON keeps line editing, so read returns bytes only once Enter is pressed.
    quiet.c_lflag |= ICANON;
    if (tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet) != 0) {
      // The constructor throws here, so the destructor will not run; the handlers are put back by
      // hand.
      restore();
      throw PinInputError(std::string("terminal: ") + std::strerror(errno));
    }
  }
  ~NoEcho() { restore(); }
  NoEcho(const NoEcho&) = delete;
  NoEcho& operator=(const NoEcho&) = delete;

 private:
  void restore() {
    tcsetattr(STDIN_FILENO, TCSAFLUSH, &savedTerminal);
    ::signal(SIGINT, previousInt_);
    ::signal(SIGTERM, previousTerm_);
  }
  sighandler_t previousInt_ = SIG_DFL, previousTerm_ = SIG_DFL;
};

std::string ask(const std::string& prompt) {
  std::string line;
  {
    NoEcho quiet;  // before the prompt: what is typed once it shows is never echoed
    std::fprintf(stderr, "%s: ", prompt.c_str());
    std::fflush(stderr);
    for (char c = 0; line.size() <= kMaxLine;) {
      const ssize_t n = ::read(STDIN_FILENO, &c, 1);
      // A read interrupted by a signal is retried instead of cutting the PIN short.
      if (n < 0 && errno == EINTR) continue;
      // End of input or a read error ends the line with whatever was typed so far.
      if (n <= 0 || c == '\n') break;
      line += c;
    }
  }
  std::fputc('\n', stderr);  // the Enter the terminal did not echo
  return withoutLineEnd(line);
}

std::string fromTerminal(const std::string& what, const std::string& options, bool confirm) {
  if (isatty(STDIN_FILENO) == 0) {
    throw PinInputError("no " + what + " given: use " + options + "-env VAR or " + options +
                        "-file FILE, or run softkey from a terminal to be asked");
  }
  std::string pin = ask(what);
  if (pin.empty()) throw PinInputError("no " + what + " entered");
  // A mismatched confirmation throws rather than asking again.
  if (confirm && ask(what + " again") != pin) throw PinInputError("the two " + what + "s differ");
  return pin;
}

}  // namespace

std::string readPin(const PinSource& source, const std::string& what, const std::string& options, bool confirm) {
  // Counts the sources given. A literal value is returned untouched, while file and environment
  // values go through their own checks.
  const int given = (source.value ? 1 : 0) + (source.file ? 1 : 0) + (source.environment ? 1 : 0);
  if (given > 1) {
    throw PinInputError("give the " + what + " one way only: " + options + ", " + options + "-file or " + options +
                        "-env");
  }
  if (source.value) return *source.value;
  if (source.file) return fromFile(*source.file, what);
  if (source.environment) return fromEnvironment(*source.environment, what);
  return fromTerminal(what, options, confirm);
}

}  // namespace vz::softkey
