/*
 * Reads the two sides the checks look at. It runs `appserver list` and turns its tab-separated
 * table into maps keyed by the header line. It also opens the only plugged key through Olbrith and
 * reads each seal slot. Both throw std::runtime_error on anything unexpected.
 */
#include "demo/sides.h"

#include <sstream>
#include <stdexcept>

#include "common/gbk.h"
#include "seals/slots/seal_slots.h"
#include "tests/support/softkey_fixture.h"
#include "tests/support/test_env.h"
#include "tokenstore/Olbrith.h"

namespace vz::demo {
namespace {

std::vector<std::string> split(const std::string& text, char separator) {
  std::vector<std::string> parts;
  std::stringstream stream(text);
  // getline yields no empty part after a final separator, so "a\nb\n" gives two parts, but an
  // empty line in the middle stays as an empty part.
  for (std::string part; std::getline(stream, part, separator);) parts.push_back(part);
  return parts;
}

// Olbrith's session on the one plugged key, closed when it goes.
class OpenKey {
 public:
  OpenKey() {
    char buffers[OLBRITH_LIST_BUFFERS][OLBRITH_SERIAL_LENGTH + 1] = {};
    char* serials[OLBRITH_LIST_BUFFERS];
    for (int i = 0; i < OLBRITH_LIST_BUFFERS; ++i) serials[i] = buffers[i];
    unsigned long count = OLBRITH_LIST_BUFFERS;
    // A result of 1 counts as success. count goes in as the number of buffers and comes back as
    // the number of keys listed.
    if (ListToken(serials, &count) != 1) throw std::runtime_error("the keys cannot be listed");
    if (count != 1) throw std::runtime_error(std::to_string(count) + " keys are plugged in, not one");
    if (OpenDevice(&session_, serials[0]) != 1) throw std::runtime_error("the key does not open");
  }
  // The session closes when the object goes, also when reading a slot throws.
  ~OpenKey() { CloseDevice(session_); }
  OpenKey(const OpenKey&) = delete;
  OpenKey& operator=(const OpenKey&) = delete;
  unsigned long session() const { return session_; }

 private:
  unsigned long session_ = 0;
};

}  // namespace

std::vector<ListedApplication> listApplications(const std::filesystem::path& appserver,
                                                const std::filesystem::path& dataDir, std::string* listing) {
  std::string output;
  const std::string command = test::shellQuote(appserver.string()) + " list --data " + test::shellQuote(dataDir.string());
  if (test::run(command, &output) != 0) throw std::runtime_error("appserver list failed: " + output);
  if (listing != nullptr) *listing = output;
  const std::vector<std::string> lines = split(output, '\n');
  if (lines.empty()) throw std::runtime_error("appserver list printed nothing");
  // The first line names the columns: with "id\tstate" followed by "7\tmade", the application is
  // {"id": "7", "state": "made"}.
  const std::vector<std::string> columns = split(lines[0], '\t');
  std::vector<ListedApplication> listed;
  for (std::size_t i = 1; i < lines.size(); ++i) {
    const std::vector<std::string> values = split(lines[i], '\t');
    // A line with a different number of fields, an empty line included, throws instead of being
    // padded.
    if (values.size() != columns.size()) throw std::runtime_error("unexpected line of appserver list: " + lines[i]);
    ListedApplication application;
    for (std::size_t c = 0; c < columns.size(); ++c) application[columns[c]] = values[c];
    listed.push_back(std::move(application));
  }
  return listed;
}

std::vector<InstalledSeal> readInstalledSeals() {
  const OpenKey key;
  std::vector<InstalledSeal> seals;
  // Slots are counted from 0 here and reported from 1.
  for (seals::SlotIndex slot = 0; slot < seals::kSlotCount; ++slot) {
    const auto content = seals::readSlotContent(key.session(), slot);
    if (!content) continue;
    const auto view = seals::parseSlotContent(*content);
    // Empty slots, unparsable content and seals without a name are skipped.
    if (!view || view->name.empty()) continue;
    // The stored name is GBK and is converted lossily to UTF-8.
    seals.push_back({static_cast<int>(slot) + 1, gbkToUtf8Lossy(std::string(view->name.begin(), view->name.end())),
                     std::vector<std::uint8_t>(view->picture.begin(), view->picture.end())});
  }
  return seals;
}

}  // namespace vz::demo
