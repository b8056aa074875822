#pragma once
// The agent accounts: several sign-ins of Claude Code and Codex, each in its own configuration
// folder, the account each chat runs on, usage limits with their reset times and the chats that wait
// for a reset or for a move to another account.
//
// One object per home folder, no actor: one std::mutex guards the state of the object and is never
// held across a co_await. Several objects (in this process or in others: the live-terminal wrapper,
// the usage meters) share ~/.tarnwick/accounts.json. Every change takes an exclusive flock on
// accounts.json.lock, reads the file again when it changed since this object last saw it, applies the
// change, replaces the file atomically and unlocks, so no object's save erases another's change; every
// read looks at the file the same way. Operations run child processes (status commands for up to
// 20 seconds, the sign-out of a removal) and wait for live terminals, so inside the service they are
// called through offload().
#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agents/AgentKind.hpp"
#include "base/Date.hpp"
#include "base/JsonFields.hpp"

namespace tarnwick {

namespace platform {
class Workspace;
}

class Accounts {
 public:
  using Path = std::filesystem::path;

  // The agents that have accounts, in this order.
  static constexpr std::array<std::string_view, 2> agents{"claude", "codex"};
  // The adapter of an agent with accounts, and how it keeps them; any other agent is read as Codex.
  static const AgentKind& kindOf(std::string_view agent);
  static const AgentKind::AccountRules& rulesOf(std::string_view agent) { return *kindOf(agent).accountRules(); }
  static bool hasAccounts(std::string_view agent);

  // --- records -------------------------------------------------------------------------------------

  // One sign-in of one agent. "main" is the agent's default installation.
  struct Account {
    std::string id;
    std::string agent;
    std::string name;
    std::optional<std::string> plan;
    bool signedIn = false;
    std::optional<Date> limitedUntil;
    std::optional<Date> checkedAt;

    static constexpr auto jsonFields = json::fields(
        json::field("id", &Account::id), json::field("agent", &Account::agent), json::field("name", &Account::name),
        json::field("plan", &Account::plan), json::field("signedIn", &Account::signedIn),
        json::field("limitedUntil", &Account::limitedUntil), json::field("checkedAt", &Account::checkedAt));
    bool operator==(const Account&) const = default;
  };

  // One chat that waits for a limit's reset ("limit") or for its move to another account ("switched").
  struct Pause {
    std::string agent;
    std::string chat;
    std::string account;
    Date until;
    Date since;
    std::string reason;
    bool announced = false;
    int64_t tries = 0;
    std::optional<bool> handedOff;
    std::optional<std::string> from;
    std::optional<std::string> why;
    std::optional<Date> sentAt;

    static constexpr auto jsonFields = json::fields(
        json::field("agent", &Pause::agent), json::field("chat", &Pause::chat), json::field("account", &Pause::account),
        json::field("until", &Pause::until), json::field("since", &Pause::since), json::field("reason", &Pause::reason),
        json::field("announced", &Pause::announced), json::field("tries", &Pause::tries),
        json::field("handedOff", &Pause::handedOff), json::field("from", &Pause::from), json::field("why", &Pause::why),
        json::field("sentAt", &Pause::sentAt));
    bool operator==(const Pause&) const = default;
  };

  // The whole of accounts.json.
  struct State {
    std::vector<Account> accounts;
    std::map<std::string, std::string> active;  // agent to account id
    std::map<std::string, std::string> pinned;  // "<agent>|<chat>" to account id
    std::vector<Pause> paused;
    bool autoSwitch = true;
    bool autoContinue = true;

    static constexpr auto jsonFields =
        json::fields(json::field("accounts", &State::accounts), json::field("active", &State::active),
                     json::field("pinned", &State::pinned), json::field("paused", &State::paused),
                     json::field("autoSwitch", &State::autoSwitch), json::field("autoContinue", &State::autoContinue));
    bool operator==(const State&) const = default;
  };

