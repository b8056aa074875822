#include "tui/KeyDecoder.hpp"

#include <algorithm>
#include <charconv>
#include <cstring>

#include "base/Text.hpp"

namespace tarnwick::tui {

namespace {

constexpr std::string_view kPasteStart = "\x1b[200~";
constexpr std::string_view kPasteEnd = "\x1b[201~";

bool endsWithModifier(std::string_view p) { return !p.empty() && (p.back() == '3' || p.back() == '5'); }

// The key of a complete CSI or SS3 sequence, if it has one.
std::optional<Key> sequenceKey(char final, std::string_view p) {
  switch (final) {
    case 'A':
      return keys::Up{};
    case 'B':
      return keys::Down{};
    case 'C':
      if (endsWithModifier(p)) return keys::WordRight{};
      return keys::Right{};
    case 'D':
      if (endsWithModifier(p)) return keys::WordLeft{};
      return keys::Left{};
    case 'H':
      return keys::Home{};
    case 'F':
      return keys::End{};
    case '~':
      if (p == "5") return keys::PageUp{};
      if (p == "6") return keys::PageDown{};
      if (p == "3") return keys::Delete{};
      if (p == "1" || p == "7") return keys::Home{};
      if (p == "4" || p == "8") return keys::End{};
      return keys::Esc{};
    case 'M':
    case 'm': {
      if (p.substr(0, 3) == "<64") return keys::Wheel{-3};
      if (p.substr(0, 3) == "<65") return keys::Wheel{3};
      if (final != 'M' || p.substr(0, 3) != "<0;") return std::nullopt;
      std::vector<int> numbers;
      std::string_view rest = p.substr(3);
      while (!rest.empty()) {
        size_t semi = rest.find(';');
        std::string_view part = rest.substr(0, semi);
        rest = semi == std::string_view::npos ? std::string_view() : rest.substr(semi + 1);
        if (part.empty()) continue;
        int value = 0;
        auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), value);
        if (ec == std::errc() && end == part.data() + part.size()) numbers.push_back(value);
      }
      if (numbers.size() != 2) return std::nullopt;
      return keys::Click{numbers[0] - 1, numbers[1] - 1};
    }
    default:
      return std::nullopt;
  }
}

// CR LF and lone CR become LF, in place, a run between CRs at a time.
void crToLf(std::string& s) {
  size_t w = 0, r = 0;
  while (r < s.size()) {
    const void* cr = std::memchr(s.data() + r, '\r', s.size() - r);
    size_t end = cr ? static_cast<size_t>(static_cast<const char*>(cr) - s.data()) : s.size();
    if (w != r) std::memmove(s.data() + w, s.data() + r, end - r);
    w += end - r;
    r = end;
    if (!cr) break;
    s[w++] = '\n';
    ++r;
    if (r < s.size() && s[r] == '\n') ++r;
  }
  s.resize(w);
}

// The longest tail of `s` that begins the paste end marker.
size_t markerPrefixTail(std::string_view s) {
  for (size_t k = std::min(s.size(), kPasteEnd.size() - 1); k > 0; --k)
    if (s.substr(s.size() - k) == kPasteEnd.substr(0, k)) return k;
  return 0;
}

}  // namespace

std::string describe(const Key& key) {
  return std::visit(
      [](const auto& k) -> std::string {
        using K = std::decay_t<decltype(k)>;
        if constexpr (std::is_same_v<K, keys::Char>) return "char(" + k.ch + ")";
        if constexpr (std::is_same_v<K, keys::Ctrl>) return std::string("ctrl(") + k.letter + ")";
        if constexpr (std::is_same_v<K, keys::Wheel>) return "wheel(" + std::to_string(k.delta) + ")";
        if constexpr (std::is_same_v<K, keys::Paste>) return "paste(" + k.text + ")";
        if constexpr (std::is_same_v<K, keys::Click>)
          return "click(" + std::to_string(k.x) + "," + std::to_string(k.y) + ")";
        if constexpr (std::is_same_v<K, keys::TabNumber>) return "tabNumber(" + std::to_string(k.index) + ")";
        if constexpr (std::is_same_v<K, keys::Enter>) return "enter";
        if constexpr (std::is_same_v<K, keys::Newline>) return "newline";
        if constexpr (std::is_same_v<K, keys::Tab>) return "tab";
        if constexpr (std::is_same_v<K, keys::Backspace>) return "backspace";
        if constexpr (std::is_same_v<K, keys::Delete>) return "delete";
        if constexpr (std::is_same_v<K, keys::Esc>) return "esc";
        if constexpr (std::is_same_v<K, keys::Up>) return "up";
        if constexpr (std::is_same_v<K, keys::Down>) return "down";
        if constexpr (std::is_same_v<K, keys::Left>) return "left";
        if constexpr (std::is_same_v<K, keys::Right>) return "right";
        if constexpr (std::is_same_v<K, keys::WordLeft>) return "wordLeft";
        if constexpr (std::is_same_v<K, keys::WordRight>) return "wordRight";
        if constexpr (std::is_same_v<K, keys::Home>) return "home";
        if constexpr (std::is_same_v<K, keys::End>) return "end";
        if constexpr (std::is_same_v<K, keys::PageUp>) return "pageUp";
        if constexpr (std::is_same_v<K, keys::PageDown>) return "pageDown";
        return "?";
      },
      key);
}

