#include "tools/Fanout.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <exception>
#include <set>
#include <system_error>

#include "base/Files.hpp"
#include "base/Text.hpp"
#include "base/Uuid.hpp"
#include "base/WaitGroup.hpp"
#include "chats/ChatReading.hpp"
#include "core/ChatSending.hpp"
#include "core/ServiceError.hpp"
#include "tools/Retention.hpp"

namespace tarnwick {

namespace fs = std::filesystem;

namespace {

constexpr size_t kLongestFanoutPrompt = 32'000;
constexpr size_t kLongestAnswer = 64'000;

std::string literal(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        out += c;
    }
  }
  return out + "\"";
}

// The folder a project names: "~" forms expanded (files::expandTilde), a relative path counts from
// the service's folder, and the result is standardised.
std::string projectFolder(const fs::path& home, const std::string& project) {
  std::string path = files::expandTilde(project, home);
  std::error_code ec;
  if (!path.starts_with("/")) path = (fs::current_path(ec) / path).string();
  return files::standardize(path);
}

// The chat's state as its newest page shows it; nothing changes when the page says nothing new.
void refresh(FanoutChat& chat, const SessionFeed& feed) {
  if (feed.sending || feed.session.working) {
    chat.status = "working";
    return;
  }
  if (feed.sendError) {
    chat.status = "failed";
    chat.error = feed.sendError;
    return;
  }
  size_t from = 0;
  for (size_t i = feed.entries.size(); i-- > 0;) {
    if (feed.entries[i].kind == FeedEntry::Kind::you) {
      from = i + 1;
      break;
    }
  }
  std::vector<std::string> said;
  for (size_t i = from; i < feed.entries.size(); ++i)
    if (feed.entries[i].kind == FeedEntry::Kind::said) said.push_back(feed.entries[i].text);
  std::string answer = text::join(said, "\n\n");
  if (answer.empty()) return;
  chat.status = "finished";
  chat.answer = text::suffix(answer, kLongestAnswer);
}

}  // namespace

// --- records -------------------------------------------------------------------------------------

// --- the actor -----------------------------------------------------------------------------------

Fanout::Fanout(Executor ex, std::shared_ptr<ChatSending> sending, std::shared_ptr<ChatReading> reading, fs::path home,
               std::shared_ptr<Clock> clock)
    : Actor(std::move(ex)),
      sending_(std::move(sending)),
      reading_(std::move(reading)),
      home_(std::move(home)),
      clock_(std::move(clock)),
      file_(home_ / ".tarnwick" / "fanouts.json", clock_) {
  if (auto loaded = file_.load<std::map<std::string, FanoutResult>>()) records_ = std::move(*loaded);
  if (records_.empty()) return;
  Date undated = clock_->now().floored();
  if (struct stat st; ::stat(file_.path().c_str(), &st) == 0) undated = Date::fromSeconds(double(st.st_mtim.tv_sec));
  for (auto& [id, record] : records_)
    if (!record.updatedAt) record.updatedAt = undated;
  // Only a file that loses records is written again; the rest keeps its bytes.
  if (retention::pruneFanouts(records_, clock_->now())) {
    try {
      file_.write(encoded_.rebuild(records_));
    } catch (const std::exception&) {
      // The next save writes the file whole.
    }
  }
}

FanoutResult Fanout::answer(FanoutResult record) {
  record.updatedAt.reset();
  return record;
}

std::string Fanout::describe(std::exception_ptr failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const ServiceError& e) {
    std::string name(e.caseName());
    if (e.message().empty()) return name;
    return name + "(" + literal(e.message()) + ")";
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {  // expected: not a std::exception: nothing to describe
    return "unknown error";
  }
}

asio::awaitable<FanoutResult> Fanout::start(std::string prompt, std::string project, std::vector<Agent> agents) {
  return onStrand(startHere(std::move(prompt), std::move(project), std::move(agents)));
}

asio::awaitable<FanoutResult> Fanout::get(std::string id) { return onStrand(getHere(std::move(id))); }

void Fanout::save(const std::string& id) {
  const Date now = clock_->now();
  if (auto it = records_.find(id); it != records_.end()) it->second.updatedAt = now.floored();
  const bool pruned = retention::pruneFanouts(records_, now, id);
  const std::string* bytes = nullptr;
  try {
    bytes = pruned ? &encoded_.rebuild(records_) : &encoded_.update(records_, id);
  } catch (const std::exception&) {
    return;
  }
  file_.write(*bytes);
}

