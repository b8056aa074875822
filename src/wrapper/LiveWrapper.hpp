#pragma once
// The live-terminal wrapper's process: the agent on a pseudo-terminal of its own, the developer's
// terminal in raw mode copying bytes both ways, a text model of the agent's screen, a record file and
// a control socket through which the service reads and steers the agent.
//
// Everything that touches the wrapper's state (output, keyboard, window changes, signals, the
// agent's exit, control requests and their delayed steps) runs on one strand of one io_context, so
// handlers never overlap and the state needs no lock. Nothing on it waits for the agent to read:
// what is typed into the agent is queued (AgentInput) and written as the agent takes it, so output,
// keys, signals and the control socket go on while an agent has stopped reading. The main thread
// runs it alone: a second thread on the same context moved the strand back and forth between the
// two with every wake-up, which cost the relay of a flood a sixth of its rate. A second thread of its
// own (a worker) takes the work that may be long (squashing a full scrollback for a "shows"
// request), so keystrokes and output keep flowing meanwhile. The curtain of an account switch draws
// from a thread of its own, since the restart holds the strand while the old agent's background work
// stops. Pauses are timers. Standard input is read by a thread of its own, which hands each read to
// the strand: the event loop would make it non-blocking, and with it the shell's terminal. The
// process ends from a handler with _exit, after the terminal is restored and the record and socket
// are removed; nothing is torn down.
#include <sys/types.h>
#include <termios.h>

#include <asio/awaitable.hpp>
#include <asio/io_context.hpp>
#include <asio/local/stream_protocol.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/signal_set.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/Actor.hpp"
#include "base/Date.hpp"
#include "terminal/Pty.hpp"
#include "terminal/ScreenPrompt.hpp"
#include "terminal/SwitchCurtain.hpp"
#include "terminal/VirtualScreen.hpp"
#include "wrapper/AgentInput.hpp"
#include "wrapper/AgentLaunch.hpp"

namespace tarnwick {

class LiveWrapper {
 public:
  using Environment = std::map<std::string, std::string>;
  using Strand = asio::strand<asio::io_context::executor_type>;
  using Socket = asio::local::stream_protocol::socket;

  LiveWrapper(std::string agent, std::filesystem::path executable, std::vector<std::string> arguments,
              std::filesystem::path helper, std::filesystem::path home);
  ~LiveWrapper();
  LiveWrapper(const LiveWrapper&) = delete;
  LiveWrapper& operator=(const LiveWrapper&) = delete;

  // As AgentLaunch::run: returns only when the agent cannot be run under a pseudo-terminal.
  int run();

  // After a switch: the environment of the agent that runs (`running`) without its account
  // variables, and the one variable of the switch request (`request`) that points this agent at an
  // account folder of `home` (CLAUDE_CONFIG_DIR for claude, CODEX_HOME for codex, naming a folder
  // directly in ~/.tarnwick/accounts/<agent>/); every other pair of the request is left out. The
  // account is that folder's name, else "main".
  struct Switched {
    Environment environment;
    std::string account = "main";
  };
  static Switched switchedEnvironment(std::string_view agent, const Environment& running, const Environment& request,
                                      const std::filesystem::path& home);
  // The account id a configuration folder names when it lies directly in ~/.tarnwick/accounts/<agent>/.
  static std::optional<std::string> switchedAccount(std::string_view agent, const std::string& folder,
                                                    const std::filesystem::path& home);
  // Stops Claude's background work for chat `id`: `executable stop <first 8 characters of id>`
  // without the wrapper's own variables and with no terminal, given 6 seconds (looked at every 0.1 s)
  // before it is terminated. Blocking; reports nothing.
  static void stopBackground(const std::filesystem::path& executable, std::string_view id,
                             const Environment& environment);
  // Writes all `bytes` to the developer's terminal (a descriptor that may be non-blocking), waiting
  // up to 200 ms at a time for it to take more (at most 50 times in a row); the rest is dropped
  // silently on any other failure. Never for the agent's side, which is written through the queue.
  static void writeAll(int fd, std::string_view bytes);
  // A message as it is typed into the agent: escape, the C1 controls and the C0 controls other than
  // line feed and tab removed, so nothing in it can end the bracketed paste or act as a key.
  static std::string pasteable(std::string_view text);

 private:
  using Size = Pty::Size;
  // One control request read off its connection, waiting for its turn.
  struct Request {
    std::shared_ptr<Socket> socket;
    std::string bytes;
  };

