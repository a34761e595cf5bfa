/*
 * Converts text between UTF-8 and GBK with iconv. Each call opens a fresh converter, held by a
 * unique_ptr that closes it. convert fills a 4096-byte output buffer in chunks and appends each
 * chunk before it judges iconv's return code. The strict conversions fail on the first bad
 * sequence, and the lossy one writes a replacement and steps on.
 */
#include "common/gbk.h"

#include <iconv.h>

#include <cerrno>
#include <memory>

namespace vz {
namespace {

struct IconvCloser {
  void operator()(iconv_t cd) const { iconv_close(cd); }
};
using Iconv = std::unique_ptr<std::remove_pointer_t<iconv_t>, IconvCloser>;

// iconv_open reports failure with (iconv_t)-1 rather than null, so this maps it to a null pointer
// and callers test only the smart pointer.
Iconv openConverter(const char* to, const char* from) {
  iconv_t cd = iconv_open(to, from);
  if (cd == reinterpret_cast<iconv_t>(-1)) return nullptr;
  return Iconv(cd);
}

// Converts the whole input; on an invalid or incomplete sequence either fails
// or, when a replacement is given, emits it and skips one input byte.
std::optional<std::string> convert(const char* to, const char* from, std::string_view in,
                                   const char* replacement) {
  Iconv cd = openConverter(to, from);
  if (!cd) return std::nullopt;
  std::string out;
  char buffer[4096];
  // iconv's prototype takes char** although it only reads the input.
  char* src = const_cast<char*>(in.data());
  std::size_t srcLeft = in.size();
  while (srcLeft > 0) {
    char* dst = buffer;
    std::size_t dstLeft = sizeof buffer;
    const std::size_t rc = iconv(cd.get(), &src, &srcLeft, &dst, &dstLeft);
    // errno is read at once, before out.append can change it.
    const int err = errno;
    // Output written before iconv stopped is kept even on failure, so a replacement lands after
    // the text already converted.
    out.append(buffer, dst);
    if (rc != static_cast<std::size_t>(-1)) continue;
    // E2BIG only means the buffer filled; the loop drains it and calls again from where src
    // stopped.
    if (err == E2BIG) continue;
    if (replacement == nullptr) return std::nullopt;
    out += replacement;
    ++src;
    --srcLeft;
  }
  return out;
}

}  // namespace

std::optional<std::string> utf8ToGbk(std::string_view utf8) { return convert("GBK", "UTF-8", utf8, nullptr); }

std::optional<std::string> gbkToUtf8(std::string_view gbk) { return convert("UTF-8", "GBK", gbk, nullptr); }

std::string gbkToUtf8Lossy(std::string_view gbk) {
  // Every bad byte is replaced here, so only a failed iconv_open can still give nothing, and that
  // case becomes an empty string.
  return convert("UTF-8", "GBK", gbk, "\xEF\xBF\xBD").value_or(std::string());
}

}  // namespace vz