  // The accounts as the phone sees them.
  struct View {
    struct Item {
      std::string id;
      std::string agent;
      std::string name;
      std::optional<std::string> plan;
      bool signedIn = false;
      bool active = false;
      bool main = false;
      std::optional<Date> limitedUntil;
      std::optional<double> used;
      int64_t chatsNow = 0;

      static constexpr auto jsonFields =
          json::fields(json::field("id", &Item::id), json::field("agent", &Item::agent),
                       json::field("name", &Item::name), json::field("plan", &Item::plan),
                       json::field("signedIn", &Item::signedIn), json::field("active", &Item::active),
                       json::field("main", &Item::main), json::field("limitedUntil", &Item::limitedUntil),
                       json::field("used", &Item::used), json::field("chatsNow", &Item::chatsNow));
      bool operator==(const Item&) const = default;
    };
    struct Paused {
      std::string agent;
      std::string chat;
      std::string account;
      std::string reason;
      Date until;

      static constexpr auto jsonFields =
          json::fields(json::field("agent", &Paused::agent), json::field("chat", &Paused::chat),
                       json::field("account", &Paused::account), json::field("reason", &Paused::reason),
                       json::field("until", &Paused::until));
      bool operator==(const Paused&) const = default;
    };
    std::vector<Item> accounts;
    bool autoSwitch = false;
    bool autoContinue = false;
    std::vector<Paused> paused;

    static constexpr auto jsonFields =
        json::fields(json::field("accounts", &View::accounts), json::field("autoSwitch", &View::autoSwitch),
                     json::field("autoContinue", &View::autoContinue), json::field("paused", &View::paused));
    bool operator==(const View&) const = default;
  };

  // What a usage limit did to one chat.
  struct Decision {
    enum class Kind { switched, paused, ignored };
    Kind kind = Kind::ignored;
    std::string to;  // switched: the account the chat moves to
    Date until;      // paused: the limit's reset

    static Decision switchedTo(std::string to) { return {Kind::switched, std::move(to), {}}; }
    static Decision pausedUntil(Date until) { return {Kind::paused, {}, until}; }
    static Decision ignored() { return {}; }
    bool operator==(const Decision& o) const {
      if (kind != o.kind) return false;
      if (kind == Kind::switched) return to == o.to;
      if (kind == Kind::paused) return until == o.until;
      return true;
    }
  };

  // --- what the accounts use of the chat service ---------------------------------------------------

  // One running live terminal.
  struct LiveChat {
    int32_t pid = 0;
    std::string agent;
    std::optional<std::string> sessionID;
    std::optional<std::string> account;
    std::string socket;
    Date startedAt;  // with the pid, tells a wrapper from a later one under the same pid
  };
  // The live terminals and the agents' programs, provided by the chat service (which sits above the
  // accounts). Blocking calls that never throw.
  class Chats {
   public:
    virtual ~Chats() = default;
    // The running live terminals.
    virtual std::vector<LiveChat> records() const = 0;
    // The account the terminal's agent process runs under, remembered per process; none when unknown.
    virtual std::optional<std::string> cachedRunningAccount(const LiveChat& chat) = 0;
    // Asks the terminal to restart its agent under `environment`; whether it accepted.
    virtual bool switchAccount(const std::map<std::string, std::string>& environment, const LiveChat& in) = 0;
    // The agent's program in the fixed folders of the home, or none.
    virtual std::optional<Path> locate(std::string_view program) const = 0;
  };

  struct Options {
    std::shared_ptr<Clock> clock;  // none: the system clock
    std::shared_ptr<Chats> chats;  // none: no live terminals and no programs
    // Opens sign-in scripts in a terminal window; none: the desktop's own.
    std::shared_ptr<const platform::Workspace> workspace;
    // How long a removal waits after a live terminal accepted a switch, and the limit of the agents'
    // status and sign-out commands.
    double switchWait = 8;
    double commandLimit = 20;
    // Where the one report of an unreadable accounts file goes; none: standard error.
    std::function<void(const std::string&)> log;
  };

