#include "api/ProjectFolders.hpp"

#include "base/Files.hpp"
#include "chats/Sessions.hpp"

namespace tarnwick::projectFolders {

asio::awaitable<std::optional<Folder>> atPath(Sessions& sessions, std::string path) {
  auto folder = co_await find(sessions, std::move(path), std::nullopt);
  co_return folder;
}

asio::awaitable<std::optional<Folder>> find(Sessions& sessions, std::optional<std::string> path,
                                            std::optional<std::string> name) {
  if (!path && !name) co_return std::nullopt;
  auto folders = co_await sessions.projectFolders();
  std::optional<std::string> wanted;
  if (path) wanted = files::standardize(*path);
  for (auto& folder : folders) {
    if (wanted ? files::standardize(folder.path) == *wanted : folder.name == *name) co_return std::move(folder);
  }
  co_return std::nullopt;
}

}  // namespace tarnwick::projectFolders
