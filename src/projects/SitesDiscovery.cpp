#include <algorithm>
#include <charconv>
#include <map>

#include "base/Text.hpp"
#include "projects/Sites.hpp"

namespace tarnwick::sites {

namespace {

constexpr std::array<std::string_view, 14> kServerWords = {"node",    "python", "ruby",  "php",   "java",
                                                           "dotnet",  "bun",    "deno",  "vite",  "next",
                                                           "uvicorn", "hugo",   "caddy", "server"};

}  // namespace

bool isDevelopmentServer(std::string_view process) {
  const std::string name = text::lower(process);
  if (name == "go") return true;
  return std::any_of(kServerWords.begin(), kServerWords.end(),
                     [&](std::string_view word) { return name.find(word) != std::string::npos; });
}

bool isWildcard(std::string_view address) {
  return address == "*" || address == "0.0.0.0" || address == "[::]" || address == "::";
}

bool inTailscaleRange(std::string_view address) {
  std::vector<long> numbers;
  size_t at = 0;
  while (at <= address.size()) {
    size_t dot = address.find('.', at);
    if (dot == std::string_view::npos) dot = address.size();
    std::string_view part = address.substr(at, dot - at);
    at = dot + 1;
    if (part.empty()) continue;
    long value = 0;
    auto r = std::from_chars(part.data(), part.data() + part.size(), value);
    if (r.ec == std::errc() && r.ptr == part.data() + part.size()) numbers.push_back(value);
  }
  return numbers.size() == 4 && numbers[0] == 100 && numbers[1] >= 64 && numbers[1] <= 127;
}

std::vector<LocalListener> listenersOf(const std::vector<platform::Listeners::Socket>& sockets) {
  std::map<int, LocalListener> byPort;
  for (const auto& socket : sockets) {
    if (socket.port < 1) continue;
    LocalListener l{socket.port, socket.process, false, text::lower(socket.address)};
    l.localOnly = !isWildcard(l.address) && !inTailscaleRange(l.address);
    auto [it, added] = byPort.emplace(l.port, l);
    if (!added && it->second.localOnly && !l.localOnly) it->second = std::move(l);
  }
  std::vector<LocalListener> out;
  out.reserve(byPort.size());
  for (auto& [port, l] : byPort) out.push_back(std::move(l));
  return out;
}

std::vector<LocalListener> candidates(const std::vector<LocalListener>& listeners) {
  std::vector<LocalListener> out;
  for (const auto& l : listeners) {
    if (out.size() == kMostProbed) break;
    if (!isDevelopmentServer(l.process)) continue;
    if (std::find(kExcludedPorts.begin(), kExcludedPorts.end(), l.port) != kExcludedPorts.end()) continue;
    out.push_back(l);
  }
  return out;
}

}  // namespace tarnwick::sites
