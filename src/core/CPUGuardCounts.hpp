#pragma once
// The request counts of the processor guard: the router counts every request under a normalised form
// of its path, and the guard (which lives with the remote-Mac services) drains the counts at each
// sample to say what the service was busy with. One object per composed service, shared by both.
#include <array>
#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

namespace tarnwick {

class CPUGuardCounts {
 public:
  // The key a path is counted under: the parts between "/" with empty parts dropped, each part that
  // is longer than 20 characters or made only of numeric characters replaced by "*", joined by "/"
  // without a leading one. "/v1/items/123/wait" -> "v1/items/*/wait"; "/" -> "".
  static std::string key(std::string_view path);

  // Counting comes before authentication, so anyone can send paths: past this many distinct keys
  // per sample, requests are counted under kOther.
  static constexpr size_t kMostKeys = 2048;
  static constexpr std::string_view kOther = "(other)";

  // `CPUGuard.count`: one more request under key(path). Safe from any thread.
  void count(std::string_view path);

  // The counts since the last call, emptied: at most kMostKeys keys beside kOther.
  std::map<std::string, int64_t> take();

 private:
  // Every network thread counts each of its requests: each thread keeps to a shard of its own, so
  // they do not queue on one lock; take() adds the shards up.
  static constexpr size_t kShards = 16;
  struct alignas(64) Shard {
    std::mutex mu;
    std::map<std::string, int64_t> counts;
  };
  std::array<Shard, kShards> shards_;
  // The keys other than kOther held by all shards together; changed only under a shard's lock.
  std::atomic<size_t> keys_{0};
};

}  // namespace tarnwick
