#include "remote/MacPrompts.hpp"

#include <array>
#include <utility>

#include "base/Caught.hpp"
#include "remote/Preferences.hpp"

namespace tarnwick::remote {

namespace {

constexpr std::string_view kPassword = "is asking for your password";
constexpr std::string_view kPermission = "is asking for permission";

// The programs whose windows are the desktop's own authorization prompts.
constexpr std::array<std::pair<std::string_view, std::string_view>, 15> kOwners = {{
    {"polkit-gnome-authentication-agent-1", kPassword},
    {"polkit-kde-authentication-agent-1", kPassword},
    {"polkit-mate-authentication-agent-1", kPassword},
    {"lxpolkit", kPassword},
    {"gcr-prompter", kPassword},
    {"pinentry-gtk-2", kPassword},
    {"pinentry-gnome3", kPassword},
    {"pinentry-qt", kPassword},
    {"ssh-askpass", kPassword},
    {"xdg-desktop-portal-gnome", kPermission},
    {"xdg-desktop-portal-gtk", kPermission},
    {"xdg-desktop-portal-kde", kPermission},
    // The usual Debian names of the same helpers.
    {"gnome-ssh-askpass", kPassword},
    {"ksshaskpass", kPassword},
    {"x11-ssh-askpass", kPassword},
}};

constexpr int kSmallestWidth = 120;
constexpr int kSmallestHeight = 60;

}  // namespace

MacPrompts::MacPrompts(Executor executor, Executor blocking, std::shared_ptr<Preferences> preferences,
                       std::shared_ptr<Clock> clock, Notify notify, Windows windows, Words words)
    : Actor(std::move(executor)),
      blocking_(std::move(blocking)),
      preferences_(std::move(preferences)),
      clock_(std::move(clock)),
      notify_(std::move(notify)),
      windows_(std::move(windows)),
      words_(std::move(words)) {}

std::optional<std::string_view> MacPrompts::suffix(std::string_view owner) {
  for (const auto& [name, ending] : kOwners)
    if (name == owner) return ending;
  return std::nullopt;
}

std::vector<MacPrompts::Prompt> MacPrompts::prompts(const std::vector<platform::ListedWindow>& windows) {
  std::vector<Prompt> out;
  for (const auto& w : windows) {
    if (!suffix(w.owner) || w.width <= kSmallestWidth || w.height <= kSmallestHeight) continue;
    out.push_back(Prompt{w.window, w.owner, w.pid, {}});
  }
  return out;
}

asio::awaitable<void> MacPrompts::tick() { return onStrand(tickHere()); }

asio::awaitable<void> MacPrompts::tickHere() {
  try {
    auto get = [prefs = preferences_, clock = clock_] { return prefs->get(clock->now()); };
    auto values = co_await offload(blocking_, std::move(get));
    if (!values.permissionAlerts) co_return;
    // Only a prompt about to be announced needs its words: reading them is a walk over another
    // program's windows.
    auto read = [windows = windows_, words = words_, seen = seen_] {
      auto found = prompts(windows ? windows() : std::vector<platform::ListedWindow>{});
      if (words)
        for (auto& p : found)
          if (!seen.count(p.window)) p.text = words(p.pid);
      return found;
    };
    auto open = co_await offload(blocking_, std::move(read));
    std::set<uint32_t> still;
    for (const auto& p : open)
      if (seen_.count(p.window)) still.insert(p.window);
    seen_ = std::move(still);
    for (const auto& p : open) {
      if (seen_.count(p.window)) continue;
      // Before anything can fail: a prompt is announced once while it stays open.
      seen_.insert(p.window);
      std::string detail = p.text.empty() ? std::string(kNoText) : p.text;
      detail += "\n\nAgents may be waiting on it. Open your Mac's screen in Tarnwick to answer it.";
      auto request = CreateRequest::make("Your Mac " + std::string(*suffix(p.owner)), std::move(detail), std::nullopt,
                                         From::make(Agent::script, "Your Mac", ""));
      try {
        co_await notify_(std::move(request));
      } catch (const std::exception&) {
        logCaught("prompt notice");
      }
    }
  } catch (const std::exception&) {
    logCaught("prompt watch");
  }
}

}  // namespace tarnwick::remote
