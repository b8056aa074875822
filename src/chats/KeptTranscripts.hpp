#pragma once
// The transcript walk carried from one list to the next: the agents' transcript folders as the last
// walk found them, so that a walk lists again only the folders that changed and reads each
// transcript's attributes again, and hands back the very same result when nothing it holds changed.
// Owned by the transcript index (on the Sessions strand); memory is bounded by the number of folders
// and transcripts under the roots, and by the few windows it remembers.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/Date.hpp"
#include "platform/FileTree.hpp"
#include "transcripts/ChatRecords.hpp"
#include "transcripts/TranscriptFiles.hpp"
#include "transcripts/TranscriptWalk.hpp"

namespace tarnwick {

class KeptTranscripts {
 public:
  using Files = std::shared_ptr<const std::vector<transcriptFiles::LogFile>>;
  using Versions = std::shared_ptr<const std::vector<LogVersion>>;
  // The transcripts of one walk, and each one's version (same order).
  struct Found {
    Files files;
    Versions versions;
  };

  explicit KeptTranscripts(std::filesystem::path home);
  ~KeptTranscripts();

  // Each transcript changed less than `within` seconds before `now`, exactly as walkTranscripts finds
  // them and in its order; the same objects as the last walk of this window gave when none of them
  // changed and none came or went. Blocking.
  Found walk(double within, Date now);

 private:
  struct Tree {
    TranscriptRoot root;
    std::unique_ptr<platform::KeptTree> kept;
    uint64_t serial = 0;  // a tree made again for a root is another tree
  };
  // What a window's last walk saw (the trees' change counts and the transcripts it kept) and gave.
  struct Last {
    double within = 0;
    std::vector<std::pair<uint64_t, uint64_t>> trees;  // serial, change count
    std::vector<const std::string*> picked;
    Found found;
  };

  const std::filesystem::path home_;
  std::vector<Tree> trees_;
  uint64_t treesMade_ = 0;
  std::vector<Last> last_;  // the windows walked most recently last
};

}  // namespace tarnwick
