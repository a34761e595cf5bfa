// A failure of the sample signing host, with the text the user reads.
#pragma once

#include <stdexcept>

namespace vz::stamp {

class StampError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A wrong command line: the program shows its usage with it.
class UsageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

}  // namespace vz::stamp
