/*
 * Parses an UploadFile field list into ordered name/value pairs. The list is first made to end in
 * the separator. Items are then cut at each separator, and each item is split at its first "=".
 * formFieldsOf also rejects lists with more than kMaxFormFields items.
 */
#include "transfer/form/field_list.h"

#include <algorithm>
#include <cctype>

namespace vz::transfer {
namespace {

bool endsWithIgnoringCase(std::string_view text, std::string_view tail) {
  if (tail.size() > text.size()) return false;
  return std::equal(tail.begin(), tail.end(), text.end() - static_cast<std::ptrdiff_t>(tail.size()),
                    [](char a, char b) {
                      return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
                    });
}

FormField fieldOf(std::string_view item) {
  const std::size_t equals = item.find('=');
  // With no "=", the whole item is the value; for example "abc" gives the name "" and the value
  // "abc".
  if (equals == std::string_view::npos) return {std::string(), std::string(item)};
  return {std::string(item.substr(0, equals)), std::string(item.substr(equals + 1))};
}

}  // namespace

std::vector<FormField> splitFieldList(std::string_view fieldList, std::string_view separator) {
  std::vector<FormField> fields;
  if (separator.empty()) {
    if (!fieldList.empty()) fields.push_back(fieldOf(fieldList));
    return fields;
  }
  std::string list(fieldList);
  // Because the comparison ignores ASCII case, a list ending in "SEP" with separator "sep" is not
  // given a second one.
  if (!endsWithIgnoringCase(list, separator)) list.append(separator);
  std::string_view rest = list;
  // Example: "A=1,B=2" with "," becomes "A=1,B=2,", which gives A/1 and then B/2. "A=1,,B=2,"
  // stops at the empty item and gives only A/1.
  while (!rest.empty()) {
    const std::size_t end = rest.find(separator);
    if (end == std::string_view::npos || end == 0) break;  // no separator follows, or an empty item
    fields.push_back(fieldOf(rest.substr(0, end)));
    rest.remove_prefix(end + separator.size());
  }
  return fields;
}

std::optional<std::vector<FormField>> formFieldsOf(std::string_view fieldList, std::string_view separator) {
  std::vector<FormField> fields = splitFieldList(fieldList, separator);
  // The list is split completely before it is counted, so an over-long list is refused as a whole
  // rather than cut short.
  if (fields.size() > kMaxFormFields) return std::nullopt;
  return fields;
}

}  // namespace vz::transfer
