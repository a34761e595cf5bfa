// The multipart/form-data body UploadFile sends, byte for byte:
//
//   for each field:  --<boundary>\r\n
//                    Content-Disposition: form-data; name="<name>"\r\n\r\n
//                    <value>\r\n
//   the file part:   --<boundary>\r\n
//                    Content-Disposition: form-data; name="<field>"; filename="<file name>"\r\n
//                    Content-Type: <kFilePartContentType>\r\n\r\n
//                    <the file's bytes>
//   the closing:     \r\n--<boundary>--\r\n\r\n
//
// The boundary is fixed; names and values are written as they are.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "transfer/form/field_list.h"

namespace vz::transfer {

inline constexpr std::string_view kFormBoundary = "---------------------------7d4a6d158c9";
inline constexpr std::string_view kFilePartContentType =
    "image/gif, image/x-xbitmap, image/jpeg, image/pjpeg, application/x-shockwave-flash, "
    "application/vnd.ms-excel, application/msword, */*";
// The one header line the request adds (without its line end).
inline constexpr std::string_view kFormContentTypeHeader =
    "Content-Type: multipart/form-data; boundary=---------------------------7d4a6d158c9";

// Everything before the file's bytes.
std::string formPreamble(std::span<const FormField> fields, std::string_view fileFieldName,
                         std::string_view fileName);
// Everything after them.
std::string formClosing();

}  // namespace vz::transfer
