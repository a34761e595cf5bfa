/*
 * Writes and reads the application record. Both directions use valuesOf, which pairs each
 * ApplicationRecord member with its item name by position in kRecordItems, so the two lists must
 * stay in the same order. Writing joins "ITEM=value" pairs with the separator and refuses any
 * value that holds it. Reading matches each split form field to an item and then enforces the
 * record's rules.
 */
#include "application/record/application_record.h"

#include <optional>

namespace vz::application {
namespace {

// The record's values in item order.
std::array<const std::string*, kRecordItems.size()> valuesOf(const ApplicationRecord& r) {
  // The member order must match kRecordItems exactly, or values would be written and read under
  // the wrong names.
  return {&r.fileName, &r.name, &r.phone, &r.sealName, &r.unitName, &r.ukid, &r.encCert, &r.signCert, &r.sealType};
}
std::array<std::string*, kRecordItems.size()> valuesOf(ApplicationRecord& r) {
  return {&r.fileName, &r.name, &r.phone, &r.sealName, &r.unitName, &r.ukid, &r.encCert, &r.signCert, &r.sealType};
}

std::optional<std::size_t> itemIndex(std::string_view name) {
  for (std::size_t i = 0; i < kRecordItems.size(); ++i) {
    if (kRecordItems[i] == name) return i;
  }
  return std::nullopt;
}

void requireNotEmpty(const std::string& value, std::string_view item) {
  if (value.empty()) throw RecordError("application record: " + std::string(item) + " is empty");
}

}  // namespace

std::string_view sealTypeOf(std::string_view sealTypeTextUtf8) {
  // A text holding "公章" anywhere gives kOfficialSeal; every other text, an empty one included,
  // gives kOtherSeal.
  return sealTypeTextUtf8.find("公章") != std::string_view::npos ? kOfficialSeal : kOtherSeal;
}

std::string writeApplicationRecord(const ApplicationRecord& record) {
  std::string text;
  const auto values = valuesOf(record);
  for (std::size_t i = 0; i < kRecordItems.size(); ++i) {
    if (values[i]->find(kRecordSeparator) != std::string::npos) {
      throw RecordError("application record: " + std::string(kRecordItems[i]) + " holds a \",\"");
    }
    // For example, "FILENAME=a.zip,NAME=…,…,SEALTYPE=1": there is no separator before the first
    // item or after the last.
    if (i > 0) text.append(kRecordSeparator);
    text.append(kRecordItems[i]).append("=").append(*values[i]);
  }
  return text;
}

ApplicationRecord readApplicationRecord(std::span<const transfer::FormField> fields) {
  ApplicationRecord record;
  // The pointers aim into the record being filled, so each assignment below lands in the matching
  // member.
  const auto values = valuesOf(record);
  std::array<bool, kRecordItems.size()> seen{};
  for (const transfer::FormField& field : fields) {
    if (field.name.empty()) {
      throw RecordError("application record: a field without a name (a value held a \",\")");
    }
    const std::optional<std::size_t> index = itemIndex(field.name);
    if (!index) throw RecordError("application record: unknown item " + field.name);
    // An item may appear only once; a second occurrence is refused rather than overwriting the
    // first.
    if (seen[*index]) throw RecordError("application record: " + field.name + " appears twice");
    seen[*index] = true;
    *values[*index] = field.value;
  }
  // Every one of the nine items must have appeared, in any order.
  for (std::size_t i = 0; i < kRecordItems.size(); ++i) {
    if (!seen[i]) throw RecordError("application record: " + std::string(kRecordItems[i]) + " is missing");
  }
  // NAME, PHONE and UNITNAME may be empty when read; only these five values must not be.
  requireNotEmpty(record.fileName, "FILENAME");
  requireNotEmpty(record.sealName, "SEALNAME");
  requireNotEmpty(record.ukid, "UKID");
  requireNotEmpty(record.encCert, "ENCCERT");
  requireNotEmpty(record.signCert, "SIGNCERT");
  if (record.sealType != kOfficialSeal && record.sealType != kOtherSeal) {
    throw RecordError("application record: SEALTYPE is neither 0 nor 1: " + record.sealType);
  }
  return record;
}

ApplicationRecord readApplicationRecordText(std::string_view text) {
  const std::vector<transfer::FormField> fields = transfer::splitFieldList(text, kRecordSeparator);
  return readApplicationRecord(fields);
}

}  // namespace vz::application
