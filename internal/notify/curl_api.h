#pragma once

// libcurl, loaded on first use rather than linked: its dependency tree (TLS libraries,
// Kerberos, LDAP, SSH...) is about 4 MiB of resident memory that a server sending no
// notifications should not carry. Types and constants still come from the headers.

#include <curl/curl.h>

#include <string>

namespace notify {

struct CurlApi {
  decltype(&::curl_global_init) global_init;
  decltype(&::curl_easy_init) easy_init;
  decltype(&::curl_easy_setopt) easy_setopt;
  decltype(&::curl_easy_perform) easy_perform;
  decltype(&::curl_easy_getinfo) easy_getinfo;
  decltype(&::curl_easy_cleanup) easy_cleanup;
  decltype(&::curl_easy_strerror) easy_strerror;
  decltype(&::curl_slist_append) slist_append;
  decltype(&::curl_slist_free_all) slist_free_all;
  decltype(&::curl_url) url;
  decltype(&::curl_url_cleanup) url_cleanup;
  decltype(&::curl_url_set) url_set;
  decltype(&::curl_url_get) url_get;
  decltype(&::curl_free) free;
};

// The library, loaded and initialised on the first call (thread-safe) and the same table for
// the rest of the process; nullptr when it cannot be loaded, with the reason in `error` when
// given. Never unloaded. The table is immutable and safe to share between threads.
const CurlApi* Curl(std::string* error = nullptr);

}  // namespace notify
