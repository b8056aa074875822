// The actions that talk to the service: answering a waiting question, picking a numbered choice on an
// agent's screen, the new-chat form's options, starting a chat, the model lists, stopping a turn,
// messages with their files and images, the slash commands, presence, the lock and team runs.
// Each runs as a task on the action lane with copies of what it needs; its outcome reaches the
// developer as a toast and through the state. Only the new-chat form waits, at most five seconds.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <filesystem>
#include <mutex>

#include "base/Base64.hpp"
#include "base/Errors.hpp"
#include "base/Files.hpp"
#include "base/Json.hpp"
#include "base/Text.hpp"
#include "base/Uuid.hpp"
#include "http/Target.hpp"
#include "platform/Image.hpp"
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

// --- Messages and attachments -------------------------------------------------------------------------

namespace {

constexpr double kUploadTimeout = 40;
constexpr double kMessageTimeout = 30;
constexpr double kPresenceTimeout = 130;
constexpr double kLockTimeout = 130;
constexpr double kTeamTimeout = 30;
constexpr int kLongestSide = 1600;
constexpr int kQuality = 82;

const char* const kNotSent = "Couldn't send it. If the agent is busy in its own terminal, try when it finishes.";
const char* const kImageLeftOut = "An image couldn't be sent, so it was left out.";
const char* const kTeamFailed = "That didn't work for this team right now.";

std::string lowerExtension(const std::string& path) {
  std::string ext = std::filesystem::path(path).extension().string();
  if (!ext.empty()) ext.erase(0, 1);
  return text::asciiLower(ext);
}

}  // namespace

const std::vector<std::string>& App::imageTypes() {
  static const std::vector<std::string> types{"png", "jpg", "jpeg", "gif", "heic", "webp", "tiff", "bmp"};
  return types;
}

bool App::isImagePath(const std::string& path) {
  const std::string ext = lowerExtension(path);
  return std::find(imageTypes().begin(), imageTypes().end(), ext) != imageTypes().end();
}

std::optional<std::string> App::jpeg(const std::string& path, size_t limit) {
  auto image = platform::Image::readFitted(path, kLongestSide);
  if (!image) return std::nullopt;
  auto bytes = image->jpeg(kQuality);
  // Too large for the service: lower qualities first, then three quarters of the size per step.
  for (int quality : {70, 55, 40}) {
    if (!bytes || bytes->size() <= limit) return bytes;
    bytes = image->jpeg(quality);
  }
  while (bytes && bytes->size() > limit && (image->width() > 1 || image->height() > 1)) {
    image = image->scaled(std::max(1, image->width() * 3 / 4), std::max(1, image->height() * 3 / 4));
    bytes = image->jpeg(40);
  }
  if (bytes && bytes->size() > limit) return std::nullopt;
  return bytes;
}

void App::attach(const std::string& path) {
  attachments.emplace_back(veskText::lastComponent(path), path);
  toast(isImagePath(path) ? "Image added. It goes with your next message." : "File added: the agent gets its path.");
}

void App::attachCommand(std::string_view rest) {
  std::optional<std::string> path = veskText::filePath(rest, home);
  std::string typed = text::trimWhitespaceAndNewlines(rest);
  if (!path && !typed.empty() && typed[0] != '/' && typed[0] != '~') {
    if (auto chat = currentChat(); chat && !chat->path.empty()) {
      // The same unquoting as a dropped path, then joined to the chat's folder.
      if (typed.size() > 1 && (typed.front() == '\'' || typed.front() == '"') && typed.back() == typed.front())
        typed = typed.substr(1, typed.size() - 2);
      std::string unescaped;
      for (size_t i = 0; i < typed.size(); ++i) {
        if (typed[i] == '\\' && i + 1 < typed.size() && typed[i + 1] == ' ') continue;
        unescaped += typed[i];
      }
      const std::string joined = (std::filesystem::path(chat->path) / unescaped).lexically_normal().string();
      std::error_code error;
      const auto status = std::filesystem::status(joined, error);
      if (!error && std::filesystem::exists(status) && !std::filesystem::is_directory(status)) path = joined;
    }
  }
  if (!path) {
    toast("No file at that path.");
    return;
  }
  attach(*path);
}

