/*
 * Downloads a file to disk in two ways. Each writes into a hidden temporary file beside the
 * destination and renames it over the destination only once the whole body is in.
 * downloadWholeFile drives a libcurl easy handle whose write and progress callbacks share a
 * WholeFileState. startPostedDownload opens a POST request whose length is known, and readIntoFile
 * then pulls that body into the file in blocks. configuredDownloadLimit and downloadLimitFor set
 * the size limits, keeping a reserve of free space.
 */
#include "transfer/download.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "common/atomic_file.h"
#include "common/unique_fd.h"

namespace vz::transfer {
namespace {

constexpr const char* kRequestUserAgent = "User-Agent";
constexpr const char* kFormHeader = "Content-Type: application/x-www-form-urlencoded";

// A temporary file beside the destination, removed unless kept.
class TemporaryBeside {
 public:
  // Example: /data/a.pdf gives /data/.a.pdf.XXXXXX, whose last six characters mkstemp replaces; a
  // bare a.pdf uses the current directory.
  explicit TemporaryBeside(const std::filesystem::path& destination)
      : path_((destination.parent_path().empty() ? std::filesystem::path(".") : destination.parent_path()) /
              ("." + destination.filename().string() + ".XXXXXX")) {
    std::string pattern = path_.string();
    fd_.reset(::mkstemp(pattern.data()));
    // mkstemp rewrites the pattern in place, so path_ takes the real name; on failure fd_ holds
    // -1, which fd() reports.
    path_ = pattern;
  }
  ~TemporaryBeside() {
    // Only a file that was made and not renamed is unlinked.
    if (!kept_ && fd_) ::unlink(path_.c_str());
  }
  int fd() const { return fd_.get(); }
  bool moveTo(const std::filesystem::path& destination) {
    // The fsync comes before the rename so that the data is on disk when the new name appears; on
    // failure kept_ stays false and the destructor removes the file.
    if (::fsync(fd_.get()) != 0 || ::rename(path_.c_str(), destination.c_str()) != 0) return false;
    kept_ = true;
    return true;
  }

