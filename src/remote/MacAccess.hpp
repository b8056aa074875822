#pragma once
// Which of the three permissions the phone's screen work needs the service holds, and the settings
// pane that grants each. Nothing is kept: every answer is checked afresh.
//   screen:  the displays can be captured (the capture source's check);
//   control: input can be posted (the capture source's check);
//   files:   the home folder opens and lists (there is no privacy database to read here).
#include <asio/awaitable.hpp>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/Actor.hpp"
#include "base/JsonFields.hpp"
#include "platform/CaptureSource.hpp"
#include "platform/Workspace.hpp"

namespace tarnwick::remote {

class MacAccess {
 public:
  struct Status {
    bool control = false;
    bool files = false;
    bool screen = false;

    static constexpr auto jsonFields =
        json::fields(json::field("control", &Status::control), json::field("files", &Status::files),
                     json::field("screen", &Status::screen));
  };

  // How long the opener may take.
  static constexpr double kOpenLimit = 10;

  MacAccess(Executor blocking, std::shared_ptr<platform::CaptureSource> source,
            std::shared_ptr<const platform::Workspace> workspace);

  // The address of the pane a key names ("screen", "control", "files", letter case counting).
  static std::optional<std::string_view> pane(std::string_view which);
  // Whether the folder opens and lists.
  static bool listable(const std::filesystem::path& folder);

  asio::awaitable<Status> status(std::filesystem::path home) const;
  // Opens the pane through the desktop and waits for the opener (its status is not looked at). A key
  // that names no pane is ServiceError::badRequest before anything runs; an opener that cannot be
  // started is its failure.
  asio::awaitable<void> open(std::string which) const;

 private:
  Executor blocking_;
  std::shared_ptr<platform::CaptureSource> source_;
  std::shared_ptr<const platform::Workspace> workspace_;
};

}  // namespace tarnwick::remote
