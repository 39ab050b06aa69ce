// The typed wrappers below are the definitions of the libcurl functions the
// program calls; curl.h's compile-time type checks of curl_easy_setopt and
// curl_easy_getinfo stay at the call sites, which see the macros.
#define CURL_DISABLE_TYPECHECK 1

#include "Platform/curl/curl_in_use.h"

#include <dlfcn.h>

#include <atomic>
#include <cstdarg>
#include <mutex>
#include <string>

#include "Platform/library_loader/library_loader.h"

namespace brenmoor::platform {
namespace {

// libcurl's functions in the loaded copy.
struct CurlFunctions {
  decltype(&::curl_global_init) global_init = nullptr;
  decltype(&::curl_global_cleanup) global_cleanup = nullptr;
  decltype(&::curl_easy_init) easy_init = nullptr;
  decltype(&::curl_easy_setopt) easy_setopt = nullptr;
  decltype(&::curl_easy_perform) easy_perform = nullptr;
  decltype(&::curl_easy_getinfo) easy_getinfo = nullptr;
  decltype(&::curl_easy_cleanup) easy_cleanup = nullptr;
  decltype(&::curl_easy_strerror) easy_strerror = nullptr;
  decltype(&::curl_slist_append) slist_append = nullptr;
  decltype(&::curl_slist_free_all) slist_free_all = nullptr;
  decltype(&::curl_url) url = nullptr;
  decltype(&::curl_url_set) url_set = nullptr;
  decltype(&::curl_url_get) url_get = nullptr;
  decltype(&::curl_url_cleanup) url_cleanup = nullptr;
  decltype(&::curl_free) free = nullptr;
};

std::mutex load_mutex;
int users = 0;                   // under load_mutex
void* handle = nullptr;          // under load_mutex
CurlFunctions loaded_functions;  // written under load_mutex while users == 0
// &loaded_functions while libcurl is open and initialised, else null. A
// caller holding a CurlInUse reads it without the lock: it was set before
// that CurlInUse counted itself in, and is cleared only after the last one
// counted itself out.
std::atomic<const CurlFunctions*> functions{nullptr};

template <typename Function>
bool Find(void* library, const char* name, Function& function, std::string& missing) {
  function = reinterpret_cast<Function>(::dlsym(library, name));
  if (!function) missing = name;
  return function != nullptr;
}

// Opens and initialises libcurl; empty on success, else why it failed.
std::string Open() {
  const char* path = BRENMOOR_LIBCURL_FILE;
  // Its names kept to itself, libcurl's own cannot stand in for the
  // definitions below.
  std::string error;
  void* library = OpenTrustedLibrary(path, error);
  if (!library) return error;
  CurlFunctions& f = loaded_functions;
  std::string missing;
  const bool found = Find(library, "curl_global_init", f.global_init, missing) &&
                     Find(library, "curl_global_cleanup", f.global_cleanup, missing) &&
                     Find(library, "curl_easy_init", f.easy_init, missing) &&
                     Find(library, "curl_easy_setopt", f.easy_setopt, missing) &&
                     Find(library, "curl_easy_perform", f.easy_perform, missing) &&
                     Find(library, "curl_easy_getinfo", f.easy_getinfo, missing) &&
                     Find(library, "curl_easy_cleanup", f.easy_cleanup, missing) &&
                     Find(library, "curl_easy_strerror", f.easy_strerror, missing) &&
                     Find(library, "curl_slist_append", f.slist_append, missing) &&
                     Find(library, "curl_slist_free_all", f.slist_free_all, missing) &&
                     Find(library, "curl_url", f.url, missing) &&
                     Find(library, "curl_url_set", f.url_set, missing) &&
                     Find(library, "curl_url_get", f.url_get, missing) &&
                     Find(library, "curl_url_cleanup", f.url_cleanup, missing) &&
                     Find(library, "curl_free", f.free, missing);
  if (!found) {
    ::dlclose(library);
    return std::string(path) + " has no function " + missing;
  }
  if (const CURLcode code = f.global_init(CURL_GLOBAL_DEFAULT); code != CURLE_OK) {
    ::dlclose(library);
    return std::string(path) + " cannot be initialised (error " + std::to_string(code) + ")";
  }
  handle = library;
  functions.store(&loaded_functions, std::memory_order_release);
  return {};
}

void Close() {
  functions.store(nullptr, std::memory_order_release);
  loaded_functions.global_cleanup();
  ::dlclose(handle);
  handle = nullptr;
}

const CurlFunctions* Loaded() { return functions.load(std::memory_order_acquire); }

}  // namespace

CurlInUse::CurlInUse() {
  std::lock_guard lock(load_mutex);
  if (!handle) {
    error_ = Open();
    if (!error_.empty()) return;
  }
  ++users;
}

CurlInUse::~CurlInUse() {
  if (!Ready()) return;
  std::lock_guard lock(load_mutex);
  if (--users == 0) Close();
}

}  // namespace brenmoor::platform

