#include "chats/ChatReceipts.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

namespace tarnwick::chatReceipts {

size_t prune(const std::filesystem::path& home, Date now) {
  const std::filesystem::path folder = home / ".tarnwick" / "chat-receipts";
  std::vector<std::pair<Date, std::string>> receipts;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    // Temporaries of unfinished writes (".<name>.<random>.tmp") are the start's other cleaning.
    if (name.starts_with(".") || !name.ends_with(".json")) continue;
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    receipts.emplace_back(Date::fromSeconds(static_cast<double>(st.st_mtim.tv_sec)), it->path().string());
  }
  std::sort(receipts.begin(), receipts.end());
  const Date expired = now.addingSeconds(-kKeptWithin);
  const Date inUse = now.addingSeconds(-kInUseWithin);
  size_t removed = 0;
  for (size_t i = 0; i < receipts.size(); ++i) {
    const auto& [when, path] = receipts[i];
    const bool over = receipts.size() - i > kMostReceipts;
    if (when >= inUse || (when >= expired && !over)) break;
    if (::unlink(path.c_str()) == 0) ++removed;
  }
  return removed;
}

}  // namespace tarnwick::chatReceipts
