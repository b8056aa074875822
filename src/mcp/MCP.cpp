#include "mcp/MCP.hpp"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <thread>
#include <vector>

#include "base/Errors.hpp"
#include "base/Text.hpp"
#include "core/ProjectName.hpp"

namespace tarnwick {

namespace {

constexpr int kParseError = -32700;
constexpr int kInvalidRequest = -32600;
constexpr int kMethodNotFound = -32601;
constexpr int kInvalidParams = -32602;

constexpr std::string_view kUnknownAgent =
    "Tarnwick doesn't know this agent. Add agent_name: your product name as the developer should see it "
    "(for example \"Windsurf\" or \"Aider\"), then call again.";
constexpr std::string_view kChooseTool = "Choose an Tarnwick tool and provide its arguments.";
constexpr std::string_view kAgentNameDescription =
    "Required: your product name as the developer should see it on their phone, for example \"Windsurf\" or "
    "\"Aider\".";
constexpr size_t kAgentNameLimit = 40;

// How many cancellations of calls not yet begun are remembered.
constexpr size_t kRememberedCancels = 64;
constexpr double kWithdrawTimeout = 5;

JSONValue reply(const JSONValue& id, JSONValue result) {
  return JSONValue::ofObject({{"jsonrpc", JSONValue::ofString("2.0")}, {"id", id}, {"result", std::move(result)}});
}

// Adds the required "agent_name" property to one tool of the list an unidentified caller sees.
JSONValue withAgentName(JSONValue tool) {
  auto schema = tool["inputSchema"];
  if (!tool.isObject() || !schema || !schema->isObject()) return tool;
  JSONValue properties = (*schema)["properties"].value_or(JSONValue::ofObject());
  properties.set("agent_name",
                 JSONValue::ofObject({{"type", JSONValue::ofString("string")},
                                      {"description", JSONValue::ofString(std::string(kAgentNameDescription))}}));
  JSONValue required = (*schema)["required"].value_or(JSONValue::ofArray());
  required.append(JSONValue::ofString("agent_name"));
  schema->set("properties", std::move(properties));
  schema->set("required", std::move(required));
  tool.set("inputSchema", std::move(*schema));
  return tool;
}

}  // namespace

MCPServer::MCPServer(ServiceClient client, std::string project, CancelToken cancel, Hooks hooks)
    : client_(std::move(client)),
      project_(std::move(project)),
      cancel_(std::move(cancel)),
      hooks_(std::move(hooks)),
      from_{Agent::script, "Script", project_, std::nullopt} {}

From MCPServer::from() const {
  std::lock_guard lock(mutex_);
  return from_;
}

JSONValue MCPServer::text(std::string text, bool isError) {
  JSONValue item =
      JSONValue::ofObject({{"type", JSONValue::ofString("text")}, {"text", JSONValue::ofString(std::move(text))}});
  return JSONValue::ofObject(
      {{"content", JSONValue::ofArray({std::move(item)})}, {"isError", JSONValue::ofBool(isError)}});
}

JSONValue MCPServer::error(const JSONValue& id, int code, std::string message) {
  JSONValue body =
      JSONValue::ofObject({{"code", JSONValue::ofInteger(code)}, {"message", JSONValue::ofString(std::move(message))}});
  return JSONValue::ofObject({{"jsonrpc", JSONValue::ofString("2.0")}, {"id", id}, {"error", std::move(body)}});
}

std::string MCPServer::failureText(std::string_view sentence, const std::exception_ptr& failure,
                                   std::string_view fallback) {
  std::string out(sentence);
  try {
    if (failure) std::rethrow_exception(failure);
  } catch (const ClientError& e) {
    // The client's failures are the ones written for the developer to read.
    out += e.what();
    return out;
  } catch (...) {  // expected: anything else is said with the fallback
  }
  out += fallback;
  return out;
}

bool MCPServer::named(const std::optional<JSONValue>& arguments) {
  if (!arguments) return false;
  auto name = (*arguments)["agent_name"];
  if (!name || !name->string()) return false;
  return !text::trimWhitespaceAndNewlines(*name->string()).empty();
}

JSONValue MCPServer::identify(const std::optional<JSONValue>& arguments) {
  std::lock_guard lock(mutex_);
  return identifyLocked(arguments);
}

JSONValue MCPServer::identifyLocked(const std::optional<JSONValue>& arguments) {
  JSONValue rest = arguments.value_or(JSONValue::ofObject());
  if (!rest.isObject()) return rest;
  auto name = rest.remove("agent_name");
  if (name && name->string() && from_.agent == Agent::script) {
    std::string shown = text::prefix(text::trimWhitespaceAndNewlines(*name->string()), kAgentNameLimit);
    if (!shown.empty()) from_ = From{agentForClient(shown), shown, from_.project, std::nullopt};
  }
  return rest;
}

JSONValue MCPServer::tools() const {
  JSONValue table = toolTable();
  if (from().agent != Agent::script) return table;
  auto list = table["tools"];
  if (!list || !list->isArray()) return table;
  JSONValue named = JSONValue::ofArray();
  for (auto& tool : list->elements()) named.append(withAgentName(std::move(tool)));
  table.set("tools", std::move(named));
  return table;
}

std::optional<std::string> MCPServer::handle(std::string_view line) {
  JSONValue answer;
  try {
    JSONValue message;
    try {
      message = JSONValue::parse(line);
    } catch (const DecodeError&) {
      return error(JSONValue::null(), kParseError, "Parse error").encode();
    }
    if (!message.isObject()) return error(JSONValue::null(), kInvalidRequest, "Invalid request").encode();

    auto id = message["id"];
    auto version = message["jsonrpc"];
    auto method = message["method"];
    if (!version || !version->string() || *version->string() != "2.0" || !method || !method->string())
      return error(id.value_or(JSONValue::null()), kInvalidRequest, "Invalid request").encode();
    if (id && (id->isObject() || id->isArray() || id->isBool()))
      return error(JSONValue::null(), kInvalidRequest, "Invalid request").encode();

    const std::string& name = *method->string();
    if (name == "notifications/initialized") return std::nullopt;
    if (name == "notifications/cancelled" && !id) {
      cancelCall(message["params"].value_or(JSONValue::ofObject()));
      return std::nullopt;
    }
    // A notification: nothing runs and nothing is answered, whatever the method.
    if (!id) return std::nullopt;

    JSONValue params = message["params"].value_or(JSONValue::ofObject());
    if (name != "tools/call") return dispatch(*id, name, params, cancel_).encode();
    // A tool call may wait for minutes; the client can give up on it meanwhile.
    std::string key = id->encode();
    std::shared_ptr<Call> call = beginCall(key);
    answer = dispatch(*id, name, params, call->cancel);
    if (endCall(key, call)) return std::nullopt;
    return answer.encode();
  } catch (const std::exception&) {
    // A reply that cannot be written (a number that is not finite) is dropped.
    return std::nullopt;
  }
}

std::shared_ptr<MCPServer::Call> MCPServer::beginCall(const std::string& id) {
  auto call = std::make_shared<Call>(Call{cancel_.child()});
  std::lock_guard lock(mutex_);
  if (auto early = std::find(cancelledEarly_.begin(), cancelledEarly_.end(), id); early != cancelledEarly_.end()) {
    cancelledEarly_.erase(early);
    call->dropped = true;
    call->cancel.cancel();
  }
  calls_[id] = call;
  return call;
}

bool MCPServer::endCall(const std::string& id, const std::shared_ptr<Call>& call) {
  std::lock_guard lock(mutex_);
  if (auto it = calls_.find(id); it != calls_.end() && it->second == call) calls_.erase(it);
  return call->dropped;
}

void MCPServer::cancelCall(const JSONValue& params) {
  auto requestId = params["requestId"];
  if (!requestId || !(requestId->string() || requestId->number())) return;
  std::string id = requestId->encode();
  std::lock_guard lock(mutex_);
  if (auto it = calls_.find(id); it != calls_.end()) {
    it->second->dropped = true;
    it->second->cancel.cancel();
    return;
  }
  // The call's line may still be on its way to a worker; a few such ids are remembered.
  cancelledEarly_.push_back(id);
  if (cancelledEarly_.size() > kRememberedCancels) cancelledEarly_.pop_front();
}

void MCPServer::withdraw(const Item& item, const CancelToken& cancel) const {
  // Only when the client gave up on this call; a server that stops lets its questions stand.
  if (!cancel.cancelled() || cancel_.cancelled()) return;
  try {
    client_.request("POST", "/v1/items/" + item.id + "/withdraw", std::nullopt, kWithdrawTimeout);
  } catch (const std::exception&) {
  }
}

JSONValue MCPServer::dispatch(const JSONValue& id, std::string_view method, const JSONValue& params,
                              const CancelToken& cancel) {
  if (method == "initialize") {
    std::string name = "Script";
    if (auto info = params["clientInfo"])
      if (auto n = (*info)["name"]; n && n->string()) name = *n->string();
    {
      std::lock_guard lock(mutex_);
      from_ = From{agentForClient(name), name, project_, std::nullopt};
    }
    return reply(
        id,
        JSONValue::ofObject(
            {{"protocolVersion", JSONValue::ofString(std::string(kProtocolVersion))},
             {"capabilities", JSONValue::ofObject({{"tools", JSONValue::ofObject()}})},
             {"serverInfo", JSONValue::ofObject({{"name", JSONValue::ofString(std::string(kServerName))},
                                                 {"version", JSONValue::ofString(std::string(kServerVersion))}})}}));
  }
  if (method == "tools/list") return reply(id, tools());
  if (method == "tools/call") {
    Outcome outcome = toolCall(params, cancel);
    if (auto* e = std::get_if<RPCError>(&outcome)) return error(id, e->code, std::move(e->message));
    return reply(id, std::move(std::get<JSONValue>(outcome)));
  }
  // MCP requires every receiver to answer a ping with an empty result; clients that ping to check
  // the connection would otherwise drop it.
  if (method == "ping") return reply(id, JSONValue::ofObject());
  return error(id, kMethodNotFound, "Method not found");
}

MCPServer::Outcome MCPServer::toolCall(const JSONValue& params, const CancelToken& cancel) {
  auto name = params["name"];
  auto arguments = params["arguments"];
  const std::string* tool = name ? name->string() : nullptr;
  enum class Route { run, approve, vesk, agents, developer, unknown };
  Route route = Route::unknown;
  if (tool) {
    if (*tool == "run_as_developer")
      route = Route::run;
    else if (*tool == approveToolName)
      route = Route::approve;
    else if (tool->starts_with("vesk_"))
      route = Route::vesk;
    else if (*tool == "list_agents" || *tool == "wait_for_agent")
      route = Route::agents;
    else if (*tool == "ask_developer" || *tool == "notify_developer")
      route = Route::developer;
  }

  // The gate, the identification and the sender the handler builds its request with form one step,
  // so two calls that identify themselves at once cannot mix their names.
  JSONValue rest;
  From sender;
  {
    std::lock_guard lock(mutex_);
    if (from_.agent == Agent::script && !named(arguments)) return RPCError{kInvalidParams, std::string(kUnknownAgent)};
    if (route == Route::unknown) return RPCError{kInvalidParams, std::string(kChooseTool)};
    if (route == Route::approve)
      rest = arguments.value_or(JSONValue::ofObject());
    else
      rest = identifyLocked(arguments);
    sender = from_;
  }

  switch (route) {
    case Route::run:
      return runTool(rest, sender, cancel);
    case Route::approve:
      return approveTool(rest, sender, cancel);
    case Route::vesk:
      return veskTool(*tool, rest, cancel);
    case Route::agents:
      return agentTool(*tool, rest, cancel);
    default:
      if (!rest.isObject()) return RPCError{kInvalidParams, std::string(kChooseTool)};
      return developerTool(*tool, rest, sender, cancel);
  }
}

// --- the mode -------------------------------------------------------------------------------------

namespace mcp {

namespace {

// One line of input as the loop takes it. A blank line holds no allocation (an empty string), and a
// line over the limit is only marked: its bytes were read past, never kept.
struct Line {
  std::string text;
  bool tooLong = false;
};

// The line stream: one producer (the reader thread), one consumer (the dispatch loop). It holds at
// most kQueuedLines lines and kQueuedBytes bytes (always at least one line): while it is full the
// reader stops reading, and the agent's writes wait on the pipe.
struct Lines {
  static constexpr size_t kQueuedLines = 64;
  static constexpr size_t kQueuedBytes = 2 * kLineLimit;

