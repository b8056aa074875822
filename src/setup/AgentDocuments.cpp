#include "setup/AgentDocuments.hpp"

#include <stdexcept>

namespace tarnwick::agentDocuments {

namespace {

constexpr std::string_view kClaudeSkill = R"DOC(---
name: tarnwick
description: Reach the developer on their phone through Tarnwick when they may be away from the computer. Use it to ask for a decision or approval instead of stopping and waiting, to say a long task finished or failed, and to send a build they should install. Tools: ask_developer, notify_developer, run_as_developer (MCP server "tarnwick"), or the `tarnwick` command.
---

# Tarnwick: reach the developer on their phone

The developer often leaves the computer while you work. Tarnwick puts your question on their phone with buttons, and their tap comes straight back to you as the answer.

## When to ask (`ask_developer`)

- Ask when a decision must not be guessed: deploy or not, delete or keep, which of two designs, anything that spends money.
- Ask when you are blocked on the developer: a login, a device to unlock, a file only they have.
- Keep it to one short question that can be answered with a tap. Offer 2–3 `options`, the recommended one first.
- Put the facts (what changed, test results) in `details`, not in the question.

## When to tell (`notify_developer`)

- Notify when a long task finished ("Done: Team built · 629 tests pass") or failed and you stopped.
- Do not notify for every small step.

## When only they can run it (`run_as_developer`)

- Use it for commands that need the developer's password, Keychain, a macOS permission prompt or a step you were not allowed to take, or that change something they should approve first (a deploy, a live server, a production system).
- Give the exact `command` and one plain sentence `why`; the phone shows both.
- It runs only if they tap Run, in a terminal they can type into, and the output and exit code come back to you.
- If they decline, don't run it another way. Never use it to get around a refusal or a safety rule.

## While you wait

`ask_developer` waits for the answer (30 minutes by default). Without an answer, carry on with independent work, or stop safely and say what you are waiting for.

## What else Tarnwick does (so you know what the developer sees)

- Previews: the developer sees the project's site on the phone and in the Mac's Browser pane. A running dev server shows up by itself; the `tarnwick-sites` skill makes one reachable or adds test buttons.
- Saved jobs (Actions): one-tap buttons for builds, tests and the like, set up with the `tarnwick-actions` skill.
- Page notes: notes the developer draws on a page reach you as a message naming a file under `~/.tarnwick/page-notes/…/notes.md`; read it together with the pictures beside it.
- iPhone builds: send one with `tarnwick publish App.ipa --name … --bundle-id … --version … --notes "…"`; it lands in the developer's Inbox.
- Messages typed mid-task arrive after your current step. Lines starting with `[Tarnwick]` come from the program itself (for example after it moved the chat to another account because usage ran out) and mean carry on.
- Other agents: `list_agents` shows who works on this Mac and `wait_for_agent` waits for one; use the `vesk_*` tools only when your instructions say you are part of a team.
- "Check my work" / "Ask it to test": test for real and say what you saw.

## Without MCP

- `tarnwick ask "Deploy build 25 to test?" --options "Deploy,Not yet" --detail "629 tests pass" --from claude` prints the answer.
- `tarnwick notify "Tests passed" --from claude` sends a message.
- `tarnwick run "xcrun notarytool store-credentials …" --why "Needs your Keychain" --from claude` asks the developer to run it.
)DOC";

constexpr std::string_view kActionsSkill = R"DOC(---
name: tarnwick-actions
description: Set up Tarnwick phone shortcuts when requested, or offer one when project work reveals a useful recurring build, test, preview restart or publishing job. Use for configuring saved Actions; notifications and questions use the existing Tarnwick tools.
---

# Set up a Tarnwick action for the user

Turn a request for a phone button into a working saved action. Work the command out from the actual project; the user should not need to write shell commands or JSON.

## When an action helps

- Add or update an action when the user asks for one or has authorized that workflow.
- During normal work, recognise jobs the user will want to start away from the desk (running tests, building an app, restarting a preview, sending a signed phone update) and offer one concrete shortcut in plain language while you keep working.
- Keep the list useful: no permanent button for a one-off diagnostic, check for an existing action first, and do not turn every command into a shortcut.
- The app's **Actions → How Actions work** explains the workflow with a request the user can copy. Editing JSON by hand is not the user's job.

## Find the command

- Inspect the project's scripts, build settings and publishing flow. Reuse a real command or a script the project owns.
- Use an absolute project directory and a button name that describes the result.
- For a multi-step build, sign and publish job, save a project script and point the action at it. Include only the steps that were requested.
- A configuration request does not run the action.
- When a project, destination or credential is missing, do the independent setup, explain the missing requirement, and never save an invented command as if it were ready.

## Save without losing other actions

Use `tarnwick` from PATH or `/Applications/Tarnwick.app/Contents/Resources/tarnwick`; if neither exists, explain that the Mac program needs to be installed.

1. Read the current JSON array with `tarnwick actions` immediately before editing. Keep all unrelated records and their fields, `environment` overrides included.
2. Add one record, or update the matching action under its existing `id`. Repeating a request updates the same button; IDs stay stable and unique.
3. Pass the merged array as JSON on standard input to `tarnwick save-actions`. Use a JSON encoder and structured process arguments, never shell commands built by interpolating JSON or user text.
4. Reread with `tarnwick actions` and verify the new or updated record and the unchanged ones. Report a failure instead of claiming the button is ready, and never retry by overwriting with an empty list.

Example record, to be replaced by the verified project command:

```json
{
  "id": "project-tests",
  "name": "Run project tests",
  "project": "Project name",
  "directory": "/absolute/path/to/project",
  "executable": "/usr/bin/env",
  "arguments": ["npm", "test"],
  "confirm": false
}
```

- `directory` and `executable` must be absolute paths; the executable and its arguments are separate values.
- Commands get a small environment with Homebrew and system PATH entries; they do not inherit every variable of your own environment.
- Keep secret values out of button names and visible arguments.
- For a login shell use `/bin/zsh` with arguments `["-lc", "the verified shell command"]`.
- Set `confirm: true` for publishing, deploying, deleting or other external effects, so that the phone asks before running.
- The user starts the action from **Tarnwick → Actions**, follows its output there and can Stop it. Saving runs nothing unless the user explicitly asks to run it now.

## Finish in the user's words

Say which button was added, which project it controls and what it does, and where it is, for example: "I added **Run project tests** in Tarnwick → Actions. A tap runs the project's tests on your Mac; it asks before running." Mention any requirement that would stop it working. Do not make the user edit the configuration when you can.
)DOC";