  // Loads ~/.tarnwick/accounts.json (nothing is written). Never fails.
  explicit Accounts(Path home);
  Accounts(Path home, Options options);
  ~Accounts();
  Accounts(const Accounts&) = delete;
  Accounts& operator=(const Accounts&) = delete;

  const Path& home() const { return home_; }
  // Removes what replaces of accounts.json killed before their end left behind, under the file's
  // lock, and the leftovers of sign-in scripts; only those last modified before `before`.
  void removeLeftoverTemporaries(std::chrono::system_clock::time_point before) const;
  // The live terminals and programs this object sees; none when it was built without them.
  const std::shared_ptr<Chats>& chats() const { return options_.chats; }
  // A copy of the state, as the file holds it now.
  State snapshot() const;

  // --- choice, usage, environment ------------------------------------------------------------------

  // The account a chat of the agent runs on (no chat: a new chat): its pin, else the agent's active
  // account, else "main"; with automatic switching on and that account without room, the roomiest
  // signed-in account of the agent that has room.
  std::string account(const std::string& agent, const std::optional<std::string>& chat) const;
  // The account the chat's running agent uses: the first live terminal of the agent running that
  // chat says so in its record, else its agent's environment does; without one (or when neither
  // tells), the account the chat would run on (account()). Takes no lock of its own.
  std::string runningOn(const std::string& agent, const std::string& chat) const;
  // The highest used percent of the account's Claude status-line windows that have not reset.
  std::optional<double> usage(const std::string& agent, const std::string& account, Date now) const;
  // Whether the account has room now.
  bool free(const Account& account, Date now) const;
  // Of accounts in list order: the busiest under 95 percent, else the first without a figure, else
  // the first under 100; none when every one is full.
  static std::optional<Account> roomiest(const std::vector<Account>& accounts,
                                         const std::function<std::optional<double>(const std::string&)>& usage);
  // The variables that point the agent at the account (CLAUDE_CONFIG_DIR, CODEX_HOME); empty for
  // "main". Claude accounts first receive the developer's trusted projects.
  std::map<std::string, std::string> environment(const std::string& agent, const std::string& account) const;

  // --- the phone's view ----------------------------------------------------------------------------

  View view(Date now) const;

  // --- folders -------------------------------------------------------------------------------------

  // ~/.tarnwick/accounts/<agent>/<id>; none for "main", for an agent without accounts and for an id
  // that is no safe file name.
  std::optional<Path> folder(const std::string& agent, const std::string& id) const;
  // A new account with its folder; badRequest for an agent without accounts or a name over the
  // longest a name may be (the name is kept as given, also when empty).
  Account add(const std::string& agent, const std::optional<std::string>& name);
  // The most characters an account's name has (and their bytes, text::byteBound).
  static constexpr size_t kLongestAccountName = 60;
  // Creates the folder and links the default installation's shared items into it.
  void prepare(const std::string& agent, const Path& folder) const;

  // --- operations and sign-in ----------------------------------------------------------------------

  void use(const std::string& agent, const std::string& id);
  void rename(const std::string& agent, const std::string& id, const std::string& name);
  // Moves the account's live chats, signs it out, deletes its folder (never through a link) and
  // drops it with its pins and its "switched" pauses.
  void remove(const std::string& agent, const std::string& id);
  void moveLiveChats(const std::string& agent, const std::string& off);
  std::map<std::string, std::string> runEnvironment(const std::string& agent, const std::string& account) const;
  // The shell lines that sign the account in and that report its status; none without the program.
  std::optional<std::string> loginCommand(const std::string& agent, const std::string& id) const;
  std::optional<std::string> statusCommand(const std::string& agent, const std::string& id) const;
  // The sign-in script's path and text.
  Path signInScript(const std::string& agent, const std::string& id) const;
  static std::string signInText(const std::string& agent, const std::string& login, const std::string& status);
  // Writes the sign-in script and opens it in a terminal window; notFound for an account that is not
  // there or an agent whose program is missing (no script is written then).
  void openLogin(const std::string& agent, const std::string& id);
  bool watchingSignIn() const;
  // Runs the status command of each account that is due; returns at once while another refresh of
  // this object runs.
  void refresh(double every, Date now);

