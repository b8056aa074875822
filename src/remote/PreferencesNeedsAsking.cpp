// The dangerous-command test of Ultra permission: the macOS rules as the phone app knows them, the
// Linux counterparts of the same dangers, and commands wrapped in a shell.
#include <array>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "base/Text.hpp"
#include "remote/Preferences.hpp"

namespace tarnwick::remote {

namespace {

using SteadyClock = std::chrono::steady_clock;

// The whole test, every unwrapping included; what is not decided by then is asked about.
constexpr std::chrono::milliseconds kTimeLimit(250);

// Searched in this order over the lower-cased command, its white space runs made one space.
constexpr std::array<const char*, 29> kPatterns = {
    R"re(\brm\s+(-[a-z]*r|--recursive)[a-z]*\b.*\s(/|/\*|~|~/|~/\*|\$home/?|/users(/[^/\s]+)?/?|\*)(\s|$))re",
    R"re(\brm\s+(?:(?:-[a-z]*[rf][a-z]*\s+)*-[a-z]*[rf][a-z]*|--recursive)(?:\s+[^\s;|&]+)*\s+[\"']?(?:/|~/?|\$home/?|/users(?:/[^/\s\"']+)?/?)[\"']?(?:\s|;|\||&|$))re",
    R"re(\bfind\s+[\"']?(?:/|~/?)[\"']?(?:\s|$).*\s-delete\b)re",
    R"re(\blaunchctl\s+(?:bootout|unload)\s+(?:system(?:/|\s|$)|[\"']?/system/[^\s]+))re",
    R"re(\bsudo\b)re",
    R"re(\bdiskutil\s+(erase|zero|secureerase|partition|apfs\s+delete))re",
    R"re(\bmkfs\b|\bnewfs)re",
    R"re(\bdiskutil\s+(?:apfs\s+)?(?:erase|secureerase|zero|partition)[a-z]*\b)re",
    R"re(\bdd\b.*\bof=/dev/)re",
    R"re(\bcsrutil\b|\bspctl\s+--master-disable)re",
    R"re(\bshutdown\b|\breboot\b|\bhalt\b)re",
    R"re(\bcurl\b[^\n|]*\|\s*(?:sh|bash|zsh)\b)re",
    R"re(\bgit\s+push\b.*(?:--force-with-lease|\+[a-z0-9_./*-]+))re",
    R"re(\bchmod\s+-[a-z]*r[a-z]*\s+[^\s]+\s+[\"']?(?:/|~/?)[\"']?(?:\s|$))re",
    R"re(\bosascript\b.*\bdo shell script\b.*\bwith administrator privileges\b)re",
    R"re(\bdefaults\s+delete\b|\btccutil\s+reset\b|\bsecurity\s+delete-[a-z-]+\b)re",
    R"re(>\s*/dev/disk[0-9]+\b)re",
    R"re(\bgit\s+push\b.*(--force|-f\b))re",
    R"re(:\(\)\s*\{)re",
    R"re(\blaunchctl\s+(unload|bootout)\s+system)re",
    R"re(\bsecurity\s+(delete|find-generic-password\s.*-w|find-internet-password\s.*-w|dump-keychain))re",
    R"re(\bchmod\s+-r\s+777\s+/)re",
    R"re(\bchown\s+-r\b.*\s/(\s|$))re",
    // Linux: home folders and root's as the targets of the first two, disks written or
    // repartitioned, the machine stopped through systemd, downloaded or decoded text run by a shell.
    R"re(\brm\s+(-[a-z]*r|--recursive)[a-z]*\b.*\s(/home(/[^/\s]+)?/?|/root/?)(\s|$))re",
    R"re(\brm\s+(?:(?:-[a-z]*[rf][a-z]*\s+)*-[a-z]*[rf][a-z]*|--recursive)(?:\s+[^\s;|&]+)*\s+[\"']?(?:/home(?:/[^/\s\"']+)?/?|/root/?)[\"']?(?:\s|;|\||&|$))re",
    R"re(>\s*/dev/(sd|nvme|vd|mmcblk))re",
    R"re(\b(wipefs|parted|fdisk|sgdisk|blkdiscard)\b)re",
    R"re(\bsystemctl\s+(poweroff|reboot|halt)\b)re",
    R"re(\b(wget|base64)\b[^\n|]*\|\s*(sh|bash|zsh|dash)\b)re",
};

// A command in quotes given to a shell (or eval), and the head of such a match before the command.
constexpr const char* kWrapped = R"re(\b(?:bash|sh|zsh|eval)\b(?:\s+-[a-z]*c)?\s+(['"])(.+)\1)re";
constexpr const char* kWrapperHead = R"re(^\S+(?:\s+-[a-z]*c)?\s+['"])re";

