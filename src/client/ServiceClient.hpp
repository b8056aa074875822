#pragma once
// How every mode other than the service itself (command line, hooks, MCP server, terminal client)
// reaches the service: the loopback HTTP API with the configuration's master key. Synchronous, one
// loopback exchange per call (nothing pooled, no cookies, no proxy, redirects never followed), so
// any number of threads may share one client. Setting a call's CancelToken aborts its transfer
// (within a tenth of a second) and stops a wait before its next request; the call then throws
// Cancelled.
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "client/CancelToken.hpp"
#include "core/Config.hpp"
#include "core/Models.hpp"
#include "http/HTTPRequest.hpp"
#include "http/HTTPResponse.hpp"

namespace tarnwick {

// The client's failures. what() is the text shown to the developer unchanged.
class ClientError : public std::runtime_error {
 public:
  enum class Kind { response, unavailable, invalidResponse };

  // A non-2xx answer; the "message" of its JSON body, when there is one, ends the text.
  static ClientError response(int status, std::string_view body = {});
  static ClientError unavailable();
  static ClientError invalidResponse();

  Kind kind() const { return kind_; }
  // The HTTP status of a `response` failure; 0 otherwise.
  int status() const { return status_; }

  // The "message" string of an error body, trimmed and cut to a readable length; nothing otherwise.
  static std::optional<std::string> refusalMessage(std::string_view body);
  static constexpr size_t kLongestBody = 65'536;
  static constexpr size_t kLongestMessage = 2'000;

  friend bool operator==(const ClientError& a, const ClientError& b) {
    return a.kind_ == b.kind_ && a.status_ == b.status_;
  }

 private:
  ClientError(Kind kind, int status, const std::string& text)
      : std::runtime_error(text), kind_(kind), status_(status) {}
  Kind kind_;
  int status_;
};

class ServiceClient {
 public:
  // Replaces the network when present: gets the request (target, lower-case "authorization" and
  // "content-type", body) and returns the service's answer; its own exceptions pass through.
  using Transport = std::function<HTTPResponse(const HTTPRequest&)>;

  // Seconds given to each request of create and wait: longer than the 60 s the service holds a wait.
  static constexpr double kLongTimeout = 130;

  explicit ServiceClient(Config config, Transport transport = {});

  const Config& config() const { return config_; }

  // One request to `path` (must begin "/v1/", may carry a query). Returns the body of a 2xx answer.
  // Throws ClientError, or Cancelled when `cancel` is set.
  std::string request(std::string_view method, std::string_view path, const std::optional<std::string>& body,
                      double timeoutSeconds, const CancelToken& cancel = {}) const;

  // POST /v1/ask or /v1/notify; returns the item the service made (or, for a repeated notification,
  // the earlier one). Throws ClientError, Cancelled, EncodeError or DecodeError.
  Item create(const CreateRequest& request, Item::Kind kind, const CancelToken& cancel = {}) const;

  // Returns `item` at once when it no longer waits; otherwise long-polls the service until it is
  // answered or expires. A failed request ends the wait (no retry).
  Item wait(const Item& item, const CancelToken& cancel = {}) const;

 private:
  HTTPResponse overNetwork(HTTPRequest request, double timeoutSeconds, const CancelToken& cancel) const;

  Config config_;
  Transport transport_;
};

}  // namespace tarnwick
