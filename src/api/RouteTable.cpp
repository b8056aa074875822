#include "api/RouteTable.hpp"

#include <stdexcept>

#include "core/Models.hpp"

namespace tarnwick {

namespace {

constexpr std::string_view kAnyPiece = "{}";
constexpr std::string_view kAgentPiece = "{agent}";

bool isHole(std::string_view piece) { return piece == kAnyPiece || piece == kAgentPiece; }

bool pieceMatches(const std::string& pattern, const std::string& piece) {
  if (pattern == kAnyPiece) return true;
  if (pattern == kAgentPiece) return agentFromName(piece).has_value();
  return pattern == piece;
}

}  // namespace

std::vector<std::string> splitPath(std::string_view path) {
  std::vector<std::string> out;
  size_t start = 0;
  while (true) {
    size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) {
      out.emplace_back(path.substr(start));
      return out;
    }
    out.emplace_back(path.substr(start, slash - start));
    start = slash + 1;
  }
}

void RouteTable::add(std::string_view method, std::string_view pattern, Handler handler) {
  if (!handler || pattern.empty() || pattern.front() != '/')
    throw std::logic_error("bad route " + std::string(pattern));
  auto pieces = splitPath(pattern);
  bool holes = false;
  for (const auto& p : pieces) holes = holes || isHole(p);
  if (!holes) {
    if (!fixed_.emplace(std::pair{std::string(method), std::string(pattern)}, std::move(handler)).second)
      throw std::logic_error("route registered twice: " + std::string(method) + " " + std::string(pattern));
    return;
  }
  for (const auto& existing : patterns_) {
    if (existing.method == method && existing.text == pattern)
      throw std::logic_error("route registered twice: " + std::string(method) + " " + std::string(pattern));
  }
  patterns_.push_back(Pattern{std::string(method), std::string(pattern), std::move(pieces), std::move(handler)});
}

const RouteTable::Handler* RouteTable::find(std::string_view method, std::string_view path,
                                            const std::vector<std::string>& components) const {
  if (auto it = fixed_.find(std::pair{std::string(method), std::string(path)}); it != fixed_.end()) return &it->second;
  for (const auto& p : patterns_) {
    if (p.method != method || p.pieces.size() != components.size()) continue;
    bool all = true;
    for (size_t i = 0; all && i < components.size(); ++i) all = pieceMatches(p.pieces[i], components[i]);
    if (all) return &p.handler;
  }
  return nullptr;
}

}  // namespace tarnwick
