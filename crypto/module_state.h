// What Pellix keeps between calls: the current certificate, the last signer
// certificate and the message buffer of the last failure; and the frame that
// turns every failure inside an export into the thrown message text.
#pragma once

#include <new>
#include <string>
#include <string_view>

#include "crypto/core/failure.h"

namespace vz::pellix {

struct ModuleState {
  std::string currentCertificate;     // Base64 of a DER certificate, or empty
  std::string lastSignerCertificate;  // Base64 of a DER certificate, or empty
};
ModuleState& moduleState();

inline constexpr std::size_t kMessageBufferSize = 1024;

// Clears the message buffer, copies the text into it (cut at a character
// boundary to fit with its terminator; the unknown-error text when empty)
// and returns the buffer's address.
const char* setMessage(std::string_view text);
const char* messageFor(const std::exception& failure);

// Runs an export's body; any failure leaves as `const char*` into the message buffer.
template <typename Body>
auto guarded(Body&& body) -> decltype(body()) {
  const char* message = nullptr;
  try {
    return body();
  } catch (const std::bad_alloc&) {
    message = setMessage(vz::crypto::Failure(vz::crypto::Code::OutOfMemory).what());
  } catch (const std::exception& failure) {
    message = messageFor(failure);
  }
  throw message;
}

[[noreturn]] inline void fail(vz::crypto::Code code) { throw vz::crypto::Failure(code); }
inline void require(bool condition) {
  if (!condition) fail(vz::crypto::Code::BadArgument);
}

}  // namespace vz::pellix
