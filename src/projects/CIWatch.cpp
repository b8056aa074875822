#include "projects/CIWatch.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <asio/post.hpp>
#include <atomic>
#include <cstring>
#include <functional>
#include <limits>
#include <system_error>

#include "base/Caught.hpp"
#include "base/Files.hpp"
#include "base/Json.hpp"
#include "base/MoveAside.hpp"
#include "base/Process.hpp"
#include "base/Text.hpp"
#include "chats/ChatReading.hpp"
#include "core/ChatSending.hpp"
#include "core/ServiceError.hpp"
#include "core/Store.hpp"
#include "push/PushService.hpp"

namespace tarnwick {

namespace {

// The run states a failure must come from to be news.
bool waitingOrRunning(const std::string& state) {
  return state == "in_progress" || state == "queued" || state == "waiting" || state == "pending";
}

std::optional<std::string> ciText(const json::Value& object, const char* key, bool required) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) {
    if (required) throw DecodeError(std::string("missing ") + key);
    return std::nullopt;
  }
  if (!it->is_string()) throw DecodeError(std::string("not text: ") + key);
  return it->get_ref<const std::string&>();
}

std::string capitalizedAgent(Agent agent) { return std::string(agentNames(agent).menu); }

// The characters JSON writes as they are that run keys, states and dates are made of (ASCII letters
// and digits and a few marks): a table, since a file of a hundred thousand runs checks millions.
constexpr auto kPlain = [] {
  std::array<bool, 256> plain{};
  for (int c = 0; c < 256; ++c)
    plain[c] = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == '-' ||
               c == '.' || c == ':' || c == ' ';
  return plain;
}();

bool plainText(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return kPlain[static_cast<unsigned char>(c)]; });
}

// Text written at a cursor in a buffer grown ahead: a short piece costs one check and one copy. With
// a sink, the text is handed over in pieces of about kPieceBytes as it grows.
class TextWriter {
 public:
  using Sink = std::function<void(std::string)>;
  static constexpr size_t kPieceBytes = 524'288;

  explicit TextWriter(size_t expected, const Sink* sink = nullptr) : sink_(sink) {
    buffer_.resize(sink ? std::min(expected, kPieceBytes + 4096) : expected);
  }
  void put(std::string_view s) {
    std::memcpy(room(s.size()), s.data(), s.size());
    used_ += s.size();
  }
  void put(char c) {
    *room(1) = c;
    ++used_;
  }
  // `s` as a JSON string.
  void text(std::string_view s) {
    if (!plainText(s)) {
      put(json::encode(json::Value(std::string(s))));
      return;
    }
    char* at = room(s.size() + 2);
    at[0] = '"';
    std::memcpy(at + 1, s.data(), s.size());
    at[s.size() + 1] = '"';
    used_ += s.size() + 2;
  }
  // Between two entries: a full piece goes to the sink.
  void entryDone() {
    if (sink_ && used_ >= kPieceBytes) handOver();
  }
  // The rest of the text: to the sink when there is one (and nothing returned), else all of it.
  std::string finish() && {
    buffer_.resize(used_);
    if (!sink_) return std::move(buffer_);
    if (used_ > 0) handOver();
    return {};
  }

 private:
  char* room(size_t n) {
    if (used_ + n > buffer_.size()) buffer_.resize(std::max(2 * buffer_.size(), used_ + n));
    return buffer_.data() + used_;
  }
  void handOver() {
    buffer_.resize(used_);
    size_t size = buffer_.capacity();
    (*sink_)(std::move(buffer_));
    buffer_ = std::string(size, '\0');
    used_ = 0;
  }
  const Sink* sink_;
  std::string buffer_;
  size_t used_ = 0;
};

// The entries of a map in order, by address, walked from both ends at once: each step advances the
// two walks, whose loads do not wait on each other.
template <class Map>
struct InOrder {
  explicit InOrder(const Map& map) : entries(map.size()), back(map.size()), forward(map.begin()), backward(map.end()) {}
  // False once every entry has its place.
  bool step() {
    if (front == back) return false;
    entries[front++] = &*forward++;
    if (front < back) entries[--back] = &*--backward;
    return true;
  }
  std::vector<const typename Map::value_type*> entries;
  size_t front = 0;
  size_t back;
  typename Map::const_iterator forward;
  typename Map::const_iterator backward;
};

}  // namespace

