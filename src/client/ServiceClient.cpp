#include "client/ServiceClient.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>

#include "base/Errors.hpp"
#include "base/Json.hpp"
#include "base/Text.hpp"
#include "client/LoopbackClient.hpp"

namespace tarnwick {

ClientError ClientError::response(int status, std::string_view body) {
  if (status == 401)
    return ClientError(Kind::response, status,
                       "The Tarnwick service rejected the saved credentials. Check ~/.tarnwick/config.json.");
  std::string text = "The Tarnwick service could not complete the request (HTTP " + std::to_string(status) + ")";
  // A refusal that says which part of the request was wrong is passed on: the caller can mend it.
  if (auto message = refusalMessage(body)) return ClientError(Kind::response, status, text + ": " + *message);
  return ClientError(Kind::response, status, text + ".");
}

std::optional<std::string> ClientError::refusalMessage(std::string_view body) {
  if (body.empty() || body.size() > kLongestBody || body.front() != '{') return std::nullopt;
  auto v = json::tryParse(body);
  if (!v || !v->is_object()) return std::nullopt;
  std::optional<std::string> found;
  try {
    found = json::Reader(*v).opt<std::string>("message");
  } catch (const std::exception&) {
    return std::nullopt;  // a message that is no string says nothing
  }
  if (!found) return std::nullopt;
  std::string message = text::trimWhitespaceAndNewlines(*found);
  if (message.empty()) return std::nullopt;
  if (message.size() > kLongestMessage)
    message = text::sanitizeUtf8(std::string_view(message).substr(0, kLongestMessage)) + "\u2026";
  return message;
}

ClientError ClientError::unavailable() {
  return ClientError(Kind::unavailable, 0,
                     "The Tarnwick service isn't running. Start it with: tarnwick install-service");
}

ClientError ClientError::invalidResponse() {
  return ClientError(Kind::invalidResponse, 0, "The Tarnwick service sent an invalid response.");
}

namespace {

// Characters that cannot stand in a URL as written (RFC 3986): they would be re-encoded or refused by
// the platform's URL parser, so the address "could not be formed".
bool formsURL(std::string_view path) {
  for (unsigned char c : path) {
    if (c <= 0x20 || c >= 0x7f) return false;
    switch (c) {
      case '"':
      case '<':
      case '>':
      case '\\':
      case '^':
      case '`':
      case '{':
      case '|':
      case '}':
        return false;
      default:
        break;
    }
  }
  return true;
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

  HTTPRequest r;
  r.method = std::string(method);
  r.target = std::string(path);
  r.headers = {{"authorization", "Bearer " + config_.token}, {"content-type", "application/json"}};
  r.body = body.value_or("");
  HTTPResponse answer = transport_ ? transport_(r) : overNetwork(std::move(r), timeoutSeconds, cancel);
  if (!isSuccess(answer.status)) throw ClientError::response(answer.status, answer.body);
  return std::move(answer.body);
}

HTTPResponse ServiceClient::overNetwork(HTTPRequest request, double timeoutSeconds, const CancelToken& cancel) const {
  // As in an address: a fragment names a part of the answer and is never sent.
  request.target.resize(std::min(request.target.find('#'), request.target.size()));
  loopback::Deadline deadline = loopback::kNoDeadline;
  if (std::isfinite(timeoutSeconds) && timeoutSeconds > 0 && timeoutSeconds < 1e9)
    deadline = std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                                      std::chrono::duration<double>(std::max(timeoutSeconds, 0.001)));
  try {
    HTTPResponse answer = loopback::exchange(config_.port, request, deadline, cancel);
    if (cancel.cancelled()) throw Cancelled();
    return answer;
  } catch (const loopback::Error& e) {
    if (cancel.cancelled()) throw Cancelled();
    if (e.kind() == loopback::Error::Kind::notHTTP) throw ClientError::invalidResponse();
    throw ClientError::unavailable();
  }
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
