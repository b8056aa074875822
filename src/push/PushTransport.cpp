#include "push/PushTransport.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>

#include "base/Actor.hpp"
#include "base/Json.hpp"
#include "client/Outbound.hpp"

namespace tarnwick {

namespace {

// One blocking exchange. Throws PushTransportError.
outbound::Response perform(const PushRequest& request, const PushTransportSettings& settings) {
  outbound::Request r;
  r.url = request.url;
  r.method = request.method;
  r.headers = request.headers;
  r.body = request.body;
  r.protocols = "https";
  r.timeout = std::chrono::milliseconds(static_cast<long>(std::ceil(std::max(0.001, request.timeout) * 1000)));
  // Apple's service speaks nothing but HTTP/2.
  r.http2 = true;
  r.caBundle = settings.caBundle;
  r.cancel = settings.cancel;
  try {
    return outbound::perform(r);
  } catch (const outbound::Error& e) {
    throw PushTransportError(e.what());
  }
}

// The "reason" text of a JSON object body, when it has one.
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

}  // namespace

asio::awaitable<APNSResponse> ApplePushTransport::send(PushRequest request) {
  // A named function object, not a temporary inside the co_await: GCC 12 destroys such temporaries twice.
  auto work = [request = std::move(request), settings = settings_] { return perform(request, settings); };
  outbound::Response answer = co_await offload(blocking_, std::move(work));
  co_return APNSResponse{answer.status, reasonOf(answer.body)};
}

asio::awaitable<int> HTTPSRelayTransport::send(PushRequest request) {
  auto work = [request = std::move(request), settings = settings_] { return perform(request, settings); };
  outbound::Response answer = co_await offload(blocking_, std::move(work));
  co_return answer.status;
}

}  // namespace tarnwick
