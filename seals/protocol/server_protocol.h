// The seal manager's requests to the application server and the frame of the
// server's replies: the request addresses and field names, the challenge that
// every request signs, and the markers that enclose a reply's payload. Used by
// the seal manager on the client side and by the reference server.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vz::protocol {

// Request paths on the application server.
inline constexpr std::string_view kDownloadListPath = "/SealUserApply/getDownloadList.jsp";
inline constexpr std::string_view kSealDownloadPath = "/SealUserApply/downloadSeal.jsp";
inline constexpr std::string_view kApplicationStatesPath = "/orvplatform/download/getApplyListState";
inline constexpr std::string_view kUploadPath = "/SealUserApply/doupload.jsp";

// Form fields of a signed request: the identity (UKID or SEALID), then the
// Base64 sign result; the challenge travels as the file part.
inline constexpr std::string_view kUkidField = "UKID";
inline constexpr std::string_view kSealIdField = "SEALID";
inline constexpr std::string_view kSignValueField = "SIGNVAL";
inline constexpr std::string_view kFileField = "FIELD";
inline constexpr std::string_view kFieldSeparator = ",";

// The challenge file every request signs: its name in the user's temporary
// directory, its ten bytes, and the suffix of its upload name (a GUID text
// before it).
inline constexpr std::string_view kChallengeFileName = "orvtmp.sig";
inline constexpr std::string_view kChallengeContent = "1111111111";
inline constexpr std::string_view kChallengeUploadSuffix = ".sig";

// Reply markers. The download list and the seal download use the eight
// character start marker, the application states the nine character one.
inline constexpr std::string_view kPayloadStart = "ORVB####";
inline constexpr std::string_view kStatesPayloadStart = "ORVB#####";
inline constexpr std::string_view kPayloadEnd = "ORVE";

// The field string of a signed request: "UKID=<ukid>,SIGNVAL=<sign value>"
// when ukid is not empty, else "SEALID=<seal id>,SIGNVAL=<sign value>".
std::string signedRequestFields(std::string_view ukid, std::string_view sealId, std::string_view signValue);

// The payload of a reply (a view into reply): the text behind the first start marker up to the
// first end marker (empty when that end marker stands before the start
// marker's end). Nothing when either marker is missing.
std::optional<std::string_view> replyPayload(std::string_view reply, std::string_view startMarker);

// A reply carrying payload between startMarker and the end marker.
std::string wrapPayload(std::string_view startMarker, std::string_view payload);

// Piece k of text cut at separator: piece 0 is the text before the first
// separator, piece i + 1 the text between separators i and i + 1. Only text
// followed by a separator is a piece; beyond the last one the result is empty
// (so is it for an empty separator).
std::string_view GetDelimitedToken(std::string_view text, std::string_view separator, std::size_t k);

}  // namespace vz::protocol
