#pragma once
// How a connection is routed, told from the remote candidate of its selected pair: directly, through a
// TURN relay, or over the developer's overlay network.
#include <optional>
#include <string>
#include <string_view>

namespace tarnwick::connect {

enum class ConnectionKind { direct, relay, overlay, unknown };

namespace connectionKind {

// "direct", "relay", "overlay", "unknown".
std::string_view text(ConnectionKind kind);
// Exactly those four texts; anything else gives nothing.
std::optional<ConnectionKind> parse(std::string_view text);

// The word after the first "typ" piece (host, srflx, prflx, relay), or nothing.
std::optional<std::string> type(std::string_view candidate);
inline std::optional<std::string> typeName(std::string_view candidate) { return type(candidate); }

// unknown without a type, overlay for an overlay address (whatever the type), relay, else direct.
ConnectionKind from(std::string_view remoteCandidate);

// overlay when either is, else relay, else unknown, else direct.
ConnectionKind combined(std::string_view ourRemote, const std::optional<std::string>& theirRemote);

}  // namespace connectionKind

}  // namespace tarnwick::connect
