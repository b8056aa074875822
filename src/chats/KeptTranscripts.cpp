#include "chats/KeptTranscripts.hpp"

#include <algorithm>

namespace tarnwick {

namespace {

// The windows whose last walks are remembered: the list's, the lookups' and a few more.
constexpr size_t kWindowsKept = 4;

}  // namespace

KeptTranscripts::KeptTranscripts(std::filesystem::path home) : home_(std::move(home)) {}

KeptTranscripts::~KeptTranscripts() = default;

KeptTranscripts::Found KeptTranscripts::walk(double within, Date now) {
  // The roots are resolved again each walk: a root linked elsewhere meanwhile lists nothing.
  const std::vector<TranscriptRoot> roots = transcriptRoots(home_);
  Last seen;
  seen.within = within;
  std::vector<LogVersion> versions;
  std::vector<Agent> agents;
  for (const TranscriptRoot& root : roots) {
    auto tree = std::find_if(trees_.begin(), trees_.end(),
                             [&root](const Tree& t) { return t.root.agent == root.agent && t.root.path == root.path; });
    if (tree == trees_.end()) {
      auto isTranscript = root.isTranscript;
      trees_.push_back(Tree{root,
                            std::make_unique<platform::KeptTree>(
                                root.path, [isTranscript](const std::string& p) { return isTranscript(p); }),
                            ++treesMade_});
      tree = std::prev(trees_.end());
    }
    const Agent agent = root.agent;
    tree->kept->walk([&](const std::string& path, const std::optional<platform::FileAttributes>& a) {
      if (!a || !a->regular || a->symlink || !a->modifiedAt) return;
      if (now.secondsSince(*a->modifiedAt) >= within) return;
      seen.picked.push_back(&path);
      versions.push_back(LogVersion{a->size, a->modifiedAt});
      agents.push_back(agent);
    });
    seen.trees.emplace_back(tree->serial, tree->kept->changes());
  }
  // Trees of roots that are gone are dropped.
  std::erase_if(trees_, [&roots](const Tree& t) {
    return std::none_of(roots.begin(), roots.end(),
                        [&t](const TranscriptRoot& r) { return r.agent == t.root.agent && r.path == t.root.path; });
  });

  auto last = std::find_if(last_.begin(), last_.end(), [within](const Last& l) { return l.within == within; });
  // Unchanged counts mean no kept item was replaced or changed, so the same items are the same files
  // at the same versions.
  if (last != last_.end() && last->trees == seen.trees && last->picked == seen.picked) {
    Last kept = std::move(*last);
    last_.erase(last);
    last_.push_back(std::move(kept));
    return last_.back().found;
  }
  std::vector<transcriptFiles::LogFile> files;
  files.reserve(seen.picked.size());
  for (size_t i = 0; i < seen.picked.size(); ++i)
    files.push_back(transcriptFiles::LogFile{agents[i], std::filesystem::path(*seen.picked[i])});
  seen.found.files = std::make_shared<const std::vector<transcriptFiles::LogFile>>(std::move(files));
  seen.found.versions = std::make_shared<const std::vector<LogVersion>>(std::move(versions));
  if (last != last_.end()) last_.erase(last);
  last_.push_back(std::move(seen));
  if (last_.size() > kWindowsKept) last_.erase(last_.begin());
  return last_.back().found;
}

}  // namespace tarnwick
