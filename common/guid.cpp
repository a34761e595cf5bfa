/*
 * Builds a random version 4 GUID from 16 bytes of getrandom output and formats it as upper-case
 * hex in 8-4-4-4-12 groups.
 */
#include "common/guid.h"

#include <sys/random.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <stdexcept>

namespace vz {

std::string newGuidText() {
  std::uint8_t b[16];
  std::size_t got = 0;
  // getrandom may return fewer bytes than asked or be interrupted by a signal, so the loop retries
  // on EINTR and fills the remainder.
  while (got < sizeof b) {
    const ssize_t n = getrandom(b + got, sizeof b - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw std::runtime_error(std::string("无法生成 GUID：") + std::strerror(errno));
    }
    got += static_cast<std::size_t>(n);
  }
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0F) | 0x40);  // version 4
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3F) | 0x80);  // RFC 4122 variant
  // The cast to unsigned long keeps b[0] << 24 out of int's sign bit; for example, 0xFF becomes
  // 0xFF000000, printed as %08lX.
  const unsigned long data1 = (static_cast<unsigned long>(b[0]) << 24) | (static_cast<unsigned long>(b[1]) << 16) |
                              (static_cast<unsigned long>(b[2]) << 8) | b[3];
  // 36 characters plus the terminating null.
  char text[37];
  std::snprintf(text, sizeof text, "%08lX-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X", data1,
                static_cast<unsigned>((b[4] << 8) | b[5]), static_cast<unsigned>((b[6] << 8) | b[7]), b[8], b[9],
                b[10], b[11], b[12], b[13], b[14], b[15]);
  return text;
}

}  // namespace vz
