#include "chats/CursorChats.hpp"

#include "platform/FileTree.hpp"

namespace tarnwick {

std::vector<CursorChats::Chat> CursorChats::list(const Path&, double, Date) { return {}; }

std::optional<CursorChats::Chat> CursorChats::find(const Path&, std::string_view) { return std::nullopt; }

std::vector<CursorChats::Row> CursorChats::messages(const Chat&, std::optional<int64_t>, std::optional<int64_t>) {
  return {};
}

std::vector<FeedEntry> CursorChats::entries(const Row&) { return {}; }

std::optional<Date> CursorChats::modified(const Path& folder) {
  std::optional<Date> latest;
  for (const char* name : {"store.db", "store.db-wal"}) {
    auto a = platform::attributesOf(folder / name, true);
    if (a && a->modifiedAt && (!latest || *a->modifiedAt > *latest)) latest = a->modifiedAt;
  }
  return latest;
}

}  // namespace tarnwick
