/*
 * Builds the text that surrounds an uploaded file's bytes. The sender writes formPreamble, then
 * the file's bytes, then formClosing. Every part starts with the fixed boundary, and field names
 * and values go in unescaped.
 */
#include "transfer/form/multipart_body.h"

namespace vz::transfer {
namespace {

void appendPartStart(std::string& out) { out.append("--").append(kFormBoundary).append("\r\n"); }

}  // namespace

std::string formPreamble(std::span<const FormField> fields, std::string_view fileFieldName,
                         std::string_view fileName) {
  std::string out;
  for (const FormField& field : fields) {
    appendPartStart(out);
    out.append("Content-Disposition: form-data; name=\"").append(field.name).append("\"\r\n\r\n");
    out.append(field.value).append("\r\n");
  }
  appendPartStart(out);
  // The file part follows the fields, so its headers end the preamble, right before the file's
  // bytes.
  out.append("Content-Disposition: form-data; name=\"").append(fileFieldName);
  out.append("\"; filename=\"").append(fileName).append("\"\r\n");
  out.append("Content-Type: ").append(kFilePartContentType).append("\r\n\r\n");
  return out;
}

// The leading CRLF ends the file's bytes, because the preamble leaves none after them.
std::string formClosing() { return std::string("\r\n--").append(kFormBoundary).append("--\r\n\r\n"); }

}  // namespace vz::transfer
