/*
 * Builds the byte images the plug-in tests write and expect: a seal slot as the seal manager lays
 * it out, and the picture the plug-in hands back for it. writeSlot opens the key through the key
 * library's own exports rather than the plug-in, so it has to run while no HostKey holds the key
 * open. HostKey opens the one listed key through the plug-in for the lifetime of a scope.
 */
#include "tests/plugin/yastel_test_util.h"

#include "common/byte_io.h"
#include "common/gbk.h"
#include "plugin/Yastel.h"
#include "tokenstore/Olbrith.h"

namespace vz::test::yastel {

Bytes slotBytes(const std::string& name, std::uint8_t tag0, std::uint8_t tag1, const Bytes& picture) {
  ByteWriter out;
  // The length word counts every byte after itself. For the name "AB" and a 5-byte picture it is 1
  // + 2 + 2 + 5 = 10, matching the 10 the worked-slot test reads back.
  out.u32(static_cast<std::uint32_t>(1 + name.size() + 2 + picture.size()));
  out.u8(static_cast<std::uint8_t>(name.size()));
  out.text(name);
  out.u8(tag0);
  out.u8(tag1);
  out.bytes(picture);
  return out.take();
}

// The name and its length byte drop out of the result. For "AB" with 5 picture bytes the result is
// 1 + 2 + 5 = 8 bytes, the slot's c of 10 minus n of 2.
Bytes pictureResult(std::uint8_t tag0, std::uint8_t tag1, const Bytes& picture) {
  ByteWriter out;
  out.u8(7);
  out.u8(tag0);
  out.u8(tag1);
  out.bytes(picture);
  return out.take();
}

void writeSlot(int slot, const Bytes& raw) {
  const std::string file = "ORVBmpFile" + std::to_string(slot);
  unsigned long session = 0;
  // An empty serial opens the key directly, without listing it through the plug-in.
  ASSERT_EQ(OpenDevice(&session, ""), 1);
  if (ExistFiles(session, file.c_str()) != 1) {
    // Writing at offset 0 leaves any older bytes past raw.size() in place. Only the length word at
    // the front says where a seal ends.
    EXPECT_EQ(CreFileEx(session, 8192, file.c_str()), 1);
  }
  EXPECT_EQ(WriteFile(session, 0, raw.data(), raw.size(), file.c_str()), 1);
  EXPECT_EQ(CloseDevice(session), 1);
}

HostKey::HostKey() {
  char buffers[4][17] = {};
  char* serials[4] = {buffers[0], buffers[1], buffers[2], buffers[3]};
  unsigned long count = 0;
  EXPECT_EQ(ORVListToken(serials, &count), 1);
  EXPECT_EQ(count, 1u);
  // open_ keeps a failed open from being closed in the destructor.
  open_ = ORVOpenDevice(&session_, serials[0]) == 1;
  EXPECT_TRUE(open_);
}

HostKey::~HostKey() {
  if (open_) {
    EXPECT_EQ(ORVCloseDevice(session_), 1);
  }
}

std::string gbk(const std::string& utf8) { return utf8ToGbk(utf8).value(); }

}  // namespace vz::test::yastel