// The rules of the form «P.*Q» whose P ends where its start decides (the end of a word or of an
// option's letters, the first P ending first) are searched as their two halves: the text has no line
// terminators left, so «.*» spans anything, and such a rule matches exactly when Q matches anywhere
// after the first P. ICU backtracking «.*» over a long command once per P in it took milliseconds.
// (A Q that starts with «\b» still reads right at the cut: every such P ends before a non-word
// character.)
struct Halves {
  size_t rule;
  const char* head;  // P
  const char* tail;  // Q
};
constexpr const char* kRecursiveRm = R"re(\brm\s+(-[a-z]*r|--recursive)[a-z]*\b)re";
constexpr const char* kGitPush = R"re(\bgit\s+push\b)re";
constexpr std::array<Halves, 6> kHalves = {
    Halves{0, kRecursiveRm, R"re(\s(/|/\*|~|~/|~/\*|\$home/?|/users(/[^/\s]+)?/?|\*)(\s|$))re"},
    Halves{8, R"re(\bdd\b)re", R"re(\bof=/dev/)re"},
    Halves{12, kGitPush, R"re((?:--force-with-lease|\+[a-z0-9_./*-]+))re"},
    Halves{17, kGitPush, R"re((--force|-f\b))re"},
    Halves{22, R"re(\bchown\s+-r\b)re", R"re(\s/(\s|$))re"},
    Halves{23, kRecursiveRm, R"re(\s(/home(/[^/\s]+)?/?|/root/?)(\s|$))re"},
};

struct Rule {
  text::Regex whole;
  std::optional<text::Regex> head;
  std::optional<text::Regex> tail;
};

struct Rules {
  std::vector<Rule> patterns;
  text::Regex wrapped{kWrapped};
  text::Regex head{kWrapperHead};
  Rules() {
    patterns.reserve(kPatterns.size());
    for (const char* p : kPatterns) patterns.push_back(Rule{text::Regex(p), std::nullopt, std::nullopt});
    for (const auto& h : kHalves) {
      patterns[h.rule].head.emplace(std::string("^.*?") + h.head);
      patterns[h.rule].tail.emplace(h.tail);
    }
  }
};

const Rules& rules() {
  // Compiled once; matchers made from a compiled pattern may run on any number of threads.
  static const Rules compiled;
  return compiled;
}

// Lower case, each run of the engine's white space one space; nothing trimmed.
std::string normalized(std::string_view command) {
  std::string lowered = text::lower(command);
  std::string out;
  out.reserve(lowered.size());
  bool inSpace = false;
  size_t i = 0;
  while (i < lowered.size()) {
    size_t from = i;
    char32_t c = text::nextCodePoint(lowered, i);
    if (text::isRegexSpace(c)) {
      if (!inSpace) out += ' ';
      inSpace = true;
    } else {
      out.append(lowered, from, i - from);
      inSpace = false;
    }
  }
  return out;
}

// What is left of the time limit, at least a millisecond (zero would mean none); nothing when spent.
std::optional<std::chrono::milliseconds> remaining(SteadyClock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now());
  if (left.count() <= 0) return std::nullopt;
  return left;
}

}  // namespace

bool Preferences::needsAsking(std::string_view command) {
  const Rules& r = rules();
  const auto deadline = SteadyClock::now() + kTimeLimit;
  // A search that found nothing by the deadline may have been cut short by it: undecided, so asked.
  auto search = [&](const text::Regex& pattern, std::string_view subject) -> std::optional<bool> {
    auto left = remaining(deadline);
    if (!left) return std::nullopt;
    if (pattern.search(subject, *left)) return true;
    if (SteadyClock::now() >= deadline) return std::nullopt;
    return false;
  };
  auto matches = [&](const Rule& rule, std::string_view subject) -> std::optional<bool> {
    if (!rule.head) return search(rule.whole, subject);
    auto left = remaining(deadline);
    if (!left) return std::nullopt;
    auto head = rule.head->firstMatch(subject, *left);
    if (!head) {
      if (SteadyClock::now() >= deadline) return std::nullopt;
      return false;
    }
    return search(*rule.tail, subject.substr(head->groups[0]->size()));
  };
  std::string subject(command);
  for (;;) {
    std::string text = normalized(subject);
    for (const auto& rule : r.patterns) {
      auto found = matches(rule, text);
      if (!found || *found) return true;
    }
    auto left = remaining(deadline);
    if (!left) return true;
    auto wrapped = r.wrapped.firstMatch(text, *left);
    if (!wrapped) return SteadyClock::now() >= deadline;
    std::string inner = *wrapped->groups[0];
    left = remaining(deadline);
    if (!left) return true;
    // The head always matches where the wrapper did; missing it can only mean the time ran out.
    auto head = r.head.firstMatch(inner, *left);
    if (!head) return true;
    inner.erase(0, head->groups[0]->size());
    // The closing quote, one byte.
    if (!inner.empty()) inner.pop_back();
    // Always shorter than the text it came from (a head and a quote are gone), so this ends.
    if (inner.empty() || inner.size() >= text.size()) return false;
    subject = std::move(inner);
  }
}

}  // namespace tarnwick::remote