using brenmoor::platform::Loaded;

extern "C" {

CURL* curl_easy_init(void) {
  const auto* f = Loaded();
  return f ? f->easy_init() : nullptr;
}

// libcurl reads the one argument after the option by the option's type,
// which the option's number range tells.
CURLcode curl_easy_setopt(CURL* curl, CURLoption option, ...) {
  const auto* f = Loaded();
  if (!f) return CURLE_FAILED_INIT;
  va_list arguments;
  va_start(arguments, option);
  CURLcode code;
  if (option < CURLOPTTYPE_OBJECTPOINT) {
    code = f->easy_setopt(curl, option, va_arg(arguments, long));
  } else if (option < CURLOPTTYPE_FUNCTIONPOINT) {
    code = f->easy_setopt(curl, option, va_arg(arguments, void*));
  } else if (option < CURLOPTTYPE_OFF_T) {
    using AnyFunction = void (*)();
    code = f->easy_setopt(curl, option, va_arg(arguments, AnyFunction));
  } else if (option < CURLOPTTYPE_BLOB) {
    code = f->easy_setopt(curl, option, va_arg(arguments, curl_off_t));
  } else {
    code = f->easy_setopt(curl, option, va_arg(arguments, void*));
  }
  va_end(arguments);
  return code;
}

CURLcode curl_easy_perform(CURL* curl) {
  const auto* f = Loaded();
  return f ? f->easy_perform(curl) : CURLE_FAILED_INIT;
}

// Every kind of information is answered through a pointer.
CURLcode curl_easy_getinfo(CURL* curl, CURLINFO info, ...) {
  const auto* f = Loaded();
  if (!f) return CURLE_FAILED_INIT;
  va_list arguments;
  va_start(arguments, info);
  const CURLcode code = f->easy_getinfo(curl, info, va_arg(arguments, void*));
  va_end(arguments);
  return code;
}

void curl_easy_cleanup(CURL* curl) {
  if (const auto* f = Loaded()) f->easy_cleanup(curl);
}

const char* curl_easy_strerror(CURLcode code) {
  const auto* f = Loaded();
  return f ? f->easy_strerror(code) : "libcurl is not loaded";
}

struct curl_slist* curl_slist_append(struct curl_slist* list, const char* text) {
  const auto* f = Loaded();
  return f ? f->slist_append(list, text) : nullptr;
}

void curl_slist_free_all(struct curl_slist* list) {
  if (const auto* f = Loaded()) f->slist_free_all(list);
}

CURLU* curl_url(void) {
  const auto* f = Loaded();
  return f ? f->url() : nullptr;
}

CURLUcode curl_url_set(CURLU* url, CURLUPart part, const char* content, unsigned int flags) {
  const auto* f = Loaded();
  return f ? f->url_set(url, part, content, flags) : CURLUE_BAD_HANDLE;
}

CURLUcode curl_url_get(CURLU* url, CURLUPart part, char** content, unsigned int flags) {
  const auto* f = Loaded();
  return f ? f->url_get(url, part, content, flags) : CURLUE_BAD_HANDLE;
}

void curl_url_cleanup(CURLU* url) {
  if (const auto* f = Loaded()) f->url_cleanup(url);
}

void curl_free(void* memory) {
  if (const auto* f = Loaded()) f->free(memory);
}

}  // extern "C"
