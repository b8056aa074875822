#include "teams/VeskText.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <utility>

#include "base/Files.hpp"
#include "base/Text.hpp"

namespace tarnwick {

namespace {

// The head prompt and the worker prompt in their pieces; the texts are the agents' protocol.
const char* const kHeadOpening =
    "You are the head of an Tarnwick Vesk: a small team of coding agents working on one goal for the developer, who "
    "follows it from their phone.\n\nGoal: ";
const char* const kHomeNote =
    "\nThe developer didn't choose a project: they have hundreds of folders, often several copies of the same product. "
    "Before planning, find the right folder: the git repos and worktrees under the home folder whose names and recent "
    "commits match the goal, newest first. Say which folder you picked in your plan's summary, and use full paths in "
    "every brief.";
const char* const kPlanning =
    "\n\nNow, plan only (do not edit files yet):\n1. Read enough of the project to plan well.\n2. Organize it like a "
    "good lead whose budget is the developer's plan (every step an agent takes re-reads its whole chat):\n   - Size: "
    "every extra member re-reads the project and adds a merge, so a team costs several times one agent. Use ONE task "
    "whenever the work touches one area or a handful of files, even if it has two or three parts (one agent does them "
    "in order). Split only large work whose parts are clearly separate and big enough to be worth running at the same "
    "time (for example a web app and an iPhone app). At most 4 tasks.\n   - Roles: builder (writes the code), tester "
    "(writes and runs tests for a builder's area; after that builder), reviewer (reads the finished diff and reports "
    "problems, no edits; only for risky work: payments, auth, data, security), researcher (finds and reports, no "
    "edits).\n   - Models: pick one per task from the list above. The lightest that can do it: a light model (haiku, a "
    "mini) for mechanical work (renames, copy, docs, config, simple tests); a mid model (sonnet, the agent's default) "
    "for normal features and fixes; the heaviest (opus) only for hard design, tricky bugs or large refactors. Leave "
    "model out to use the agent's default.\n   - Agents: the best fit with the most plan left (usage above).\n3. Call "
    "the tarnwick tool vesk_plan with run \"";
const char* const kHeadClosing =
    "\", a summary (2–4 plain sentences for the developer: how you split it and why), and the tasks. Each task: title "
    "(short), agent (claude, codex, cursor or gemini), role, model, why (one short line: why this agent and model), "
    "files (the area it owns), brief (self-contained: what to change, what not to touch, and how to prove it is done, "
    "e.g. which tests pass; name files relative to the project root, because each agent works in its own copy of the "
    "project), after (titles of tasks it must wait for; usually none).\n4. Stop and wait. Approval needs nothing from "
    "you: the members start by themselves. Tarnwick sends you messages in this chat when the developer wants changes, "
    "when an agent asks you something, and when each agent reports. Then you review, merge and call vesk_finish. Don't "
    "post status updates; the developer sees the team.\n\nKeep the team cheap (every turn re-reads the whole "
    "conversation and uses the developer's plan): reply to members only when they ask you something; when they report, "
    "trust their summary and test results instead of re-reading or redoing their work; after merging, run the "
    "project's tests once. No screenshots or extra checks unless something fails or the developer asks.\nRules: never "
    "push to a remote or merge into the developer's main branch. Use vesk_ask for decisions only the developer can "
    "make.\nIf the tarnwick tools aren't available or fail, don't look for other ways: write a JSON file in the folder "
    ".vesk inside the project folder (create it), for example .vesk/plan.json with {\"verb\": \"plan\", \"summary\": "
    "\"…\", \"tasks\": [ … ]}, or .vesk/finish.json with {\"verb\": \"finish\", \"summary\": \"…\"}. Tarnwick picks it "
    "up within seconds.";
const char* const kTeamTools = "\n\nHow to work with the team (tarnwick MCP tools, all with run \"";
const char* const kToolRules =
    "\"):\n- vesk_say: only when you need something: a decision from \"head\", or something from another task id. "
    "Every message wakes the agent it goes to and costs the developer usage, so don't send progress updates; the "
    "developer already sees your work.\n- vesk_ask: a question only the developer can answer (with 2–3 options). Then "
    "end your turn; the answer arrives here as a message.\n- vesk_done: when you are finished, call vesk_done with "
    "outcome \"succeeded\" or \"failed\", a 2–3 sentence summary, and the files you changed. Then stop.\nDo not commit "
    "or create branches: ";
const char* const kDropFile =
    ". Don't add caches or build output.\nNever push to a remote.\nIf the tarnwick tools aren't available or fail, "
    "don't look for other ways: write a JSON file in the folder .vesk inside your folder (create it), for example "
    ".vesk/done.json with {\"verb\": \"done\", \"task\": \"";
const char* const kDropFileEnd =
    "\", \"outcome\": \"succeeded\", \"summary\": \"…\", \"files\": [\"…\"]}. Use \"verb\": \"say\" with \"text\" (and "
    "\"to\") for a message, or \"ask\" with \"question\" and \"options\". Tarnwick picks it up within seconds.";

constexpr std::array<std::pair<std::string_view, std::string_view>, 4> kRoleNotes{{
    {"builder", "write the code for this task and prove it works"},
    {"tester", "write and run tests for this area; fix only the tests, report bugs you find in the code"},
    {"reviewer", "read the finished changes and report problems with file and line; don't edit files"},
    {"researcher", "find out and report; don't edit files"},
}};

// What makes a member's message a question for the head.
constexpr std::array<std::string_view, 9> kMarks{
    "?",        "blocked",   "stuck",         "can't continue", "cannot continue",
    "need you", "need your", "please decide", "which should"};

// The whole-number part of a share; what is not a finite number in range counts as nothing.
std::optional<int64_t> wholePercent(std::optional<double> used) {
  if (!used || !std::isfinite(*used)) return std::nullopt;
  double whole = std::trunc(*used);
  if (whole <= static_cast<double>(std::numeric_limits<int64_t>::min()) ||
      whole >= static_cast<double>(std::numeric_limits<int64_t>::max()))
    return std::nullopt;
  return static_cast<int64_t>(whole);
}

const AgentUsage* usageOf(Agent agent, const std::vector<AgentUsage>& usage) {
  for (const auto& entry : usage)
    if (entry.agent == agentName(agent)) return &entry;
  return nullptr;
}

}  // namespace

std::string_view VeskText::name(Agent agent) {
  switch (agent) {
    case Agent::claude:
      return "Claude";
    case Agent::codex:
      return "Codex";
    case Agent::cursor:
      return "Cursor";
    case Agent::gemini:
      return "Antigravity";
    case Agent::script:
      return "Script";
  }
  return "Script";
}

std::string VeskText::expand(std::string_view folder, const std::filesystem::path& home) {
  if (folder.starts_with("~")) return files::standardize(home.string() + std::string(folder.substr(1)));
  return files::standardize(folder);
}

std::string VeskText::room(Agent agent, const std::vector<AgentUsage>& usage) {
  const AgentUsage* entry = usageOf(agent, usage);
  if (!entry || entry->windows.empty()) return "plan usage unknown";
  std::vector<std::string> parts;
  for (const auto& window : entry->windows)
    parts.push_back(window.label + " " + std::to_string(wholePercent(window.usedPercent).value_or(0)) + "% used");
  return text::join(parts, ", ");
}

std::optional<int64_t> VeskText::fiveHourUsed(Agent agent, const std::vector<AgentUsage>& usage) {
  const AgentUsage* entry = usageOf(agent, usage);
  if (!entry || entry->windows.empty()) return std::nullopt;
  auto window = std::find_if(entry->windows.begin(), entry->windows.end(), [](const AgentUsage::Window& w) {
    return text::lower(w.label).find("5 hour") != std::string::npos;
  });
  if (window == entry->windows.end()) window = entry->windows.begin();
  return wholePercent(window->usedPercent);
}

std::optional<Agent> VeskText::agent(std::string_view name) {
  std::string n = text::trimWhitespaceAndNewlines(text::lower(name));
  if (n == "claude" || n == "claude code") return Agent::claude;
  if (n == "codex") return Agent::codex;
  if (n == "cursor" || n == "agent") return Agent::cursor;
  if (n == "gemini" || n == "agy" || n == "antigravity") return Agent::gemini;
  return std::nullopt;
}

bool VeskText::asksSomething(std::string_view message) {
  std::string t = text::lower(message);
  return std::any_of(kMarks.begin(), kMarks.end(), [&](std::string_view m) { return t.find(m) != std::string::npos; });
}

std::vector<Agent> VeskText::unique(const std::vector<Agent>& agents) {
  std::vector<Agent> out;
  for (Agent a : agents)
    if (std::find(out.begin(), out.end(), a) == out.end()) out.push_back(a);
  return out;
}

std::optional<std::string_view> VeskText::roleNote(std::string_view role) {
  for (const auto& [name, note] : kRoleNotes)
    if (name == role) return note;
  return std::nullopt;
}

std::string VeskText::headPrompt(const VeskRun& run, const Models& models, const std::vector<AgentUsage>& usage,
                                 const std::filesystem::path& home) {
  std::vector<Agent> agents{run.head};
  agents.insert(agents.end(), run.arms.begin(), run.arms.end());
  std::vector<std::string> lines;
  for (Agent a : agents) {
    std::string line = "- " + std::string(agentName(a)) + " (" + std::string(name(a)) + "): " + room(a, usage);
    auto listed = models.find(std::string(agentName(a)));
    if (listed != models.end()) {
      std::string joined = text::join(listed->second, ", ");
      if (!joined.empty()) line += "; models: " + joined;
    }
    lines.push_back(std::move(line));
  }
  std::string project = expand(run.project, home);
  std::string out = kHeadOpening;
  out += run.goal;
  out += "\nProject folder: ";
  out += project;
  if (project == files::standardize(home.string())) out += kHomeNote;
  out += "\nRun id: ";
  out += run.id;
  out += "\n\nAgents you may assign (you are ";
  out += agentName(run.head);
  out += "; you may assign tasks to yourself too):\n";
  out += text::join(lines, "\n");
  out += kPlanning;
  out += run.id;
  out += kHeadClosing;
  return out;
}

std::string VeskText::workerPrompt(const VeskRun& run, const VeskTask& task, const std::filesystem::path& home) {
  std::string folder = expand(task.folder.value_or(run.project), home);
  std::string project = expand(run.project, home);
  std::vector<std::string> others;
  for (const auto& other : run.tasks) {
    if (other.id == task.id) continue;
    std::string line = "- " + other.id + " " + std::string(name(other.agent)) + ": " + other.title;
    if (other.files) line += " (owns " + *other.files + ")";
    others.push_back(std::move(line));
  }
  std::string out = "You are ";
  out += name(task.agent);
  out += ", one of the agents in an Tarnwick Vesk led by ";
  out += name(run.head);
  out += ". The developer follows the team from their phone.\n\nRun id: ";
  out += run.id;
  out += "\nYour task id: " + task.id;
  out += "\nYour task: " + task.title;
  if (task.role) {
    out += "\nYour role: " + *task.role;
    if (auto note = roleNote(*task.role)) out += ": " + std::string(*note);
  }
  out += "\n";
  if (task.files) out += "Your area: " + *task.files + "\n";
  out += "Folder: " + folder;
  if (task.branch) out += " (your own copy of the project, on branch " + *task.branch + ")";
  out += "\n\nBrief:\n" + task.brief;
  out += "\n\nWork only in " + folder;
  out += ". If the brief names " + project;
  out +=
      ", that means this folder: never edit the original project.\n\nThe rest of the team (do not edit their "
      "areas):\n";
  out += others.empty() ? std::string("- nobody else") : text::join(others, "\n");
  out += kTeamTools;
  out += run.id;
  out += "\" and task \"";
  out += task.id;
  out += kToolRules;
  out += task.branch ? "Tarnwick commits your work on your branch when you report"
                     : "the developer reviews and commits your changes";
  out += kDropFile;
  out += task.id;
  out += kDropFileEnd;
  return out;
}

}  // namespace tarnwick