  std::mutex mutex;
  std::condition_variable ready;
  std::condition_variable room;
  std::deque<Line> lines;
  size_t bytes = 0;
  bool ended = false;
  // Set when the loop stops taking lines; the reader then drops what it reads.
  bool closed = false;

  void push(Line line) {
    {
      std::unique_lock lock(mutex);
      room.wait(lock, [&] {
        return closed || lines.empty() || (lines.size() < kQueuedLines && bytes + line.text.size() <= kQueuedBytes);
      });
      if (closed) return;
      bytes += line.text.size();
      lines.push_back(std::move(line));
    }
    ready.notify_one();
  }
  void end() {
    {
      std::lock_guard lock(mutex);
      ended = true;
    }
    ready.notify_all();
  }
  void close() {
    {
      std::lock_guard lock(mutex);
      closed = true;
      lines.clear();
      bytes = 0;
    }
    room.notify_all();
  }
  // The next line; nothing once the input has ended and every line was taken, or once `stop` is set.
  std::optional<Line> pop(const CancelToken& stop) {
    std::unique_lock lock(mutex);
    for (;;) {
      if (stop.cancelled()) return std::nullopt;
      if (!lines.empty()) {
        Line line = std::move(lines.front());
        lines.pop_front();
        bytes -= line.text.size();
        lock.unlock();
        room.notify_one();
        return line;
      }
      if (ended) return std::nullopt;
      // The stop flag has no way to wake us, so look at it now and then.
      ready.wait_for(lock, std::chrono::milliseconds(200));
    }
  }
};

// Strips the line feed (and a carriage return right before it) and repairs invalid UTF-8.
std::string finishLine(std::string_view raw) {
  if (!raw.empty() && raw.back() == '\r') raw.remove_suffix(1);
  return text::sanitizeUtf8(raw);
}

void readLines(int fd, const std::shared_ptr<Lines>& lines) {
  std::string pending;
  // Set once the line being read has passed the limit: the rest of it is skipped up to its line feed.
  bool skipping = false;
  auto take = [&](std::string_view piece) {
    if (skipping) return;
    if (pending.size() + piece.size() > kLineLimit) {
      skipping = true;
      std::string().swap(pending);
      return;
    }
    pending.append(piece);
  };
  auto finish = [&] {
    if (skipping) {
      lines->push(Line{{}, true});
      skipping = false;
      return;
    }
    lines->push(Line{pending.empty() ? std::string() : finishLine(pending), false});
    // A long line's buffer is not kept for the short ones that follow.
    if (pending.capacity() > 65'536)
      std::string().swap(pending);
    else
      pending.clear();
  };

  std::vector<char> buffer(64 * 1024);
  for (;;) {
    ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    std::string_view chunk(buffer.data(), static_cast<size_t>(n));
    for (size_t at; (at = chunk.find('\n')) != std::string_view::npos; chunk.remove_prefix(at + 1)) {
      take(chunk.substr(0, at));
      finish();
    }
    take(chunk);
  }
  // A last line without a line feed is still a line.
  if (skipping || !pending.empty()) finish();
  lines->end();
}

// Only a "tools/call" goes to the pool; everything else is answered in order.
bool isToolCall(std::string_view line) {
  try {
    auto method = JSONValue::parse(line)["method"];
    return method && method->string() && *method->string() == "tools/call";
  } catch (const std::exception&) {
    return false;
  }
}

// The tool calls: at most kToolCallThreads run at once, each on a thread of the pool (started as the
// calls need them), and the others wait in the order they came. While kWaitingCalls wait, the loop
// itself waits before it takes another line.
class Calls {
 public:
  static constexpr size_t kWaitingCalls = 64;
  static constexpr size_t kWaitingBytes = 2 * kLineLimit;

  ~Calls() { joinAll(); }

  // `bytes` is the size of what `work` holds (its line), counted while it waits.
  void start(std::function<void()> work, size_t bytes) {
    std::unique_lock lock(mutex_);
    room_.wait(lock, [&] {
      return waiting_.empty() || (waiting_.size() < kWaitingCalls && waitingBytes_ + bytes <= kWaitingBytes);
    });
    waitingBytes_ += bytes;
    waiting_.push_back(Waiting{std::move(work), bytes});
    // Each idle thread takes one waiting call (an idle one may not have woken for an earlier call
    // yet); a call beyond them gets a new thread while the pool has room.
    if (waiting_.size() > idle_ && threads_.size() < kToolCallThreads)
      threads_.emplace_back([this] { runCalls(); });
    else
      ready_.notify_one();
  }
  // Waits until every call has run, then ends the pool's threads.
  void joinAll() {
    {
      std::lock_guard lock(mutex_);
      ending_ = true;
    }
    ready_.notify_all();
    for (auto& t : threads_)
      if (t.joinable()) t.join();
    threads_.clear();
  }

 private:
  void runCalls() {
    std::unique_lock lock(mutex_);
    for (;;) {
      if (waiting_.empty()) {
        if (ending_) return;
        ++idle_;
        ready_.wait(lock, [&] { return !waiting_.empty() || ending_; });
        --idle_;
        continue;
      }
      auto call = std::move(waiting_.front());
      waiting_.pop_front();
      waitingBytes_ -= call.bytes;
      room_.notify_one();
      lock.unlock();
      call.work();
      call.work = nullptr;
      lock.lock();
    }
  }

  std::mutex mutex_;
  std::condition_variable ready_;
  std::condition_variable room_;
  struct Waiting {
    std::function<void()> work;
    size_t bytes;
  };
  std::deque<Waiting> waiting_;
  size_t waitingBytes_ = 0;
  std::vector<std::thread> threads_;
  size_t idle_ = 0;
  bool ending_ = false;
};

}  // namespace

void serve(MCPServer& server, int in, MCPOutput& out, const CancelToken& stop) {
  auto lines = std::make_shared<Lines>();
  // The reader owns its share of the stream: when the mode stops early it may still sit in read().
  std::thread([in, lines] { readLines(in, lines); }).detach();

  // What the server answers for a line that is no JSON, given once for the lines that are not kept.
  const std::string parseError = MCPServer::error(JSONValue::null(), kParseError, "Parse error").encode();
  Calls calls;
  while (auto line = lines->pop(stop)) {
    // A blank line is no message: it gets no answer, or a stream of them would get one each.
    if (!line->tooLong && line->text.find_first_not_of(" \t\r") == std::string::npos) continue;
    if (line->tooLong) {
      out.write(parseError);
      continue;
    }
    if (isToolCall(line->text)) {
      size_t bytes = line->text.size();
      calls.start(
          [&server, &out, text = std::move(line->text)] {
            if (auto answer = server.handle(text)) out.write(*answer);
          },
          bytes);
      continue;
    }
    if (auto answer = server.handle(line->text)) out.write(*answer);
  }
  lines->close();
  calls.joinAll();
}

int run(const ServiceClient& client, MCPServer::Hooks hooks) {
  // A reader that has gone away must not end the process: the writer drops the line instead.
  ::signal(SIGPIPE, SIG_IGN);

  // Termination signals are taken by one thread of their own (every later thread inherits the
  // mask), so that a wait on the service can be cancelled and answered before the process ends.
  sigset_t ending;
  sigemptyset(&ending);
  for (int s : {SIGTERM, SIGINT, SIGHUP}) sigaddset(&ending, s);
  pthread_sigmask(SIG_BLOCK, &ending, nullptr);
  CancelToken stop;
  auto caught = std::make_shared<std::atomic<int>>(0);
  std::thread([ending, stop, caught] {
    int sig = 0;
    if (sigwait(&ending, &sig) == 0) {
      caught->store(sig);
      stop.cancel();
    }
  }).detach();

  std::error_code ec;
  auto cwd = std::filesystem::current_path(ec);
  MCPServer server(client, ProjectName::of(ec ? std::string() : cwd.string()), stop, std::move(hooks));
  MCPOutput out(STDOUT_FILENO);
  serve(server, STDIN_FILENO, out, stop);

  if (int sig = caught->load()) {
    // End the way an unhandled signal would have, now that the tool calls have answered.
    ::signal(sig, SIG_DFL);
    pthread_sigmask(SIG_UNBLOCK, &ending, nullptr);
    ::raise(sig);
  }
  return 0;
}

}  // namespace mcp

}  // namespace tarnwick
