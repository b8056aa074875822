#pragma once
// The one helper that runs an outside program: to completion (run), or started and watched from
// coroutines (Child). No shell, arguments as a vector.
#include <sys/types.h>

#include <asio/awaitable.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/strand.hpp>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/Errors.hpp"

namespace tarnwick::process {

struct Result {
  int status = 0;         // exit code, or the signal number (9 after the time limit)
  std::string output;     // standard output and standard error, as written (Options::outputOnly: output only)
  bool timedOut = false;  // ended by the time limit: the status says nothing of the program's answer
  bool capped = false;    // stopped at Options::outputLimit or lineLimit: `output` is its first bytes only
};

// The search path every caller that looks up a program uses:
// /opt/homebrew/bin, /usr/local/bin, /usr/bin, /bin, ~/.local/bin, ~/.npm-global/bin.
std::vector<std::string> searchPath();
// The PATH text for searchPath().
std::string searchPathText();
// The absolute folders of a PATH text, in order. A relative entry would count from wherever the
// command happens to run (a cloned repository's "node_modules/.bin"), so it is left out.
std::vector<std::string> absoluteFolders(std::string_view pathText);
// First executable named `name` in `folders`; empty when none.
std::optional<std::string> find(const std::string& name, const std::vector<std::string>& folders = searchPath());

struct Options {
  // Absent: the child inherits this process's environment; present: exactly this map.
  std::optional<std::map<std::string, std::string>> environment;
  // Absent: no limit; present: SIGKILL to the child (and its process group) after that many seconds.
  std::optional<double> timeout;
  // Absent: the caller's folder.
  std::optional<std::string> cwd;
  // Absent: the child shares the caller's standard input; present: written to the child's input.
  std::optional<std::string> input;
  // Standard output alone in the result, standard error to the null device: for a program whose
  // warnings would spoil the output it prints for us to parse.
  bool outputOnly = false;
  // Absent: the whole output is kept; present: once this many bytes have come, the child (and its
  // process group) is killed and only those bytes are kept, so a huge output never sits in memory.
  std::optional<size_t> outputLimit;
  // Absent: no limit; present: once this many `lineEnd` bytes have come and anything after the last
  // of them, the child (and its group) is killed and the output kept through that line end, so a
  // reader that shows only the first lines never waits for the rest.
  std::optional<size_t> lineLimit;
  char lineEnd = '\n';
};

// `program` is an absolute path, never looked up. Throws IntegrationError
// "Could not run <name>. Check that it is installed." when it cannot be started. Blocking: call it
// from the blocking pool (offload) inside the service.
Result run(const std::string& program, const std::vector<std::string>& args, const Options& options = {});

// One word for a POSIX shell: `text` in single quotes, each quote inside written as '\''.
std::string shellWord(std::string_view text);

// The environment of this process as a map.
std::map<std::string, std::string> currentEnvironment();

// A started child that runs beside the service. Its output is read with asio, its end is noticed
// through a process descriptor (no thread per child) and reaped at once, so no zombie is left even
// when nobody awaits it; signals go through the same descriptor, so they can never reach another
// process that later got the same pid.
class Child {
 public:
  // Which of the child's streams go to the one pipe; the others are the null device.
  enum class Pipe { combined, output, error, none };
  struct Spec {
    std::string program;  // absolute path, never looked up
    std::vector<std::string> args;
    // Absent: this process's environment; present: exactly this map.
    std::optional<std::map<std::string, std::string>> environment;
    // Absent: the caller's folder.
    std::optional<std::string> cwd;
    // A file read as standard input; absent: the null device.
    std::optional<std::string> input;
    Pipe pipe = Pipe::combined;
    // Standard input is a pipe the caller writes through input() (`input` is then not used).
    bool inputPipe = false;
    // The child leads a process group of its own, so signalGroup() reaches what it starts too.
    bool ownGroup = false;
    // The child leads a session of its own (and so a group too), apart from the service's terminal
    // and signals: for programs that outlive the service, like a terminal window.
    bool ownSession = false;
    // With ownGroup: once the child has ended, SIGKILL goes to its group while the unreaped child
    // still holds the group's id, and only then is it reaped, so whatever it left running there ends
    // and no group that later gets the same id is ever signalled.
    bool killGroupAtExit = false;
  };

  // The failure to start, with the system's error number, for callers that show its description.
  struct StartFailure : IntegrationError {
    StartFailure(const std::string& message, int number) : IntegrationError(message), error(number) {}
    int error;
  };

