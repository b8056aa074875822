#include "connect/ConnectionKind.hpp"

#include "connect/Candidates.hpp"

namespace tarnwick::connect::connectionKind {

std::string_view text(ConnectionKind kind) {
  switch (kind) {
    case ConnectionKind::direct:
      return "direct";
    case ConnectionKind::relay:
      return "relay";
    case ConnectionKind::overlay:
      return "overlay";
    case ConnectionKind::unknown:
      break;
  }
  return "unknown";
}

std::optional<ConnectionKind> parse(std::string_view t) {
  for (auto k : {ConnectionKind::direct, ConnectionKind::relay, ConnectionKind::overlay, ConnectionKind::unknown})
    if (text(k) == t) return k;
  return std::nullopt;
}

std::optional<std::string> type(std::string_view candidate) {
  auto p = candidates::pieces(candidate);
  for (size_t i = 0; i < p.size(); ++i) {
    if (p[i] != "typ") continue;
    if (i + 1 == p.size()) return std::nullopt;
    return std::string(p[i + 1]);
  }
  return std::nullopt;
}

ConnectionKind from(std::string_view remoteCandidate) {
  auto t = type(remoteCandidate);
  if (!t) return ConnectionKind::unknown;
  auto a = candidates::address(remoteCandidate);
  if (a && candidates::isOverlay(*a)) return ConnectionKind::overlay;
  if (*t == "relay") return ConnectionKind::relay;
  return ConnectionKind::direct;
}

ConnectionKind combined(std::string_view ourRemote, const std::optional<std::string>& theirRemote) {
  ConnectionKind ours = from(ourRemote);
  std::optional<ConnectionKind> theirs;
  if (theirRemote) theirs = from(*theirRemote);
  auto either = [&](ConnectionKind k) { return ours == k || (theirs && *theirs == k); };
  if (either(ConnectionKind::overlay)) return ConnectionKind::overlay;
  if (either(ConnectionKind::relay)) return ConnectionKind::relay;
  if (either(ConnectionKind::unknown)) return ConnectionKind::unknown;
  return ConnectionKind::direct;
}

}  // namespace tarnwick::connect::connectionKind
