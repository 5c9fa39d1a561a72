#pragma once
// libcurl, loaded for the control plane's calls and unloaded after the last
// one ends. Its dependency chain (GnuTLS, Kerberos, LDAP, libssh2 and more)
// is about 4 MiB of resident memory that an idle tunnel would otherwise
// carry between calls, which are one a session.
//
// A call that ends while curl's name lookup is still running leaves curl's
// lookup thread behind (curl does not wait for it), and that thread runs
// curl's code until the lookup returns. The hold then pins the library:
// it stays loaded for the rest of the process.
//
// Any thread may take and drop holds; loading, curl's global set-up and
// its clean-up happen under one lock.

#include <curl/curl.h>

#include <drel/error.h>

namespace drel {

// The curl functions the client calls, looked up in the loaded library.
struct CurlFns {
  decltype(&::curl_global_init) global_init = nullptr;
  decltype(&::curl_global_cleanup) global_cleanup = nullptr;
  decltype(&::curl_easy_init) easy_init = nullptr;
  decltype(&::curl_easy_cleanup) easy_cleanup = nullptr;
  decltype(&::curl_easy_setopt) easy_setopt = nullptr;
  decltype(&::curl_easy_getinfo) easy_getinfo = nullptr;
  decltype(&::curl_easy_header) easy_header = nullptr;
  decltype(&::curl_easy_strerror) easy_strerror = nullptr;
  decltype(&::curl_multi_init) multi_init = nullptr;
  decltype(&::curl_multi_cleanup) multi_cleanup = nullptr;
  decltype(&::curl_multi_setopt) multi_setopt = nullptr;
  decltype(&::curl_multi_add_handle) multi_add_handle = nullptr;
  decltype(&::curl_multi_remove_handle) multi_remove_handle = nullptr;
  decltype(&::curl_multi_socket_action) multi_socket_action = nullptr;
  decltype(&::curl_multi_info_read) multi_info_read = nullptr;
  decltype(&::curl_slist_append) slist_append = nullptr;
  decltype(&::curl_slist_free_all) slist_free_all = nullptr;
};

// A hold on the loaded library. Everything taken from curl (handles,
// lists, strings) must be given back or copied before the hold goes.
class CurlHold {
 public:
  // Loads the library and sets curl up if no hold is left. Fails with
  // "cannot load libcurl: <reason>".
  static Result<CurlHold> take();

  CurlHold(CurlHold&& other) noexcept : fns_(other.fns_) { other.fns_ = nullptr; }
  CurlHold& operator=(CurlHold&&) = delete;
  CurlHold(const CurlHold&) = delete;
  ~CurlHold();

  const CurlFns& operator*() const { return *fns_; }
  const CurlFns* operator->() const { return fns_; }

  // Keeps the library loaded for the rest of the process: code of it may
  // still run on a thread of curl's.
  void pin();

 private:
  explicit CurlHold(const CurlFns* fns) : fns_(fns) {}
  const CurlFns* fns_;
};

}  // namespace drel
