#pragma once
// The `mcp` mode: the agent tool server that coding agents start as a child process and talk to
// over standard input and output, one JSON-RPC message per line each way.
namespace tarnwick {
class ServiceClient;
}

namespace tarnwick::mcp {

// Reads standard input line by line on a thread of its own, answers every message other than
// "tools/call" before it takes the next line, runs each "tools/call" on a thread of its own, and
// writes every reply as one whole line to standard output. Returns the exit status (0) once the input
// has ended and the last tool call has finished. `client` reaches the service with the master key.
int run(const ServiceClient& client);

}  // namespace tarnwick::mcp
