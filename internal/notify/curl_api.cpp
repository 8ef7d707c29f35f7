#include "internal/notify/curl_api.h"

#include <dlfcn.h>

namespace notify {
namespace {

// The soname of libcurl 7.16 and later; the distribution's runtime package provides it.
constexpr const char* kLibrary = "libcurl.so.4";

struct Loaded {
  CurlApi api{};
  bool ok = false;
  std::string error;
};

template <typename F>
bool resolve(void* lib, const char* name, F& into, std::string& error) {
  void* sym = ::dlsym(lib, name);
  if (sym == nullptr) {
    error = std::string(kLibrary) + " has no " + name;
    return false;
  }
  into = reinterpret_cast<F>(sym);
  return true;
}

Loaded load() {
  Loaded l;
  void* lib = ::dlopen(kLibrary, RTLD_NOW | RTLD_LOCAL);
  if (lib == nullptr) {
    const char* why = ::dlerror();
    l.error = why != nullptr ? why : std::string("cannot load ") + kLibrary;
    return l;
  }
  CurlApi& a = l.api;
  l.ok = resolve(lib, "curl_global_init", a.global_init, l.error) &&
         resolve(lib, "curl_easy_init", a.easy_init, l.error) &&
         resolve(lib, "curl_easy_setopt", a.easy_setopt, l.error) &&
         resolve(lib, "curl_easy_perform", a.easy_perform, l.error) &&
         resolve(lib, "curl_easy_getinfo", a.easy_getinfo, l.error) &&
         resolve(lib, "curl_easy_cleanup", a.easy_cleanup, l.error) &&
         resolve(lib, "curl_easy_strerror", a.easy_strerror, l.error) &&
         resolve(lib, "curl_slist_append", a.slist_append, l.error) &&
         resolve(lib, "curl_slist_free_all", a.slist_free_all, l.error) &&
         resolve(lib, "curl_url", a.url, l.error) &&
         resolve(lib, "curl_url_cleanup", a.url_cleanup, l.error) &&
         resolve(lib, "curl_url_set", a.url_set, l.error) &&
         resolve(lib, "curl_url_get", a.url_get, l.error) &&
         resolve(lib, "curl_free", a.free, l.error);
  if (l.ok && a.global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
    l.ok = false;
    l.error = std::string(kLibrary) + " failed to initialise";
  }
  // A library that failed is left loaded: unloading one that may have started threads or
  // registered handlers is not safe, and this happens at most once.
  return l;
}

}  // namespace

const CurlApi* Curl(std::string* error) {
  // libcurl is one per process (the loader maps it once and curl_global_init sets up state of
  // the whole process), so its table is one per process too: loaded on the first call (the
  // language makes that thread-safe), never changed after, and never freed, since the
  // notifier's thread may still use it while the process exits.
  static const Loaded* const loaded = new Loaded(load());
  if (!loaded->ok) {
    if (error != nullptr) *error = loaded->error;
    return nullptr;
  }
  return &loaded->api;
}

}  // namespace notify
