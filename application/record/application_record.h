// The application record: the text fields that travel with an uploaded
// application, as "FILENAME=...,NAME=...,...,SEALTYPE=..." in this order.
// Values are GBK bytes (the certificates Base64); nothing is escaped, so a
// value can hold "=" but never the separator ",".
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>

#include "transfer/form/field_list.h"

namespace vz::application {

struct ApplicationRecord {
  std::string fileName;  // the archive's name without directory
  std::string name;      // contact person
  std::string phone;
  std::string sealName;  // the seal's full name, without surrounding blanks
  std::string unitName;  // holder name from the signing certificate
  std::string ukid;      // the key's serial string, blank padding kept
  std::string encCert;   // Base64 DER of the encryption certificate
  std::string signCert;  // Base64 DER of the signing certificate
  std::string sealType;  // kOfficialSeal or kOtherSeal
  friend bool operator==(const ApplicationRecord&, const ApplicationRecord&) = default;
};

inline constexpr std::string_view kRecordSeparator = ",";
inline constexpr std::array<std::string_view, 9> kRecordItems = {
    "FILENAME", "NAME", "PHONE", "SEALNAME", "UNITNAME", "UKID", "ENCCERT", "SIGNCERT", "SEALTYPE"};

// SEALTYPE: "0" for a unit's official seal (a seal-type text containing
// "公章"), "1" for every other type.
inline constexpr std::string_view kOfficialSeal = "0";
inline constexpr std::string_view kOtherSeal = "1";
std::string_view sealTypeOf(std::string_view sealTypeTextUtf8);

// The upload around the record: the archive it carries is at most 5 MiB
// (exactly that passes), and the server's reply to an accepted application
// holds this marker (anywhere in it).
inline constexpr std::uint64_t kMaxArchiveBytes = 5u * 1024u * 1024u;
inline constexpr std::string_view kUploadSuccess = "UPLOADSUCCESS";

// A record that cannot be written or read; what() names the item and the fault.
class RecordError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Throws RecordError when a value holds the separator (the receiver would
// split it into two fields).
std::string writeApplicationRecord(const ApplicationRecord& record);

// From the form fields of an upload. Throws RecordError for a missing,
// repeated or unknown item (an item without a name is what a separator
// inside a value leaves behind), an empty file name, seal name, key serial
// or certificate, and a seal type other than "0" and "1".
ApplicationRecord readApplicationRecord(std::span<const transfer::FormField> fields);

// From a record text, split as the upload splits it.
ApplicationRecord readApplicationRecordText(std::string_view text);

}  // namespace vz::application
