// One tool call as an agent's own MCP client makes it: `tarnwick mcp` (TARNWICK_BIN) started with
// this process's environment, initialized under the client name MCP_CLIENT_NAME, the tool MCP_TOOL
// called with the JSON arguments MCP_ARGUMENTS. Prints the reply as one JSON line {text, isError};
// a protocol error exits 1 with the reason. The fake agent's "mcp" step runs this.
import { connect, textOf } from "./kit.mjs";

async function main() {
  const client = await connect(process.env.MCP_CLIENT_NAME);
  const result = await client.callTool(
    { name: process.env.MCP_TOOL, arguments: JSON.parse(process.env.MCP_ARGUMENTS || "{}") },
    undefined,
    { timeout: 120000 },
  );
  console.log(JSON.stringify({ text: textOf(result), isError: result.isError === true }));
  await client.close();
}

main().then(
  () => process.exit(0),
  (e) => {
    console.error(e.stack || String(e));
    process.exit(1);
  },
);
