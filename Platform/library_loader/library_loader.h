#pragma once

#include <mutex>
#include <string>

// A system library opened the first time one of its functions is wanted,
// instead of by the loader at start-up. Libraries that only a rare path needs
// (the self-updater's package archives) would else be
// loaded, relocated and initialised, with all the libraries they need in
// turn, by every run of the service, and stay resident for nothing.
//
// The library is opened by the full path of the versioned file the program
// was built against, and, as everything the service loads itself, only when
// no account but root (or the service's own) can replace that file or a
// folder above it. It stays open for the rest of the run.

namespace brenmoor::platform {

// Opens the system library at the full path `path`, its names kept to
// itself, once no account but root (or the service's own) can replace it or
// a folder above it; null, with `error` saying why, when it cannot be.
void* OpenTrustedLibrary(const char* path, std::string& error);

class LibraryLoader {
 public:
  explicit LibraryLoader(const char* path) : path_(path) {}
  LibraryLoader(const LibraryLoader&) = delete;
  LibraryLoader& operator=(const LibraryLoader&) = delete;

  // The address of the library's function `symbol`; null when the library
  // cannot be opened or has no such function.
  void* Find(const char* symbol);

  // Why the library cannot be opened (trying it if that was not done yet);
  // empty when it can.
  const char* OpenError();

 private:
  void Open();

  const char* path_;
  std::once_flag opened_;
  void* handle_ = nullptr;
  char error_[256] = {};
};

// The function `symbol` of `library` as a pointer of type Function, looked up
// once per call site (keep the result in a function-local static).
template <typename Function>
Function FindFunction(LibraryLoader& library, const char* symbol) {
  return reinterpret_cast<Function>(library.Find(symbol));
}

}  // namespace brenmoor::platform
