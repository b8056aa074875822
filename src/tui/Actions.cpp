// The actions that talk to the service: answering a waiting question, picking a numbered choice on an
// agent's screen, the new-chat form's options, starting a chat, the model lists and stopping a turn.
// Each runs as a task on the action lane with copies of what it needs; its outcome reaches the
// developer as a toast and through the state. Only the new-chat form waits, at most five seconds.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <filesystem>
#include <mutex>

#include "base/Errors.hpp"
#include "base/Files.hpp"
#include "base/Json.hpp"
#include "base/Text.hpp"
#include "base/Uuid.hpp"
#include "http/Target.hpp"
#include "tui/App.hpp"
#include "tui/Readers.hpp"
#include "tui/VeskText.hpp"

namespace tarnwick::tui {

namespace {

constexpr double kAnswerTimeout = 130;
constexpr double kChooseTimeout = 15;
constexpr double kOptionsTimeout = 10;
constexpr double kStartTimeout = 40;
constexpr double kStopTimeout = 20;
constexpr size_t kLongestChatId = 200;

const char* const kNotAnswered = "Couldn't answer. It may be answered already.";
const char* const kChoiceChanged = "That choice changed. Look at the latest one.";
const char* const kNotStopped = "It's running in a window Tarnwick doesn't hold. Stop it there with Esc.";

std::string notStarted(const std::string& agent) {
  return "Couldn't start it. Is " + agent + " installed and signed in?";
}

void raise(State& s, const Clock& clock, std::string text) {
  std::lock_guard g(s.lock);
  s.toast = Toast{std::move(text), clock.monotonic()};
}

// One request; true on a 2xx answer (its body in `body`), false on any failure. A cancelled call ends
// the task.
bool sent(const ServiceClient& client, const std::string& method, const std::string& path,
          const std::optional<std::string>& payload, double timeout, const CancelToken& cancel,
          std::string* body = nullptr) {
  try {
    std::string answer = client.request(method, path, payload, timeout, cancel);
    if (body) *body = std::move(answer);
    return true;
  } catch (const Cancelled&) {
    throw;
  } catch (const std::exception&) {  // expected: a refusal, an unreachable service or a time-out is told as a toast
    return false;
  }
}

// A JSON body, or nothing when it cannot be encoded.
std::optional<std::string> encoded(const json::Value& v) {
  try {
    return json::encode(v);
  } catch (const EncodeError&) {
    return std::nullopt;
  }
}

// An id the service gave for a new chat that can name a tab: not empty, not too long, and without the
// key's separator, a path's or a control character.
bool usableChatId(const std::string& id) {
  if (id.empty() || text::graphemeCount(id) > kLongestChatId || !text::isValidUtf8(id)) return false;
  size_t i = 0;
  while (i < id.size()) {
    char32_t c = text::nextCodePoint(id, i);
    if (c == '|' || c == '/' || c < 0x20 || c == 0x7F || (c >= 0x80 && c <= 0x9F)) return false;
  }
  return true;
}

}  // namespace

void App::answer(const Ask& ask, const std::string& reply) {
  spawn(Tasks::Lane::action, [ask, reply, clock = clock_](const ServiceClient& c, State& s, const CancelToken& cancel) {
    auto body = encoded(json::Value{{"answer", reply}});
    if (!body || !sent(c, "POST", "/v1/items/" + encodePathSegment(ask.id) + "/answer", body, kAnswerTimeout, cancel)) {
      raise(s, *clock, kNotAnswered);
      return;
    }
    std::lock_guard g(s.lock);
    std::erase_if(s.asks, [&](const Ask& a) { return a.id == ask.id; });
    s.toast = Toast{"Sent to " + ask.agent + ".", clock->monotonic()};
  });
}

void App::choose(const std::string& key, int n, const std::string& label) {
  auto chat = chatKey(key);
  if (!chat) return;
  spawn(Tasks::Lane::action,
        [key, n, label, chat = *chat, clock = clock_](const ServiceClient& c, State& s, const CancelToken& cancel) {
          auto body = encoded(json::Value{{"option", n}, {"label", label}});
          const std::string path =
              "/v1/sessions/" + encodePathSegment(chat.agent) + "/" + encodePathSegment(chat.id) + "/choose";
          if (!body || !sent(c, "POST", path, body, kChooseTimeout, cancel)) {
            raise(s, *clock, kChoiceChanged);
            return;
          }
          std::lock_guard g(s.lock);
          s.prompts.erase(key);
          // The next feed decides whether it shows again, even one the same as the last.
          s.feedBodies.erase(key);
          s.toast = Toast{"Chose: " + label, clock->monotonic()};
        });
}

namespace {

// Where the options task leaves its lists. The form takes them when the reply comes or the wait ends;
// a later reply writes only here, where nobody reads any more.
struct OptionsSlot {
  std::mutex mutex;
  std::condition_variable ready;
  bool done = false;
  std::vector<std::pair<std::string, std::string>> folders;
  std::vector<std::string> agents;
};

}  // namespace

void App::openNewChat() {
  overlay = Overlay::newChat;
  draft.clear();
  cursor = 0;
  auto slot = std::make_shared<OptionsSlot>();
  spawn(Tasks::Lane::action, [slot](const ServiceClient& c, State&, const CancelToken& cancel) {
    std::vector<std::pair<std::string, std::string>> folders;
    std::vector<std::string> agents;
    std::string body;
    if (sent(c, "GET", "/v1/sessions/options", std::nullopt, kOptionsTimeout, cancel, &body)) {
      if (auto v = json::tryParse(body); v && v->is_object()) {
        if (auto listed = readers::objects(*v, "folders"))
          for (const json::Value* f : *listed) {
            auto name = readers::string(*f, "name");
            auto path = readers::string(*f, "path");
            if (name && path) folders.emplace_back(veskText::clean(*name), *path);
          }
        agents = readers::strings(*v, "agents").value_or(std::vector<std::string>{"claude", "codex"});
      }
    }
    std::lock_guard g(slot->mutex);
    slot->folders = std::move(folders);
    slot->agents = std::move(agents);
    slot->done = true;
    slot->ready.notify_all();
  });
  std::vector<std::pair<std::string, std::string>> folders;
  std::vector<std::string> agents;
  {
    std::unique_lock g(slot->mutex);
    slot->ready.wait_for(g, std::chrono::seconds(5), [&] { return slot->done; });
    folders = slot->folders;
    agents = slot->agents;
  }
  // The folder the client runs in comes first.
  auto it = std::find_if(folders.begin(), folders.end(), [&](const auto& f) { return f.second == here; });
  if (it != folders.end()) {
    std::rotate(folders.begin(), it, it + 1);
  } else if (files::standardize(here) != files::standardize(home.string())) {
    std::string name = std::filesystem::path(here).filename().string();
    if (name.empty()) name = here;
    folders.insert(folders.begin(), {veskText::clean(name) + "  (here)", here});
  }
  newChat = NewChat{};
  if (!agents.empty()) newChat.agents = std::move(agents);
  newChat.folders = std::move(folders);
}

void App::startChat() {
  const std::string task = text::trimWhitespaceAndNewlines(draft);
  if (task.empty()) return;
  if (newChat.folder < 0 || newChat.folder >= static_cast<int>(newChat.folders.size())) return;
  if (newChat.agents.empty()) return;
  draft.clear();
  cursor = 0;
  overlay = Overlay::none;
  const int agent = std::clamp(newChat.agent, 0, static_cast<int>(newChat.agents.size()) - 1);
  startChat(newChat.agents[static_cast<size_t>(agent)], newChat.folders[static_cast<size_t>(newChat.folder)].second,
            task);
}

void App::startChat(const std::string& agent, const std::string& folder, const std::string& task) {
  toast("Starting " + agent + "…");
  spawn(Tasks::Lane::action,
        [agent, folder, task, clock = clock_](const ServiceClient& c, State& s, const CancelToken& cancel) {
          auto body = encoded(json::Value{
              {"agent", agent}, {"folder", folder}, {"text", task}, {"requestID", text::upper(uuid::make())}});
          std::string reply;
          if (!body || !sent(c, "POST", "/v1/sessions", body, kStartTimeout, cancel, &reply)) {
            raise(s, *clock, notStarted(agent));
            return;
          }
          std::optional<std::string> id;
          if (auto v = json::tryParse(reply); v && v->is_object()) id = readers::string(*v, "sessionID");
          // An id that cannot be a tab's opens none; the chat still started.
          if (id && !usableChatId(*id)) id.reset();
          std::lock_guard g(s.lock);
          s.toast = Toast{"Started.", clock->monotonic()};
          if (!id) return;
          const std::string key = agent + "|" + *id;
          // Busy until the chat's first feed says otherwise.
          s.startBegan(key);
          s.pendingOpen = key;
        });
}

void App::loadOptions() {
  spawn(Tasks::Lane::action, [](const ServiceClient& c, State& s, const CancelToken& cancel) {
    std::string body;
    if (!sent(c, "GET", "/v1/sessions/options", std::nullopt, kOptionsTimeout, cancel, &body)) return;
    auto v = json::tryParse(body);
    if (!v || !v->is_object()) return;
    const json::Value* models = json::member(*v, "models");
    if (!models || !models->is_object()) return;
    std::map<std::string, std::vector<ModelChoice>> read;
    for (const auto& [agent, list] : models->items()) {
      auto entries = readers::objects(list);
      if (!entries) return;
      auto& choices = read[agent];
      for (const json::Value* m : *entries) {
        auto name = readers::string(*m, "name");
        choices.push_back(ModelChoice{readers::string(*m, "id"), name ? veskText::clean(*name) : "Default"});
      }
    }
    std::lock_guard g(s.lock);
    s.models = std::move(read);
  });
}

void App::stopAgent(const std::string& key) {
  auto chat = chatKey(key);
  if (!chat) return;
  spawn(Tasks::Lane::action,
        [key, chat = *chat, clock = clock_](const ServiceClient& c, State& s, const CancelToken& cancel) {
          const std::string path =
              "/v1/sessions/" + encodePathSegment(chat.agent) + "/" + encodePathSegment(chat.id) + "/stop";
          if (!sent(c, "POST", path, std::nullopt, kStopTimeout, cancel)) {
            raise(s, *clock, kNotStopped);
            return;
          }
          std::lock_guard g(s.lock);
          s.toast = Toast{"Stopped.", clock->monotonic()};
          s.stopped(key);
        });
}

}  // namespace tarnwick::tui
