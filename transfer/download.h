// DownUrlFile's transfers, apart from its windows.
//
// A URL whose last four characters are ".pdf" (any case) is fetched whole
// with GET ("the PDF path"). Any other is posted to with an empty
// application/x-www-form-urlencoded body over plain HTTP, or over TLS for any
// other scheme ("the request path"); its reply is read in 4095-byte pieces
// once its Content-Length is known.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "transfer/pull_request.h"
#include "transfer/url.h"

namespace vz::transfer {

// The request path reads the body in pieces of this size, and writes them
// to the file gathered in blocks of up to this size.
inline constexpr std::size_t kDownloadPiece = 4095;
inline constexpr std::size_t kDownloadWriteBlock = 16 * kDownloadPiece;

bool namesPdf(std::string_view url);

// ---- the bound ------------------------------------------------------------

// VIDOZOZIR_DOWNLOAD_LIMIT (bytes, decimal) or the built-in limit
// (-DVZ_DOWNLOAD_LIMIT, 2 GiB). An unreadable value is ignored.
std::uint64_t configuredDownloadLimit();

// The most a download into destination may store: the configured limit, and
// never more than the free space of the destination's file system less
// 64 MiB (0 when even that is not there or cannot be learnt).
inline constexpr std::uint64_t kFreeSpaceReserve = 64ull << 20;
std::uint64_t downloadLimitFor(const std::filesystem::path& destination, std::uint64_t configured);

// ---- the PDF path ---------------------------------------------------------

// Progress as the download service reports it: bytes so far and the total
// (0 while unknown).
using WholeFileProgress = std::function<void(std::uint64_t received, std::uint64_t total)>;

// GETs url into destination through a temporary file beside it, which
// replaces destination only when the whole resource arrived: the transfer
// succeeded (an HTTP error status is a failure) and its progress reached a
// known, non-zero total. A body longer than maxBytes (announced or sent) is
// given up. Returns early (false) when stop is requested. On any failure
// destination is untouched and the temporary file removed.
bool downloadWholeFile(const std::string& url, const std::filesystem::path& destination,
                       const WholeFileProgress& progress, std::stop_token stop, std::uint64_t maxBytes,
                       const TransferLimits& limits = {});

// ---- the request path -----------------------------------------------------

struct PostedDownload {
  std::unique_ptr<HttpPullRequest> request;
  std::uint64_t total = 0;  // the reply's Content-Length
};

// Sends the request for url and waits for the reply's head. Nothing when the
// exchange fails, the status is not a success (2xx), or the reply announces
// no Content-Length.
std::optional<PostedDownload> startPostedDownload(const ParsedUrl& url, const TransferLimits& limits = {});

// The reader: stores the body in a temporary file beside destination,
// reporting each piece, and moves it over destination when exactly total
// bytes were stored (then true). On a read failure, an early end, a stop or a
// total above maxBytes (nothing is read then) destination is untouched and
// nothing is left. A total of 0 reads nothing and gives false.
bool readIntoFile(HttpPullRequest& request, std::uint64_t total, const std::filesystem::path& destination,
                  const std::function<void(std::uint64_t bytes)>& processed, std::stop_token stop,
                  std::uint64_t maxBytes);

}  // namespace vz::transfer