constexpr std::string_view kSitesSkill = R"DOC(---
name: tarnwick-sites
description: Make a project's development preview usable from the user's phone in Tarnwick Mac → Sites, or save and update an existing working preview link. Use when the user wants to review a project away from their Mac.
---

# Project previews in Tarnwick

Find the project's real dev server and any private preview setup it already has.

Tarnwick discovers HTTP servers on the Mac and can open those already reachable over the user's private Tailscale connection. A server bound only to localhost is not reachable from the phone; Tarnwick labels it as needing a private link.

To make a preview available, reuse a working private route, or configure the dev server to listen on the Mac's Tailscale address. Read the framework's real host and allowed-host settings, keep the preview private, preserve the other services and verify the address. Do not enable a
public tunnel, reset Tailscale Serve, change Pellmark's port, or expose a service publicly as a shortcut.

When connectivity needs a separate decision by the user, prepare the project changes and explain that requirement.

Never mark an untested address as ready.

To save a link, use `tarnwick` from PATH or `/Applications/Tarnwick.app/Contents/Resources/tarnwick`: read `tarnwick sites`, merge the requested link into the JSON array, pipe the encoded array to `tarnwick save-sites`, preserve unrelated records, reuse the same ID when updating, then reread and verify. An example record:

```json
{
  "id": "project-preview",
  "name": "Project preview",
  "project": "Project name",
  "url": "http://my-mac.tailnet-name.ts.net:5173"
}
```

Never save a localhost address as a phone link, and put no credentials in the URL. Saving a link does not start its server; a reusable start command goes through the actions workflow as a Start preview button.

Tell the user to open the preview in **Tarnwick → Mac → Sites**, and explain requirements such as keeping the Mac awake and Tailscale connected. Reachability is confirmed only when the phone opens it; a successful request from the Mac alone is not proof of remote connectivity.

## Preview tools (test helpers for the running site)

