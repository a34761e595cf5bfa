// The one USB key an action works with: opened when exactly one key is
// present, closed when the object dies, so that no action leaves it open.
#pragma once

#include <optional>
#include <string>

class QWidget;

namespace vz::seals {

class SingleKey {
 public:
  // Opens the only present key. When there is none, several, or it cannot be
  // listed or opened, shows the reason (a warning) and returns nothing.
  static std::optional<SingleKey> open(QWidget* parent);

  ~SingleKey();
  SingleKey(SingleKey&& other) noexcept;
  SingleKey& operator=(SingleKey&&) = delete;
  SingleKey(const SingleKey&) = delete;
  SingleKey& operator=(const SingleKey&) = delete;

  unsigned long session() const { return session_; }
  // The key's serial string (16 characters, blank padding kept), or nothing.
  std::optional<std::string> serial() const;

 private:
  explicit SingleKey(unsigned long session) : session_(session) {}
  unsigned long session_ = 0;
  bool open_ = true;
};

// The serial of the one present key, the key closed again; a failure shows
// the key's own message (if any), then "获取USBKEY 设备序号失败！".
std::optional<std::string> readKeySerial(QWidget* parent);

}  // namespace vz::seals