CIWatch::CIWatch(Executor executor, Executor blocking, std::shared_ptr<ChatReading> chats,
                 std::shared_ptr<ChatSending> sending, std::shared_ptr<Store> store, std::shared_ptr<PushService> push,
                 std::filesystem::path home, std::shared_ptr<Clock> clock, Options options)
    : Actor(std::move(executor)),
      blocking_(std::move(blocking)),
      writes_(asio::make_strand(blocking_)),
      chats_(std::move(chats)),
      sending_(std::move(sending)),
      store_(std::move(store)),
      push_(std::move(push)),
      home_(std::move(home)),
      file_(home_ / ".tarnwick" / "ci-seen.json"),
      clock_(std::move(clock)),
      environment_(options.environment ? std::move(*options.environment) : defaultEnvironment(home_)),
      commandLimit_(options.commandLimit) {
  std::optional<std::string> text;
  try {
    text = files::read(file_);
  } catch (const std::exception&) {  // expected: an unreadable file is an empty memory
  }
  if (text) {
    auto decoded = decode(*text, clock_->now());
    if (decoded)
      seen_ = std::move(*decoded);
    else
      undecodable_ = true;
  }
}

std::map<std::string, std::string> CIWatch::defaultEnvironment(const std::filesystem::path& home) {
  auto environment = process::currentEnvironment();
  std::vector<std::string> path;
  if (auto own = environment.find("PATH"); own != environment.end()) path.push_back(own->second);
  path.push_back((home / ".local" / "bin").string());
  path.push_back("/opt/homebrew/bin");
  path.push_back("/usr/local/bin");
  environment["PATH"] = text::join(path, ":");
  return environment;
}

std::optional<std::string> CIWatch::executable(const std::string& name,
                                               const std::map<std::string, std::string>& environment) {
  auto path = environment.find("PATH");
  if (path == environment.end()) return std::nullopt;
  return process::find(name, process::absoluteFolders(path->second));
}