void App::send() {
  std::string message = text::trimWhitespaceAndNewlines(draft);
  if (message.empty() && !attachments.empty()) message = "Please look at this.";
  const auto key = currentKey();
  if (!key) {
    toast("Open a chat first: pick one on the left and press Enter.");
    return;
  }
  if (message.empty()) return;
  const auto chat = chatKey(*key);
  if (!chat) return;
  if (history.size() >= kMostHistory) history.erase(history.begin());
  history.push_back(message);
  std::optional<std::string> mode, model;
  if (auto m = tabMode.find(*key); m != tabMode.end() && !m->second.empty()) mode = m->second;
  if (auto m = tabModel.find(*key); m != tabModel.end() && m->second.id) model = m->second.id;
  std::vector<std::string> images, files;
  for (auto& [name, path] : attachments) (isImagePath(path) ? images : files).push_back(path);
  attachments.clear();
  if (!files.empty()) {
    message += "\n\n";
    for (size_t i = 0; i < files.size(); ++i) message += (i ? "\nFile: " : "File: ") + files[i];
  }
  draft.clear();
  cursor = 0;
  historyIndex.reset();
  {
    std::lock_guard g(state->lock);
    state->sendBegan(*key);
  }
  spawn(Tasks::Lane::action, [key = *key, chat = *chat, images, message, mode, model, clock = clock_](
                                 const ServiceClient& c, State& s, const CancelToken& cancel) {
    // However the task ends, the key's send is over.
    struct Ended {
      State& s;
      const std::string& key;
      ~Ended() {
        std::lock_guard g(s.lock);
        s.sendEnded(key);
      }
    } ended{s, key};
    std::vector<std::string> ids;
    bool leftOut = false;
    for (const std::string& path : images) {
      auto bytes = jpeg(path);
      if (!bytes) {
        leftOut = true;
        continue;
      }
      const std::string id = text::upper(uuid::make());
      auto body = encoded(json::Value{{"id", id}, {"mimeType", "image/jpeg"}, {"data", base64::encode(*bytes)}});
      std::string reply;
      std::optional<json::Value> v;
      if (body && sent(c, "POST", "/v1/chat-images", body, kUploadTimeout, cancel, &reply)) v = json::tryParse(reply);
      if (!v || !v->is_object()) {
        leftOut = true;
        continue;
      }
      ids.push_back(readers::string(*v, "id").value_or(id));
    }
    json::Value prompt{{"text", message}, {"imageIDs", ids}, {"requestID", text::upper(uuid::make())}, {"fork", false}};
    if (mode) prompt["mode"] = *mode;
    if (model) prompt["model"] = *model;
    auto body = encoded(prompt);
    const std::string path =
        "/v1/sessions/" + encodePathSegment(chat.agent) + "/" + encodePathSegment(chat.id) + "/prompt";
    const bool ok = body && sent(c, "POST", path, body, kMessageTimeout, cancel);
    if (!ok)
      raise(s, *clock, kNotSent);
    else if (leftOut)
      raise(s, *clock, kImageLeftOut);
  });
}

// --- Slash commands, presence and the lock ---------------------------------------------------------------

