// The parts of HTTP/1.1 the application server reads from outside, parsed
// strictly: the request head (request line and header lines) and a
// multipart/form-data body. Whatever is ambiguous or oversized is refused
// with a status and a reason, never guessed at: two Content-Length headers,
// a control character in a header, more header lines or form parts than
// the limits, a body without a Content-Length.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vz::appserver {

// A request the HTTP layer turns down: what() is the reason, status the
// HTTP status of the answer.
class HttpError : public std::runtime_error {
 public:
  HttpError(int status, const std::string& reason) : std::runtime_error(reason), status_(status) {}
  int status() const { return status_; }

 private:
  int status_;
};

inline constexpr std::size_t kMaxHeadBytes = 16 * 1024;
inline constexpr std::size_t kMaxHeaderLines = 100;
inline constexpr std::size_t kMaxFormParts = 64;

struct RequestHead {
  std::string method;
  std::string path;  // the request target without its query
  std::vector<std::pair<std::string, std::string>> headers;  // names in lower case, values trimmed
  std::uint64_t contentLength = 0;
  bool expectsContinue = false;  // "Expect: 100-continue"

  // The value of a header that appears at most once; empty when absent.
  std::string header(std::string_view lowerCaseName) const;
};

// Parses the head at the start of bytes. Nothing while the blank line that
// ends it has not arrived (and bytes are within kMaxHeadBytes); otherwise
// the head and, in headLength, how many bytes it took. Throws HttpError.
std::optional<RequestHead> parseRequestHead(std::string_view bytes, std::size_t& headLength);

struct FormPart {
  std::string name;
  std::optional<std::string> fileName;  // a file part has one
  std::string contentType;              // empty when the part gives none
  std::string content;
};

// Whether a Content-Type names multipart/form-data.
bool isMultipartForm(std::string_view contentType);

// The parts of a multipart/form-data body whose Content-Type (with its
// boundary) is given. Throws HttpError (400) for a body that is not one, and
// for one of more than maxParts parts.
std::vector<FormPart> parseMultipartForm(std::string_view contentType, std::string_view body,
                                         std::size_t maxParts = kMaxFormParts);

// The status line's text for a status code ("Not Found").
std::string_view statusText(int status);

}  // namespace vz::appserver
