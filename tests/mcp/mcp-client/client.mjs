// Drives `tarnwick mcp` with the official MCP TypeScript SDK client, the way an agent would, and
// plays the phone through the service's HTTP API with a phone key.
//
// Environment: TARNWICK_BIN (the executable), SERVICE_PORT (the service the server reaches through
// HOME's config.json), PHONE_KEY (a bearer key that may list and answer items).
// Prints one line per passed check; exits non-zero with the reason on the first failure.
import { answer, check, connect, itemTitled, run, textOf } from "./kit.mjs";

async function main() {
  const client = await connect("claude-code");
  check(client.getServerVersion()?.name === "tarnwick", "handshake names the server tarnwick");

  const { tools } = await client.listTools();
  const names = tools.map((t) => t.name);
  check(
    JSON.stringify(names) ===
      JSON.stringify([
        "ask_developer", "notify_developer", "run_as_developer", "list_agents", "wait_for_agent", "approve_tool",
        "vesk_plan", "vesk_say", "vesk_ask", "vesk_done", "vesk_finish",
      ]),
    "lists the eleven tools in order",
  );
  check(!tools[0].inputSchema.properties.agent_name, "an identified client is not asked for agent_name");

  await client.ping();
  check(true, "ping is answered");

  // One question on the whole road: agent, server, service, phone, answer, agent.
  const asked = client.callTool({ name: "ask_developer", arguments: { question: "Ship it?", options: ["Yes", "No"] } });
  const item = await itemTitled("Ship it?");
  check(item.from.agent === "claude", `the ask names the agent as its sender (${JSON.stringify(item.from)})`);
  await answer(item.id, "Yes");
  const result = await asked;
  check(textOf(result) === "The developer answered: Yes" && result.isError === false, "the answer comes back");

  // Two calls at once, answered in the opposite order, each come back to their own caller.
  const order = [];
  const first = client.callTool({ name: "ask_developer", arguments: { question: "First?" } }).then((r) => {
    order.push("first");
    return r;
  });
  const second = client.callTool({ name: "ask_developer", arguments: { question: "Second?" } }).then((r) => {
    order.push("second");
    return r;
  });
  const firstItem = await itemTitled("First?");
  const secondItem = await itemTitled("Second?");
  await answer(secondItem.id, "answer two");
  check(textOf(await second) === "The developer answered: answer two", "the second call gets the second answer");
  await answer(firstItem.id, "answer one");
  check(textOf(await first) === "The developer answered: answer one", "the first call gets the first answer");
  check(order.join(",") === "second,first", "replies leave in the order the answers came");

  const notified = await client.callTool({ name: "notify_developer", arguments: { message: "Build finished", details: "All green" } });
  check(textOf(notified) === "Saved to Tarnwick Inbox." && notified.isError === false, "notify is saved");
  const info = await itemTitled("Build finished");
  check(info.status === "info" && info.detail === "All green", "notify made an info item");

  const refused = await client.callTool({ name: "ask_developer", arguments: { question: "  " } }).catch((e) => e);
  check(refused instanceof Error && /Provide a nonempty question and valid arguments\./.test(refused.message),
        "a blank question is refused as invalid params");

  await client.close();
}

run(main);
