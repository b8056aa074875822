#pragma once
// Text operations on ICE candidates ("a=candidate:" lines) and on the session descriptions that carry
// them: keeping the developer's overlay network (Tailscale's ranges) and, on request, IPv6 out of an
// offer or answer, and a short masked form of a candidate for the event log. Lines are split at
// "\r\n" only and pieces at spaces (runs count as one); nothing here throws.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarnwick::connect::candidates {

// The connection address (the fifth piece), or nothing when the candidate has fewer than six pieces.
std::optional<std::string> address(std::string_view candidate);

// fd7a:115c:a1e0::/48 (any letter case) or 100.64.0.0/10.
bool isOverlay(std::string_view address);

// Whether the connection address contains ":"; false without one.
bool isIPv6(std::string_view candidate);

std::string removingOverlay(std::string_view sdp);
std::string removingIPv6(std::string_view sdp);

// The candidate lines, in their order.
std::vector<std::string> list(std::string_view sdp);

// "host IPv4 192.168.x.x", "srflx IPv6 2001:db8:85a3:…"; "?" without an address.
std::string summary(std::string_view candidate);

// The pieces of a candidate text: split at spaces, empty pieces dropped.
std::vector<std::string_view> pieces(std::string_view text);

}  // namespace tarnwick::connect::candidates
