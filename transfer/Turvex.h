// Turvex: the seal system's HTTP transfers (and, later, its picture and PDF
// services). Callers load the library at run time and look the exports up by
// name for each request:
//
//     vz::DynamicLibrary turvex;
//     if (turvex.open(TURVEX_LIBRARY)) {
//       auto upload = turvex.function<TurvexUploadFileFn>(TURVEX_UPLOAD_FILE);
//       if (upload) reply = upload(url, path, uploadName, "FIELD", fields, ",");
//     }
//
// Texts pass as std::string by value: caller and library share one C++
// runtime, and a returned string belongs to the caller. Texts are bytes
// (GBK where they reach the server); nothing is transcoded.
#pragma once

#include <string>

#define TURVEX_API __attribute__((visibility("default")))

// The file name callers load, and the names of the exports.
#define TURVEX_LIBRARY "libTurvex.so"
#define TURVEX_UPLOAD_FILE "UploadFile"
#define TURVEX_DOWN_URL_FILE "DownUrlFile"

#ifdef __clang__
#pragma clang diagnostic push
// std::string by value through C linkage: caller and library share one C++ runtime.
#pragma clang diagnostic ignored "-Wreturn-type-c-linkage"
#endif

extern "C" {

// Posts the file at filePath as a multipart/form-data request to url (plain
// http:// only), with the items of fieldList as text fields before the file
// part, which is named fileFieldName and carries fileName. fieldList holds
// NAME=value items joined by separator; an empty item ends the list; at most
// 20 items (a longer list sends nothing). Returns the reply body up to its
// first zero byte (at most 1 MiB; a longer reply is cut there after the
// warning "返回值长度超过1M！"), whatever the HTTP status; libcurl's error text
// when the exchange fails; an empty text, with nothing sent, when the file
// cannot be opened or the URL is not a plain HTTP URL. Gives up when the
// connection takes more than 60 s to open or nothing moves for 60 s.
TURVEX_API std::string UploadFile(std::string url, std::string filePath, std::string fileName,
                                  std::string fileFieldName, std::string fieldList, std::string separator);

// Fetches url into destinationPath behind a small modal progress window and
// returns 1 when the whole resource was stored, 0 otherwise. A URL ending in
// ".pdf" (any case) is fetched whole; any other is posted to (an
// application/x-www-form-urlencoded request with no body, TLS for schemes
// other than http) and read in steps once its Content-Length is known; no
// window is shown when that length is missing. Both follow up to ten
// redirects (a 307 or 308 repeats the POST; 301, 302 and 303 go on with a
// GET). destinationPath is replaced only when the result is 1; a failed,
// cancelled or too long transfer leaves it as it was and nothing beside it.
// A body is given up beyond VIDOZOZIR_DOWNLOAD_LIMIT bytes (default 2 GiB),
// and never stores more than the free space of the destination's file system
// less 64 MiB. The last two arguments are accepted and not used.
TURVEX_API int DownUrlFile(std::string url, std::string destinationPath, std::string unused1, std::string unused2);

}  // extern "C"

#ifdef __clang__
#pragma clang diagnostic pop
#endif

using TurvexUploadFileFn = std::string (*)(std::string, std::string, std::string, std::string, std::string,
                                           std::string);
using TurvexDownUrlFileFn = int (*)(std::string, std::string, std::string, std::string);
