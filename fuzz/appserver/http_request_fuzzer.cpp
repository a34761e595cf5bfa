// What the server's HTTP layer reads from outside: the request head, and a
// multipart form with the Content-Type it came with. The first byte picks
// the parser; for the form, the first line of the rest is the Content-Type.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "appserver/http_request.h"

using namespace vz::appserver;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view input(reinterpret_cast<const char*>(data + 1), size - 1);
  try {
    if (data[0] % 2 == 0) {
      std::size_t headLength = 0;
      if (const auto head = parseRequestHead(input, headLength)) {
        if (headLength > input.size() || head->headers.size() > kMaxHeaderLines) __builtin_trap();
        (void)head->header("content-type");
      }
    } else {
      const std::size_t lineEnd = input.find('\n');
      const std::string_view contentType = input.substr(0, lineEnd);
      const std::string_view body = lineEnd == std::string_view::npos ? std::string_view() : input.substr(lineEnd + 1);
      const auto parts = parseMultipartForm(contentType, body, 8);
      std::size_t total = 0;
      for (const FormPart& part : parts) total += part.content.size();
      if (parts.size() > 8 || total > body.size()) __builtin_trap();
    }
  } catch (const HttpError& e) {
    if (e.status() < 400 || e.status() > 505) __builtin_trap();
  }
  return 0;
}
