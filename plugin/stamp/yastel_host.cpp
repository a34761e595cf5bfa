/*
 * Drives libYastel.so to take one seal from a USB key. The constructor loads the library and binds
 * five exports, and any missing export is a StampError. takeSeal opens the only key present and
 * keeps its session in an OpenKey guard for the rest of the call. It then reads the signing
 * certificate and the picture result, and splits that result into a mark byte, two tag bytes and
 * the picture bytes. Every failure is a StampError, and once the key is open the guard closes it
 * on return or on any throw.
 */
#include "plugin/stamp/yastel_host.h"

#include <string>

#include "plugin/stamp/stamp_error.h"

namespace vz::stamp {
namespace {

constexpr char kLibrary[] = "libYastel.so";
// ListToken writes up to four serial strings of 17 bytes.
constexpr std::size_t kListBuffers = 4, kSerialBytes = 17;

// Returns the export as a function pointer of type Fn; a null lookup throws, with the library's
// own error text appended.
template <typename Fn>
Fn bind(DynamicLibrary& library, const char* name) {
  auto fn = library.function<Fn>(name);
  if (fn == nullptr) throw StampError(std::string(kLibrary) + " has no export " + name + ": " + library.error());
  return fn;
}

// Closes the key on every path once it is open.
class OpenKey {
 public:
  // Takes a session that is already open, so the destructor's close always pairs with a successful
  // open.
  OpenKey(ORVCloseDeviceFn close, unsigned long session) : close_(close), session_(session) {}
  ~OpenKey() { close_(session_); }
  OpenKey(const OpenKey&) = delete;
  OpenKey& operator=(const OpenKey&) = delete;
  unsigned long session() const { return session_; }

 private:
  ORVCloseDeviceFn close_;
  unsigned long session_;
};

}  // namespace

YastelHost::YastelHost() {
  if (!library_.open(kLibrary)) throw StampError("cannot load " + std::string(kLibrary) + ": " + library_.error());
  listToken_ = bind<ORVListTokenFn>(library_, "ORVListToken");
  openDevice_ = bind<ORVOpenDeviceFn>(library_, "ORVOpenDevice");
  closeDevice_ = bind<ORVCloseDeviceFn>(library_, "ORVCloseDevice");
  loadCertEx_ = bind<ORVLoadCertExFn>(library_, "ORVLoadCertEx");
  readSignPic_ = bind<ORVReadSignPicFn>(library_, "ORVReadSignPic");
}

unsigned long YastelHost::openOnlyKey() {
  // The four buffers are value-initialised to zero, so a serial the library writes without its
  // terminator still ends within its 17 bytes.
  std::array<std::array<char, kSerialBytes>, kListBuffers> buffers{};
  std::array<char*, kListBuffers> serials{};
  for (std::size_t i = 0; i < kListBuffers; ++i) serials[i] = buffers[i].data();
  unsigned long count = 0;
  if (listToken_(serials.data(), &count) != 1) throw StampError("cannot list the USB keys");
  if (count == 0) throw StampError("no USB key is plugged in");
  // Serials beyond the first are never read: only a count of exactly one gets past here.
  if (count > 1) throw StampError(std::to_string(count) + " USB keys are plugged in: leave only one");
  unsigned long session = 0;
  // A failed open throws before any OpenKey exists, so no close is attempted for a session that
  // never opened.
  if (openDevice_(&session, serials[0]) != 1) {
    throw StampError("cannot open the USB key " + std::string(serials[0]));
  }
  return session;
}

std::vector<std::uint8_t> YastelHost::signingCertificate() {
  std::vector<std::uint8_t> certificate(YASTEL_CERTIFICATE_CAPACITY);
  unsigned char* place = certificate.data();
  unsigned long length = 0;
  // The library receives the address of the buffer pointer and reports the length it wrote; the
  // buffer holds YASTEL_CERTIFICATE_CAPACITY bytes.
  if (loadCertEx_(0, &place, &length) != 1) throw StampError("no signing certificate was chosen");
  // The length is checked against the capacity before resize, so a reported length above it cannot
  // grow the vector past what was written.
  if (length == 0 || length > certificate.size()) throw StampError("the signing certificate has a wrong length");
  certificate.resize(length);
  return certificate;
}

std::vector<std::uint8_t> YastelHost::pictureResult(unsigned long session) {
  unsigned long size = 0;
  // The first call passes no buffer and only asks for the size; the second call reads into a
  // buffer of that size.
  if (readSignPic_(session, nullptr, &size) != 1) throw StampError("no seal was taken from the USB key");
  std::vector<std::uint8_t> result(size);
  unsigned long length = size;
  if (size == 0 || readSignPic_(session, result.data(), &length) != 1) {
    throw StampError("the seal's picture cannot be read from the USB key");
  }
  if (length > size) throw StampError("the plug-in reported more picture bytes than it announced");
  result.resize(length);
  return result;
}

SealMaterial YastelHost::takeSeal() {
  // openOnlyKey runs before the guard exists; signingCertificate and pictureResult both run under
  // it.
  const OpenKey key(closeDevice_, openOnlyKey());
  SealMaterial seal;
  seal.certificate = signingCertificate();
  const std::vector<std::uint8_t> result = pictureResult(key.session());
  // Layout: the mark byte, two tag bytes, then the image. For example, a 10-byte result gives tag
  // {result[1], result[2]} and a 7-byte picture.
  if (result.size() < 3 || result[0] != YASTEL_PICTURE_MARK) {
    throw StampError("the plug-in's picture result is malformed");
  }
  seal.tag = {result[1], result[2]};
  seal.picture.assign(result.begin() + 3, result.end());
  return seal;
}

}  // namespace vz::stamp