  // --- limits and pauses ---------------------------------------------------------------------------

  Decision noteLimit(const std::string& agent, const std::string& chat, const std::string& account,
                     std::optional<Date> reset, Date now);
  std::vector<Pause> due(Date now) const;
  std::vector<Pause> unannounced() const;
  void announced(const std::string& agent, const std::string& chat);
  std::optional<Pause> pause(const std::string& agent, const std::string& chat) const;
  void resolve(const std::string& agent, const std::string& chat);
  void retry(const std::string& agent, const std::string& chat, double after, Date now);
  void handedOff(const std::string& agent, const std::string& chat, Date now);
  void sent(const std::string& agent, const std::string& chat, Date now);
  void dropStaleLimits(Date now);
  void wakeWaiting(Date now);
  void continueNow(const std::string& agent, const std::string& chat, Date now);
  void moveNow(const std::string& agent, const std::string& chat, const std::string& to, Date now);
  void pin(const std::string& agent, const std::string& chat, const std::string& account);
  void settings(std::optional<bool> autoSwitch, std::optional<bool> autoContinue);

  // --- limit texts ---------------------------------------------------------------------------------

  static bool isLimit(std::string_view text);
  // The latest reset time under "resetsAt" or "resets_at" in the output's JSON lines that lies within
  // 8 days after `now`.
  static std::optional<Date> reportedReset(std::string_view output, Date now);
  // The reset a limit message names (a bar and epoch seconds, "in 2 hours", "resets 3pm (Zone)"),
  // read in `timeZone` (an IANA id) unless the text names a zone the system knows.
  static std::optional<Date> resetTime(std::string_view text, Date now, std::string_view timeZone);
  // The limit text of the last JSON line of an agent's output that reports a usage limit.
  static std::optional<std::string> limitMessage(std::string_view output);
  // "HH:mm" on the same day as `now`, else "EEE HH:mm", in the current locale and time zone.
  static std::string clock(Date date, Date now);
  // The time zone of the process (TZ, else the system's), as an IANA id.
  static std::string currentTimeZone();

 private:
  struct Stamp;
  struct Disk;

  // Status-line data younger than this is trusted to say that a limited Claude account has room.
  static constexpr double kFreshStatus = 900;
  // The key of a chat in the pinned map: "<agent>|<chat>".
  static std::string chatKey(const std::string& agent, const std::string& chat) { return agent + "|" + chat; }

  Path stateFolder() const;
  Path file() const;
  // Under mu_: brings state_ up to the file when the file changed since this object saw it.
  void syncLocked() const;
  // Under mu_ and the file lock: writes state_ (an undecodable file is moved aside first); throws
  // when the file could not be written.
  void saveLocked();
  // Runs `f` on the state under mu_ and the file lock and saves after it; nothing is saved when it
  // throws, and when the save fails the state is put back as it was and the failure thrown. `read`
  // runs `f` on the state as the file holds it now, under mu_.
  void change(const std::function<void(State&)>& f);
  void read(const std::function<void(const State&)>& f) const;

  std::optional<Account> replacement(const std::vector<Account>& accounts, const std::string& agent,
                                     const std::string& limited, Date now) const;
  static void ensureMains(State& state);
  Date now() const;

  const Path home_;
  Options options_;
  mutable std::mutex mu_;
  mutable State state_;
  bool refreshing_ = false;
  std::map<std::string, Date> signingIn_;
  std::unique_ptr<Disk> disk_;  // what the file was when state_ was read or written
};

}  // namespace tarnwick