While the user tests a preview, offer preview tools: one-tap helpers that save clicks, never changes to the app's code. They show in the preview (the Mac's Browser tab and iPhone Sites → a site) under the wrench button. Typical tools log in as each test account, fill the calendar or lists with realistic data, set up a situation (an expired plan, an empty account), jump to a page or reset demo data. Write them to the project's `.tarnwick/tools.json` (merge with what's there, keep ids stable, and never remove or rewrite the tools of the "Recorded flows" group, which the developer recorded):

```json
{
  "tools": [
    {
      "id": "login-owner",
      "group": "Accounts",
      "title": "Log in as owner",
      "detail": "owner@example.com",
      "kind": "page",
      "path": "/login",
      "script": "document.querySelector('input[name=email]').value = 'owner@example.com'; document.querySelector('input[name=password]').value = 'test-password'; document.querySelector('form').requestSubmit(); return 'Logged in as owner';"
    },
    {
      "id": "fill-week",
      "group": "Test data",
      "title": "Fill this week",
      "kind": "command",
      "command": "npm run seed -- --appointments {{count}}",
      "ask": [{"key": "count", "label": "How many appointments?", "value": "30"}]
    },
    {
      "id": "reset",
      "group": "Test data",
      "title": "Reset demo data",
      "kind": "command",
      "command": "npm run seed -- --reset",
      "confirm": true
    },
    {
      "id": "tomorrow",
      "group": "Shortcuts",
      "title": "Tomorrow's calendar",
      "kind": "link",
      "path": "/calendar?day=tomorrow"
    }
  ]
}
```

- `page`: JavaScript run inside the preview page as the body of an async function that may `return` a short result. Only on local dev sites; use the app's real form fields (read the code for selectors). Give it the `path` of the page it works on: the preview opens that page
  first, then runs the script.
- `command`: runs on the Mac in the project folder in a login shell. Use the project's own scripts (add a small dev-only script if none exists); `{{key}}` is replaced by the shell-quoted answer; set "confirm": true for anything that deletes or resets data. The preview reloads after success unless "reload": false.
- `link`: a path opened on the preview's own site.
- `site`: "site": "127.0.0.1:5173" (the dev server's host:port, at the top of the file or on one tool) makes the tools show only while that site is previewed; always set it when the folder is not the project's own (a home folder).
- `ask`: questions shown before running, each with a `label`, an optional `value` default and `options` to pick from.

Use test accounts and test data only, never real users' data or production URLs. Run each tool once to check it, and tell the user which tools were added.
)DOC";

constexpr std::string_view kActionsBlock = R"DOC(<!-- mirrow-actions:start -->
## Tarnwick Actions: set up phone buttons for the user
While working on a project, offer a useful shortcut when a build, test, preview restart or phone update becomes a recurring job; keep working while you offer it, and configure it when the user requests or authorizes it. Do not add a button for every one-off command.
When asked to add or change an action, configure it with the project's real commands, and read the user skill at `~/.claude/skills/tarnwick-actions/SKILL.md`, `~/.codex/skills/tarnwick-actions/SKILL.md`, `~/.cursor/skills/tarnwick-actions/SKILL.md`, or `~/.gemini/skills/tarnwick-actions/SKILL.md` for the full workflow and schema.
Use `tarnwick` from PATH or `/Applications/Tarnwick.app/Contents/Resources/tarnwick`. Read `tarnwick actions`, merge only the requested action while keeping all unrelated records and fields, pipe the merged JSON array into `tarnwick save-actions`, then reread to verify. Reuse the action ID on repeated requests; saving does not run it. Set `confirm: true` for publishing, deploying or deleting actions. Explain the button in plain language and where it is: Tarnwick → Actions.
For private project previews, read the `tarnwick-sites` skill; save verified working links with `tarnwick sites` / `tarnwick save-sites`. The user opens them in Tarnwick → Mac → Sites.
<!-- mirrow-actions:end -->)DOC";

