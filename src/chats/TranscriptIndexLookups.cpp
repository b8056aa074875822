// The transcript index's answers about one chat's transcript that need no feed: whether a message
// reached it, when it was last active, its project and usage figures, and the copy it continues in.
#include <dirent.h>

#include <algorithm>
#include <memory>

#include "agents/AgentKind.hpp"
#include "chats/LiveTerminals.hpp"
#include "chats/TranscriptIndex.hpp"
#include "platform/FileTree.hpp"
#include "transcripts/TranscriptFiles.hpp"

namespace tarnwick {

namespace {

// How far back from the end `recorded` looks.
constexpr int64_t kRecordedWindow = 400'000;
// A copy may be created a little before the moment the caller started waiting for it.
constexpr double kCreationSlack = 60;

}  // namespace

bool TranscriptIndex::recorded(Agent agent, const std::string& id, const std::string& marker, Date since) {
  auto url = file(agent, id);
  if (!url) return false;
  auto a = platform::attributesOf(*url, true);
  if (!a || !a->regular) return false;
  int64_t from = std::max<int64_t>(0, a->size - kRecordedWindow);
  transcriptFiles::Slice slice = transcriptFiles::read(*url, from, a->size - from);
  return transcriptFiles::holdsMarker(slice.data, from > 0, marker, since);
}

std::optional<Date> TranscriptIndex::lastActivity(Agent agent, const std::string& id) {
  auto url = file(agent, id);
  if (!url) return std::nullopt;
  auto a = platform::attributesOf(*url);
  if (!a) return std::nullopt;
  return a->modifiedAt;
}

std::optional<std::string> TranscriptIndex::summaryProject(Agent agent, const std::string& id) {
  auto url = file(agent, id);
  if (!url) return std::nullopt;
  auto row = summary(agent, *url, nullptr);
  if (!row) return std::nullopt;
  return row->project;
}

std::optional<int64_t> TranscriptIndex::contextSize(Agent agent, const std::string& id) {
  if (agent != Agent::claude) return std::nullopt;
  auto url = file(agent, id);
  if (!url) return std::nullopt;
  return TokenUsage::context(*url);
}

std::optional<TokenUse> TranscriptIndex::tokenUse(Agent agent, const std::string& id) {
  auto url = file(agent, id);
  if (!url) return std::nullopt;
  return tokenUsage_.of(agent, *url);
}

std::optional<std::string> TranscriptIndex::continuation(Agent agent, const std::string& of, Date since) {
  TARNWICK_ASSERT_ON_STRAND(actor_);
  if (!AgentKind::of(agent).continuesInCopies()) return std::nullopt;
  auto transcript = file(agent, of);
  if (!transcript) return std::nullopt;
  const Path folder = transcript->parent_path();
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(folder.c_str()), &::closedir);
  if (!dir) return std::nullopt;
  const Date earliest = since.addingSeconds(-kCreationSlack);
  std::optional<std::pair<std::string, Date>> best;
  while (struct dirent* e = ::readdir(dir.get())) {
    Path candidate = folder / e->d_name;
    if (candidate.extension() != ".jsonl") continue;
    std::string id = candidate.stem().string();
    if (id == of) continue;
    auto a = platform::attributesOf(candidate, true);
    if (!a) continue;
    // Birth time where the file system records one; elsewhere the modification time stands in for
    // it, which a copy still being written keeps recent.
    std::optional<Date> created = a->createdAt ? a->createdAt : a->modifiedAt;
    if (!created || *created < earliest) continue;
    if (!LiveTerminals::isFork(candidate, *transcript)) continue;
    Date when = a->modifiedAt.value_or(*created);
    if (!best || when > best->second) best = {std::move(id), when};
  }
  if (!best) return std::nullopt;
  return best->first;
}

}  // namespace tarnwick
