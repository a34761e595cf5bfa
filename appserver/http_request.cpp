/*
 * Parses HTTP/1.x request heads and multipart/form-data bodies, throwing HttpError with a status
 * and a reason for anything malformed. parseRequestHead finds the blank line, enforces the size
 * limit, parses the request line and then each header line in order, and then interprets
 * Content-Length, Transfer-Encoding and Expect. parseMultipartForm splits a complete body on its
 * boundary, reading each part's header lines and their parameters through parseHeaderValue. Header
 * and parameter names are stored in lower case, so lookups must use lower-case names.
 */
#include "appserver/http_request.h"

#include <algorithm>
#include <charconv>

namespace vz::appserver {
namespace {

constexpr std::string_view kLineEnd = "\r\n";
constexpr std::size_t kMaxPartHeadBytes = 8 * 1024;

// Only ASCII letters are mapped, with no locale, so bytes above 0x7F pass unchanged.
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string lowered(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), lower);
  return out;
}

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return lower(x) == lower(y); });
}

std::string_view trimmed(std::string_view text) {
  const auto blank = [](char c) { return c == ' ' || c == '\t'; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  return text;
}

// RFC 9110 token characters, which header names and methods are made of.
bool isTokenChar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  // Letters, digits and these symbols make up a token, so a space or a colon always ends one.
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool isToken(std::string_view text) { return !text.empty() && std::all_of(text.begin(), text.end(), isTokenChar); }

// Header values may hold visible characters, blanks and bytes above 0x7F.
bool isFieldValue(std::string_view text) {
  return std::none_of(text.begin(), text.end(), [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    // A tab is the one control character allowed; DEL and all other controls are refused, while
    // bytes from 0x80 upward pass.
    return (byte < 0x20 && byte != '\t') || byte == 0x7F;
  });
}

// from_chars accepts only digits, with no sign or blanks, and the whole value must be consumed.
// "12a" stops at 'a' and is refused, and a value above 2^64-1 fails with result_out_of_range.
std::uint64_t contentLengthOf(std::string_view value) {
  std::uint64_t length = 0;
  const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), length);
  if (value.empty() || error != std::errc() || end != value.data() + value.size()) {
    throw HttpError(400, "Content-Length is not a number");
  }
  return length;
}

// There must be exactly two spaces. "GET /a?b=1 HTTP/1.1" gives method GET and path /a; a second
// space inside the target is refused.
void parseRequestLine(std::string_view line, RequestHead& head) {
  const std::size_t first = line.find(' ');
  const std::size_t second = first == std::string_view::npos ? first : line.find(' ', first + 1);
  if (second == std::string_view::npos || line.find(' ', second + 1) != std::string_view::npos) {
    throw HttpError(400, "the request line is not \"METHOD target HTTP/1.x\"");
  }
  const std::string_view method = line.substr(0, first);
  const std::string_view target = line.substr(first + 1, second - first - 1);
  const std::string_view version = line.substr(second + 1);
  if (!isToken(method) || target.empty() || target.front() != '/' || !isFieldValue(target)) {
    throw HttpError(400, "the request line is not \"METHOD target HTTP/1.x\"");
  }
  if (version != "HTTP/1.1" && version != "HTTP/1.0") throw HttpError(505, "only HTTP/1.0 and HTTP/1.1 are served");
  head.method = method;
  head.path = target.substr(0, target.find('?'));
}

void addHeader(std::string_view line, RequestHead& head) {
  // The check comes before each addition, so exactly kMaxHeaderLines lines are accepted.
  if (head.headers.size() >= kMaxHeaderLines) {
    throw HttpError(431, "the request has more than " + std::to_string(kMaxHeaderLines) + " header lines");
  }
  const std::size_t colon = line.find(':');
  // The name runs up to the colon, so a blank before the colon makes it no token and the line is
  // refused.
  if (colon == std::string_view::npos || !isToken(line.substr(0, colon))) {
    throw HttpError(400, "a header line is not \"Name: value\"");
  }
  const std::string_view value = line.substr(colon + 1);
  if (!isFieldValue(value)) throw HttpError(400, "a header holds a NUL or another control character");
  // Names are stored lower-cased and values trimmed; duplicates are kept in order for
  // interpretHeaders and header to judge.
  head.headers.emplace_back(lowered(line.substr(0, colon)), std::string(trimmed(value)));
}

void interpretHeaders(RequestHead& head) {
  std::size_t lengths = 0;
  for (const auto& [name, value] : head.headers) {
    if (name == "content-length") {
      // Two Content-Length headers are refused even when they agree.
      if (++lengths > 1) throw HttpError(400, "the request has two Content-Length headers");
      head.contentLength = contentLengthOf(value);
    } else if (name == "transfer-encoding") {
      // Any Transfer-Encoding is refused, so a body is always framed by Content-Length alone.
      throw HttpError(411, "a request body must come with a Content-Length, not a Transfer-Encoding");
    } else if (name == "expect") {
      // The Expect value is compared without regard to case; any other expectation gets a 417.
      if (!equalsIgnoringCase(value, "100-continue")) throw HttpError(417, "only \"Expect: 100-continue\" is understood");
      head.expectsContinue = true;
    }
  }
}

