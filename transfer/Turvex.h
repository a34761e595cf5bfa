// Turvex: the seal system's HTTP transfers, picture narrowing and PDF
// conversions. Callers load the library at run time and look the exports up by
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
#define TURVEX_NARROW_IMAGE "NarrowImage"
#define TURVEX_CONVERT_DOC_TO_PDF "ConvertDocToPdf"
#define TURVEX_CONVERT_XLS_TO_PDF "ConvertXlsToPdf"
#define TURVEX_CONVERT_IMAGE_TO_PDF "ConvertImageToPdf"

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
// GET). A partial file stays. The last two arguments are accepted and not used.
TURVEX_API int DownUrlFile(std::string url, std::string destinationPath, std::string unused1, std::string unused2);

// Makes the picture at sourcePath fit under limit bytes at destinationPath.
// A source shorter than limit is stored in the format the destination's
// extension names (.png, .jpg, .bmp, .gif, .tif, .webp, ...); a longer one is
// redrawn at 90 %, 80 %, … 10 % and finally 1 × 1 pixel of its size and
// stored as JPEG data (whatever the extension) at the first size whose
// encoding is shorter than limit. Returns 1 when the destination was
// written (atomically), 0 otherwise; shows nothing. Needs no display.
TURVEX_API int NarrowImage(std::string sourcePath, int limit, std::string destinationPath);

// The PDF conversions print to printerName, a cups-pdf queue given by its
// name or its description, and copy the PDF that the queue writes over
// pdfPath (atomically). They return 1 when the PDF was copied, 0 otherwise,
// and show their failures in boxes captioned "PDF 转换" and a please-wait
// window ("正在转换中 请稍候") while they print: on the GUI thread of a Qt
// host (called from any of its threads), or on the calling thread with a Qt
// application made for the call. Without a display the office conversions
// run without windows; the picture conversion needs one (it returns 0).
// For the printer described "Simpo PDF Creator Lite" (any case) the queue's
// settings file is pointed at the user's private temporary directory; any
// other cups-pdf queue writes where its settings file says.
//
// A Word (ConvertDocToPdf) or Excel (ConvertXlsToPdf) document is printed
// by LibreOffice (headless, with a profile of its own) to the default
// printer, which is the PDF printer for the time of the call; refused while
// LibreOffice runs ("请关闭已经打开的 OFFICE 程序").
TURVEX_API int ConvertDocToPdf(std::string documentPath, std::string pdfPath, std::string printerName);
TURVEX_API int ConvertXlsToPdf(std::string workbookPath, std::string pdfPath, std::string printerName);

// A picture, turned a quarter clockwise and stretched over the printable
// area of one page of the printer's default paper, printed with Qt under
// the document name picturePath.
TURVEX_API int ConvertImageToPdf(std::string picturePath, std::string pdfPath, std::string printerName);

}  // extern "C"

#ifdef __clang__
#pragma clang diagnostic pop
#endif

using TurvexUploadFileFn = std::string (*)(std::string, std::string, std::string, std::string, std::string,
                                           std::string);
using TurvexDownUrlFileFn = int (*)(std::string, std::string, std::string, std::string);
using TurvexNarrowImageFn = int (*)(std::string, int, std::string);
using TurvexConvertToPdfFn = int (*)(std::string, std::string, std::string);
