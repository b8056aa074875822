#include "connect/Candidates.hpp"

#include <charconv>

#include "base/Text.hpp"
#include "connect/ConnectionKind.hpp"

namespace tarnwick::connect::candidates {

namespace {

constexpr std::string_view kCandidatePrefix = "a=candidate:";

std::vector<std::string_view> splitDropEmpty(std::string_view text, char separator) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find(separator, start);
    if (end == std::string_view::npos) end = text.size();
    if (end > start) out.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

// Split at every "\r\n", keeping empty lines, so that joining gives the text back.
std::vector<std::string_view> sdpLines(std::string_view sdp) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (;;) {
    size_t end = sdp.find("\r\n", start);
    if (end == std::string_view::npos) {
      out.push_back(sdp.substr(start));
      return out;
    }
    out.push_back(sdp.substr(start, end - start));
    start = end + 2;
  }
}

bool readsAsInteger(std::string_view piece, long& value) {
  if (piece.empty()) return false;
  auto [end, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), value);
  return ec == std::errc() && end == piece.data() + piece.size();
}

template <class Test>
std::string removing(std::string_view sdp, Test test) {
  std::string out;
  bool first = true;
  for (std::string_view line : sdpLines(sdp)) {
    if (line.starts_with(kCandidatePrefix)) {
      auto p = pieces(line);
      if (p.size() >= 6 && test(p[4])) continue;
    }
    if (!first) out += "\r\n";
    out += line;
    first = false;
  }
  return out;
}

}  // namespace

std::vector<std::string_view> pieces(std::string_view text) { return splitDropEmpty(text, ' '); }

std::optional<std::string> address(std::string_view candidate) {
  auto p = pieces(candidate);
  if (p.size() < 6) return std::nullopt;
  return std::string(p[4]);
}

bool isOverlay(std::string_view address) {
  std::string lowered = text::asciiLower(address);
  if (lowered.starts_with("fd7a:115c:a1e0:")) return true;
  std::vector<long> numbers;
  for (std::string_view piece : splitDropEmpty(address, '.')) {
    long value = 0;
    if (readsAsInteger(piece, value)) numbers.push_back(value);
  }
  return numbers.size() == 4 && numbers[0] == 100 && numbers[1] >= 64 && numbers[1] <= 127;
}

bool isIPv6(std::string_view candidate) {
  auto a = address(candidate);
  return a && a->find(':') != std::string::npos;
}

std::string removingOverlay(std::string_view sdp) {
  return removing(sdp, [](std::string_view a) { return isOverlay(a); });
}

std::string removingIPv6(std::string_view sdp) {
  return removing(sdp, [](std::string_view a) { return a.find(':') != std::string_view::npos; });
}

std::vector<std::string> list(std::string_view sdp) {
  std::vector<std::string> out;
  for (std::string_view line : sdpLines(sdp))
    if (line.starts_with(kCandidatePrefix)) out.emplace_back(line);
  return out;
}

std::string summary(std::string_view candidate) {
  auto a = address(candidate);
  if (!a) return "?";
  std::string masked;
  std::string family;
  if (a->find(':') == std::string::npos) {
    family = "IPv4";
    auto p = splitDropEmpty(*a, '.');
    for (size_t i = 0; i < p.size() && i < 2; ++i) {
      if (i) masked += '.';
      masked += p[i];
    }
    masked += ".x.x";
  } else {
    family = "IPv6";
    auto p = splitDropEmpty(*a, ':');
    for (size_t i = 0; i < p.size() && i < 3; ++i) {
      if (i) masked += ':';
      masked += p[i];
    }
    masked += ":\u2026";
  }
  auto type = connectionKind::type(candidate);
  return (type ? *type : std::string("?")) + " " + family + " " + masked;
}

}  // namespace tarnwick::connect::candidates
