// The field list a caller hands UploadFile: NAME=value items joined by a
// separator text, e.g. "UKID=...,SIGNVAL=...". Also how the application
// server's record reader takes a record text apart, so both sides agree.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vz::transfer {

struct FormField {
  std::string name;
  std::string value;
  friend bool operator==(const FormField&, const FormField&) = default;
};

// A request carries at most this many fields.
inline constexpr std::size_t kMaxFormFields = 20;

// The items of a field list, in order:
//  - the separator is appended when the list does not already end in it
//    (compared without regard to ASCII case);
//  - an item is the text before each separator; an empty item ends the list;
//  - a name is the text before an item's first "=", the value everything
//    after it (so values keep their own "="); an item without "=" has an
//    empty name and the whole item as its value;
//  - nothing is escaped or trimmed.
// An empty separator makes the whole (non-empty) list one item.
std::vector<FormField> splitFieldList(std::string_view fieldList, std::string_view separator);

// The same, but nothing when the list holds more than kMaxFormFields items.
std::optional<std::vector<FormField>> formFieldsOf(std::string_view fieldList, std::string_view separator);

}  // namespace vz::transfer
