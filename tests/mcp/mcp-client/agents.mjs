// Drives `tarnwick mcp` with the official MCP SDK client against the real service: seeing and
// waiting for another agent (a process named claude that the service's scan finds, reporting through
// real `tarnwick hook claude …` calls), and a tool approval answered from the phone.
//
// Environment: TARNWICK_BIN, SERVICE_PORT, PHONE_KEY (as client.mjs), FAKE_CLAUDE (a program named
// claude that sleeps for the seconds it is given), SHOP (the folder it works in; its name is the
// project, unique to the test, since the scan sees every process of this user, other tests' too).
// Run with --harmony-json-parse-with-source: the approval sends an integer beyond 2^53 verbatim.
// Prints one line per passed check; exits non-zero with the reason on the first failure.
import { spawn, execFileSync } from "node:child_process";
import { answer, check, connect, itemTitled, run, textOf } from "./kit.mjs";

const bin = process.env.TARNWICK_BIN;
const shop = process.env.SHOP;
const project = shop.split("/").pop();

// One Claude Code hook call, as Claude Code makes it: a fresh process, the event's JSON on stdin.
function hook(event, input) {
  const env = { ...process.env };
  for (const v of ["DISPLAY", "MIRROW_LIVE_RECORD", "MIRROW_PHONE_PROMPT", "CLAUDE_CODE_ENTRYPOINT", "MIRROW_QUIET"]) delete env[v];
  execFileSync(bin, ["hook", "claude", event], { input: JSON.stringify({ cwd: shop, session_id: "s-1", ...input }), env });
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

async function main() {
  const client = await connect("Codex");
  const call = (name, args) => client.callTool({ name, arguments: args }, undefined, { timeout: 120000 });

  // Absent: nothing named claude runs in the project yet, and no Cursor either.
  let r = await call("wait_for_agent", { agent: "claude", project });
  check(textOf(r) === `Claude Code isn't running in ${project} on this Mac.` && !r.isError, `absent claude (${textOf(r)})`);
  r = await call("wait_for_agent", { agent: "cursor", project });
  check(textOf(r) === `Cursor isn't running in ${project} on this Mac.`, "absent cursor in a project");

  // The service keeps its listing for a few seconds: after a hook, each step waits until the listing
  // shows the agent working again, so a wait never starts from the state before.
  const untilWorking = async () => {
    let listed;
    for (let i = 0; i < 100; i++) {
      listed = await call("list_agents", {});
      if (textOf(listed).includes(`Claude Code · ${project} · working`)) break;
      await sleep(200);
    }
    return listed;
  };
  const claude = spawn(process.env.FAKE_CLAUDE, ["120"], { cwd: shop, stdio: "ignore" });
  hook("start", { prompt: "Fix the tests" });
  r = await untilWorking();
  const ours = textOf(r).split("\n").filter((line) => line.includes(` · ${project} · `));
  check(ours.join("\n") === `Claude Code · ${project} · working · Working` && !r.isError, `listed working (${textOf(r)})`);

  // Finished: the wait sees it working, then the stop hook lands.
  let pending = call("wait_for_agent", { agent: "claude", project, timeout_minutes: 1 });
  await sleep(1500);
  hook("stop", { last_assistant_message: "All green" });
  r = await pending;
  check(textOf(r) === `Claude Code finished in ${project}. Its last message: All green` && !r.isError, `finished (${textOf(r)})`);
  const notice = await itemTitled(`Claude Code finished in ${project}`);
  check(notice.detail === "Codex is continuing." && notice.status === "info", `handoff notice (${JSON.stringify(notice)})`);

  // Waiting for the developer: a notification hook.
  hook("start", {});
  await untilWorking();
  pending = call("wait_for_agent", { agent: "claude", project, timeout_minutes: 1 });
  await sleep(1500);
  hook("notification", { message: "Which port should I use?" });
  r = await pending;
  check(textOf(r) === `Claude Code in ${project} is waiting for the developer: Which port should I use?`, `waiting (${textOf(r)})`);

  // Stopped: the process ends while it works.
  hook("start", {});
  await untilWorking();
  pending = call("wait_for_agent", { agent: "claude", project, timeout_minutes: 1 });
  await sleep(1500);
  claude.kill("SIGKILL");
  r = await pending;
  check(textOf(r) === `Claude Code in ${project} stopped running.` && !r.isError, `stopped (${textOf(r)})`);

  // An approval answered "Allow" on the phone gives the input back exactly, big integers included.
  const input = { command: "make check", description: "Run the checks", n: JSON.rawJSON("9007199254740993"), f: 0.5 };
  pending = call("approve_tool", { tool_name: "Bash", input, tool_use_id: "t-1" });
  const approval = await itemTitled("Claude wants to run a command");
  check(approval.detail === "Run the checks\nmake check" && approval.approval === true, "the approval reaches the phone");
  await answer(approval.id, "Allow");
  r = await pending;
  check(
    textOf(r) === '{"behavior":"allow","updatedInput":{"command":"make check","description":"Run the checks","f":0.5,"n":9007199254740993}}' &&
      !r.isError,
    `allowed with the input unchanged (${textOf(r)})`,
  );

  await client.close();
}

run(main);