  // Starts the child; its end is watched on `executor`. Throws StartFailure "Could not run
  // <name>. Check that it is installed." when it cannot be started (the input file included); no
  // descriptor is left open then.
  static std::shared_ptr<Child> start(asio::any_io_executor executor, const Spec& spec);
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }
  // The read end of the pipe (not open for Pipe::none). One reader at a time; read it with
  // async_read_some, an end of file is the end of the output.
  asio::posix::stream_descriptor& output() { return output_; }
  // Closes the read end; an error is ignored.
  void closeOutput();
  // The write end of the input pipe (open only with Spec::inputPipe), non-blocking: write it with
  // async_write. Once nobody reads it the write fails with EPIPE (the service ignores SIGPIPE).
  asio::posix::stream_descriptor& input() { return input_; }
  // Closes the write end, so the child reads an end of file; an error is ignored.
  void closeInput();
  // Until the child has been reaped.
  bool running() const;
  // Sends `number` to the child; false when it has already ended (never another process).
  bool signal(int number);
  // Sends `number` to the child's process group (Spec::ownGroup), only while the child itself has not
  // been reaped: until then its pid, and so the group's id, cannot name anyone else's.
  bool signalGroup(int number);
  // Waits for the end: the exit code, or the number of the signal that ended the child.
  asio::awaitable<int> exited();
  // The same, when it has ended.
  std::optional<int> status() const;
  // How the child ended, once reaped: its exit code, or the signal that ended it (code -1 then).
  struct Exit {
    int code = -1;
    int signal = 0;
    // The shell's form: the exit code, or 128 + the signal number.
    int shellCode() const { return signal != 0 ? 128 + signal : code; }
  };
  std::optional<Exit> exit() const;
  // What endWithin saw.
  struct Ending {
    int status = -1;      // as exited() answers it
    bool inTime = false;  // the child ended within the limit, before any signal
    std::string output;   // what the pipe gave meanwhile (nothing with Pipe::none)
  };
  // Waits up to `limit` seconds for the end; past it sends SIGTERM (to the process group with
  // Spec::ownGroup), and SIGKILL when the child still runs `grace` seconds later. The pipe is read
  // all the while, so a child that fills it can never block; once the child has ended, output that
  // something it left behind holds open is read for up to `linger` seconds more, then the pipe is
  // closed. Nobody else may read the pipe meanwhile, and the child must outlive the call. Only the
  // first `keep` bytes of the output are kept; the rest is read and dropped.
  asio::awaitable<Ending> endWithin(double limit, double grace, double linger = 0.5,
                                    size_t keep = std::numeric_limits<size_t>::max());
  // How stop() goes on when `first` is not enough: SIGTERM when something is left `grace` seconds
  // later, SIGKILL when something is still left `kill` seconds after that, and up to `settle` seconds
  // more for the end.
  struct Escalation {
    double grace = 3;
    double kill = 1;
    double settle = 1;
  };
  // Stops the child and everything it started that stayed in its process group (Spec::ownGroup; else
  // the child alone), sending `first` at once (none when 0: the caller has interrupted it its own way)
  // and escalating as `escalation` says. True once nothing of it is left (the child reaped, the group
  // empty); false when something still is after the settle. A process killed but not yet reaped by
  // its parent (or by init, for an orphan) counts as gone then. Does not read the pipe, so a reader
  // of the output may go on meanwhile. With a group, whether it is empty is read from /proc every
  // 20 ms on the awaiting executor: await it on a blocking pool, never on an actor's strand.
  asio::awaitable<bool> stop(int first, Escalation escalation);

 private:
  struct Watch;
  // One step of an escalation: `signal` (none when 0), then up to `wait` seconds for the end.
  struct Step {
    int signal = 0;
    double wait = 0;
  };
  Child(asio::any_io_executor executor, pid_t pid, int pidfd, int output, int input, bool killGroupAtExit);
  asio::awaitable<Ending> endHere(double limit, double grace, double linger, size_t keep);
  // Plays `steps` until the end comes (of the whole group with `wholeGroup`, else of the child): the
  // index of the step in whose wait it came, or steps.size() when it never did.
  asio::awaitable<size_t> escalate(std::vector<Step> steps, bool wholeGroup);
  // Signals for an escalation: the group (with Spec::ownGroup) or the child; SIGKILL reaches the
  // child directly too, in case it left its group. With `wholeGroup` the group is signalled after
  // the child's reap too, as long as something is left in it.
  void send(int number, bool wholeGroup);
  // Whether a process is still in the child's group; with `living`, one that is not a zombie.
  bool groupHolds(bool living) const;
  // Whether the end came within `wait`; with `wholeGroup` the group's end, looked for every 20 ms,
  // where after `killed` a zombie counts as gone.
  asio::awaitable<bool> endedWithin(double wait, bool wholeGroup, bool killed);
  pid_t pid_;
  bool ownGroup_ = false;
  asio::posix::stream_descriptor output_;
  asio::posix::stream_descriptor input_;
  std::shared_ptr<Watch> watch_;
};

}  // namespace tarnwick::process