constexpr std::string_view kCodexBlock = R"DOC(<!-- mirrow:start -->
## Tarnwick: reach the developer on Mac or phone
Use the tarnwick MCP server's ask_developer for a decision or approval. Tarnwick chooses the Mac or phone from the developer's activity; the agent does not choose a device. Ask one short question with 2–3 options (recommended first) and put context and test results in details. Use notify_developer when a long task finishes or fails, not for each small step. After an ask times out, continue independent work or stop safely and explain what is needed.
For a command that needs the developer's password, Keychain or a macOS permission prompt, or that changes something they want to approve first (a deploy, a live server), use run_as_developer with the exact command and one plain sentence why. It runs only if they approve on their Mac or phone; if they decline, do not run it another way.
Without MCP: `tarnwick ask "Your question" --from codex`, `tarnwick notify "Task finished" --from codex`, or `tarnwick run "command" --why "reason" --from codex`.
What else the developer sees: the project's dev preview on the phone and in the Mac's Browser pane with test buttons (skill tarnwick-sites); saved one-tap jobs (skill tarnwick-actions); page notes, which reach you as a message naming a file under ~/.tarnwick/page-notes, to be read with the pictures beside it; iPhone builds sent with `tarnwick publish`. A message starting with [Tarnwick] comes from the program itself (for example after it moved the chat to another account) and means carry on. When asked to check or test your work, test for real and say what you saw.
<!-- mirrow:end -->)DOC";

// The one place `piece` occurs in `text`; a rewording that loses it breaks the derivation loudly.
size_t only(std::string_view text, std::string_view piece) {
  size_t at = text.find(piece);
  if (at == std::string_view::npos || text.find(piece, at + 1) != std::string_view::npos)
    throw std::logic_error("document derivation lost its anchor: " + std::string(piece));
  return at;
}

std::string replacedOnce(std::string text, std::string_view from, std::string_view to) {
  size_t at = only(text, from);
  return text.replace(at, from.size(), to);
}

// Up to and including the line that ends with `ending`.
std::string throughLineEnding(std::string_view text, std::string_view ending) {
  size_t at = only(text, std::string(ending) + "\n");
  return std::string(text.substr(0, at + ending.size() + 1));
}

}  // namespace

std::string_view claudeSkill() { return kClaudeSkill; }
std::string_view actionsSkill() { return kActionsSkill; }
std::string_view sitesSkill() { return kSitesSkill; }
std::string_view actionsBlock() { return kActionsBlock; }
std::string_view codexBlock() { return kCodexBlock; }

std::string earlierNaming(std::string_view text) {
  std::string out(text);
  for (size_t at = 0; (at = out.find("arnwick", at)) != std::string::npos;) {
    if (at > 0 && (out[at - 1] == 'T' || out[at - 1] == 't')) {
      bool upper = out[at - 1] == 'T';
      out.replace(at - 1, 8, upper ? "Mirrow" : "mirrow");
      at += 5;
    } else {
      at += 7;
    }
  }
  return out;
}

std::vector<std::string> knownActionsSkills() {
  std::string current(kActionsSkill);
  std::string earlier = earlierNaming(current);
  // The first release: another description and no section on when an action helps.
  std::string first = earlier;
  size_t descriptionStart = only(first, "\ndescription: ") + 1;
  size_t descriptionEnd = first.find('\n', descriptionStart);
  first.replace(descriptionStart, descriptionEnd - descriptionStart,
                "description: Create or update saved Mirrow Actions when the user wants a phone button for a project "
                "command, such as tests, a preview restart, or building and publishing an iPhone update. Use for "
                "configuring these shortcuts; notifications and questions use the existing Mirrow tools.");
  size_t sectionStart = only(first, "\n\n## When an action helps\n") + 1;
  size_t sectionEnd = first.find("\n\n## ", sectionStart) + 1;
  first.erase(sectionStart, sectionEnd - sectionStart);
  return {current, earlier, first};
}

std::vector<std::string> knownSitesSkills() {
  std::string current(kSitesSkill);
  // Before scripts were told which page they work on.
  std::string noPath = replacedOnce(
      current,
      " Give it the `path` of the page it works on: the preview opens that page\n  first, then runs the script.", "");
  // Before the recorded flows were protected.
  std::string shortTools = replacedOnce(noPath,
                                        "(merge with what's there, keep ids stable, and never remove or rewrite the "
                                        "tools of the \"Recorded flows\" group, which the developer recorded):",
                                        "(merge with what's there, keep ids stable):");
  // Before preview tools.
  std::string noTools = throughLineEnding(current, "not proof of remote connectivity.");
  // The same in the earlier naming, whose first read already used the current command name.
  std::string earlier = replacedOnce(earlierNaming(noTools), "read `mirrow sites`", "read `tarnwick sites`");
  return {current, noPath, shortTools, noTools, earlier};
}

}  // namespace tarnwick::agentDocuments