std::optional<CIWatch::Run> CIWatch::firstRun(const std::string& output) {
  auto parsed = json::tryParse(output);
  if (!parsed || !parsed->is_array() || parsed->empty()) return std::nullopt;
  const json::Value& first = (*parsed)[0];
  if (!first.is_object()) return std::nullopt;
  try {
    Run run;
    run.status = *ciText(first, "status", true);
    run.conclusion = ciText(first, "conclusion", false);
    if (run.conclusion && run.conclusion->empty()) run.conclusion.reset();
    run.name = *ciText(first, "name", true);
    run.url = *ciText(first, "url", true);
    run.headSha = ciText(first, "headSha", false);
    auto id = first.find("databaseId");
    if (id == first.end()) return std::nullopt;
    if (id->is_number_unsigned()) {
      auto value = id->get<uint64_t>();
      if (value > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::nullopt;
      run.databaseId = static_cast<int64_t>(value);
    } else if (id->is_number_integer()) {
      run.databaseId = id->get<int64_t>();
    } else {
      return std::nullopt;
    }
    return run;
  } catch (const DecodeError&) {
    return std::nullopt;
  }
}

std::optional<CIWatch::Seen> CIWatch::decode(const std::string& text, Date loaded) {
  auto parsed = json::tryParse(text);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const json::Value& v = *parsed;
  auto states = v.find("states");
  auto alerted = v.find("alerted");
  auto actions = v.find("actions");
  if (states == v.end() || !states->is_object() || alerted == v.end() || !alerted->is_array() || actions == v.end() ||
      !actions->is_object())
    return std::nullopt;
  // One bad entry costs that entry alone, not the whole memory.
  Seen seen;
  for (auto& [key, state] : states->items())
    if (state.is_string()) seen.states[key] = state.get<std::string>();
  for (auto& key : *alerted)
    if (key.is_string()) seen.alerted.insert(key.get<std::string>());
  for (auto& [id, action] : actions->items()) {
    if (!action.is_object()) continue;
    try {
      auto agent = agentFromName(*ciText(action, "agent", true));
      if (!agent) continue;
      seen.actions[id] = Action{*agent, *ciText(action, "sessionID", true), *ciText(action, "prompt", true),
                                *ciText(action, "label", true)};
    } catch (const DecodeError&) {  // expected: an offer missing a field is dropped alone
    }
  }
  if (auto dates = v.find("seen"); dates != v.end() && dates->is_object()) {
    for (auto& [key, date] : dates->items()) {
      if (!date.is_string()) continue;
      if (auto when = Date::parseIso(date.get<std::string>())) seen.seen[key] = *when;
    }
  }
  // Written before sightings were dated: seen now, so they get their thirty days.
  for (const auto& [key, state] : seen.states) seen.seen.try_emplace(key, loaded);
  for (const auto& key : seen.alerted) seen.seen.try_emplace(key, loaded);
  return seen;
}

// Written by hand: a file of a hundred thousand runs must save in about the time its bytes take to
// reach the disk, and a tree of values per entry costs many times that. The output is the house
// encoder's (sorted keys, compact).
std::string CIWatch::encode(const Seen& seen) { return encodeInto(seen, nullptr); }

void CIWatch::encode(const Seen& seen, const std::function<void(std::string)>& piece) { encodeInto(seen, &piece); }

std::string CIWatch::encodeInto(const Seen& seen, const std::function<void(std::string)>* piece) {
  TextWriter out(64 + seen.states.size() * 60, piece);
  json::Value actions = json::Value::object();
  for (const auto& [id, action] : seen.actions) {
    actions[id] = {{"agent", std::string(agentName(action.agent))},
                   {"sessionID", action.sessionID},
                   {"prompt", action.prompt},
                   {"label", action.label}};
  }
  out.put("{\"actions\":");
  out.put(json::encode(actions));
  out.put(",\"alerted\":[");
  bool first = true;
  for (const auto& key : seen.alerted) {
    if (!first) out.put(',');
    first = false;
    out.text(key);
  }
  // The entries' addresses first, by walks that wait on memory independently, so their waits overlap
  // (walking a map of 100,000 entries is much of the cost); then the text, from loads that do not
  // depend on each other.
  InOrder<std::map<std::string, Date>> sightings(seen.seen);
  InOrder<std::map<std::string, std::string>> states(seen.states);
  while (sightings.step() | states.step()) {
  }
  std::optional<Date> lastDate;
  std::string lastQuoted;
  out.put("],\"seen\":{");
  first = true;
  for (const auto* entry : sightings.entries) {
    if (!first) out.put(',');
    first = false;
    out.text(entry->first);
    out.put(':');
    // A pass dates all its runs alike.
    if (!lastDate || *lastDate != entry->second) {
      lastDate = entry->second;
      TextWriter quoted(32);
      quoted.text(lastDate->iso());
      lastQuoted = std::move(quoted).finish();
    }
    out.put(lastQuoted);
    out.entryDone();
  }
  out.put("},\"states\":{");
  first = true;
  for (const auto* entry : states.entries) {
    if (!first) out.put(',');
    first = false;
    out.text(entry->first);
    out.put(':');
    out.text(entry->second);
    out.entryDone();
  }
  out.put("}}");
  return std::move(out).finish();
}

asio::awaitable<void> CIWatch::poll(Date now) { return onStrand(pollHere(now)); }

asio::awaitable<void> CIWatch::handleAnswer(std::string itemID, std::string answer) {
  return onStrand(answerHere(std::move(itemID), std::move(answer)));
}

asio::awaitable<CIWatch::Seen> CIWatch::remembered() { return onStrand(&CIWatch::rememberedHere); }

asio::awaitable<std::optional<std::string>> CIWatch::command(std::string program, std::vector<std::string> args,
                                                             std::string folder) {
  auto run = [program = std::move(program), args = std::move(args), folder = std::move(folder),
              environment = environment_, limit = commandLimit_]() -> std::optional<std::string> {
    process::Options options;
    options.environment = environment;
    options.cwd = folder;
    options.timeout = limit;
    options.outputOnly = true;
    options.input = "";
    process::Result ran;
    try {
      ran = process::run(program, args, options);
    } catch (const std::exception&) {  // expected: a folder that is gone or a program that cannot start
      return std::nullopt;
    }
    if (ran.timedOut || ran.status != 0 || !text::isValidUtf8(ran.output)) return std::nullopt;
    return ran.output;
  };
  auto output = co_await offload(blocking_, std::move(run));
  co_return output;
}

asio::awaitable<void> CIWatch::pollHere(Date now) {
  try {
    auto gh = executable("gh", environment_);
    if (!gh) co_return;
    std::vector<std::string> signIn{"auth", "status"};
    auto signedIn = co_await command(*gh, std::move(signIn), home_.string());
    if (!signedIn) co_return;
    auto chats = co_await chats_->list(kWindow, now, std::numeric_limits<size_t>::max(), false);
    std::set<std::string> visited;
    for (auto& chat : chats) {
      if (!visited.insert(chat.path).second) continue;
      std::string folder = chat.path;
      if (folder == "~")
        folder = home_.string();
      else if (folder.starts_with("~/"))
        folder = (home_ / folder.substr(2)).string();
      auto checked = check(*gh, chat, std::move(folder), now);
      co_await std::move(checked);
    }
    co_await prune(now);
  } catch (const Cancelled&) {
    throw;
  } catch (const std::exception&) {
    logCaught("ci watch pass");
  }
  co_await save();
}

asio::awaitable<void> CIWatch::check(std::string gh, SessionSummary chat, std::string folder, Date now) {
  std::vector<std::string> current{"branch", "--show-current"};
  auto branchOutput = co_await command("/usr/bin/git", std::move(current), folder);
  if (!branchOutput) co_return;
  std::string branch = text::trimWhitespaceAndNewlines(*branchOutput);
  if (branch.empty()) co_return;
  std::vector<std::string> list{"run",     "list", "--branch", branch,
                                "--limit", "1",    "--json",   "status,conclusion,name,url,headSha,databaseId"};
  auto listed = co_await command(gh, std::move(list), folder);
  if (!listed) co_return;
  auto run = firstRun(*listed);
  if (!run) co_return;

  // Nothing changed seen_ across the awaits above in a way this step depends on: read it now.
  std::string key = std::to_string(run->databaseId);
  std::optional<std::string> previous;
  if (auto it = seen_.states.find(key); it != seen_.states.end()) previous = it->second;
  std::string state = run->status == "completed" ? run->conclusion.value_or("completed") : run->status;
  seen_.states[key] = state;
  seen_.seen[key] = now;
  bool failed = run->conclusion && (*run->conclusion == "failure" || *run->conclusion == "timed_out");
  if (seen_.alerted.contains(key) || !previous || !waitingOrRunning(*previous) || !failed) co_return;

  std::string agent = capitalizedAgent(chat.agent);
  std::string label = "Ask " + agent + " to fix it";
  std::string prompt = "CI failed: " + run->name + " on " + branch + ". Here is the failing run: " + run->url +
                       ". Find the cause and fix it.";
  From from = From::make(chat.agent, agent, chat.project, chat.id);
  CreateRequest request = CreateRequest::make(run->name + " failed on " + branch, run->url,
                                              std::vector<std::string>{label}, std::move(from), kWindow);
  std::optional<Item> item;
  try {
    auto created = co_await store_->create(std::move(request), Item::Kind::notify, clock_->now());
    item = std::move(created);
  } catch (const Cancelled&) {
    throw;
  } catch (const std::exception&) {
    // The next pass, seeing the run still failed, tries again.
    logCaught("ci watch alert");
  }
  if (!item) {
    if (previous)
      seen_.states[key] = *previous;
    else
      seen_.states.erase(key);
    co_await save();
    co_return;
  }
  seen_.alerted.insert(key);
  seen_.actions[item->id] = Action{chat.agent, chat.id, prompt, label};
  co_await save();
  if (push_) {
    auto routing = push_->route(std::move(*item), false);
    co_await std::move(routing);
  }
}

asio::awaitable<void> CIWatch::prune(Date now) {
  std::vector<std::string> offers;
  for (const auto& [id, action] : seen_.actions) offers.push_back(id);
  std::vector<std::string> gone;
  for (const auto& id : offers) {
    bool keep = false;
    try {
      auto item = co_await store_->item(id);
      keep = item.status == Item::Status::waiting;
    } catch (const ServiceError& e) {
      keep = e.kind() != ServiceError::Kind::notFound;
    }
    if (!keep) gone.push_back(id);
  }
  for (const auto& id : gone)
    if (!answering_.contains(id)) seen_.actions.erase(id);
  for (auto it = seen_.seen.begin(); it != seen_.seen.end();) {
    if (now.secondsSince(it->second) > kForgetAfter) {
      seen_.states.erase(it->first);
      seen_.alerted.erase(it->first);
      it = seen_.seen.erase(it);
    } else {
      ++it;
    }
  }
}

asio::awaitable<void> CIWatch::answerHere(std::string itemID, std::string answer) {
  auto found = seen_.actions.find(itemID);
  if (found == seen_.actions.end()) co_return;
  Action action = found->second;
  if (answer != action.label) throw ServiceError::badRequest();
  if (answering_.contains(itemID)) throw ServiceError::badRequest();
  // Claimed before the first await: a second answer arriving meanwhile is refused, not sent again.
  answering_.insert(itemID);
  struct Release {
    std::set<std::string>& answering;
    const std::string& id;
    ~Release() { answering.erase(id); }
  } release{answering_, itemID};
  auto item = co_await store_->item(itemID);
  if (item.status != Item::Status::waiting) throw ServiceError::badRequest();
  PromptRequest request;
  request.agent = action.agent;
  request.id = action.sessionID;
  request.text = action.prompt;
  request.requestID = itemID;
  auto sent = co_await sending_->prompt(std::move(request));
  (void)sent;
  seen_.actions.erase(itemID);
  co_await save();
}

asio::awaitable<void> CIWatch::save() {
  bool aside = std::exchange(undecodable_, false);
  // Whether the bad file was moved before a write that then failed: a later save must not move the
  // good file another save may have written meanwhile.
  auto moved = std::make_shared<std::atomic<bool>>(false);
  auto first = [file = file_, clock = clock_, aside, moved] {
    if (!aside) return;
    keepAside(file, *clock);
    moved->store(true);
  };
  bool failed = false;
  try {
    co_await store(seen_, file_, writes_, std::move(first));
  } catch (const std::exception&) {
    // The change lives in memory until a later save gets through.
    logCaught("ci watch save");
    failed = true;
  }
  if (failed && aside && !moved->load()) undecodable_ = true;
}

asio::awaitable<void> CIWatch::store(const Seen& seen, std::filesystem::path file, Executor writes,
                                     std::function<void()> first) {
  // Touched only by the jobs on `writes`, one after another.
  struct Writing {
    std::optional<files::AtomicFile> file;
    std::exception_ptr failed;
  };
  auto writing = std::make_shared<Writing>();
  asio::post(writes, [writing, file, first = std::move(first)] {
    try {
      if (first) first();
      std::filesystem::create_directories(file.parent_path());
      writing->file.emplace(file, 0600);
    } catch (const std::exception&) {
      writing->failed = std::current_exception();
    }
  });
  encode(seen, [&](std::string piece) {
    asio::post(writes, [writing, piece = std::move(piece)] {
      if (writing->failed) return;
      try {
        writing->file->write(piece);
      } catch (const std::exception&) {
        writing->failed = std::current_exception();
      }
    });
  });
  // Queued behind the pieces; a file never committed is removed with the last job holding it.
  return offload(std::move(writes), [writing] {
    if (writing->failed) std::rethrow_exception(writing->failed);
    writing->file->commit();
  });
}

void CIWatch::keepAside(const std::filesystem::path& file, const Clock& clock) {
  // Kept for the developer to look at rather than overwritten; one that cannot be moved is never
  // written over.
  std::error_code ec;
  auto aside = files::moveAside(file, clock, ec);
  if (!aside && ec && ec != std::errc::no_such_file_or_directory)
    throw std::system_error(ec, "keeping " + file.string());
  if (aside) {
    std::string line = "Tarnwick could not read " + file.string() + "; it was kept as " + aside->string() + ".\n";
    ssize_t ignored = ::write(STDERR_FILENO, line.data(), line.size());
    (void)ignored;
  }
}

}  // namespace tarnwick
