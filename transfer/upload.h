// UploadFile's work: one multipart/form-data POST of a local file with its
// form fields, and the reply text.
#pragma once

#include <cstddef>
#include <string>

#include "transfer/curl_support.h"

namespace vz::transfer {

struct UploadRequest {
  std::string url;
  std::string filePath;
  std::string fileName;       // written into filename="..."
  std::string fileFieldName;  // name="..." of the file part
  std::string fieldList;
  std::string separator;
};

// The reply is kept up to this many bytes.
inline constexpr std::size_t kMaxReplyBytes = 1024 * 1024;

struct UploadResult {
  // The reply up to its first zero byte, libcurl's error text, or empty when
  // nothing was sent.
  std::string text;
  // The reply was longer than kMaxReplyBytes (it has been cut there); the
  // caller warns.
  bool replyTooLong = false;
};

// Never throws for a transfer failure; set-up failures (libcurl out of
// memory) become the result text too.
UploadResult uploadFile(const UploadRequest& request, const TransferLimits& limits = {});

}  // namespace vz::transfer
