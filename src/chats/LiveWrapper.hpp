#pragma once
// The live-terminal wrapper's process: the agent on a pseudo-terminal of its own, the developer's
// terminal in raw mode copying bytes both ways, a text model of the agent's screen, a record file and
// a control socket through which the service reads and steers the agent.
//
// Everything that touches the wrapper's state (output, keyboard, window changes, signals, the
// agent's exit, control requests and their delayed steps) runs on one strand of one io_context, so
// handlers never overlap and the state needs no lock. The main thread runs it alone: a second thread
// on the same context moved the strand back and forth between the two with every wake-up, which cost
// the relay of a flood a sixth of its rate. A second thread of its own (a worker) takes the work that
// may be long (squashing a full scrollback for a "shows" request), so keystrokes and output keep
// flowing meanwhile. The curtain of an account switch draws from a thread of its own, since the
// restart holds the strand while the old agent's background work stops. Pauses are timers. Standard
// input is read by a thread of its own, which hands each read to the strand: the event loop would
// make it non-blocking, and with it the shell's terminal. The process ends from a handler with
// _exit, after the terminal is restored and the record and socket are removed; nothing is torn down.
#include <sys/types.h>
#include <termios.h>

#include <asio/awaitable.hpp>
#include <asio/io_context.hpp>
#include <asio/local/stream_protocol.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/signal_set.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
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
#include "chats/LiveTerminals.hpp"
#include "terminal/SwitchCurtain.hpp"
#include "terminal/VirtualScreen.hpp"
#include "transcripts/ChatRecords.hpp"

namespace tarnwick {

class LiveWrapper {
 public:
  using Environment = std::map<std::string, std::string>;
  using Strand = asio::strand<asio::io_context::executor_type>;
  using Socket = asio::local::stream_protocol::socket;

  LiveWrapper(std::string agent, std::filesystem::path executable, std::vector<std::string> arguments,
              std::filesystem::path helper, std::filesystem::path home);
  LiveWrapper(const LiveWrapper&) = delete;
  LiveWrapper& operator=(const LiveWrapper&) = delete;

  // As LiveTerminals::run: returns only when the agent cannot be run under a pseudo-terminal.
  int run();

 private:
  struct Size {
    unsigned short rows = 40, cols = 120;
  };
  // One control request read off its connection, waiting for its turn.
  struct Request {
    std::shared_ptr<Socket> socket;
    std::string bytes;
  };

  // --- the agent and the terminals (LiveTerminalsWrapper.cpp) ---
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
  // Keys for the agent: to the master now, or after the control request that is typing.
  void typed(std::string_view bytes);
  void noteAnswered(std::string_view bytes);
  // The restart under another account once the agent has exited (LiveTerminalsSwitch.cpp): whether
  // a new agent runs.
  bool restartAfter(int status);
  asio::awaitable<void> sizeAgain(pid_t pid);
  asio::awaitable<void> pause(std::chrono::milliseconds duration);

  // --- the control socket (LiveTerminalsControl.cpp) ---
  asio::awaitable<void> accept();
  asio::awaitable<void> receive(std::shared_ptr<Socket> socket);
  asio::awaitable<void> serveRequests();
  // The answer to one request; none when the request answers later by itself (a panel).
  asio::awaitable<std::optional<std::string>> answer(Request request);
  asio::awaitable<std::string> shows(std::string snippets);
  asio::awaitable<std::string> choose(ScreenPrompt prompt, int64_t n);
  asio::awaitable<std::string> paste(std::string text);
  asio::awaitable<void> panel(std::shared_ptr<Socket> socket, std::string name, std::string marker);
  void switchAccount(Environment environment);
  void send(std::shared_ptr<Socket> socket, std::string answer);
  asio::awaitable<void> drain(std::shared_ptr<Socket> socket);
  std::optional<ScreenPrompt> currentPrompt();
  bool permitted();
  std::optional<std::string> knownChat() const;
  void key(std::string_view bytes);
  void beginTyping();
  void endTyping();

  // What the wrapper was asked to run.
  const std::string agent_;
  const std::filesystem::path executable_;
  const std::vector<std::string> arguments_;
  const std::filesystem::path helper_;
  const std::filesystem::path home_;

  asio::io_context io_;
  Strand strand_;
  BlockingPool worker_{1};
  LiveTerminals::Prepared prepared_;
  Size size_;
  int master_ = -1;
  int slave_ = -1;
  std::string slavePath_;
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

  std::unique_ptr<asio::posix::stream_descriptor> masterStream_;
  std::unique_ptr<asio::signal_set> signals_;
  std::unique_ptr<asio::local::stream_protocol::acceptor> acceptor_;

  // Control requests: read side by side, answered one at a time.
  std::deque<Request> requests_;
  bool serving_ = false;
  size_t reading_ = 0;
  // While a request types (a paste and its Enter, arrows and their Enter), the developer's keys wait.
  bool typing_ = false;
  std::string heldKeys_;
};

}  // namespace tarnwick
