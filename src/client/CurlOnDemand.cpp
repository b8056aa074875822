// libcurl, loaded the first time a request is made (see base/OnDemand.hpp).
#include <curl/curl.h>

#include <cstdarg>

#include "base/OnDemand.hpp"

namespace {

constexpr const char* kCurl = "libcurl.so.4";

}  // namespace

TARNWICK_ON_DEMAND(kCurl, CURLcode, curl_global_init, (long flags), (flags), CURLE_FAILED_INIT)
TARNWICK_ON_DEMAND(kCurl, CURL*, curl_easy_init, (), (), nullptr)
TARNWICK_ON_DEMAND(kCurl, void, curl_easy_cleanup, (CURL * h), (h), )
TARNWICK_ON_DEMAND(kCurl, CURLcode, curl_easy_perform, (CURL * h), (h), CURLE_FAILED_INIT)
TARNWICK_ON_DEMAND(kCurl, const char*, curl_easy_strerror, (CURLcode c), (c), "libcurl is not available")
TARNWICK_ON_DEMAND(kCurl, curl_slist*, curl_slist_append, (curl_slist * l, const char* s), (l, s), nullptr)
TARNWICK_ON_DEMAND(kCurl, void, curl_slist_free_all, (curl_slist * l), (l), )
TARNWICK_ON_DEMAND(kCurl, CURLM*, curl_multi_init, (), (), nullptr)
TARNWICK_ON_DEMAND(kCurl, CURLMcode, curl_multi_cleanup, (CURLM * m), (m), CURLM_INTERNAL_ERROR)
TARNWICK_ON_DEMAND(kCurl, CURLMcode, curl_multi_add_handle, (CURLM * m, CURL* h), (m, h), CURLM_INTERNAL_ERROR)
TARNWICK_ON_DEMAND(kCurl, CURLMcode, curl_multi_remove_handle, (CURLM * m, CURL* h), (m, h), CURLM_INTERNAL_ERROR)
TARNWICK_ON_DEMAND(kCurl, CURLMcode, curl_multi_perform, (CURLM * m, int* running), (m, running), CURLM_INTERNAL_ERROR)
TARNWICK_ON_DEMAND(kCurl, CURLMcode, curl_multi_poll,
                   (CURLM * m, curl_waitfd* extra, unsigned int n, int ms, int* count), (m, extra, n, ms, count),
                   CURLM_INTERNAL_ERROR)
TARNWICK_ON_DEMAND(kCurl, CURLU*, curl_url, (), (), nullptr)
TARNWICK_ON_DEMAND(kCurl, void, curl_url_cleanup, (CURLU * u), (u), )
TARNWICK_ON_DEMAND(kCurl, CURLUcode, curl_url_set, (CURLU * u, CURLUPart part, const char* content, unsigned int flags),
                   (u, part, content, flags), CURLUE_OUT_OF_MEMORY)
TARNWICK_ON_DEMAND(kCurl, CURLMsg*, curl_multi_info_read, (CURLM * m, int* left), (m, left), nullptr)

// The two variadic calls take exactly one more argument, whose type the option's number range tells.
extern "C" CURLcode(curl_easy_setopt)(CURL* h, CURLoption option, ...) {
  using Setopt = CURLcode (*)(CURL*, CURLoption, ...);
  static const auto real = tarnwick::ondemand::symbol<Setopt>(kCurl, "curl_easy_setopt");
  if (!real) return CURLE_FAILED_INIT;
  va_list args;
  va_start(args, option);
  CURLcode out;
  if (option < CURLOPTTYPE_OBJECTPOINT) {
    out = real(h, option, va_arg(args, long));
  } else if (option < CURLOPTTYPE_FUNCTIONPOINT) {
    out = real(h, option, va_arg(args, void*));
  } else if (option < CURLOPTTYPE_OFF_T) {
    out = real(h, option, va_arg(args, void (*)()));
  } else if (option < CURLOPTTYPE_BLOB) {
    out = real(h, option, va_arg(args, curl_off_t));
  } else {
    out = real(h, option, va_arg(args, void*));
  }
  va_end(args);
  return out;
}

extern "C" CURLcode(curl_easy_getinfo)(CURL* h, CURLINFO info, ...) {
  using Getinfo = CURLcode (*)(CURL*, CURLINFO, ...);
  static const auto real = tarnwick::ondemand::symbol<Getinfo>(kCurl, "curl_easy_getinfo");
  if (!real) return CURLE_FAILED_INIT;
  va_list args;
  va_start(args, info);
  void* out = va_arg(args, void*);
  va_end(args);
  return real(h, info, out);
}
