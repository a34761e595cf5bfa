// What a signing host does with the plug-in: load libYastel.so, open the one
// key present, take the signing certificate and the chosen seal's picture,
// and close the key again.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "common/dynamic_library.h"
#include "plugin/Yastel.h"

namespace vz::stamp {

struct SealMaterial {
  std::vector<std::uint8_t> certificate;  // DER
  std::array<std::uint8_t, 2> tag{};
  std::vector<std::uint8_t> picture;      // the image file's bytes
};

class YastelHost {
 public:
  // Loads libYastel.so through the program's run path; throws StampError.
  YastelHost();

  // Lists the keys (exactly one must be present), opens it, lets the user
  // choose the signing certificate and the seal, and closes the key. Throws
  // StampError: no key, several keys, no certificate, no seal, choice
  // cancelled, or a picture result that is not what the plug-in promises.
  SealMaterial takeSeal();

 private:
  unsigned long openOnlyKey();
  std::vector<std::uint8_t> signingCertificate();
  std::vector<std::uint8_t> pictureResult(unsigned long session);

  DynamicLibrary library_;
  ORVListTokenFn listToken_ = nullptr;
  ORVOpenDeviceFn openDevice_ = nullptr;
  ORVCloseDeviceFn closeDevice_ = nullptr;
  ORVLoadCertExFn loadCertEx_ = nullptr;
  ORVReadSignPicFn readSignPic_ = nullptr;
};

}  // namespace vz::stamp
