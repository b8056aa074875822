// What the SDK client scripts share: checks that print one line each, the server started the way an
// agent starts it, the tools' text, the phone's side of the inbox over HTTP, and the exit status.
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StdioClientTransport } from "@modelcontextprotocol/sdk/client/stdio.js";

export function check(condition, what) {
  if (!condition) throw new Error(`check failed: ${what}`);
  console.log(`ok ${what}`);
}

export const textOf = (result) => result.content.map((c) => c.text).join("");

// `tarnwick mcp` (TARNWICK_BIN) with this process's environment, connected as the agent `name`.
export async function connect(name) {
  const transport = new StdioClientTransport({
    command: process.env.TARNWICK_BIN,
    args: ["mcp"],
    env: process.env,
    stderr: "inherit",
  });
  const client = new Client({ name, version: "1.0.0" });
  await client.connect(transport);
  return client;
}

// The phone: the service on SERVICE_PORT with the bearer key PHONE_KEY.
const base = `http://127.0.0.1:${process.env.SERVICE_PORT}`;
const phone = { authorization: `Bearer ${process.env.PHONE_KEY}`, "content-type": "application/json" };

export async function items() {
  const reply = await fetch(`${base}/v1/items?limit=500`, { headers: phone });
  if (!reply.ok) throw new Error(`GET /v1/items answered ${reply.status}`);
  return (await reply.json()).items;
}

// Waits until an item with this title shows up in the inbox.
export async function itemTitled(title) {
  for (let i = 0; i < 400; i++) {
    const found = (await items()).find((item) => item.title === title);
    if (found) return found;
    await new Promise((r) => setTimeout(r, 50));
  }
  throw new Error(`no item titled ${title}`);
}

export async function answer(id, text) {
  const reply = await fetch(`${base}/v1/items/${id}/answer`, {
    method: "POST",
    headers: phone,
    body: JSON.stringify({ answer: text }),
  });
  if (!reply.ok) throw new Error(`answering ${id} answered ${reply.status}`);
}

// Runs the script's steps; exits 0 when all passed, else 1 with the reason.
export function run(main) {
  main().then(
    () => process.exit(0),
    (e) => {
      console.error(e.stack || String(e));
      process.exit(1);
    },
  );
}
