// The two record texts of the server protocol, writer and reader:
//
//   download list:  <seal id>@@@@<Base64 of the seal name>####  ...
//   state list:     <time>@@@@<Base64 of the seal name>@@@@<state code>####  ...
//
// "####" ends a record and "@@@@" a field; the last field of a record need not
// be followed by "@@@@". Seal names are GBK bytes, Base64-encoded in the text.
// The download list travels Base64-encoded between "ORVB####" and "ORVE", the
// state list as it is between "ORVB#####" and "ORVE".
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vz::protocol {

inline constexpr std::string_view kRecordEnd = "####";
inline constexpr std::string_view kFieldEnd = "@@@@";

// The client keeps at most three made seals (one per seal slot).
inline constexpr std::size_t kDownloadListEntries = 3;
// A seal name is decoded into a 300-byte buffer that ends it with a zero:
// longer names cannot be carried.
inline constexpr std::size_t kMaxListSealName = 299;

// State codes of an application and what the seal manager shows for them.
inline constexpr std::string_view kStateWaiting = "1";
inline constexpr std::string_view kStateApproved = "2";
inline constexpr std::string_view kStateInReview = "3";
inline constexpr std::string_view kStateInMaking = "5";
inline constexpr std::string_view kStateMade = "7";
// "等待审核" for "1" ... "制作完毕，可下载" for "7"; any other code as it is.
std::string_view stateCodeText(std::string_view code);
bool isKnownStateCode(std::string_view code);

struct MadeSeal {
  std::string sealId;
  std::string sealName;  // GBK
  friend bool operator==(const MadeSeal&, const MadeSeal&) = default;
};

struct ApplicationState {
  std::string time;      // "%Y-%m-%d %H:%M:%S"
  std::string sealName;  // GBK
  std::string code;
  friend bool operator==(const ApplicationState&, const ApplicationState&) = default;
};

// ---- writers (the server) -----------------------------------------------
// Throw std::invalid_argument for a record the readers would take apart
// differently: an empty id, time or code, one holding "@" or "#", an empty
// seal name or one longer than kMaxListSealName bytes.

std::string writeDownloadList(std::span<const MadeSeal> seals);
std::string writeStateList(std::span<const ApplicationState> states);

// Whole replies, markers included.
std::string downloadListReply(std::span<const MadeSeal> seals);
std::string applicationStatesReply(std::span<const ApplicationState> states);
// The reply of a seal download: the Base64 text of the seal package envelope.
std::string sealDownloadReply(std::span<const std::uint8_t> envelope);

// ---- readers (the seal manager) -------------------------------------------
// Records are read up to the first empty one. A record whose seal name does
// not decode within kMaxListSealName bytes is dropped; a name ends at its
// first zero byte.

// At most kDownloadListEntries made seals of a list text.
std::vector<MadeSeal> readDownloadList(std::string_view listText);
std::vector<ApplicationState> readStateList(std::string_view stateListText);

// The made seals of a download-list reply; nothing when there is nothing to
// import: an empty reply, a missing marker, or a list text without "@@@@".
std::optional<std::vector<MadeSeal>> readDownloadListReply(std::string_view reply);

enum class StatesReplyStatus {
  Empty,      // nothing came back
  Malformed,  // a marker missing, or a payload without "@@@@"
  Valid,
};
struct StatesReply {
  StatesReplyStatus status = StatesReplyStatus::Empty;
  std::vector<ApplicationState> states;
};
StatesReply readApplicationStatesReply(std::string_view reply);

// The package text of a seal-download reply; nothing for an empty reply, a
// missing marker or an empty payload.
std::optional<std::string> readSealDownloadReply(std::string_view reply);

}  // namespace vz::protocol
