// Drives `tarnwick mcp` with the official MCP SDK client against a recording stand-in service:
// running a command as the developer and the team-run reports. The test that starts this script
// checks what reached the stand-in.
//
// Environment: TARNWICK_BIN, RUN_ID (a team-run id in capitals). The stand-in answers POST /v1/runs
// with a run that finished with exit code 2, vesk say with an empty 200 and vesk done with 409.
// Prints one line per passed check; exits non-zero with the reason on the first failure.
import { check, connect, run as runSteps, textOf } from "./kit.mjs";

const run = process.env.RUN_ID;

async function main() {
  const client = await connect("claude-code");
  const call = (name, args) => client.callTool({ name, arguments: args });

  for (const minutes of [0.5, 3000]) {
    const r = await call("run_as_developer", { command: "make test", why: "to check", cwd: "/w/shop", timeout_minutes: minutes });
    check(textOf(r) === "The developer ran it on their Mac. Exit code 2.\nFAIL: 1 test" && r.isError === true,
          `exit 2 is an error (${minutes} minutes: ${textOf(r)})`);
  }

  let r = await call("vesk_say", { run, text: "Starting", to: "head", agent_name: "Claude", mood: "keen" });
  check(textOf(r) === "Done." && r.isError === false, `an empty answer reads Done. (${textOf(r)})`);
  r = await call("vesk_done", { run, task: "t1", outcome: "done", summary: "ok" });
  check(/^Tarnwick couldn't record that for the Vesk\. Check the run id, the task id and the arguments, then try again\. .*409/.test(textOf(r)) &&
          r.isError === true,
        `a refusal names its status (${textOf(r)})`);
  r = await call("vesk_finish", { summary: "no run" });
  check(textOf(r) === "Give the Vesk run id from your instructions as run." && r.isError === true, "no run id");

  await client.close();
}

runSteps(main);
