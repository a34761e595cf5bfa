/*
 * Splits a URL with libcurl's URL parser into the fields ParsedUrl keeps, and keeps the parsed
 * handle for the transfer itself.
 */
#include "transfer/url.h"

#include <cstdlib>

namespace vz::transfer {
namespace {

struct CurlText {
  char* text = nullptr;
  // curl_free releases the text on every return from part.
  ~CurlText() { curl_free(text); }
};

std::optional<std::string> part(CURLU* url, CURLUPart which, unsigned flags) {
  CurlText value;
  if (curl_url_get(url, which, &value.text, flags) != CURLUE_OK || value.text == nullptr) return std::nullopt;
  return std::string(value.text);
}

}  // namespace

std::optional<ParsedUrl> parseUrl(const std::string& url) {
  ensureCurlReady();
  CurlUrl handle(curl_url());
  if (!handle) throw TransferSetupError("libcurl: no URL handle could be made");
  // CURLU_NON_SUPPORT_SCHEME lets schemes libcurl cannot transfer parse too, so that isPlainHttp
  // can refuse them later.
  if (curl_url_set(handle.get(), CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
    return std::nullopt;
  }
  std::optional<std::string> scheme = part(handle.get(), CURLUPART_SCHEME, 0);
  std::optional<std::string> host = part(handle.get(), CURLUPART_HOST, 0);
  // CURLU_DEFAULT_PORT gives the scheme's port when none is written, for example 80 for http.
  std::optional<std::string> port = part(handle.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT);
  std::optional<std::string> path = part(handle.get(), CURLUPART_PATH, 0);
  if (!scheme || !host || host->empty() || !port || !path) return std::nullopt;
  ParsedUrl parsed;
  parsed.scheme = std::move(*scheme);
  parsed.host = std::move(*host);
  parsed.port = std::strtol(port->c_str(), nullptr, 10);
  parsed.object = std::move(*path);
  // A URL without a query gets no "?" added.
  if (std::optional<std::string> query = part(handle.get(), CURLUPART_QUERY, 0)) parsed.object += "?" + *query;
  parsed.handle = std::move(handle);
  return parsed;
}

}  // namespace vz::transfer
