// The team pane: one Vesk team run where a chat's feed would be. The log is laid out per message and
// kept while the stored run and the width stay; a changed run lays out again only the messages whose
// hash changed, so a long run costs a frame about what a short one does.
#include <algorithm>
#include <functional>
#include <unordered_map>

#include "base/Text.hpp"
#include "tui/App.hpp"

namespace tarnwick::tui {

namespace {

unsigned long long messageHash(const TeamMessage& m) {
  std::hash<std::string> h;
  unsigned long long v = 1469598103934665603ull;
  auto mix = [&](const std::string& s) { v = (v ^ h(s)) * 1099511628211ull + s.size(); };
  for (const std::string* s : {&m.from, &m.agent, &m.kind, &m.text}) mix(*s);
  for (const std::string& o : m.options) mix(o);
  mix(m.answer ? "1" + *m.answer : "0");
  return v;
}

void layOut(const TeamMessage& m, int cw, std::vector<App::FeedLine>& out) {
  if (m.kind == "event" || m.from == "vesk" || m.from == "system") {
    out.push_back({"   — " + m.text + " —", colour::faint});
    return;
  }
  out.push_back({});
  if (m.from == "you") {
    bool first = true;
    for (auto& line : veskText::wrap(m.text, cw - 4)) {
      out.push_back({(first ? "› " : "  ") + line, colour::bright, true});
      first = false;
    }
    return;
  }
  const std::string& name = m.agent.empty() ? m.from : m.agent;
  out.push_back({"⏺ " + text::capitalizedWords(name), agentColour(m.agent), true});
  for (auto& line : veskText::wrap(veskText::markdownLite(m.text), cw - 4)) out.push_back({"  " + line, colour::body});
  if (m.kind != "question") return;
  if (m.answer) {
    out.push_back({"  You answered: " + *m.answer, colour::secondary});
    return;
  }
  for (size_t i = 0; i < m.options.size(); ++i)
    out.push_back({"    " + std::to_string(i + 1) + "  " + m.options[i], i == 0 ? colour::lime : colour::bright});
}

}  // namespace

void App::drawTeam(int x, const std::string& key, double t) {
  const int w = width - x;
  const std::string id = key.substr(kTeamPrefix.size());
  const int cw = std::clamp(w - 6, 20, 110);
  std::string goal, status;
  std::vector<TeamTask> tasks;
  {
    std::unique_lock g(state->lock);
    auto run = state->teamRuns.find(id);
    if (run == state->teamRuns.end()) {
      if (height >= 3) put(x + 2, 2, "Loading the team…", colour::secondary);
      return;
    }
    goal = run->second.goal;
    status = run->second.status;
    tasks = run->second.tasks;
    if (!teamLog || teamLog->runId != id || teamLog->version != state->teamVersion || teamLog->width != cw) {
      // Only the messages not laid out before are copied out; the rest keep their lines.
      const auto& messages = run->second.messages;
      std::unordered_map<unsigned long long, std::pair<size_t, size_t>> known;
      if (teamLog && teamLog->runId == id && teamLog->width == cw)
        for (size_t i = 0; i < teamLog->hashes.size(); ++i) known.emplace(teamLog->hashes[i], teamLog->spans[i]);
      TeamLog next{id, state->teamVersion, cw, {}, {}, {}};
      std::vector<std::pair<size_t, TeamMessage>> fresh;
      next.hashes.reserve(messages.size());
      for (size_t i = 0; i < messages.size(); ++i) {
        next.hashes.push_back(messageHash(messages[i]));
        if (!known.count(next.hashes.back())) fresh.emplace_back(i, messages[i]);
      }
      g.unlock();
      size_t f = 0;
      for (size_t i = 0; i < next.hashes.size(); ++i) {
        const size_t first = next.lines.size();
        if (f < fresh.size() && fresh[f].first == i) {
          layOut(fresh[f++].second, cw, next.lines);
        } else {
          const auto [start, count] = known.at(next.hashes[i]);
          next.lines.insert(next.lines.end(), teamLog->lines.begin() + static_cast<std::ptrdiff_t>(start),
                            teamLog->lines.begin() + static_cast<std::ptrdiff_t>(start + count));
        }
        next.spans.emplace_back(first, next.lines.size() - first);
      }
      teamLog = std::move(next);
    }
  }

  if (height > 1) put(x + 2, 1, veskText::clip(goal, w - 18), colour::bright, std::nullopt, true);
  const bool review = status == "review";
  const bool finished = status == "done" || status == "merged" || status == "finished";
  const bool stopped = status == "stopped";
  const std::string label = review ? "Plan ready" : finished ? "Done" : stopped ? "Stopped" : "Working";
  const bool working = label == "Working";
  if (height >= 2)
    put(width - static_cast<int>(text::graphemeCount(label)) - 3, 1, label,
        review    ? colour::amber
        : working ? colour::lime
                  : colour::secondary,
        std::nullopt, true);

  if (height > 2) {
    const int done = static_cast<int>(std::count_if(tasks.begin(), tasks.end(), [](const TeamTask& task) {
      return task.status == "done" || task.status == "merged";
    }));
    const int total = std::max(1, static_cast<int>(tasks.size()));
    const int bar = std::max(0, std::min(w - 20, 40));
    const int filled = bar * done / total;
    put(x + 2, 2, veskText::repeated("━", filled), colour::lime);
    put(x + 2 + filled, 2, veskText::repeated("━", bar - filled), colour::divider);
    put(x + 4 + bar, 2, std::to_string(done) + " of " + std::to_string(tasks.size()) + " done", colour::secondary);
  }

  if (height >= 4) {
    int column = x + 2;
    for (const TeamTask& task : tasks) {
      const std::string mark = task.status == "done" || task.status == "merged" ? "✓"
                               : task.status == "working"                       ? "◐"
                               : task.status == "failed"                        ? "✕"
                                                                                : "◌";
      const std::string chip = " " + mark + " " + veskText::clip(task.title, 22) + " · " + task.agent + " ";
      const int n = static_cast<int>(text::graphemeCount(chip));
      if (column + n >= width - 2) break;
      put(column, 3, chip, task.status == "working" ? colour::lime : colour::body, colour::panel);
      column += n + 1;
    }
  }

  const int boxW = std::min(cw + 2, w - 4);
  const int ch = composerHeight(boxW);
  composerTop = height - 1 - ch;
  const int v = std::max(height - ch - 7, 1);
  const auto& lines = teamLog->lines;
  const int L = static_cast<int>(lines.size());
  scroll = std::min(std::max(L - v, 0), scroll);
  const int firstLine = std::max(L - v - scroll, 0);
  for (int k = 0; k < v && firstLine + k < L; ++k) {
    const FeedLine& line = lines[static_cast<size_t>(firstLine + k)];
    if (!line.text.empty()) put(x + 2, 5 + k, line.text, line.colour, std::nullopt, line.bold, std::max(0, w - 3));
  }

  const std::string hint = teamQuestion() ? "a number answers · !text answers in words"
                           : review       ? "/approve starts it · or write what to change"
                                          : "/merge · /stop";
  drawComposer(x, w, boxW, composerTop, "the team", working, hint, t);
}

}  // namespace tarnwick::tui
