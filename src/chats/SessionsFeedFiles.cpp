// What the feed reads of a transcript file besides its records: where a Codex fork came from and
// where the last complete line ends.
#include <algorithm>
#include <cstring>

#include "chats/Sessions.hpp"

namespace tarnwick {

namespace {

constexpr int64_t kForkHead = 524'288;
constexpr int64_t kLineEndLook = 65'536;

// 36 characters of lower-case hex digits and dashes.
bool isForkID(std::string_view id) {
  return id.size() == 36 && std::all_of(id.begin(), id.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || c == '-';
         });
}

}  // namespace

std::optional<std::string> Sessions::codexForkedFrom(const Path& url) {
  auto head = read(url, 0, kForkHead);
  // The first record: the first complete line that is a JSON object.
  std::optional<json::Value> first;
  std::string_view rest = head.data;
  for (size_t nl; !first && (nl = rest.find('\n')) != std::string_view::npos; rest.remove_prefix(nl + 1)) {
    auto value = json::tryParse(rest.substr(0, nl));
    if (value && value->is_object()) first = std::move(value);
  }
  if (!first) return std::nullopt;
  auto type = first->find("type");
  if (type == first->end() || !type->is_string() || *type != "session_meta") return std::nullopt;
  auto payload = first->find("payload");
  if (payload == first->end() || !payload->is_object()) return std::nullopt;
  auto id = payload->find("forked_from_id");
  if (id == payload->end() || !id->is_string()) return std::nullopt;
  const auto& text = id->get_ref<const std::string&>();
  if (!isForkID(text)) return std::nullopt;
  return text;
}

int64_t Sessions::lastLineEnd(const Path& url, int64_t upTo) {
  int64_t from = std::max<int64_t>(0, upTo - kLineEndLook);
  auto slice = read(url, from, std::min(upTo, kLineEndLook));
  size_t nl = slice.data.rfind('\n');
  if (nl == std::string::npos) return from;
  return from + static_cast<int64_t>(nl) + 1;
}

}  // namespace tarnwick
