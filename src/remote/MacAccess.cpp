#include "remote/MacAccess.hpp"

#include <dirent.h>

#include <array>
#include <utility>

#include "core/ServiceError.hpp"

namespace tarnwick::remote {

namespace {

constexpr std::array<std::pair<std::string_view, std::string_view>, 3> kPanes{{
    {"screen", "x-apple.systempreferences:com.apple.preference.security?Privacy_ScreenCapture"},
    {"control", "x-apple.systempreferences:com.apple.preference.security?Privacy_Accessibility"},
    {"files", "x-apple.systempreferences:com.apple.preference.security?Privacy_AllFiles"},
}};

}  // namespace

MacAccess::MacAccess(Executor blocking, std::shared_ptr<platform::CaptureSource> source,
                     std::shared_ptr<const platform::Workspace> workspace)
    : blocking_(std::move(blocking)), source_(std::move(source)), workspace_(std::move(workspace)) {}

std::optional<std::string_view> MacAccess::pane(std::string_view which) {
  for (const auto& [key, address] : kPanes) {
    if (key == which) return address;
  }
  return std::nullopt;
}

bool MacAccess::listable(const std::filesystem::path& folder) {
  DIR* dir = ::opendir(folder.c_str());
  if (!dir) return false;
  errno = 0;
  ::readdir(dir);
  const bool read = errno == 0;
  return ::closedir(dir) == 0 && read;
}

asio::awaitable<MacAccess::Status> MacAccess::status(std::filesystem::path home) const {
  auto source = source_;
  auto check = [source, home] {
    Status s;
    s.screen = source->canSee();
    s.control = source->canControl();
    s.files = listable(home);
    return s;
  };
  auto out = co_await offload(blocking_, std::move(check));
  co_return out;
}

asio::awaitable<void> MacAccess::open(std::string which) const {
  auto address = pane(which);
  if (!address) throw ServiceError::badRequest();
  auto workspace = workspace_;
  auto run = [workspace, url = std::string(*address)] { workspace->open(url, kOpenLimit); };
  co_await offload(blocking_, std::move(run));
}

}  // namespace tarnwick::remote
