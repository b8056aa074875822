#include "client/ServiceClient.hpp"

#include <curl/curl.h>

#include <cmath>
#include <memory>
#include <mutex>

#include "base/Errors.hpp"
#include "base/Json.hpp"

namespace tarnwick {

ClientError ClientError::response(int status) {
  if (status == 401)
    return ClientError(Kind::response, status,
                       "The Tarnwick service rejected the saved credentials. Check ~/.tarnwick/config.json.");
  return ClientError(Kind::response, status,
                     "The Tarnwick service could not complete the request (HTTP " + std::to_string(status) + ").");
}

ClientError ClientError::unavailable() {
  return ClientError(Kind::unavailable, 0, "The Tarnwick service isn't running. Start it with: tarnwick install-service");
}

ClientError ClientError::invalidResponse() {
  return ClientError(Kind::invalidResponse, 0, "The Tarnwick service sent an invalid response.");
}

namespace {

void globalInit() {
  // curl_global_init is not thread-safe on every build; the MCP mode starts calls from many threads.
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Characters that cannot stand in a URL as written (RFC 3986): they would be re-encoded or refused by
// the platform's URL parser, so the address "could not be formed".
bool formsURL(std::string_view path) {
  for (unsigned char c : path) {
    if (c <= 0x20 || c >= 0x7f) return false;
    switch (c) {
      case '"': case '<': case '>': case '\\': case '^': case '`': case '{': case '|': case '}':
        return false;
      default:
        break;
    }
  }
  return true;
}

struct EasyDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

struct Transfer {
  std::string body;
  const CancelToken* cancel = nullptr;
};

size_t onData(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  t->body.append(data, size * count);
  return size * count;
}

int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  return t->cancel->cancelled() ? 1 : 0;
}

bool isSuccess(int status) { return status >= 200 && status <= 299; }

}  // namespace

ServiceClient::ServiceClient(Config config, Transport transport)
    : config_(std::move(config)), transport_(std::move(transport)) {}

std::string ServiceClient::request(std::string_view method, std::string_view path,
                                   const std::optional<std::string>& body, double timeoutSeconds,
                                   const CancelToken& cancel) const {
  if (!path.starts_with("/v1/")) throw ClientError::invalidResponse();
  if (!formsURL(path)) throw ClientError::invalidResponse();
  if (cancel.cancelled()) throw Cancelled();

  if (transport_) {
    HTTPRequest r;
    r.method = std::string(method);
    r.target = std::string(path);
    r.headers = {{"authorization", "Bearer " + config_.token}, {"content-type", "application/json"}};
    r.body = body.value_or("");
    HTTPResponse answer = transport_(r);
    if (!isSuccess(answer.status)) throw ClientError::response(answer.status);
    return std::move(answer.body);
  }
  return overNetwork(method, path, body, timeoutSeconds, cancel);
}

std::string ServiceClient::overNetwork(std::string_view method, std::string_view path,
                                       const std::optional<std::string>& body, double timeoutSeconds,
                                       const CancelToken& cancel) const {
  globalInit();
  const std::string url = "http://127.0.0.1:" + std::to_string(config_.port) + std::string(path);
  {
    std::unique_ptr<CURLU, UrlDeleter> u(curl_url());
    if (!u || curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) throw ClientError::invalidResponse();
  }

  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  if (!easy) throw ClientError::unavailable();
  CURL* c = easy.get();

  Transfer transfer;
  transfer.cancel = &cancel;

  std::unique_ptr<curl_slist, SlistDeleter> headers;
  auto addHeader = [&](const std::string& line) {
    curl_slist* next = curl_slist_append(headers.get(), line.c_str());
    if (!next) throw ClientError::unavailable();
    (void)headers.release();
    headers.reset(next);
  };
  addHeader("Authorization: Bearer " + config_.token);
  addHeader("Content-Type: application/json");
  // The service answers whole requests only; never hold a body back waiting for "100 Continue".
  addHeader("Expect:");

  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  // The target goes out exactly as given: no "/./" or "/../" folding.
  curl_easy_setopt(c, CURLOPT_PATH_AS_IS, 1L);
  // Loopback only: no proxy from the environment, whatever http_proxy says.
  curl_easy_setopt(c, CURLOPT_PROXY, "");
  curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
  // One connection per call, never reused, nothing kept afterwards.
  curl_easy_setopt(c, CURLOPT_FRESH_CONNECT, 1L);
  curl_easy_setopt(c, CURLOPT_FORBID_REUSE, 1L);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, onData);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, onProgress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &transfer);

  long ms = 0;
  if (std::isfinite(timeoutSeconds) && timeoutSeconds > 0)
    ms = timeoutSeconds * 1000 >= 2147483647.0 ? 2147483647L : std::max(1L, static_cast<long>(timeoutSeconds * 1000));
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, ms);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, ms);

  const std::string m(method);
  if (m == "GET" && !body) {
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  } else if (m == "HEAD") {
    curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  } else {
    if (body) {
      curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
      curl_easy_setopt(c, CURLOPT_POSTFIELDS, body->data());
    } else if (m == "POST" || m == "PUT" || m == "PATCH") {
      curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(0));
      curl_easy_setopt(c, CURLOPT_POSTFIELDS, "");
    }
    if (m != "POST" || !body) curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, m.c_str());
  }

  CURLcode rc = curl_easy_perform(c);
  if (rc == CURLE_ABORTED_BY_CALLBACK || cancel.cancelled()) throw Cancelled();
  if (rc == CURLE_WEIRD_SERVER_REPLY || rc == CURLE_UNSUPPORTED_PROTOCOL) throw ClientError::invalidResponse();
  if (rc != CURLE_OK) throw ClientError::unavailable();

  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  if (status < 100 || status > 999) throw ClientError::invalidResponse();
  if (!isSuccess(static_cast<int>(status))) throw ClientError::response(static_cast<int>(status));
  return std::move(transfer.body);
}

Item ServiceClient::create(const CreateRequest& request, Item::Kind kind, const CancelToken& cancel) const {
  std::string body = json::encode(request);
  std::string path = "/v1/" + std::string(json::enumName(kind));
  std::string reply = this->request("POST", path, body, kLongTimeout, cancel);
  return json::decode<Item>(reply);
}

Item ServiceClient::wait(const Item& item, const CancelToken& cancel) const {
  if (item.status != Item::Status::waiting) return item;
  const std::string path = "/v1/items/" + item.id + "/wait?timeout=60";
  for (;;) {
    if (cancel.cancelled()) throw Cancelled();
    Item now = json::decode<Item>(request("GET", path, std::nullopt, kLongTimeout, cancel));
    if (now.status != Item::Status::waiting) return now;
  }
}

}  // namespace tarnwick
