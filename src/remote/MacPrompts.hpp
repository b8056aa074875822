#pragma once
// Tells the phone once about each password or permission prompt of the desktop's own agents (polkit,
// gcr, pinentry, ssh-askpass, the desktop portals) that opens while the prompt alerts are on, so the
// developer can open the screen from the phone and answer it. A step of the service pump.
#include <asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/Actor.hpp"
#include "base/Date.hpp"
#include "core/Models.hpp"
#include "platform/WindowList.hpp"

namespace tarnwick::remote {

class Preferences;

class MacPrompts : public Actor {
 public:
  struct Prompt {
    uint32_t window = 0;
    std::string owner;
    int32_t pid = 0;
    std::string text;
  };
  // Stores the notice and hands it to the phones.
  using Notify = std::function<asio::awaitable<void>(CreateRequest request)>;
  // The desktop's windows now (blocking: run on the blocking pool).
  using Windows = std::function<std::vector<platform::ListedWindow>()>;
  // The texts of a process's windows, one a line; empty when none can be read.
  using Words = std::function<std::string(int32_t pid)>;

  static constexpr const char* kNoText = "A macOS prompt is open on your Mac.";

  MacPrompts(Executor executor, Executor blocking, std::shared_ptr<Preferences> preferences,
             std::shared_ptr<Clock> clock, Notify notify, Windows windows, Words words = {});

  // The title's ending for a prompt owner, none for any other program.
  static std::optional<std::string_view> suffix(std::string_view owner);
  // The prompts among `windows`, in their order (bigger than 120 by 60).
  static std::vector<Prompt> prompts(const std::vector<platform::ListedWindow>& windows);

  // One pass. Never fails.
  asio::awaitable<void> tick();

 private:
  asio::awaitable<void> tickHere();

  Executor blocking_;
  std::shared_ptr<Preferences> preferences_;
  std::shared_ptr<Clock> clock_;
  Notify notify_;
  Windows windows_;
  Words words_;
  std::set<uint32_t> seen_;
};

}  // namespace tarnwick::remote
