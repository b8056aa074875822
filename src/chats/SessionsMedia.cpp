// The chat images the phone fetches and uploads: one image of a transcript record, found by the
// record's offset and the image's index, and the pictures stored for a later message.
#include "chats/ChatMedia.hpp"
#include "chats/Sessions.hpp"
#include "chats/TranscriptIndex.hpp"
#include "core/ServiceError.hpp"
#include "transcripts/RecordImages.hpp"
#include "transcripts/TranscriptFiles.hpp"
#include "transcripts/TranscriptFormats.hpp"
#include "transcripts/TranscriptRecords.hpp"

namespace tarnwick {

namespace {

// How far from the record's offset a record may run.
constexpr int64_t kRecordRead = 33'554'432;

}  // namespace

asio::awaitable<HTTPResponse> Sessions::image(Agent agent, std::string id, int64_t offset, int64_t index) {
  return onStrand(&Sessions::imageHere, agent, std::move(id), offset, index, true);
}

asio::awaitable<FeedImage> Sessions::upload(std::string id, std::string mime, std::string data) {
  // The body keeps copies of the strings themselves: ChatMedia::upload takes views of them.
  auto store = +[](const Path& home, const std::string& i, const std::string& m, const std::string& d) {
    return ChatMedia::upload(home, i, m, d);
  };
  return onStrand(store, home_, std::move(id), std::move(mime), std::move(data));
}

HTTPResponse Sessions::imageHere(Agent agent, const std::string& id, int64_t offset, int64_t index, bool throughFork) {
  if (index < 0) throw ServiceError::notFound();
  if (offset < 0) {
    // A forked Codex chat's page shows its parent's records at offsets lowered by kForkShift.
    const TranscriptFormat* format = transcriptFormat(agent);
    if (!throughFork || !format || !format->forkedFrom || offset < -transcriptFiles::kForkShift)
      throw ServiceError::notFound();
    auto url = index_->file(agent, id);
    if (!url) throw ServiceError::notFound();
    auto parent = format->forkedFrom(*url);
    if (!parent || *parent == id) throw ServiceError::notFound();
    return imageHere(agent, *parent, offset + transcriptFiles::kForkShift, index, false);
  }
  auto url = index_->file(agent, id);
  if (!url) throw ServiceError::notFound();
  auto slice = transcriptFiles::read(*url, offset, kRecordRead);
  // Only the first line can be the record; the rest of the read is never parsed.
  size_t end = slice.data.find('\n');
  if (end == std::string::npos) throw ServiceError::notFound();
  auto records = transcriptRecords::lines(std::string_view(slice.data).substr(0, end + 1), offset);
  if (records.empty() || records.front().offset != offset) throw ServiceError::notFound();
  auto images = recordImages::imageSources(agent, records.front().value);
  if (static_cast<uint64_t>(index) >= images.size()) throw ServiceError::notFound();
  auto resolved = ChatMedia::resolve(home_, images[static_cast<size_t>(index)]);
  return HTTPResponse(std::move(resolved.data), std::move(resolved.mime), 200);
}

}  // namespace tarnwick
