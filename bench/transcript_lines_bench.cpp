// Reads a transcript the way the feed does (bounded 4 MiB windows split into records) and turns
// every record into its feed lines; prints the rate, the lines made and the peak memory.
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <filesystem>

#include "core/Models.hpp"
#include "transcripts/TranscriptFiles.hpp"
#include "transcripts/TranscriptLines.hpp"
#include "transcripts/TranscriptRecords.hpp"

using namespace tarnwick;

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <transcript.jsonl>\n", argv[0]);
    return 2;
  }
  const std::filesystem::path file = argv[1];
  constexpr int64_t kWindow = 4 << 20;
  auto start = std::chrono::steady_clock::now();
  int64_t offset = 0, records = 0, lines = 0;
  for (;;) {
    auto slice = transcriptFiles::read(file, offset, kWindow);
    if (slice.data.empty()) break;
    size_t complete = slice.data.rfind('\n');
    if (complete == std::string::npos) break;  // a record longer than the window: not in this file
    for (auto& r : transcriptRecords::lines(std::string_view(slice.data).substr(0, complete + 1), offset)) {
      // One file holds both agents' records; Codex's carry a payload.
      Agent agent = r.value.contains("payload") ? Agent::codex : Agent::claude;
      lines += static_cast<int64_t>(transcriptLines::entries(agent, r.value, r.offset).size());
      ++records;
    }
    offset += static_cast<int64_t>(complete + 1);
  }
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  struct rusage ru {};
  ::getrusage(RUSAGE_SELF, &ru);
  std::printf("tarnwick lines+entries: %.1f MiB/s (%lld records, %lld feed lines, %.2f s), peak RSS %.1f MiB\n",
              static_cast<double>(offset) / (1 << 20) / seconds, static_cast<long long>(records),
              static_cast<long long>(lines), seconds, static_cast<double>(ru.ru_maxrss) / 1024);
  return 0;
}
