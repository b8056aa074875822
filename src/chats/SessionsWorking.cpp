// Whether the agent is still busy with a chat's last turn: the turn marks of the transcript's tail
// (transcripts/TurnMarks.hpp), kept per transcript version, and the receipts of turns the developer
// stopped.
#include <unistd.h>

#include "chats/Sessions.hpp"
#include "core/Credentials.hpp"
#include "platform/FileTree.hpp"
#include "transcripts/TranscriptFiles.hpp"
#include "transcripts/TranscriptRecords.hpp"
#include "transcripts/TurnMarks.hpp"

namespace tarnwick {

namespace {

// A receipt holds two numbers; anything longer is no receipt.
constexpr int64_t kReceiptLimit = 4096;

using TurnState = turnMarks::TurnState;

}  // namespace

asio::awaitable<bool> Sessions::working(Agent agent, Path url, Date now) {
  return onStrand(workingBody(agent, std::move(url), now));
}

asio::awaitable<bool> Sessions::workingBody(Agent agent, Path url, Date now) { co_return workingHere(agent, url, now); }

asio::awaitable<turnMarks::TurnState> Sessions::turnProgress(Agent agent, Path url, Date now) {
  return onStrand(turnProgressBody(agent, std::move(url), now));
}

asio::awaitable<turnMarks::TurnState> Sessions::turnProgressBody(Agent agent, Path url, Date now) {
  co_return turnProgressHere(agent, url, now);
}

bool Sessions::workingHere(Agent agent, const Path& url, Date now) {
  TARNWICK_ASSERT_ON_STRAND(*this);
  LogVersion version = LogVersion::of(url);
  if (auto it = progress_.find(url); it != progress_.end()) {
    const auto& [seen, state] = it->second;
    if (seen == version && (!state.expiresAt || now < *state.expiresAt)) return state.working;
  }
  // A receipt is only ever a small regular file; anything else (a folder, a pipe, a link) is none.
  Path receiptFile = stopReceipt(url);
  std::optional<LogVersion> receipt;
  if (auto a = platform::attributesOf(receiptFile); a && a->regular && !a->symlink && a->size <= kReceiptLimit)
    receipt = LogVersion::fromReceipt(platform::readAt(receiptFile, 0, kReceiptLimit));
  TurnState state;
  if (receipt && *receipt == version) {
    state = TurnState{};
  } else {
    // The transcript changed since the stop: the records decide again. A failed delete is harmless.
    if (receipt) ::unlink(receiptFile.c_str());
    state = turnProgressHere(agent, url, now);
  }
  progress_[url] = {version, state};
  return state.working;
}

turnMarks::TurnState Sessions::turnProgressHere(Agent agent, const Path& url, Date now) const {
  auto a = platform::attributesOf(url);
  int64_t size = a ? a->size : 0;
  for (auto [from, length] : turnMarks::tailWindows(size)) {
    // One byte more in front tells whether the window starts at a line's start; a cut first line is
    // no record.
    int64_t lead = from > 0 ? 1 : 0;
    transcriptFiles::Slice slice = transcriptFiles::read(url, from - lead, length + lead);
    std::string_view data(slice.data);
    int64_t base = from;
    if (lead) {
      if (data.empty()) continue;
      bool whole = data.front() == '\n';
      data.remove_prefix(1);
      if (!whole) {
        size_t nl = data.find('\n');
        if (nl == std::string_view::npos) continue;
        data.remove_prefix(nl + 1);
        base += static_cast<int64_t>(nl + 1);
      }
    }
    if (auto state = turnMarks::turnState(agent, transcriptRecords::lines(data, base), now)) return *state;
  }
  return TurnState{};
}

Sessions::Path Sessions::stopReceipt(const Path& url) const {
  return home_ / ".tarnwick" / "chat-stops" / (Credentials::hash(url.string()) + ".json");
}

}  // namespace tarnwick
