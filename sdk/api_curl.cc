/*
 * Shares one loaded libcurl among all holds through a single process-wide record of the library
 * handle, its function table and a count. take() fills the record if no library is loaded and
 * raises the count; the destructor lowers it and, at zero, cleans up and unloads unless pin() was
 * called. Holds point at the table inside the record, so its functions may be called only while a
 * hold is alive.
 */
#include "sdk/api_curl.h"

#include <dlfcn.h>

#include <mutex>
#include <string>

namespace drel {

namespace {

// `lib` is non-null only while `fns` is complete and curl's global set-up is in force. `mu` guards
// the other members.
struct Loaded {
  std::mutex mu;
  void* lib = nullptr;
  CurlFns fns;
  int holds = 0;
  bool pinned = false;
};

// Never destroyed: a hold may be dropped while the program exits.
Loaded& loaded() {
  static Loaded* l = new Loaded;
  return *l;
}

template <class F>
bool bind(void* lib, const char* name, F& fn) {
  fn = reinterpret_cast<F>(::dlsym(lib, name));
  return fn != nullptr;
}

bool bindAll(void* lib, CurlFns& f) {
  // Stops at the first missing function, leaving the table partly filled, so it must not be used
  // after false.
  return bind(lib, "curl_global_init", f.global_init) &&
         bind(lib, "curl_global_cleanup", f.global_cleanup) &&
         bind(lib, "curl_easy_init", f.easy_init) &&
         bind(lib, "curl_easy_cleanup", f.easy_cleanup) &&
         bind(lib, "curl_easy_setopt", f.easy_setopt) &&
         bind(lib, "curl_easy_getinfo", f.easy_getinfo) &&
         bind(lib, "curl_easy_header", f.easy_header) &&
         bind(lib, "curl_easy_strerror", f.easy_strerror) &&
         bind(lib, "curl_multi_init", f.multi_init) &&
         bind(lib, "curl_multi_cleanup", f.multi_cleanup) &&
         bind(lib, "curl_multi_setopt", f.multi_setopt) &&
         bind(lib, "curl_multi_add_handle", f.multi_add_handle) &&
         bind(lib, "curl_multi_remove_handle", f.multi_remove_handle) &&
         bind(lib, "curl_multi_socket_action", f.multi_socket_action) &&
         bind(lib, "curl_multi_info_read", f.multi_info_read) &&
         bind(lib, "curl_slist_append", f.slist_append) &&
         bind(lib, "curl_slist_free_all", f.slist_free_all);
}

}  // namespace

Result<CurlHold> CurlHold::take() {
  Loaded& l = loaded();
  std::lock_guard lock(l.mu);
  if (l.lib == nullptr) {
    // The soname of Debian's libcurl4 (OpenSSL), which the build's headers
    // are from.
    void* lib = ::dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL);
    if (lib == nullptr) {
      const char* why = ::dlerror();
      return Error::make(std::string("cannot load libcurl: ") + (why ? why : "unknown error"));
    }
    // Filled locally, so a failed load leaves the shared record untouched and the next take()
    // tries again.
    CurlFns fns;
    if (!bindAll(lib, fns)) {
      ::dlclose(lib);
      return Error::make("cannot load libcurl: a function of it is missing (version too old)");
    }
    if (fns.global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
      ::dlclose(lib);
      return Error::make("cannot load libcurl: its set-up failed");
    }
    l.lib = lib;
    l.fns = fns;
  }
  // A pinned library can be loaded with no holds left; it is then reused without a second set-up.
  ++l.holds;
  return CurlHold(&l.fns);
}

void CurlHold::pin() {
  if (fns_ == nullptr) return;
  Loaded& l = loaded();
  std::lock_guard lock(l.mu);
  l.pinned = true;
}

CurlHold::~CurlHold() {
  // A moved-from hold has no pointer and must not lower the count.
  if (fns_ == nullptr) return;
  Loaded& l = loaded();
  std::lock_guard lock(l.mu);
  // The count drops first, even when pinned, so it stays right for later holds.
  if (--l.holds > 0 || l.pinned) return;
  // The clean-up is the library's own code and must run before dlclose.
  l.fns.global_cleanup();
  ::dlclose(l.lib);
  l.lib = nullptr;
  l.fns = CurlFns{};
}

}  // namespace drel