// The value of one parameter (name=value or name="value") of a header value
// such as "form-data; name=\"A\"; filename=\"a.zip\"", and the value's kind.
struct HeaderValue {
  std::string kind;  // lower case
  std::vector<std::pair<std::string, std::string>> parameters;  // names lower case

  // Returns nullopt when the parameter is absent and throws when it appears twice.
  std::optional<std::string> parameter(std::string_view name) const {
    std::optional<std::string> found;
    for (const auto& [key, value] : parameters) {
      if (key != name) continue;
      if (found) throw HttpError(400, "the parameter " + std::string(name) + " appears twice");
      found = value;
    }
    return found;
  }
};

// For "form-data; name=\"A\"; filename=\"a.zip\"" this gives kind "form-data" and the parameters
// name=A and filename=a.zip. A quoted value ends at the next quote, and backslashes are kept as
// they stand.
HeaderValue parseHeaderValue(std::string_view text) {
  HeaderValue value;
  const std::size_t semicolon = text.find(';');
  value.kind = lowered(trimmed(text.substr(0, semicolon)));
  std::size_t at = semicolon == std::string_view::npos ? text.size() : semicolon + 1;
  while (at < text.size()) {
    while (at < text.size() && (text[at] == ' ' || text[at] == '\t')) ++at;
    const std::size_t equals = text.find('=', at);
    if (equals == std::string_view::npos) throw HttpError(400, "a header parameter has no value");
    const std::string_view name = trimmed(text.substr(at, equals - at));
    if (!isToken(name)) throw HttpError(400, "a header parameter has no name");
    at = equals + 1;
    std::string parameterValue;
    if (at < text.size() && text[at] == '"') {
      const std::size_t close = text.find('"', at + 1);
      if (close == std::string_view::npos) throw HttpError(400, "a quoted header parameter does not end");
      parameterValue = text.substr(at + 1, close - at - 1);
      at = close + 1;
      while (at < text.size() && (text[at] == ' ' || text[at] == '\t')) ++at;
    } else {
      // An unquoted value runs to the next semicolon or the end, trimmed.
      const std::size_t end = std::min(text.find(';', at), text.size());
      parameterValue = trimmed(text.substr(at, end - at));
      at = end;
    }
    // After a quoted value only blanks may come before the next semicolon.
    if (at < text.size() && text[at] != ';') throw HttpError(400, "a header parameter is followed by stray text");
    if (at < text.size()) ++at;
    value.parameters.emplace_back(lowered(name), std::move(parameterValue));
  }
  return value;
}

std::string boundaryOf(std::string_view contentType) {
  const HeaderValue value = parseHeaderValue(contentType);
  const std::optional<std::string> boundary = value.parameter("boundary");
  // RFC 2046: 1 to 70 characters.
  if (value.kind != "multipart/form-data" || !boundary || boundary->empty() || boundary->size() > 70) {
    throw HttpError(400, "the multipart form has no usable boundary");
  }
  return *boundary;
}

// Lines are split on CRLF. Only Content-Disposition (required, once) and Content-Type are used,
// and other headers are checked for form but ignored.
FormPart readPartHead(std::string_view headText) {
  FormPart part;
  bool disposition = false;
  std::size_t at = 0;
  while (at < headText.size()) {
    std::size_t end = headText.find(kLineEnd, at);
    if (end == std::string_view::npos) end = headText.size();
    const std::string_view line = headText.substr(at, end - at);
    // After the last line at moves past the end, which ends the loop.
    at = end + kLineEnd.size();
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos || !isToken(line.substr(0, colon)) || !isFieldValue(line)) {
      throw HttpError(400, "a form part's header line is not \"Name: value\"");
    }
    const std::string name = lowered(line.substr(0, colon));
    const std::string_view value = trimmed(line.substr(colon + 1));
    if (name == "content-disposition") {
      if (disposition) throw HttpError(400, "a form part has two Content-Disposition headers");
      disposition = true;
      const HeaderValue parsed = parseHeaderValue(value);
      const std::optional<std::string> fieldName = parsed.parameter("name");
      if (parsed.kind != "form-data" || !fieldName) {
        throw HttpError(400, "a form part is not \"form-data\" with a name");
      }
      part.name = *fieldName;
      part.fileName = parsed.parameter("filename");
    } else if (name == "content-type") {
      // The part's Content-Type is kept as sent, not lower-cased.
      part.contentType = value;
    }
  }
  if (!disposition) throw HttpError(400, "a form part has no Content-Disposition");
  return part;
}

}  // namespace

