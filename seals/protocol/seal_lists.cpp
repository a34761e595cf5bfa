/*
 * Writes and reads the two record texts of the protocol and the replies that carry them. Writers
 * check each id, time and code with requireField and Base64-encode each seal name, so no field
 * holds the '@' or '#' of a separator. Readers cut a text into records at "####" with
 * forEachRecord, append "@@@@" to each, take fields with recordField and drop a record whose name
 * decodeSealName refuses. The reply readers first take the payload between markers with
 * replyPayload; only the download list is Base64-decoded again.
 */
#include "seals/protocol/seal_lists.h"

#include <array>
#include <cstdint>
#include <stdexcept>

#include "common/base64.h"
#include "seals/protocol/server_protocol.h"

namespace vz::protocol {
namespace {

// One row of the table that stateCodeText and isKnownStateCode scan in order; a code missing here
// has no text.
struct StateCodeText {
  std::string_view code;
  std::string_view text;
};
constexpr std::array<StateCodeText, 5> kStateCodeTexts = {{
    {kStateWaiting, "等待审核"},
    {kStateApproved, "审核通过，等待制作"},
    {kStateInReview, "审核中"},
    {kStateInMaking, "制作中"},
    {kStateMade, "制作完毕，可下载"},
}};

// A lone '@' or '#' can join a neighbouring separator: code "7#" followed by "####" gives
// "7#####", whose first "####" ends the record after "7" and starts the next one with "#".
void requireField(std::string_view value, const char* what) {
  if (value.empty()) throw std::invalid_argument(std::string(what) + " is empty");
  if (value.find_first_of("@#") != std::string_view::npos) {
    throw std::invalid_argument(std::string(what) + " holds '@' or '#': " + std::string(value));
  }
}

std::string encodeSealName(std::string_view name) {
  if (name.empty()) throw std::invalid_argument("seal name is empty");
  if (name.size() > kMaxListSealName) {
    throw std::invalid_argument("seal name is longer than " + std::to_string(kMaxListSealName) + " bytes");
  }
  // Base64 text holds neither '@' nor '#', so the encoded name needs no requireField check.
  return base64::encode(name);
}

// The seal name of a record field, as the reader's 300-byte buffer holds it.
std::optional<std::string> decodeSealName(std::string_view field) {
  // One byte more than the decode may fill, all zero, so the copy below always finds a terminating
  // zero even after 299 decoded bytes; a name holding a zero byte is cut there.
  std::array<std::uint8_t, kMaxListSealName + 1> buffer{};
  const base64::DecodeResult result = base64::decode(field, buffer.data(), kMaxListSealName, base64::ZeroEnds::Anywhere);
  // A count past the limit means the name did not fit; the caller then drops the whole record.
  if (result.decoded > kMaxListSealName) return std::nullopt;
  return std::string(reinterpret_cast<const char*>(buffer.data()));
}

// Field i of a record; the reader appends "@@@@" so that the last field counts.
std::string_view recordField(const std::string& record, std::size_t i) {
  // An index past the record's last field gives an empty view rather than a failure.
  return GetDelimitedToken(record, kFieldEnd, i);
}

// Calls read(record) for each record up to the first empty one, at most limit.
template <typename Read>
void forEachRecord(std::string_view text, std::size_t limit, Read&& read) {
  // k counts every record examined, kept or dropped, so with limit 3 a dropped record still uses
  // one of the three places; text after the last "####" is no record.
  for (std::size_t k = 0; k < limit; ++k) {
    const std::string_view record = GetDelimitedToken(text, kRecordEnd, k);
    if (record.empty()) return;
    // Example: "S1@@@@QUI=" becomes "S1@@@@QUI=@@@@", so field 1 is "QUI=" instead of empty.
    read(std::string(record).append(kFieldEnd));
  }
}

// Text up to its first zero byte.
std::string_view untilZero(std::string_view text) { return text.substr(0, text.find('\0')); }

}  // namespace

std::string_view stateCodeText(std::string_view code) {
  for (const auto& entry : kStateCodeTexts) {
    if (entry.code == code) return entry.text;
  }
  return code;
}

bool isKnownStateCode(std::string_view code) {
  for (const auto& entry : kStateCodeTexts) {
    if (entry.code == code) return true;
  }
  return false;
}

// Example: {"S1", "AB"} gives "S1@@@@QUI=####"; an empty span gives an empty text.
std::string writeDownloadList(std::span<const MadeSeal> seals) {
  std::string text;
  for (const MadeSeal& seal : seals) {
    requireField(seal.sealId, "seal id");
    text.append(seal.sealId).append(kFieldEnd).append(encodeSealName(seal.sealName)).append(kRecordEnd);
  }
  return text;
}

std::string writeStateList(std::span<const ApplicationState> states) {
  std::string text;
  for (const ApplicationState& state : states) {
    requireField(state.time, "application time");
    requireField(state.code, "state code");
    text.append(state.time).append(kFieldEnd).append(encodeSealName(state.sealName)).append(kFieldEnd);
    text.append(state.code).append(kRecordEnd);
  }
  return text;
}

std::string downloadListReply(std::span<const MadeSeal> seals) {
  // The list text is Base64-encoded once more, so names travel twice encoded;
  // readDownloadListReply removes the outer layer.
  return wrapPayload(kPayloadStart, base64::encode(writeDownloadList(seals)));
}

std::string applicationStatesReply(std::span<const ApplicationState> states) {
  return wrapPayload(kStatesPayloadStart, writeStateList(states));
}

std::string sealDownloadReply(std::span<const std::uint8_t> envelope) {
  return wrapPayload(kPayloadStart, base64::encode(envelope));
}

std::vector<MadeSeal> readDownloadList(std::string_view listText) {
  std::vector<MadeSeal> seals;
  forEachRecord(listText, kDownloadListEntries, [&](const std::string& record) {
    std::optional<std::string> name = decodeSealName(recordField(record, 1));
    if (!name) return;
    seals.push_back({std::string(recordField(record, 0)), std::move(*name)});
  });
  return seals;
}

std::vector<ApplicationState> readStateList(std::string_view stateListText) {
  std::vector<ApplicationState> states;
  // SIZE_MAX sets no limit: reading stops only at the first empty record or the last "####".
  forEachRecord(stateListText, SIZE_MAX, [&](const std::string& record) {
    std::optional<std::string> name = decodeSealName(recordField(record, 1));
    if (!name) return;
    states.push_back({std::string(recordField(record, 0)), std::move(*name), std::string(recordField(record, 2))});
  });
  return states;
}

std::optional<std::vector<MadeSeal>> readDownloadListReply(std::string_view reply) {
  const std::optional<std::string_view> payload = replyPayload(reply, kPayloadStart);
  if (reply.empty() || !payload) return std::nullopt;
  const std::vector<std::uint8_t> decoded = base64::decode(*payload, base64::ZeroEnds::Anywhere);
  const std::string_view listText = untilZero({reinterpret_cast<const char*>(decoded.data()), decoded.size()});
  // Without "@@@@" there is no field at all, so the reply counts as nothing to import; a text with
  // fields but no "####" gives an empty vector instead.
  if (listText.find(kFieldEnd) == std::string_view::npos) return std::nullopt;
  return readDownloadList(listText);
}

StatesReply readApplicationStatesReply(std::string_view reply) {
  if (reply.empty()) return {StatesReplyStatus::Empty, {}};
  const std::optional<std::string_view> payload = replyPayload(reply, kStatesPayloadStart);
  // The payload is read as it is, without Base64 decoding; a payload with "@@@@" but no "####" is
  // Valid with no states.
  if (!payload || payload->find(kFieldEnd) == std::string_view::npos) return {StatesReplyStatus::Malformed, {}};
  return {StatesReplyStatus::Valid, readStateList(*payload)};
}

std::optional<std::string> readSealDownloadReply(std::string_view reply) {
  const std::optional<std::string_view> payload = replyPayload(reply, kPayloadStart);
  // Still Base64 text; decodeSealPackageText turns it into envelope bytes.
  if (!payload || payload->empty()) return std::nullopt;
  return std::string(*payload);
}

}  // namespace vz::protocol
