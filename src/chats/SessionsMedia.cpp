// The chat images the phone fetches and uploads: one image of a transcript record, found by the
// record's offset and the image's index, and the pictures stored for a later message.
#include "base/Actor.hpp"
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

// The record's image, read and checked on the blocking pool: a transcript image may be megabytes of
// base64 or a file of up to 20 MiB, and no image is decoded on the strand.
struct RecordImage {
  Agent agent;
  std::filesystem::path home;
  std::filesystem::path transcript;
  int64_t offset = 0;
  int64_t index = 0;
  HTTPResponse operator()() const {
    auto slice = transcriptFiles::read(transcript, offset, kRecordRead);
    // Only the first line can be the record; the rest of the read is never parsed.
    size_t end = slice.data.find('\n');
    if (end == std::string::npos) throw ServiceError::notFound();
    auto records = transcriptRecords::lines(std::string_view(slice.data).substr(0, end + 1), offset);
    if (records.empty() || records.front().offset != offset) throw ServiceError::notFound();
    auto images = recordImages::imageSources(agent, records.front().value);
    if (static_cast<uint64_t>(index) >= images.size()) throw ServiceError::notFound();
    auto resolved = ChatMedia::resolve(home, images[static_cast<size_t>(index)]);
    return HTTPResponse(std::move(resolved.data), std::move(resolved.mime), 200);
  }
};

}  // namespace

asio::awaitable<HTTPResponse> Sessions::image(Agent agent, std::string id, int64_t offset, int64_t index) {
  return onStrand(imageBody(agent, std::move(id), offset, index));
}

asio::awaitable<FeedImage> Sessions::upload(std::string id, std::string mime, std::string data) {
  // Decoding and storing touch no state of the actor: the whole upload runs on the blocking pool.
  auto store = [home = home_, id = std::move(id), mime = std::move(mime), data = std::move(data)] {
    return ChatMedia::upload(home, id, mime, data);
  };
  return offload(blockingExecutor(), std::move(store));
}

asio::awaitable<HTTPResponse> Sessions::imageBody(Agent agent, std::string id, int64_t offset, int64_t index) {
  TARNWICK_ASSERT_ON_STRAND(*this);
  if (index < 0) throw ServiceError::notFound();
  std::pair<Path, int64_t> found = imageRecord(agent, id, offset, true);
  RecordImage read{agent, home_, std::move(found.first), found.second, index};
  HTTPResponse response = co_await offload(blockingExecutor(), std::move(read));
  co_return response;
}

std::pair<Sessions::Path, int64_t> Sessions::imageRecord(Agent agent, const std::string& id, int64_t offset,
                                                         bool throughFork) {
  if (offset < 0) {
    // A forked Codex chat's page shows its parent's records at offsets lowered by kForkShift.
    const TranscriptFormat* format = transcriptFormat(agent);
    if (!throughFork || !format || !format->forkedFrom || offset < -transcriptFiles::kForkShift)
      throw ServiceError::notFound();
    auto url = index_->file(agent, id);
    if (!url) throw ServiceError::notFound();
    auto parent = format->forkedFrom(*url);
    if (!parent || *parent == id) throw ServiceError::notFound();
    return imageRecord(agent, *parent, offset + transcriptFiles::kForkShift, false);
  }
  auto url = index_->file(agent, id);
  if (!url) throw ServiceError::notFound();
  return {std::move(*url), offset};
}

}  // namespace tarnwick