// Returns an empty string when the header is absent, so an empty header and a missing one look the
// same.
std::string RequestHead::header(std::string_view lowerCaseName) const {
  std::string found;
  bool seen = false;
  for (const auto& [name, value] : headers) {
    if (name != lowerCaseName) continue;
    if (seen) throw HttpError(400, "the header " + std::string(lowerCaseName) + " appears twice");
    seen = true;
    found = value;
  }
  return found;
}

// Returns nullopt while the blank line has not arrived, and sets headLength only on success.
std::optional<RequestHead> parseRequestHead(std::string_view bytes, std::size_t& headLength) {
  const std::size_t end = bytes.find("\r\n\r\n");
  // A complete head longer than kMaxHeadBytes also lands here, and because bytes then reaches past
  // the limit it always takes the 431 branch.
  if (end == std::string_view::npos || end + 4 > kMaxHeadBytes) {
    if (bytes.size() >= kMaxHeadBytes) {
      throw HttpError(431, "the request head is longer than " + std::to_string(kMaxHeadBytes) + " bytes");
    }
    // A NUL in an unfinished head is refused now rather than after waiting for the rest.
    if (bytes.find('\0') != std::string_view::npos) throw HttpError(400, "a header holds a NUL or another control character");
    return std::nullopt;
  }
  RequestHead head;
  const std::string_view text = bytes.substr(0, end);
  std::size_t lineEnd = text.find(kLineEnd);
  parseRequestLine(text.substr(0, lineEnd), head);
  // Each CRLF-separated line after the request line is one header; the last line runs to the end
  // of the head text.
  while (lineEnd != std::string_view::npos) {
    const std::size_t start = lineEnd + kLineEnd.size();
    lineEnd = text.find(kLineEnd, start);
    addHeader(text.substr(start, lineEnd == std::string_view::npos ? std::string_view::npos : lineEnd - start), head);
  }
  interpretHeaders(head);
  headLength = end + 4;
  return head;
}

// Only the media type is compared; the boundary is checked later by boundaryOf.
bool isMultipartForm(std::string_view contentType) {
  const std::size_t semicolon = contentType.find(';');
  return equalsIgnoringCase(trimmed(contentType.substr(0, semicolon)), "multipart/form-data");
}

// With boundary b, "--b\r\nContent-Disposition: form-data; name=\"x\"\r\n\r\nhi\r\n--b--" yields
// one part x whose content is "hi".
std::vector<FormPart> parseMultipartForm(std::string_view contentType, std::string_view body, std::size_t maxParts) {
  const std::string delimiter = "--" + boundaryOf(contentType);
  const std::string partEnd = "\r\n" + delimiter;
  // No preamble is allowed: the body must begin with the delimiter itself.
  if (!body.starts_with(delimiter)) throw HttpError(400, "the multipart form does not start with its boundary");
  std::vector<FormPart> parts;
  std::size_t at = delimiter.size();
  while (true) {
    const std::string_view rest = body.substr(at);
    if (rest.starts_with("--")) return parts;  // the closing delimiter; what follows is an epilogue
    if (!rest.starts_with(kLineEnd)) throw HttpError(400, "a boundary of the multipart form is followed by stray text");
    // The limit is checked before a part is read, so exactly maxParts parts pass.
    if (parts.size() >= maxParts) {
      throw HttpError(413, "the form has more than " + std::to_string(maxParts) + " parts");
    }
    at += kLineEnd.size();
    std::size_t headEnd = 0;
    std::size_t contentStart = 0;
    if (body.substr(at).starts_with(kLineEnd)) {  // a part without header lines
      headEnd = at;
      contentStart = at + kLineEnd.size();
    } else {
      headEnd = body.find("\r\n\r\n", at);
      // The limit is measured from the start of the part's header lines to the blank line.
      if (headEnd == std::string_view::npos || headEnd - at > kMaxPartHeadBytes) {
        throw HttpError(400, "a form part's header does not end");
      }
      contentStart = headEnd + 4;
    }
    FormPart part = readPartHead(body.substr(at, headEnd - at));
    // Content ends at the first CRLF followed by the delimiter, and that CRLF belongs to the
    // delimiter, not to the content.
    const std::size_t contentEnd = body.find(partEnd, contentStart);
    if (contentEnd == std::string_view::npos) throw HttpError(400, "the multipart form does not end");
    part.content = body.substr(contentStart, contentEnd - contentStart);
    parts.push_back(std::move(part));
    at = contentEnd + partEnd.size();
  }
}

std::string_view statusText(int status) {
  switch (status) {
    case 100: return "Continue";
    case 200: return "OK";
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 411: return "Length Required";
    case 413: return "Payload Too Large";
    case 417: return "Expectation Failed";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    case 505: return "HTTP Version Not Supported";
    case 507: return "Insufficient Storage";
    // A status not listed here is sent with the reason text "Unknown".
    default: return "Unknown";
  }
}

}  // namespace vz::appserver
