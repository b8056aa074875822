#pragma once
// A pseudo-terminal: the master side stays with this process, and programs started on it get the
// slave side as their controlling terminal and standard input, output and error. Reading and writing
// the master is the owner's (master() is its descriptor); its window size is set here. Not safe to
// share; the owner serialises its calls.
#include <sys/types.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace tarnwick {

class Pty {
 public:
  // The window size a program started through `tarnwick pty-exec` takes ("<rows>x<cols>"): the
  // wrapper sets it, pty-exec applies it to its terminal and removes it before the program starts.
  static constexpr const char* kSizeVariable = "MIRROW_PTY_SIZE";

  using Environment = std::map<std::string, std::string>;
  struct Size {
    unsigned short rows = 0, cols = 0;
  };

  Pty() = default;
  // Closes what is still open.
  ~Pty();
  Pty(const Pty&) = delete;
  Pty& operator=(const Pty&) = delete;

  // Opens a new pseudo-terminal of `size`, both sides closed on exec: false, with nothing left open,
  // when none can be had or its slave side has no name.
  bool open(Size size);
  // Starts `argv` (argv[0] is the program's path) with exactly `environment`, as the leader of a new
  // session whose standard input, output and error are the slave side opened anew (so it becomes
  // the session's controlling terminal when the program asks for it), with no other descriptor, the
  // signals this process catches or ignores (hang-up, interrupt, termination, window change, broken
  // pipe, quit) at their defaults and none blocked, in `cwd` when given (else this process's folder).
  // The new process, or nothing when it could not be started.
  std::optional<pid_t> start(const std::vector<std::string>& argv, const Environment& environment,
                             const std::optional<std::string>& cwd = std::nullopt) const;
  // Tells the terminal its new size (which the kernel passes on to the session's foreground group).
  void resize(Size size) const;
  // Makes reads and writes on the master return at once rather than wait.
  void nonBlocking() const;
  // Closes both sides.
  void close();

  int master() const { return master_; }
  int slave() const { return slave_; }
  // The slave side's device path ("/dev/pts/<n>").
  const std::string& slavePath() const { return slavePath_; }

  // Waits for process `pid` to end (taking it off the process table) and gives its status: its exit
  // code, or 128 plus the signal that ended it.
  static int wait(pid_t pid);
  // The status of a process as waitpid reported it, in the same terms.
  static int statusOf(int waited);

 private:
  int master_ = -1;
  int slave_ = -1;
  std::string slavePath_;
};

}  // namespace tarnwick
