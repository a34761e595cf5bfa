// A URL taken apart the way the transfers need it: scheme, server, port and
// object (the path with its query).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "transfer/curl_support.h"

namespace vz::transfer {

struct ParsedUrl {
  std::string scheme;  // lower case
  std::string host;
  long port = 0;       // the given one, else the scheme's default
  std::string object;  // path and query, "/" at least
  CurlUrl handle;      // the parsed URL, handed to libcurl as it is

  bool isPlainHttp() const { return scheme == "http"; }
};

// Nothing when the text is not an absolute URL with a scheme, a server and a
// port that is known or given (the parser of libcurl decides).
std::optional<ParsedUrl> parseUrl(const std::string& url);

}  // namespace vz::transfer
