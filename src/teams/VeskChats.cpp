#include <utility>

#include "accounts/Accounts.hpp"
#include "accounts/UsageMeters.hpp"
#include "chats/ChatLookups.hpp"
#include "chats/ChatReading.hpp"
#include "core/ChatSending.hpp"
#include "teams/Vesk.hpp"
#include "teams/VeskGuess.hpp"
#include "tools/Unattended.hpp"

namespace tarnwick {

namespace fs = std::filesystem;

namespace {

// The chats the prompter looks a chat's folder up in: changed in the last 30 days, the 40 newest.
constexpr double kVeskRecentWithin = 2'592'000;
constexpr size_t kVeskRecentChats = 40;

asio::awaitable<std::vector<std::string>> veskUnattended(Executor blocking, Agent agent,
                                                         std::optional<std::string> folder) {
  auto work = [agent, folder] { return vesk::unattended(agent, folder); };
  auto extra = co_await offload(blocking, std::move(work));
  co_return extra;
}

// The caller's folder goes to the start as written ("~" resolved there); the unattended arguments
// are worked out for the expanded one.
asio::awaitable<std::string> veskStart(std::shared_ptr<ChatSending> sending, fs::path home, Executor blocking,
                                       Agent agent, std::string folder, std::optional<std::string> model,
                                       std::string text) {
  std::optional<std::string> full = VeskText::expand(folder, home);
  auto extra = co_await veskUnattended(blocking, agent, full);
  StartRequest request;
  request.agent = agent;
  request.folder = std::move(folder);
  request.model = std::move(model);
  request.text = std::move(text);
  request.mode = "auto";
  request.extra = std::move(extra);
  auto id = co_await sending->start(std::move(request));
  co_return id;
}

asio::awaitable<void> veskPrompt(std::shared_ptr<ChatSending> sending, std::shared_ptr<ChatReading> reading,
                                 fs::path home, Executor blocking, std::shared_ptr<Clock> clock, Agent agent,
                                 std::string id, std::string text) {
  auto recent = co_await reading->list(kVeskRecentWithin, clock->now(), kVeskRecentChats, true);
  std::optional<std::string> folder;
  for (const auto& chat : recent) {
    if (chat.id != id) continue;
    folder = VeskText::expand(chat.path, home);
    break;
  }
  auto extra = co_await veskUnattended(blocking, agent, folder);
  PromptRequest request;
  request.agent = agent;
  request.id = std::move(id);
  request.text = std::move(text);
  request.mode = "auto";
  request.extra = std::move(extra);
  auto ignored = co_await sending->prompt(std::move(request));
  (void)ignored;
}

asio::awaitable<std::vector<AgentUsage>> veskUsage(std::shared_ptr<usageMeters::Meters> meters, fs::path home,
                                                   Executor blocking, std::shared_ptr<Clock> clock) {
  Date now = clock->now();
  auto work = [meters, home, now] { return meters->read(home, now); };
  auto usage = co_await offload(blocking, std::move(work));
  co_return usage;
}

asio::awaitable<VeskText::Models> veskModels(std::shared_ptr<ChatReading> reading) {
  auto options = co_await reading->startOptions();
  VeskText::Models out;
  for (const auto& [agent, models] : options.models) {
    auto& ids = out[agent];
    for (const auto& m : models)
      if (m.id) ids.push_back(*m.id);
  }
  co_return out;
}

// The chats are listed on the chat service; the home listing, the folder tests and the scoring run
// on `blocking`. A goal without words asks for nothing.
asio::awaitable<std::optional<std::string>> veskGuess(std::shared_ptr<ChatReading> reading, fs::path home,
                                                      Executor blocking, std::shared_ptr<Clock> clock,
                                                      std::string goal) {
  if (VeskGuess::words(goal).empty()) co_return std::nullopt;
  Date now = clock->now();
  auto chats = co_await reading->list(VeskGuess::kWithin, now, VeskGuess::kChats, false);
  auto work = [goal = std::move(goal), chats = std::move(chats), home, now] {
    return VeskGuess::project(goal, chats, home, now);
  };
  auto found = co_await offload(blocking, std::move(work));
  co_return found;
}

// What the chat's newest page would tell of the agent, read without building the page.
asio::awaitable<Vesk::ChatState> veskState(std::shared_ptr<ChatReading> reading, std::shared_ptr<Clock> clock,
                                           Agent agent, std::string id) {
  Date now = clock->now();
  auto state = co_await reading->chatState(agent, std::move(id), now);
  co_return Vesk::ChatState{state.sending, state.working, state.updatedAt};
}

// The head's newest page: whether its turn runs, and its last reply.
asio::awaitable<Vesk::HeadReply> veskHeadReply(std::shared_ptr<ChatReading> reading, std::shared_ptr<Clock> clock,
                                               Agent agent, std::string id) {
  Date now = clock->now();
  auto feed = co_await reading->feed(agent, std::move(id), std::nullopt, std::nullopt, now);
  Vesk::HeadReply out;
  out.busy = feed.sending || feed.session.working;
  for (auto entry = feed.entries.rbegin(); entry != feed.entries.rend(); ++entry) {
    if (entry->kind != FeedEntry::Kind::said) continue;
    out.n = entry->n;
    out.text = std::move(entry->text);
    out.at = entry->t;
    break;
  }
  co_return out;
}

asio::awaitable<void> veskStop(std::shared_ptr<ChatSending> sending, Agent agent, std::string id) {
  co_await sending->stop(agent, std::move(id));
}

asio::awaitable<std::optional<fs::path>> veskTranscript(std::shared_ptr<ChatLookups> lookups, Agent agent,
                                                        std::string id) {
  auto found = co_await lookups->file(agent, std::move(id));
  co_return found;
}

}  // namespace

Vesk::Functions Vesk::over(std::shared_ptr<ChatSending> sending, std::shared_ptr<ChatReading> reading,
                           std::shared_ptr<ChatLookups> lookups, std::shared_ptr<usageMeters::Meters> meters,
                           fs::path home, Executor blocking, std::shared_ptr<Clock> clock,
                           std::shared_ptr<Accounts> accounts) {
  Functions f;
  f.starter = [sending, home, blocking](Agent agent, std::string folder, std::optional<std::string> model,
                                        std::string text) {
    return veskStart(sending, home, blocking, agent, std::move(folder), std::move(model), std::move(text));
  };
  f.prompter = [sending, reading, home, blocking, clock](Agent agent, std::string id, std::string text) {
    return veskPrompt(sending, reading, home, blocking, clock, agent, std::move(id), std::move(text));
  };
  f.guess = [reading, home, blocking, clock](std::string goal) {
    return veskGuess(reading, home, blocking, clock, std::move(goal));
  };
  f.usage = [meters, home, blocking, clock] { return veskUsage(meters, home, blocking, clock); };
  f.models = [reading] { return veskModels(reading); };
  f.state = [reading, clock](Agent agent, std::string id) { return veskState(reading, clock, agent, std::move(id)); };
  f.head = [reading, clock](Agent agent, std::string id) {
    return veskHeadReply(reading, clock, agent, std::move(id));
  };
  if (accounts)
    f.pause = [accounts](Agent agent, std::string chat) -> std::optional<HeadPause> {
      auto pause = accounts->pause(std::string(agentName(agent)), chat);
      if (!pause) return std::nullopt;
      return HeadPause{pause->reason == "switched", pause->until};
    };
  f.clock = [](Date date, Date now) { return Accounts::clock(date, now); };
  f.stop = [sending](Agent agent, std::string id) { return veskStop(sending, agent, std::move(id)); };
  f.transcript = [lookups](Agent agent, std::string id) { return veskTranscript(lookups, agent, std::move(id)); };
  f.transcripts = [lookups](std::vector<std::pair<Agent, std::string>> chats, TranscriptsFound found) {
    lookups->files(std::move(chats), std::move(found));
  };
  return f;
}

}  // namespace tarnwick
