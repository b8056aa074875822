#pragma once
// The agent tool server: the MCP server that coding agents start as `tarnwick mcp` and talk to over
// standard input and output, JSON-RPC 2.0 with one message per line each way. It answers the
// handshake, lists its tools, identifies the calling agent and runs each tool call through the
// service (ServiceClient with the master key). It keeps no files; everything it raises goes to the
// service and from there to the phone.
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "client/ServiceClient.hpp"
#include "core/Models.hpp"
#include "mcp/JSONValue.hpp"
#include "mcp/MCPOutput.hpp"

namespace tarnwick {

class MCPServer {
 public:
  static constexpr std::string_view kProtocolVersion = "2024-11-05";
  static constexpr std::string_view kServerName = "tarnwick";
  // The build's own version (the project version in the top CMakeLists.txt).
  static constexpr std::string_view kServerVersion = TARNWICK_VERSION;
  static constexpr std::string_view approveToolName = "approve_tool";
  // The name Claude Code knows the approval tool by when the server is registered as "tarnwick".
  static constexpr std::string_view permissionPromptTool = "mcp__tarnwick__approve_tool";

  // What lives in the layers above this one and reaches the server at composition. A missing piece
  // makes its tool answer as it does when the service cannot be reached.
  struct Hooks {
    // Files a request that the developer run `command` as themselves and follows it until it settles
    // or `timeoutSeconds` pass; throws like ServiceClient.
    std::function<RunStatus(const ServiceClient&, const std::string& command, const std::optional<std::string>& why,
                            const std::string& cwd, const From& from, double timeoutSeconds, const CancelToken&)>
        runAsMe;
    // The text the agent reads about a run's outcome.
    std::function<std::string(const RunStatus&)> describeRun;
    // Whether a command must go to the phone even when the developer lets agents run without asking.
    // Without it every command is asked about.
    std::function<bool(std::string_view command)> needsAsking;
  };

  // A JSON-RPC error answer of a handler.
  struct RPCError {
    int code;
    std::string message;
  };
  using Outcome = std::variant<JSONValue, RPCError>;

  // `cancel` stops every service call of every tool call (a wait ends within about a second).
  MCPServer(ServiceClient client, std::string project, CancelToken cancel = {}, Hooks hooks = {});

  // One line in, the reply line out, or nothing for a message that gets no reply. Never throws. Safe
  // to call from several threads at once: tool calls that wait on the service run side by side. A
  // "notifications/cancelled" naming a running (or not yet started) call ends its waits, closes the
  // question it put on the phone, and its reply is not written.
  std::optional<std::string> handle(std::string_view line);

  // The "tools/list" result for the current caller.
  JSONValue tools() const;
  // The tool table as an identified caller sees it, and the five team tools at its end.
  static JSONValue toolTable();
  static JSONValue veskTools();

  // Takes the caller's name out of a tool call's arguments (identifying the caller while it is still
  // unknown) and returns the rest.
  JSONValue identify(const std::optional<JSONValue>& arguments);
  // True when the arguments carry a usable "agent_name".
  static bool named(const std::optional<JSONValue>& arguments);

  // {"content":[{"type":"text","text":…}],"isError":…}
  static JSONValue text(std::string text, bool isError);
  // {"jsonrpc":"2.0","id":…,"error":{"code":…,"message":…}}
  static JSONValue error(const JSONValue& id, int code, std::string message);

  // The sender every item raised now carries.
  From from() const;
  const std::string& project() const { return project_; }

  // The tool handlers, each given the arguments after identification, the sender at that moment and
  // the call's own stop flag (set when the client cancels the call or the server stops).
  Outcome developerTool(std::string_view name, const JSONValue& arguments, const From& from, const CancelToken& cancel);
  JSONValue runTool(const JSONValue& arguments, const From& from, const CancelToken& cancel);
  JSONValue approveTool(const JSONValue& arguments, const From& from, const CancelToken& cancel);
  JSONValue veskTool(std::string_view name, const JSONValue& arguments, const CancelToken& cancel);
  JSONValue agentTool(std::string_view name, const JSONValue& arguments, const CancelToken& cancel);

  // The approval request's pieces (title, detail, command) and the answer Claude Code expects.
  struct Permission {
    std::string title;
    std::optional<std::string> detail;
    std::optional<std::string> command;
  };
  static Permission describePermission(const std::string& tool, const JSONValue& input);
  static JSONValue permissionAnswer(bool allow, const JSONValue& input, const std::optional<std::string>& reason);

  // The common failure text: `sentence` + the failure's own description, or `fallback` when it has none.
  static std::string failureText(std::string_view sentence, const std::exception_ptr& failure,
                                 std::string_view fallback = "Check the service and try again.");

 private:
  JSONValue dispatch(const JSONValue& id, std::string_view method, const JSONValue& params, const CancelToken& cancel);
  Outcome toolCall(const JSONValue& params, const CancelToken& cancel);
  // A call the client gave up on: the phone no longer offers its question. Failures are dropped.
  void withdraw(const Item& item, const CancelToken& cancel) const;

  // The running tool calls by request id (encoded), and the ids cancelled before their call began.
  struct Call {
    CancelToken cancel;
    bool dropped = false;
  };
  std::shared_ptr<Call> beginCall(const std::string& id);
  bool endCall(const std::string& id, const std::shared_ptr<Call>& call);
  void cancelCall(const JSONValue& params);
  JSONValue identifyLocked(const std::optional<JSONValue>& arguments);

  ServiceClient client_;
  std::string project_;
  CancelToken cancel_;
  Hooks hooks_;
  mutable std::mutex mutex_;  // guards from_, calls_ and cancelledEarly_
  From from_;
  std::map<std::string, std::shared_ptr<Call>> calls_;
  std::deque<std::string> cancelledEarly_;
};

namespace mcp {

// The longest line taken (the bytes before its line feed); a longer one is answered with the parse
// error without ever being held whole.
inline constexpr size_t kLineLimit = 16 * 1024 * 1024;
// How many "tools/call" run at once; later ones wait in order.
inline constexpr size_t kToolCallThreads = 32;

// The `mcp` mode: reads standard input line by line on a thread of its own, answers every message
// other than "tools/call" before it takes the next line, runs each "tools/call" on a pool of at most
// kToolCallThreads threads, and writes every reply as one whole line to standard output. Input is
// read only as fast as it is handled. Returns the exit status (0) once
// the input has ended and the last tool call has finished. `client` reaches the service with the
// master key. A termination signal (TERM, INT, HUP) cancels the tool calls still waiting on the
// service, lets them answer, and then ends the process by that signal.
int run(const ServiceClient& client, MCPServer::Hooks hooks = {});

// The mode's loop on any pair of descriptors: lines from `in` until its end (or until `stop` is set),
// replies through `out`; returns when the last tool call has finished.
void serve(MCPServer& server, int in, MCPOutput& out, const CancelToken& stop);

}  // namespace mcp

}  // namespace tarnwick
