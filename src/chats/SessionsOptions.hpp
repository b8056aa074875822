#pragma once
// What the composition gives the chat service when it builds it: where its blocking calls run, the
// desktop it opens chats through, the developer-defined agents' chats, and the waits of its runs and
// starts (which tests shorten).
#include <filesystem>
#include <memory>
#include <optional>

#include "base/Actor.hpp"

namespace tarnwick {

class CustomChats;
namespace platform {
class Workspace;
}

struct SessionsOptions {
  // How often and how long a Claude or Codex start and a Codex fork look for their chat.
  struct ChatPolls {
    int startPolls = 60;
    double startPause = 0.15;
    int forkPolls = 80;
    double forkPause = 0.15;
  };
  // How often and how long agyStart and cursorStart look for their chat.
  struct StartPolls {
    int agyPolls = 120;
    double agyPause = 0.25;
    int cursorPolls = 80;
    double cursorPause = 0.15;
  };
  // The waits of runs: the grace between a stop's interrupt and its termination, then until the kill
  // of whatever of the run is left, and for the run's processes to be gone after that; the limit of
  // the Codex queue command and the pkill used for the agent's children.
  struct RunSettings {
    double stopGrace = 3;
    double stopKill = 1;
    double stopSettle = 1;
    double queueLimit = 20;
    std::filesystem::path pkill = "/usr/bin/pkill";
  };

  // The blocking pool that opening a chat on the desktop, command traces' scans and the runs' blocking
  // calls (terminal sockets, pkill, the Codex queue) wait on; none: the service pool beside the strand.
  std::optional<Executor> blocking;
  // The desktop openInApp and openOnMac go through; none: the platform's own.
  std::shared_ptr<const platform::Workspace> workspace;
  // The developer-defined agents' chats; none: no such agents.
  std::shared_ptr<CustomChats> custom;
  ChatPolls chatPolls;
  StartPolls startPolls;
  RunSettings runSettings;
};

}  // namespace tarnwick
