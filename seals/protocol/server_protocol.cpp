/*
 * Builds signed request fields, frames reply payloads between markers and cuts texts at
 * separators; the seal list code builds and reads all its replies and records with these.
 */
#include "seals/protocol/server_protocol.h"

namespace vz::protocol {

std::string signedRequestFields(std::string_view ukid, std::string_view sealId, std::string_view signValue) {
  std::string fields;
  // A non-empty ukid wins; sealId is used otherwise, even when it is empty too.
  if (!ukid.empty()) {
    fields.append(kUkidField).append("=").append(ukid);
  } else {
    fields.append(kSealIdField).append("=").append(sealId);
  }
  fields.append(kFieldSeparator).append(kSignValueField).append("=").append(signValue);
  return fields;
}

std::optional<std::string_view> replyPayload(std::string_view reply, std::string_view startMarker) {
  const std::size_t start = reply.find(startMarker);
  // Both markers are searched from the start of the reply, each on its own, so an end marker
  // before the start marker gives an empty payload below rather than nothing.
  const std::size_t end = reply.find(kPayloadEnd);
  if (start == std::string_view::npos || end == std::string_view::npos) return std::nullopt;
  const std::size_t payloadStart = start + startMarker.size();
  if (end < payloadStart) return std::string_view{};
  return reply.substr(payloadStart, end - payloadStart);
}

std::string wrapPayload(std::string_view startMarker, std::string_view payload) {
  std::string reply;
  reply.reserve(startMarker.size() + payload.size() + kPayloadEnd.size());
  reply.append(startMarker).append(payload).append(kPayloadEnd);
  return reply;
}

std::string_view GetDelimitedToken(std::string_view text, std::string_view separator, std::size_t k) {
  if (separator.empty()) return {};
  std::size_t pieceStart = 0;
  for (std::size_t i = 0;; ++i) {
    const std::size_t next = text.find(separator, pieceStart);
    // Example: "a@@@@b" with k = 1 finds no separator after "b" and gives an empty view, which is
    // why the record reader appends "@@@@".
    if (next == std::string_view::npos) return {};
    if (i == k) return text.substr(pieceStart, next - pieceStart);
    pieceStart = next + separator.size();
  }
}

}  // namespace vz::protocol
