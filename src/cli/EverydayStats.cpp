// `stats`: how much the phone companion was used in the last day or week, counted from the
// program's own files on this Mac. No request is made; a missing, unreadable or malformed source
// counts zero. The logs grow without bound, so they are read in pieces, never whole.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <functional>

#include "base/Files.hpp"
#include "base/Text.hpp"
#include "cli/Everyday.hpp"
#include "cli/Report.hpp"
#include "transcripts/RecordFields.hpp"

namespace tarnwick::everyday {

namespace {

// A time as these files write it: without fractional seconds first, then with them.
std::optional<Date> timeOf(std::string_view text) {
  if (auto d = Date::parseInternet(text, Date::Fractions::refused)) return d;
  return Date::parseInternet(text, Date::Fractions::required);
}

// Calls `line` for every non-empty line of the file; a missing or unreadable file has none.
void eachLine(const fs::path& path, const std::function<void(std::string_view)>& line) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  std::string carry;
  char buffer[1 << 16];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    std::string_view chunk(buffer, static_cast<size_t>(n));
    size_t start = 0;
    for (size_t end = chunk.find('\n'); end != std::string_view::npos; end = chunk.find('\n', start)) {
      std::string_view piece = chunk.substr(start, end - start);
      if (!carry.empty()) {
        carry.append(piece);
        line(carry);
        carry.clear();
      } else if (!piece.empty()) {
        line(piece);
      }
      start = end + 1;
    }
    carry.append(chunk.substr(start));
  }
  if (!carry.empty()) line(carry);
  ::close(fd);
}

size_t receiptsSince(const fs::path& folder, Date since) {
  DIR* dir = ::opendir(folder.c_str());
  if (!dir) return 0;
  size_t count = 0;
  const int dfd = ::dirfd(dir);
  while (const dirent* entry = ::readdir(dir)) {
    std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    struct stat st {};
    // An entry whose time cannot be read is from the distant past.
    if (::fstatat(dfd, entry->d_name, &st, 0) != 0) continue;
    Date modified = Date::fromMicros(static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000 + st.st_mtim.tv_nsec / 1000);
    if (modified > since) ++count;
  }
  ::closedir(dir);
  return count;
}

struct Inbox {
  size_t asked = 0, answered = 0, notifications = 0, builds = 0;
};

Inbox inboxSince(const fs::path& file, Date since) {
  Inbox out;
  auto bytes = files::read(file);
  if (!bytes) return out;
  auto items = json::tryParse(*bytes);
  if (!items || !fields::isListOfObjects(&*items)) return out;
  for (const auto& item : *items) {
    const std::string* created = fields::textOf(item, "createdAt");
    auto when = created ? timeOf(*created) : std::nullopt;
    if (!when || *when <= since) continue;
    const json::Value* build = fields::member(item, "build");
    const json::Value* answer = fields::member(item, "answer");
    if (build && !build->is_null()) {
      ++out.builds;
    } else if (fields::textIs(item, "kind", "ask")) {
      ++out.asked;
      if (answer && !answer->is_null()) ++out.answered;
    } else {
      ++out.notifications;
    }
  }
  return out;
}

}  // namespace

void stats(const std::vector<std::string>& rest, const fs::path& home) {
  const bool today = std::find(rest.begin(), rest.end(), "--today") != rest.end();
  const Date since = SystemClock().now().addingSeconds(-(today ? 1 : 7) * 86400.0);
  const fs::path state = home / ".tarnwick";

  size_t typed = 0;
  eachLine(state / "live-sent.log", [&](std::string_view line) {
    auto when = timeOf(line);
    if (when && *when > since) ++typed;
  });
  size_t messages = receiptsSince(state / "chat-receipts", since);
  Inbox inbox = inboxSince(state / "items.json", since);
  size_t installed = 0;
  // The tunnel log moves its older half aside to "connect.log.1"; both count.
  auto countRelayed = [&](std::string_view line) {
    if (line.find("relayed") == std::string_view::npos || line.find("for install") == std::string_view::npos) return;
    // The first 20 characters: a time without fractional seconds.
    std::string_view head = line.substr(0, 20);
    bool ascii = std::all_of(head.begin(), head.end(), [](char c) { return c >= 0x20 && c < 0x7f; });
    std::string first = ascii ? std::string(head) : text::prefix(line, 20);
    auto when = timeOf(first);
    if (when && *when > since) ++installed;
  };
  eachLine(state / "connect.log.1", countRelayed);
  eachLine(state / "connect.log", countRelayed);

  const std::string dot = " \u00B7 ";
  std::string out = dim(today ? "today" : "last 7 days") + "\n";
  out += "  from your phone   " + std::to_string(messages) + " messages to agents" + dot + std::to_string(typed) +
         " typed into running terminals\n";
  out += "  questions         " + std::to_string(inbox.asked) + " asked" + dot + std::to_string(inbox.answered) +
         " answered\n";
  out += "  notifications     " + std::to_string(inbox.notifications) + "\n";
  out += "  builds            " + std::to_string(inbox.builds) + " published" + dot + std::to_string(installed) +
         " installed away from home\n";
  out += dim("  counted on this Mac from Tarnwick's own records; nothing leaves it");
  report::out(out);
}

}  // namespace tarnwick::everyday