void KeyDecoder::addToPaste(std::string_view bytes) {
  if (pasteFull_ || bytes.empty()) return;
  size_t room = kLargestPaste - paste_.size();
  // A large paste gets its whole room at once: the pages are only used as it fills them, and it is
  // never copied to grow.
  if (paste_.size() + bytes.size() > (64u << 10) && paste_.capacity() < kLargestPaste) paste_.reserve(kLargestPaste);
  paste_.append(bytes.substr(0, std::min(bytes.size(), room)));
  if (bytes.size() >= room) pasteFull_ = true;
}

void KeyDecoder::takePaste(std::vector<Key>& out) {
  // The gathered bytes become the text without a copy when they are UTF-8 (CR and LF are ASCII, so
  // the order of the two steps does not matter).
  crToLf(paste_);
  if (!text::isValidUtf8(paste_)) paste_ = text::sanitizeUtf8(paste_);
  out.push_back(keys::Paste{std::move(paste_)});
  paste_ = std::string();
  inPaste_ = false;
  pasteFull_ = false;
}

void KeyDecoder::decode(bool final, std::vector<Key>& out) {
  const std::string& s = pending_;
  const size_t n = s.size();
  size_t i = 0;
  auto gather = [&](size_t from, size_t to) {
    if (to > from) addToPaste(std::string_view(s).substr(from, to - from));
  };
  while (i < n) {
    if (inPaste_) {
      size_t end = s.find(kPasteEnd, i);
      if (end != std::string::npos) {
        gather(i, end);
        i = end + kPasteEnd.size();
        takePaste(out);
        continue;
      }
      size_t keep = final ? 0 : markerPrefixTail(std::string_view(s).substr(i));
      gather(i, n - keep);
      i = n - keep;
      break;
    }
    // An unfinished sequence longer than any real one is decoded as it stands.
    const bool last = final || n - i > kLongestSequence;
    const unsigned char b = static_cast<unsigned char>(s[i]);
    if (b == 0x08 || b == 0x7F) {
      out.push_back(keys::Backspace{});
      ++i;
      continue;
    }
    if (b == 0x09) {
      out.push_back(keys::Tab{});
      ++i;
      continue;
    }
    if (b == 0x0A || b == 0x0D) {
      out.push_back(keys::Enter{});
      ++i;
      continue;
    }
    if (b >= 0x01 && b <= 0x1A) {
      out.push_back(keys::Ctrl{static_cast<char>(b + 0x60)});
      ++i;
      continue;
    }
    if (b == 0x1B) {
      if (std::string_view(s).substr(i, kPasteStart.size()) == kPasteStart) {
        inPaste_ = true;
        pasteFull_ = false;
        paste_.clear();
        i += kPasteStart.size();
        continue;
      }
      if (i + 1 == n) {
        if (!last) break;
        out.push_back(keys::Esc{});
        ++i;
        continue;
      }
      const char x = s[i + 1];
      if (x == 0x0D) {
        out.push_back(keys::Newline{});
        i += 2;
      } else if (x >= '1' && x <= '9') {
        out.push_back(keys::TabNumber{x - '1'});
        i += 2;
      } else if (x == 0x7F) {
        out.push_back(keys::Ctrl{'w'});
        i += 2;
      } else if (x == 'b') {
        out.push_back(keys::WordLeft{});
        i += 2;
      } else if (x == 'f') {
        out.push_back(keys::WordRight{});
        i += 2;
      } else if (x == '[' || x == 'O') {
        size_t j = i + 2;
        while (j < n && !(s[j] >= 0x40 && s[j] <= 0x7E && s[j] != '[')) ++j;
        if (j == n) {
          if (!last) break;
          i = n;  // cut by the end of the input: no key
          break;
        }
        if (auto key = sequenceKey(s[j], std::string_view(s).substr(i + 2, j - (i + 2)))) out.push_back(*key);
        i = j + 1;
      } else {
        out.push_back(keys::Esc{});
        i += 1;
      }
      continue;
    }
    size_t len = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 1;
    if (i + len > n && !last) break;
    std::string_view bytes = std::string_view(s).substr(i, std::min(len, n - i));
    if (text::isValidUtf8(bytes)) out.push_back(keys::Char{std::string(bytes)});
    i += len;
  }
  pending_.erase(0, std::min(i, n));
  // The input ended inside a paste: what came is the paste.
  if (final && inPaste_) takePaste(out);
}

std::vector<Key> KeyDecoder::feed(std::string_view bytes, double now) {
  std::vector<Key> out = expire(now);
  if (bytes.empty()) return out;
  // The body of a paste goes straight to it: a large paste is copied once, not twice.
  if (inPaste_ && pending_.empty()) {
    size_t end = bytes.find(kPasteEnd);
    size_t body = end != std::string_view::npos ? end : bytes.size() - markerPrefixTail(bytes);
    addToPaste(bytes.substr(0, body));
    since_ = now;
    if (end == std::string_view::npos) {
      pending_.assign(bytes.substr(body));
      return out;
    }
    takePaste(out);
    bytes.remove_prefix(end + kPasteEnd.size());
    if (bytes.empty()) return out;
  }
  pending_.append(bytes);
  since_ = now;
  decode(false, out);
  return out;
}

std::vector<Key> KeyDecoder::expire(double now) {
  std::vector<Key> out;
  if (!waiting() || now - since_ <= (inPaste_ ? kPasteSilence : kLoneEscape)) return out;
  decode(true, out);
  return out;
}

double KeyDecoder::deadline() const { return since_ + (inPaste_ ? kPasteSilence : kLoneEscape); }

std::vector<Key> KeyDecoder::decodeRead(std::string_view bytes) {
  KeyDecoder d;
  std::vector<Key> out;
  d.pending_.assign(bytes);
  d.decode(true, out);
  return out;
}

}  // namespace tarnwick::tui
