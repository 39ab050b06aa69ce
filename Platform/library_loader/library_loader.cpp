#include "Platform/library_loader/library_loader.h"

#include <dlfcn.h>

#include <cstdio>
#include <string>

#include "Platform/files/trusted_files.h"

namespace brenmoor::platform {

void LibraryLoader::Open() {
  std::call_once(opened_, [this] {
    // A bare name would send dlopen searching the library path.
    if (const std::string why = WhyNotTrustedToRun(path_); !why.empty()) {
      std::snprintf(error_, sizeof error_, "%s cannot be loaded: %s", path_, why.c_str());
      return;
    }
    // Local: the library's names must not stand in for anything else the
    // program loads.
    handle_ = ::dlopen(path_, RTLD_NOW | RTLD_LOCAL);
    if (handle_ == nullptr) {
      const char* why = ::dlerror();
      std::snprintf(error_, sizeof error_, "%s cannot be loaded: %s", path_, why ? why : "unknown error");
    }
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
