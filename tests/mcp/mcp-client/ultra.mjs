// Tool approval under Ultra permission against the real service: the phone turns Ultra on, a
// harmless command is allowed at once, while commands that must be asked about reach the phone and
// follow its answer.
import { answer, check, connect, items, run, textOf } from "./kit.mjs";

const base = `http://127.0.0.1:${process.env.SERVICE_PORT}`;
const phone = { authorization: `Bearer ${process.env.PHONE_KEY}`, "content-type": "application/json" };

// The waiting ask about `command`.
async function askAbout(command) {
  for (let i = 0; i < 400; i++) {
    const found = (await items()).find((item) => item.detail === command && item.status === "waiting");
    if (found) return found;
    await new Promise((r) => setTimeout(r, 50));
  }
  throw new Error(`no ask about ${command}`);
}

async function approve(client, command) {
  const result = await client.callTool(
    { name: "approve_tool", arguments: { tool_name: "Bash", input: { command } } },
    undefined,
    { timeout: 60000 },
  );
  return JSON.parse(textOf(result));
}

run(async () => {
  const on = await fetch(`${base}/v1/preferences`, { method: "POST", headers: phone, body: '{"ultra":true}' });
  check(on.ok && (await on.json()).ultra === true, "the phone turns Ultra permission on");
  const client = await connect("claude-code");

  const ls = await approve(client, "ls");
  check(ls.behavior === "allow" && ls.updatedInput.command === "ls", "ls is allowed without asking");
  check((await items()).length === 0, "nothing reached the phone for ls");

  for (const [command, reply, behavior] of [
    ["sudo ls", "Deny", "deny"],
    ["rm -rf /home/me", "Allow", "allow"],
  ]) {
    const pending = approve(client, command);
    const item = await askAbout(command);
    check(item.title === "Claude wants to run a command", `${command} reaches the phone`);
    await answer(item.id, reply);
    const decided = await pending;
    check(decided.behavior === behavior, `${command} follows the phone's ${reply}`);
  }
  await client.close();
});