  // --- the agent and the terminals (LiveWrapper.cpp) ---
  static std::optional<Size> inputSize();
  std::optional<pid_t> spawn(const std::vector<std::string>& arguments, const Environment& environment);
  bool openControlSocket();
  void writeRecord(const std::string& account);
  void cleanUp();
  void restoreTerminal();
  [[noreturn]] void exitWith(int status);
  asio::awaitable<void> forward();
  void readKeyboard();
  asio::awaitable<void> signals();
  asio::awaitable<void> watch(pid_t pid);
  asio::awaitable<void> inputEnded();
  void windowChanged();
  // Keys for the agent, queued ahead of the requests' typing.
  void typed(std::string_view bytes);
  // Queues a request's typing: false when the queue has no room for all of it.
  bool type(AgentInput::Unit unit);
  // Writes the queue to the agent as it reads, pausing where a unit says; one runs at a time.
  void startWriting();
  asio::awaitable<void> writeInput();
  // Until the master takes more, or a short while (a wake-up a terminal may not give).
  asio::awaitable<void> writable();
  void noteAnswered(std::string_view bytes);
  // The restart under another account once the agent has exited (LiveWrapperSwitch.cpp): whether
  // a new agent runs.
  bool restartAfter(int status);
  asio::awaitable<void> sizeAgain(pid_t pid);
  asio::awaitable<void> pause(std::chrono::milliseconds duration);

  // --- the control socket (LiveWrapperControl.cpp) ---
  asio::awaitable<void> accept();
  asio::awaitable<void> receive(std::shared_ptr<Socket> socket);
  asio::awaitable<void> serveRequests();
  // The answer to one request; none when the request answers later by itself (a panel).
  asio::awaitable<std::optional<std::string>> answer(Request request);
  asio::awaitable<std::string> shows(std::string snippets);
  std::string choose(ScreenPrompt prompt, int64_t n);
  // Queues a paste of `text` and its Enter: false when there is no room.
  bool paste(std::string_view text);
  asio::awaitable<void> panel(std::shared_ptr<Socket> socket, std::string name, std::string marker);
  void switchAccount(Environment environment);
  void send(std::shared_ptr<Socket> socket, std::string answer);
  asio::awaitable<void> drain(std::shared_ptr<Socket> socket);
  std::optional<ScreenPrompt> currentPrompt();
  bool permitted();
  std::optional<std::string> knownChat() const;
  bool key(std::string_view bytes);

  // What the wrapper was asked to run.
  const std::string agent_;
  const std::filesystem::path executable_;
  const std::vector<std::string> arguments_;
  const std::filesystem::path helper_;
  const std::filesystem::path home_;

  asio::io_context io_;
  Strand strand_;
  BlockingPool worker_{1};
  AgentLaunch::Prepared prepared_;
  Size size_;
  // The agent's terminal; the event loop watches its master through masterStream_.
  Pty pty_;
  // The environment of the agent that runs now (a restart changes its account variables).
  Environment environment_;
  std::string account_ = "main";
  pid_t agentPid_ = -1;
  Date startedAt_;
  std::filesystem::path recordPath_;
  std::filesystem::path socketPath_;
  bool recordWritten_ = false;
  termios saved_{};
  bool raw_ = false;
  bool ending_ = false;

  std::unique_ptr<VirtualScreen> screen_;
  // Bumped by every change of the screen, so work derived from it can be reused while it holds.
  uint64_t screenVersion_ = 0;
  std::optional<uint64_t> squashedVersion_;
  std::shared_ptr<const std::string> squashed_;
  std::optional<ScreenPrompt> answered_;
  std::optional<Environment> pendingSwitch_;
  // The curtain draws on a thread of its own, so it keeps moving while this strand waits.
  asio::io_context curtainIo_;
  std::shared_ptr<SwitchCurtain> curtain_;

  // Watches pty_'s master, which stays pty_'s to close.
  std::unique_ptr<asio::posix::stream_descriptor> masterStream_;
  std::unique_ptr<asio::signal_set> signals_;
  std::unique_ptr<asio::local::stream_protocol::acceptor> acceptor_;

  // Control requests: read side by side, answered one at a time.
  std::deque<Request> requests_;
  bool serving_ = false;
  size_t reading_ = 0;
  // What waits to be typed into the agent, and the watcher of the master's room for it (a
  // descriptor of its own, so its waits never disturb the reading of output).
  AgentInput input_;
  std::unique_ptr<asio::posix::stream_descriptor> inputStream_;
  bool writing_ = false;
  // Keys not yet written, as the keyboard's thread sees it: above kKeysHeld it stops reading, and
  // the terminal holds the rest.
  std::atomic<size_t> keysWaiting_{0};
  static constexpr size_t kKeysHeld = 1 << 20;
};

}  // namespace tarnwick
