#pragma once
// The request counts of the processor guard: the router counts every request under a normalised form
// of its path, and the guard (which lives with the remote-Mac services) drains the counts at each
// sample to say what the service was busy with. Process-wide, one lock, safe from any thread.
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

namespace tarnwick::cpuGuard {

// The key a path is counted under: the parts between "/" with empty parts dropped, each part that is
// longer than 20 characters or made only of numeric characters replaced by "*", joined by "/"
// without a leading one. "/v1/items/123/wait" -> "v1/items/*/wait"; "/" -> "".
std::string key(std::string_view path);

// `CPUGuard.count`: one more request under key(path).
void count(std::string_view path);

// The counts since the last call, emptied.
std::map<std::string, int64_t> take();

}  // namespace tarnwick::cpuGuard
