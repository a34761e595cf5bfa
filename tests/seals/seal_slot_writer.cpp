// seal_slot_writer: writes a seal into a slot of the only present key, as an
// installation would leave it, for tests that start the programs themselves.
//
//   seal_slot_writer SLOT(1-3) NAME(UTF-8) PICTURE_FILE
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "common/gbk.h"
#include "seals/slots/seal_slots.h"
#include "tokenstore/Olbrith.h"

namespace {

int fail(const std::string& why) {
  std::fprintf(stderr, "seal_slot_writer: %s\n", why.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  // Exactly three arguments are needed; fail prints the reason to stderr with the program's prefix
  // and returns 1, which main passes on as its exit status.
  if (argc != 4) return fail("usage: seal_slot_writer SLOT(1-3) NAME PICTURE_FILE");
  const std::string slotText = argv[1];
  // Only the exact strings "1", "2" and "3" pass, so slotText[0] - '1' below is always 0, 1 or 2.
  if (slotText != "1" && slotText != "2" && slotText != "3") return fail("the slot is 1, 2 or 3");
  const auto name = vz::utf8ToGbk(argv[2]);
  if (!name) return fail("the name has no GBK form");
  std::ifstream in(argv[3], std::ios::binary);
  if (!in) return fail(std::string("cannot read ") + argv[3]);
  const std::vector<std::uint8_t> picture((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());

  // Each buffer has room for a serial plus its terminating zero, and the zero-initialisation means
  // every unused byte already ends a string.
  char buffers[OLBRITH_LIST_BUFFERS][OLBRITH_SERIAL_LENGTH + 1] = {};
  char* serials[OLBRITH_LIST_BUFFERS];
  for (int i = 0; i < OLBRITH_LIST_BUFFERS; ++i) serials[i] = buffers[i];
  // count goes in as the number of buffers and comes back as the number of keys found; more or
  // fewer than one key stops the tool.
  unsigned long count = OLBRITH_LIST_BUFFERS, session = 0;
  if (ListToken(serials, &count) != 1 || count != 1) return fail("exactly one key must be present");
  if (OpenDevice(&session, serials[0]) != 1) return fail("the key does not open");
  // The picture is wrapped in a package and parsed back, so buildSlotContent gets the parsed view
  // it takes; the result of the parse is dereferenced unchecked.
  const auto package = vz::protocol::writeSealPackage("label", {1, 2}, picture);
  const auto content = vz::seals::buildSlotContent(*vz::protocol::parseSealPackage(package), *name);
  const auto slot = static_cast<vz::seals::SlotIndex>(slotText[0] - '1');
  const auto outcome = vz::seals::storeSlotContent(session, slot, content);
  // The session is closed before the outcome is looked at, so it is closed whether or not the
  // store succeeded.
  CloseDevice(session);
  return outcome == vz::seals::StoreOutcome::Stored ? 0 : fail("the slot was not written");
}