void App::runSlash() {
  const std::string typed = draft;
  draft.clear();
  cursor = 0;
  if (text::asciiLower(typed.substr(0, 8)) == "/attach ") {
    attachCommand(std::string_view(typed).substr(8));
    return;
  }
  auto hits = veskText::slashHits(typed);
  const std::string command = hits.empty() ? text::lower(typed) : hits.front().first;
  const auto key = currentKey();
  const bool team = key && key->starts_with(kTeamPrefix);
  if (command == "/new") {
    openNewChat();
  } else if (command == "/search") {
    overlay = Overlay::search;
    query.clear();
    selected = 0;
  } else if (command == "/answer") {
    bool none;
    {
      std::lock_guard g(state->lock);
      none = state->asks.empty();
    }
    if (none)
      toast("Nothing is waiting for you.");
    else
      openAnswer();
  } else if (command == "/cli") {
    openRealCLI();
  } else if (command == "/model") {
    if (key && !team && !tabModels().empty()) {
      modelPick = 0;
      overlay = Overlay::model;
    } else {
      toast("No models to pick for this agent.");
    }
  } else if (command == "/mode") {
    if (!key) return;
    std::string& mode = tabMode[*key];
    mode = mode.empty() ? "plan" : mode == "plan" ? "edit" : mode == "edit" ? "auto" : mode == "auto" ? "" : "plan";
    toast(mode.empty()     ? "Mode: as set up on the Mac."
          : mode == "plan" ? "Plan: reads and plans, changes nothing yet."
          : mode == "edit" ? "Edit: may change files."
                           : "Auto: also runs commands without asking.");
  } else if (command == "/stop") {
    if (team)
      teamAct("stop", {});
    else if (key)
      stopAgent(*key);
  } else if (command == "/steps") {
    openSteps();
  } else if (command == "/diff") {
    openDiff();
  } else if (command == "/approve" || command == "/merge") {
    if (team)
      teamAct(command.substr(1), {});
    else
      toast("Open a team first.");
  } else if (command == "/close") {
    closeTab();
  } else if (command == "/away") {
    setPresence("away");
  } else if (command == "/desk") {
    setPresence("desk");
  } else if (command == "/auto") {
    setPresence("automatic");
  } else if (command == "/lock") {
    spawn(Tasks::Lane::action, [clock = clock_](const ServiceClient& c, State& s, const CancelToken& cancel) {
      if (!sent(c, "POST", "/v1/mac/lock", R"({"floor":20})", kLockTimeout, cancel))
        raise(s, *clock, "Couldn't lock this Mac.");
    });
    toast("Locking this Mac. Agents keep working; unlock with your password or Touch ID.");
  } else if (command == "/sidebar") {
    sidebar = !sidebar;
    lastFrame.clear();
  } else if (command == "/help") {
    overlay = Overlay::help;
  } else if (command == "/quit") {
    quit = true;
  } else {
    toast("No command " + command + ". Type / to see them.");
  }
}

namespace {

// Posts the presence; when the service does not take it, the one before comes back (unless another
// change came meanwhile) with a toast.
void postPresence(App& app, const std::string& mode, const std::string& before, std::shared_ptr<Clock> clock) {
  app.spawn(Tasks::Lane::action, [mode, before, clock](const ServiceClient& c, State& s, const CancelToken& cancel) {
    auto body = encoded(json::Value{{"mode", mode}});
    if (body && sent(c, "POST", "/v1/presence", body, kPresenceTimeout, cancel)) return;
    std::lock_guard g(s.lock);
    if (s.presence == mode) s.presence = before;
    s.toast = Toast{"Couldn't change where questions reach you.", clock->monotonic()};
  });
}

}  // namespace

void App::setPresence(const std::string& mode) {
  std::string before;
  {
    std::lock_guard g(state->lock);
    before = state->presence;
    state->presence = mode;
  }
  postPresence(*this, mode, before, clock_);
  toast(mode == "away"   ? "Questions go straight to your iPhone."
        : mode == "desk" ? "Questions show on this Mac first."
                         : "Questions reach you wherever you are.");
}

void App::cyclePresence() {
  std::string before, next;
  {
    std::lock_guard g(state->lock);
    before = state->presence;
    next = before == "automatic" ? "desk" : before == "desk" ? "away" : before == "away" ? "automatic" : "desk";
    state->presence = next;
  }
  postPresence(*this, next, before, clock_);
}

// --- Team runs -----------------------------------------------------------------------------------------

void App::teamAct(const std::string& verb, std::map<std::string, std::string> fields) {
  const auto key = currentKey();
  if (!key || !key->starts_with(kTeamPrefix)) return;
  spawn(Tasks::Lane::action, [id = key->substr(kTeamPrefix.size()), verb, fields = std::move(fields), clock = clock_](
                                 const ServiceClient& c, State& s, const CancelToken& cancel) {
    json::Value object = json::Value::object();
    for (const auto& [name, value] : fields) object[name] = value;
    auto body = encoded(object);
    std::string reply;
    if (!body || !sent(c, "POST", "/v1/vesk/" + encodePathSegment(id) + "/" + encodePathSegment(verb), body,
                       kTeamTimeout, cancel, &reply)) {
      raise(s, *clock, kTeamFailed);
      return;
    }
    if (auto v = json::tryParse(reply); v && v->is_object()) {
      TeamRun run = readers::teamRun(*v);
      std::lock_guard g(s.lock);
      s.storeTeam(id, std::move(run));
    }
    std::string done = verb == "message"  ? "Sent to the team."
                       : verb == "answer" ? "Answered."
                       : verb.empty()     ? ": done."
                                          : text::upper(verb.substr(0, 1)) + text::lower(verb.substr(1)) + ": done.";
    raise(s, *clock, std::move(done));
  });
}

}  // namespace tarnwick::tui
