#include "Platform/library_loader/library_loader.h"

#include <dlfcn.h>

#include <cstdio>
#include <string>

#include "Platform/files/trusted_files.h"

namespace brenmoor::platform {

void* OpenTrustedLibrary(const char* path, std::string& error) {
  // A bare name would send dlopen searching the library path.
  if (const std::string why = WhyNotTrustedToRun(path); !why.empty()) {
    error = std::string(path) + " cannot be loaded: " + why;
    return nullptr;
  }
  // Local: the library's names must not stand in for anything else the
  // program loads.
  void* handle = ::dlopen(path, RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* why = ::dlerror();
    error = std::string(path) + " cannot be loaded: " + (why ? why : "unknown error");
  }
  return handle;
}

void LibraryLoader::Open() {
  std::call_once(opened_, [this] {
    std::string error;
    handle_ = OpenTrustedLibrary(path_, error);
    if (handle_ == nullptr) std::snprintf(error_, sizeof error_, "%s", error.c_str());
  });
}

void* LibraryLoader::Find(const char* symbol) {
  Open();
  return handle_ == nullptr ? nullptr : ::dlsym(handle_, symbol);
}

const char* LibraryLoader::OpenError() {
  Open();
  return error_;
}

}  // namespace brenmoor::platform