 private:
  std::filesystem::path path_;
  UniqueFd fd_;
  bool kept_ = false;
};

struct WholeFileState {
  int fd = -1;
  std::uint64_t maxBytes = 0;
  std::uint64_t written = 0;
  bool writeFailed = false;
  bool tooLong = false;
  const WholeFileProgress* progress = nullptr;
  std::stop_token stop;
  bool reachedTotal = false;
};

size_t writeWhole(char* data, size_t size, size_t count, void* self) {
  auto* state = static_cast<WholeFileState*>(self);
  const size_t n = size * count;
  // Compared as the room left, which cannot overflow, since written only grows after this check
  // and so never exceeds maxBytes.
  if (n > state->maxBytes - state->written) {
    state->tooLong = true;  // an endless or lying body: stop before the disk fills
    // Returning less than n makes libcurl end the transfer with a write error.
    return 0;
  }
  state->written += n;
  if (!writeAll(state->fd, {reinterpret_cast<const std::uint8_t*>(data), n})) {
    state->writeFailed = true;
    return 0;
  }
  return n;
}

int reportWhole(void* self, curl_off_t total, curl_off_t received, curl_off_t, curl_off_t) {
  auto* state = static_cast<WholeFileState*>(self);
  // A non-zero return makes libcurl abort the transfer.
  if (state->stop.stop_requested()) return 1;  // abort
  // Records that a known total was reached; downloadWholeFile keeps the file only then.
  if (total > 0 && received == total) state->reachedTotal = true;
  // Skipped while nothing at all is known, as before any header arrives.
  if (*state->progress && (total > 0 || received > 0)) {
    (*state->progress)(static_cast<std::uint64_t>(received), static_cast<std::uint64_t>(total));
  }
  return 0;
}

// The request path's URL: plain HTTP stays, any other scheme goes over TLS
// to the same server, port and object.
std::string requestUrl(const ParsedUrl& url) {
  const std::string scheme = url.isPlainHttp() ? "http" : "https";
  return scheme + "://" + url.host + ":" + std::to_string(url.port) + url.object;
}

}  // namespace

bool namesPdf(std::string_view url) {
  if (url.size() < 4) return false;
  const std::string_view tail = url.substr(url.size() - 4);
  // Only the URL's side is lowercased, against a lowercase literal, so .PDF and .Pdf match; a
  // query after the name does not.
  return std::equal(tail.begin(), tail.end(), ".pdf", [](char a, char b) {
    return std::tolower(static_cast<unsigned char>(a)) == b;
  });
}

#ifndef VZ_DOWNLOAD_LIMIT
// 2 << 30 bytes is 2 GiB, the default when the environment gives no valid limit.
#define VZ_DOWNLOAD_LIMIT (2ull << 30)
#endif

std::uint64_t configuredDownloadLimit() {
  const char* text = std::getenv("VIDOZOZIR_DOWNLOAD_LIMIT");
  std::uint64_t value = 0;
  if (text != nullptr && *text != '\0') {
    const char* end = text + std::strlen(text);
    const auto [at, error] = std::from_chars(text, end, value);
    // Only a whole decimal number is taken; a unit suffix, a sign or an overflow falls back to the
    // default, while 0 is used as given.
    if (error == std::errc() && at == end) return value;
  }
  return VZ_DOWNLOAD_LIMIT;
}

std::uint64_t downloadLimitFor(const std::filesystem::path& destination, std::uint64_t configured) {
  const std::filesystem::path directory = destination.parent_path().empty() ? "." : destination.parent_path();
  struct statvfs space {};
  // A directory that cannot be examined gives 0, which refuses any body.
  if (::statvfs(directory.c_str(), &space) != 0) return 0;
  const std::uint64_t free = static_cast<std::uint64_t>(space.f_bavail) * space.f_frsize;
  // Free space minus the reserve (0 when less is free), capped by the configured limit.
  return std::min(configured, free > kFreeSpaceReserve ? free - kFreeSpaceReserve : 0);
}

bool downloadWholeFile(const std::string& url, const std::filesystem::path& destination,
                       const WholeFileProgress& progress, std::stop_token stop, std::uint64_t maxBytes,
                       const TransferLimits& limits) {
  TemporaryBeside temporary(destination);
  if (temporary.fd() < 0) return false;
  WholeFileState state;
  state.fd = temporary.fd();
  state.maxBytes = maxBytes;
  state.progress = &progress;
  state.stop = stop;
  CurlEasy easy = newEasyHandle();
  CURL* h = easy.get();
  setOption(h, CURLOPT_URL, url.c_str());
  setOption(h, CURLOPT_PROTOCOLS_STR, "http,https");
  setOption(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  setOption(h, CURLOPT_FOLLOWLOCATION, 1L);
  setOption(h, CURLOPT_MAXREDIRS, 10L);
  setOption(h, CURLOPT_FAILONERROR, 1L);  // an error page is not the file
  // Keeps libcurl from using signals for its time-outs, which a threaded program needs.
  setOption(h, CURLOPT_NOSIGNAL, 1L);
  setOption(h, CURLOPT_WRITEFUNCTION, &writeWhole);
  setOption(h, CURLOPT_WRITEDATA, &state);
  setOption(h, CURLOPT_NOPROGRESS, 0L);
  setOption(h, CURLOPT_XFERINFOFUNCTION, &reportWhole);
  setOption(h, CURLOPT_XFERINFODATA, &state);
  // libcurl refuses a body whose announced size exceeds the limit, while writeWhole stops one that
  // announces none; the clamp is needed because curl_off_t is signed.
  setOption(h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(std::min<std::uint64_t>(maxBytes, INT64_MAX)));
  applyLimits(h, limits);
  const CURLcode rc = curl_easy_perform(h);
  if (rc != CURLE_OK || state.writeFailed || state.tooLong) return false;
  // Only a known total that was reached is the whole resource; anything
  // else leaves destination as it was.
  return state.reachedTotal && temporary.moveTo(destination);
}

std::optional<PostedDownload> startPostedDownload(const ParsedUrl& url, const TransferLimits& limits) {
  PullRequestOptions options;
  options.post = true;
  options.headers = {kFormHeader, "Expect:", "Accept:"};
  options.userAgent = kRequestUserAgent;
  options.followRedirects = true;
  options.limits = limits;
  auto request = std::make_unique<HttpPullRequest>(requestUrl(url), options);
  // Held on the heap so that PostedDownload can own the request for the later readIntoFile.
  if (!request->send()) return std::nullopt;
  const long status = request->status();
  const std::optional<std::uint64_t> total = request->contentLength();
  // A missing length fails here, since readIntoFile needs the total.
  if (status < 200 || status >= 300 || !total) return std::nullopt;
  return PostedDownload{std::move(request), *total};
}

bool readIntoFile(HttpPullRequest& request, std::uint64_t total, const std::filesystem::path& destination,
                  const std::function<void(std::uint64_t bytes)>& processed, std::stop_token stop,
                  std::uint64_t maxBytes) {
  // An empty or oversized body is refused before any temporary file is made.
  if (total == 0 || total > maxBytes) return false;
  TemporaryBeside file(destination);
  if (file.fd() < 0) return false;
  // Pieces are collected and written in larger blocks: the same bytes reach
  // the file, with a sixteenth of the system calls.
  std::vector<std::uint8_t> block(kDownloadWriteBlock);
  std::size_t held = 0;
  std::uint64_t stored = 0;
  while (stored < total && !stop.stop_requested()) {
    // Flushes when the next piece might not fit, so a read never lands past the end of the block.
    if (block.size() - held < kDownloadPiece) {
      if (!writeAll(file.fd(), {block.data(), held})) return false;
      held = 0;
    }
    // Never more than the announced length, whatever the server sends.
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(kDownloadPiece, total - stored));
    const std::optional<std::size_t> n = request.read(block.data() + held, want, stop);
    // A failed or empty read ends the loop; the length check below then rejects the short file.
    if (!n || *n == 0) break;
    held += *n;
    stored += *n;
    if (processed) processed(*n);
  }
  // A stop request also leaves stored short of total, so it too returns false and the temporary
  // file is removed.
  if (stored != total || !writeAll(file.fd(), {block.data(), held})) return false;
  return file.moveTo(destination);
}

}  // namespace vz::transfer
