// How the softkey tool takes a PIN: from an environment variable, from the
// first line of a file, from the command line (visible to other users), or,
// given none, from the terminal without echo.
#pragma once

#include <optional>
#include <stdexcept>
#include <string>

namespace vz::softkey {

struct PinSource {
  std::optional<std::string> value;        // --pin P
  std::optional<std::string> file;         // --pin-file FILE
  std::optional<std::string> environment;  // --pin-env VAR

  bool given() const { return value || file || environment; }
};

// A PIN that could not be had; what() tells the user why.
class PinInputError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The PIN from its source. Without one, asks on the terminal (stdin) with the
// prompt "<what>: ", twice when confirm is set; fails when stdin is no
// terminal. `options` names the options for the messages ("--pin").
std::string readPin(const PinSource& source, const std::string& what, const std::string& options, bool confirm);

}  // namespace vz::softkey