asio::awaitable<FanoutResult> Fanout::startHere(std::string prompt, std::string project, std::vector<Agent> agents) {
  prompt = text::trimWhitespaceAndNewlines(prompt);
  std::string folder = projectFolder(home_, project);
  std::set<Agent> distinct(agents.begin(), agents.end());
  std::error_code ec;
  bool refused = prompt.empty() || text::graphemeCount(prompt) > kLongestFanoutPrompt || project.empty() ||
                 agents.size() < 2 || agents.size() > 4 || distinct.size() != agents.size() ||
                 distinct.contains(Agent::script) || !fs::is_directory(folder, ec);
  if (refused) throw ServiceError::badRequest();

  FanoutResult result{uuid::make(), project, {}};
  for (Agent agent : agents) result.chats.push_back(FanoutChat{agent, std::nullopt, "starting", {}, {}});
  std::string id = result.id;
  records_[id] = std::move(result);
  save(id);

  // Each start writes its own outcome into the current record by its index, so no outcome is lost
  // to a copy taken before another one arrived.
  Executor executor = strand().get_inner_executor();
  auto started = WaitGroup::make(executor);
  started->add(agents.size());
  auto self = shared_from_this();
  for (size_t i = 0; i < agents.size(); ++i) {
    auto child = startChat(self, id, i, agents[i], project, prompt);
    asio::co_spawn(executor, std::move(child), [started](std::exception_ptr) { started->done(); });
  }
  co_await started->wait();
  auto it = records_.find(id);
  if (it == records_.end()) throw ServiceError::notFound();
  co_return answer(it->second);
}

asio::awaitable<void> Fanout::startChat(std::shared_ptr<Fanout> self, std::string id, size_t index, Agent agent,
                                        std::string project, std::string prompt) {
  Outcome outcome;
  try {
    StartRequest request;
    request.agent = agent;
    request.folder = std::move(project);
    request.text = std::move(prompt);
    auto chat = co_await self->sending_->start(std::move(request));
    outcome.id = std::move(chat);
  } catch (...) {
    outcome.error = describe(std::current_exception());
  }
  co_await self->record(std::move(id), index, std::move(outcome));
}

asio::awaitable<void> Fanout::record(std::string id, size_t index, Outcome outcome) {
  return onStrand(recordHere(std::move(id), index, std::move(outcome)));
}

asio::awaitable<void> Fanout::recordHere(std::string id, size_t index, Outcome outcome) {
  auto it = records_.find(id);
  if (it == records_.end() || index >= it->second.chats.size()) co_return;
  FanoutChat& chat = it->second.chats[index];
  if (outcome.id) {
    chat.sessionID = std::move(outcome.id);
    chat.status = "working";
  } else {
    chat.status = "failed";
    chat.error = std::move(outcome.error);
  }
  save(id);
}

asio::awaitable<FanoutResult> Fanout::getHere(std::string id) {
  auto found = records_.find(id);
  if (found == records_.end()) throw ServiceError::notFound();
  // Kept to answer with should the record be pruned by another fan-out's save meanwhile.
  FanoutResult before = found->second;
  std::vector<std::pair<Agent, std::string>> chats;
  for (const auto& chat : found->second.chats) chats.emplace_back(chat.agent, chat.sessionID.value_or(std::string()));
  for (size_t i = 0; i < chats.size(); ++i) {
    if (chats[i].second.empty()) continue;
    std::optional<SessionFeed> feed;
    try {
      auto page = co_await reading_->feed(chats[i].first, chats[i].second, std::nullopt, std::nullopt, clock_->now());
      feed = std::move(page);
    } catch (const std::exception&) {
      continue;  // an unreadable feed leaves the chat as it was
    }
    // The record is looked up again after every wait: a start may have written into it meanwhile.
    auto it = records_.find(id);
    if (it == records_.end() || i >= it->second.chats.size()) break;
    refresh(it->second.chats[i], *feed);
  }
  auto it = records_.find(id);
  if (it == records_.end()) co_return answer(std::move(before));
  // A look that changes nothing writes nothing (and leaves the record's age as it was); the phone
  // asks every few seconds while the chats run.
  if (it->second.chats == before.chats) co_return answer(it->second);
  save(id);
  it = records_.find(id);
  co_return answer(it != records_.end() ? it->second : std::move(before));
}

}  // namespace tarnwick
