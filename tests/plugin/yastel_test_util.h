// What the tests of the signing plug-in share: a software key whose seal
// slots the test writes byte for byte through the key library's file
// exports, and the host's side of the plug-in (a key opened through it).
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "tests/support/softkey_fixture.h"

namespace vz::test::yastel {

using Bytes = std::vector<std::uint8_t>;

inline const std::string kChooserWindow = "CDialog_Sel";
inline const std::string kChooserCaption = "请选择要使用的印章";
inline const std::string kNoSealText = "此USBKEY中没有印章图像数据";
inline const std::string kNothingChosenText = "未选择印章";

// A slot file's first bytes as the seal manager writes them: the length word
// c = 1 + n + 2 + picture, the name length n, the name, the tag, the picture.
Bytes slotBytes(const std::string& name, std::uint8_t tag0, std::uint8_t tag1, const Bytes& picture);
// What ORVReadSignPic hands over for that slot: 7, the tag, the picture.
Bytes pictureResult(std::uint8_t tag0, std::uint8_t tag1, const Bytes& picture);

// Writes raw bytes at offset 0 of slot 1..3 ("ORVBmpFileN"), creating the
// 8192-byte file first when it is missing. The key must not be open.
void writeSlot(int slot, const Bytes& raw);

// The key opened through the plug-in for one scope.
class HostKey {
 public:
  HostKey();
  ~HostKey();
  HostKey(const HostKey&) = delete;
  HostKey& operator=(const HostKey&) = delete;
  unsigned long session() const { return session_; }

 private:
  unsigned long session_ = 0;
  bool open_ = false;
};

// GBK bytes of a UTF-8 name (seal names are kept in GBK on the key).
std::string gbk(const std::string& utf8);

}  // namespace vz::test::yastel
