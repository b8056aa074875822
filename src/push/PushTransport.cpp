#include "push/PushTransport.hpp"

#include <curl/curl.h>

#include <cmath>
#include <memory>
#include <mutex>

#include "base/Actor.hpp"
#include "base/Json.hpp"

namespace tarnwick {

namespace pushhttp {

namespace {

void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

size_t collect(char* data, size_t size, size_t count, void* user) {
  static_cast<std::string*>(user)->append(data, size * count);
  return size * count;
}

struct FreeHandle {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct FreeList {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

}  // namespace

Answer perform(const PushRequest& request, const PushTransportSettings& settings) {
  globalInit();
  std::unique_ptr<CURL, FreeHandle> curl(curl_easy_init());
  if (!curl) throw PushTransportError("the HTTP client could not be made");
  CURL* h = curl.get();

  std::unique_ptr<curl_slist, FreeList> headers;
  for (const auto& [name, value] : request.headers) {
    std::string line = name + ": " + value;
    curl_slist* next = curl_slist_append(headers.get(), line.c_str());
    if (!next) throw PushTransportError("the request could not be built");
    headers.release();
    headers.reset(next);
  }
  // libcurl adds "Expect: 100-continue" to larger bodies over HTTP/1.1; neither side wants it.
  if (curl_slist* next = curl_slist_append(headers.get(), "Expect:")) {
    headers.release();
    headers.reset(next);
  }

  Answer answer;
  char error[CURL_ERROR_SIZE] = {};
  long timeoutMs = static_cast<long>(std::ceil(std::max(0.001, request.timeout) * 1000));
  curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(h, CURLOPT_PROXY, "");
  curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, timeoutMs);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error);
  // HTTP/2 over TLS through ALPN; Apple's service speaks nothing else.
  curl_easy_setopt(h, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_2TLS);
  if (settings.caBundle) curl_easy_setopt(h, CURLOPT_CAINFO, settings.caBundle->c_str());
  curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body.data());
  curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &answer.body);

  CURLcode rc = curl_easy_perform(h);
  if (rc != CURLE_OK) throw PushTransportError(error[0] ? error : curl_easy_strerror(rc));
  long status = 0;
  long version = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_getinfo(h, CURLINFO_HTTP_VERSION, &version);
  if (status < 100 || status > 999) throw PushTransportError("the answer is not an HTTP response");
  answer.http2 = version == CURL_HTTP_VERSION_2_0;
  answer.status = static_cast<int>(status);
  return answer;
}

std::optional<std::string> reasonOf(const std::string& body) {
  if (body.empty()) return std::nullopt;
  try {
    json::Value v = json::parse(body);
    if (!v.is_object()) return std::nullopt;
    auto it = v.find("reason");
    if (it == v.end() || !it->is_string()) return std::nullopt;
    return it->get_ref<const std::string&>();
  } catch (const DecodeError&) {
    return std::nullopt;
  }
}

}  // namespace pushhttp

asio::awaitable<APNSResponse> ApplePushTransport::send(PushRequest request) {
  // A named function object, not a temporary inside the co_await: GCC 12 destroys such temporaries twice.
  auto work = [request = std::move(request), settings = settings_] { return pushhttp::perform(request, settings); };
  pushhttp::Answer answer = co_await offload(blocking_, std::move(work));
  co_return APNSResponse{answer.status, pushhttp::reasonOf(answer.body)};
}

asio::awaitable<int> HTTPSRelayTransport::send(PushRequest request) {
  auto work = [request = std::move(request), settings = settings_] { return pushhttp::perform(request, settings); };
  pushhttp::Answer answer = co_await offload(blocking_, std::move(work));
  co_return answer.status;
}

}  // namespace tarnwick
