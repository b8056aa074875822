#pragma once
// The inbox endpoints (ask, notify, list, read, wait, answer) and what the answer endpoint hands on to
// the services that own terminals, command runs and CI fix offers. Those services register their
// operations here when the service is composed; until one does, its hand-off behaves as that service
// would with nothing to act on.
#include <asio/awaitable.hpp>

#include <functional>
#include <string>
#include <string_view>

namespace tarnwick {

class RouteTable;

void addInboxRoutes(RouteTable& table);

namespace inbox {

// The answer that opens the terminal instead of typing, and what is stored for anything typed (so
// that a typed password is never kept).
inline constexpr std::string_view kOpenTerminal = "Open the terminal";
inline constexpr std::string_view kSent = "Sent";

struct Handoffs {
  // Types bytes into a phone terminal. Absent: there are no terminals, so the terminal is gone (404).
  std::function<asio::awaitable<void>(std::string terminalID, std::string bytes)> typeInto;
  // Lets the CI watcher act on an answer to one of its own fix offers; a refusal fails the answer.
  std::function<asio::awaitable<void>(std::string itemID, std::string answer)> ciAnswer;
  // Settles a command an agent asked to run as the developer; its failure is ignored.
  std::function<asio::awaitable<void>(std::string runID, bool approve)> decide;
};

// Replaces the hand-offs of the whole process (at composition, before requests are served).
void setHandoffs(Handoffs handoffs);
Handoffs handoffs();

}  // namespace inbox

}  // namespace tarnwick
