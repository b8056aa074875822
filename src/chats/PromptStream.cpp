#include "chats/PromptStream.hpp"

#include <cstring>

#include "base/JsonLenient.hpp"
#include "base/Text.hpp"
#include "base/Uuid.hpp"

namespace tarnwick {

namespace {

// The prefix of valid UTF-8 `text` of at most `bytes` bytes that ends on a character boundary.
std::string_view cutValid(std::string_view text, size_t bytes) {
  if (bytes >= text.size()) return text;
  size_t end = bytes;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end);
}

std::string blockIndex(const json::Value& event) {
  auto it = event.find("index");
  if (it != event.end() && it->is_number_integer()) {
    return it->is_number_unsigned() ? std::to_string(it->get<uint64_t>()) : std::to_string(it->get<int64_t>());
  }
  return "0";
}

std::string upper(std::string text) {
  for (auto& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

}  // namespace

std::string PromptStream::bounded(std::string_view text, size_t bytes) {
  // The longest valid prefix up to `bytes`: everything before the first byte that starts no complete
  // sequence within the cut.
  std::string_view cut = text.substr(0, std::min(bytes, text.size()));
  size_t good = 0;
  while (good < cut.size()) {
    auto lead = static_cast<unsigned char>(cut[good]);
    size_t length = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xE ? 3 : (lead >> 3) == 0x1E ? 4 : 0;
    if (length == 0 || good + length > cut.size() || !text::isValidUtf8(cut.substr(good, length))) break;
    good += length;
  }
  return std::string(cut.substr(0, good));
}

void PromptStream::feed(std::string_view chunk) {
  size_t pos = 0;
  while (pos < chunk.size()) {
    const void* found = std::memchr(chunk.data() + pos, '\n', chunk.size() - pos);
    if (!found) {
      std::string_view rest = chunk.substr(pos);
      if (dropping_) return;
      if (buffer_.size() + rest.size() > kLineLimit) {
        // The line grows past the limit: it is thrown away up to its line feed.
        buffer_.clear();
        buffer_.shrink_to_fit();
        dropping_ = true;
      } else {
        buffer_.append(rest);
      }
      return;
    }
    size_t end = static_cast<size_t>(static_cast<const char*>(found) - chunk.data());
    std::string_view piece = chunk.substr(pos, end - pos);
    if (!dropping_ && buffer_.size() + piece.size() <= kLineLimit) {
      if (buffer_.empty()) {
        consume(piece);
      } else {
        buffer_.append(piece);
        consume(buffer_);
      }
    }
    if (buffer_.capacity() > (1u << 20)) {
      std::string().swap(buffer_);
    } else {
      buffer_.clear();
    }
    dropping_ = false;
    pos = end + 1;
  }
}

bool PromptStream::worthParsing(std::string_view line) {
  // Every rule reads the "type" member; most lines of a long run are deltas, which do have one.
  return line.find("\"type\"") != std::string_view::npos;
}

void PromptStream::consume(std::string_view line) {
  if (!worthParsing(line)) return;
  auto value = json::tryParse(line);
  if (!value || !value->is_object()) return;
  consumeValue(*value);
}

void PromptStream::consumeValue(const json::Value& value) {
  const std::string* type = json::textOf(value, "type");
  if (!type) return;
  static constexpr std::string_view kRunEvents[] = {"thread.started", "turn.started", "turn.completed",
                                                    "item.started",   "item.updated", "item.completed"};
  for (auto e : kRunEvents) {
    if (*type == e) beganRun_ = true;
  }

  if (*type == "stream_event") {
    if (const json::Value* event = json::objectOf(value, "event")) {
      const std::string* kind = json::textOf(*event, "type");
      if (!kind) return;
      if (*kind == "message_start") {
        const json::Value* message = json::objectOf(*event, "message");
        const std::string* id = message ? json::textOf(*message, "id") : nullptr;
        message_ = id ? *id : upper(uuid::make());
      } else if (*kind == "content_block_start") {
        const json::Value* block = json::objectOf(*event, "content_block");
        if (!block || message_.empty()) return;
        const std::string* blockType = json::textOf(*block, "type");
        if (!blockType || *blockType != "text") return;
        const std::string* text = json::textOf(*block, "text");
        put(message_ + ":" + blockIndex(*event), text ? *text : std::string_view(), false);
      } else if (*kind == "content_block_delta") {
        const json::Value* delta = json::objectOf(*event, "delta");
        if (!delta || message_.empty()) return;
        const std::string* deltaType = json::textOf(*delta, "type");
        const std::string* text = json::textOf(*delta, "text");
        if (!deltaType || *deltaType != "text_delta" || !text) return;
        put(message_ + ":" + blockIndex(*event), *text, true);
      }
      return;
    }
  }

  if (*type == "assistant") {
    const json::Value* message = json::objectOf(value, "message");
    const std::string* id = message ? json::textOf(*message, "id") : nullptr;
    auto content = message ? message->find("content") : value.end();
    if (id && content != message->end() && content->is_array()) {
      for (size_t i = 0; i < content->size(); ++i) {
        const json::Value& item = (*content)[i];
        if (!item.is_object()) continue;
        const std::string* itemType = json::textOf(item, "type");
        const std::string* text = json::textOf(item, "text");
        if (itemType && *itemType == "text" && text) put(*id + ":" + std::to_string(i), *text, false);
      }
      return;
    }
  }

  if (*type == "item.started" || *type == "item.updated" || *type == "item.completed") {
    const json::Value* item = json::objectOf(value, "item");
    if (!item) return;
    const std::string* itemType = json::textOf(*item, "type");
    const std::string* id = json::textOf(*item, "id");
    const std::string* text = json::textOf(*item, "text");
    if (itemType && *itemType == "agent_message" && id && text) put(*id, *text, false);
  }
}

void PromptStream::put(std::string_view id, std::string_view text, bool delta) {
  // Texts reach here from parsed JSON, so they are valid UTF-8 and a cut only has to find a
  // character boundary.
  for (auto& reply : replies_) {
    if (reply.id != id) continue;
    size_t others = used_ - reply.text.size();
    size_t room = limit_ > others ? limit_ - others : 0;
    size_t before = reply.text.size();
    if (delta) {
      // In place, never a copy of the text: a reply at its limit takes every later delta too.
      if (before <= room) {
        std::string_view fits = cutValid(text, room - before);
        if (fits.empty()) return;
        reply.text.append(fits);
      } else {
        reply.text.resize(cutValid(reply.text, room).size());
      }
    } else {
      std::string_view cut = cutValid(text, room);
      if (cut == reply.text) return;
      reply.text = std::string(cut);
    }
    used_ = others + reply.text.size();
    touched_ = true;
    return;
  }
  if (replies_.size() >= kMaxReplies) return;
  size_t room = limit_ > used_ ? limit_ - used_ : 0;
  replies_.push_back({std::string(id), std::string(cutValid(text, room))});
  used_ += replies_.back().text.size();
  touched_ = true;
}

std::unique_ptr<PromptStream::Replies> PromptStream::changed() {
  // Every put that sets a text it already had returns before marking the stream, so a mark is a
  // change.
  if (!touched_) return nullptr;
  touched_ = false;
  ++revision_;
  return std::make_unique<Replies>(replies_);
}

}  // namespace tarnwick
