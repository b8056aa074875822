#pragma once
// The one check of a project folder named by the phone: a path is standardized and must then equal,
// as text, one of the folders the phone is offered (Sessions::projectFolders, standardized too).
#include <asio/awaitable.hpp>
#include <optional>
#include <string>

#include "chats/ChatReading.hpp"

namespace tarnwick {

class Sessions;

namespace projectFolders {

using Folder = ChatReading::StartOptions::Folder;

// The offered folder at `path`; nothing when none is there.
asio::awaitable<std::optional<Folder>> atPath(Sessions& sessions, std::string path);
// By path when one is given (the name is then not looked at), else by its exact name; nothing for
// neither or no match.
asio::awaitable<std::optional<Folder>> find(Sessions& sessions, std::optional<std::string> path,
                                            std::optional<std::string> name);

}  // namespace projectFolders
}  // namespace tarnwick
