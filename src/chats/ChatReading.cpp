#include "chats/ChatReading.hpp"

namespace tarnwick {

asio::awaitable<ChatReading::ChatState> ChatReading::chatState(Agent agent, std::string id, Date now) {
  auto page = co_await feed(agent, std::move(id), std::nullopt, std::nullopt, now);
  ChatState state;
  state.sending = page.sending;
  state.working = page.session.working;
  state.updatedAt = page.session.updatedAt;
  co_return state;
}

}  // namespace tarnwick
