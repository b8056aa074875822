#pragma once
// Which requests become WebSocket streams: a live screen viewer (/v1/screen/live) or a phone
// terminal stream (/v1/terminals/{id}/live), and the checks a terminal upgrade must pass before
// anyone is authenticated.
#include <optional>

#include "http/HTTPRequest.hpp"
#include "http/Target.hpp"
#include "http/WebSocket.hpp"

namespace tarnwick {

// Decides what a parsed request is, in this order (`target` is the request's target as parsed once
// by the router, none when it does not parse):
//  - terminal: GET, "upgrade" equal to "websocket" in any letter case, and a target whose decoded
//    path is exactly /v1/terminals/{id}/live. It must then carry a "sec-websocket-key" that is
//    standard base64 of exactly 16 bytes, "sec-websocket-version" "13", and an "after" that reads
//    as a whole number of at least 0 (no item or an item without "=" means 0, an empty value is
//    refused); otherwise this throws ServiceError::badRequest.
//  - screen: GET, a target (query included) beginning with "/v1/screen/live", "upgrade" equal to
//    "websocket" in any letter case, and any "sec-websocket-key". Nothing else is examined.
//  - nothing: every other request, which the route table serves.
// The "connection" header is not examined by either kind.
std::optional<websocket::Upgrade> upgradeFor(const HTTPRequest& request, const std::optional<TargetComponents>& target);

}  // namespace tarnwick
