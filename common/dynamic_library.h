// A run-time loaded shared library (dlopen/dlsym), closed when the object dies.
#pragma once

#include <string>

namespace vz {

class DynamicLibrary {
 public:
  DynamicLibrary() = default;
  ~DynamicLibrary();
  DynamicLibrary(DynamicLibrary&& other) noexcept;
  DynamicLibrary& operator=(DynamicLibrary&& other) noexcept;
  DynamicLibrary(const DynamicLibrary&) = delete;
  DynamicLibrary& operator=(const DynamicLibrary&) = delete;

  // Opens the library; on failure returns false and error() says why.
  bool open(const std::string& path);
  bool isOpen() const { return handle_ != nullptr; }
  void close();

  // Address of an exported symbol, or null (error() then says why).
  void* symbol(const char* name);
  template <typename Fn>
  Fn function(const char* name) {
    return reinterpret_cast<Fn>(symbol(name));
  }

  const std::string& error() const { return error_; }

 private:
  void* handle_ = nullptr;
  std::string error_;
};

// Directory of the shared object (library or program) that contains this
// code; common/ is compiled into each deliverable, so each finds its own.
std::string ownDirectory();
// File name of that shared object ("libOlbrith.so"), to say who speaks in a
// line on standard error.
std::string ownFileName();

}  // namespace vz
