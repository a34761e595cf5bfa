/*
 * Wraps a dlopen handle with move-only ownership. open replaces any library already held, symbol
 * looks up names and keeps the dlerror text in error_, and close or destruction releases the
 * handle once. ownDirectory and ownFileName locate the shared object that holds this code by
 * calling dladdr on one of its own functions.
 */
#include "common/dynamic_library.h"

#include <dlfcn.h>

#include <filesystem>
#include <utility>

namespace vz {

DynamicLibrary::~DynamicLibrary() { close(); }

DynamicLibrary::DynamicLibrary(DynamicLibrary&& other) noexcept
    : handle_(std::exchange(other.handle_, nullptr)), error_(std::move(other.error_)) {}

DynamicLibrary& DynamicLibrary::operator=(DynamicLibrary&& other) noexcept {
  if (this != &other) {
    close();
    handle_ = std::exchange(other.handle_, nullptr);
    error_ = std::move(other.error_);
  }
  return *this;
}

bool DynamicLibrary::open(const std::string& path) {
  // The previous library is closed first, even when the new open then fails.
  close();
  // RTLD_NOW resolves every symbol at load time, so unresolved dependencies fail here rather than
  // at a later call. RTLD_LOCAL keeps the library's symbols out of later symbol resolution.
  handle_ = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle_ == nullptr) {
    const char* why = dlerror();
    error_ = why != nullptr ? why : ("cannot load " + path);
    return false;
  }
  error_.clear();
  return true;
}

void DynamicLibrary::close() {
  if (handle_ != nullptr) dlclose(std::exchange(handle_, nullptr));
}

void* DynamicLibrary::symbol(const char* name) {
  if (handle_ == nullptr) {
    error_ = "library not loaded";
    return nullptr;
  }
  // Clears any stale error, so dlerror after dlsym reports only this lookup.
  dlerror();
  void* address = dlsym(handle_, name);
  if (address == nullptr) {
    const char* why = dlerror();
    error_ = why != nullptr ? why : (std::string("symbol not found: ") + name);
  }
  return address;
}

namespace {

std::filesystem::path ownPath() {
  Dl_info info{};
  // ownPath's own address lies inside the object this code was linked into, so dladdr names that
  // object.
  if (dladdr(reinterpret_cast<void*>(&ownPath), &info) == 0 || info.dli_fname == nullptr) return {};
  std::error_code ec;
  // The main program is reported by its bare name; the kernel knows its path.
  const std::string name = info.dli_fname;
  const auto file = std::filesystem::canonical(name.find('/') == std::string::npos ? "/proc/self/exe" : name, ec);
  // On any error the path is empty, so ownDirectory and ownFileName return empty strings.
  return ec ? std::filesystem::path() : file;
}

}  // namespace

std::string ownDirectory() { return ownPath().parent_path().string(); }

std::string ownFileName() { return ownPath().filename().string(); }

}  // namespace vz
