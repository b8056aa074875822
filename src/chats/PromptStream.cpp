#include "chats/PromptStream.hpp"

#include <cstring>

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

const std::string* textMember(const json::Value& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return nullptr;
  return it->get_ptr<const std::string*>();
}

const json::Value* objectMember(const json::Value& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_object()) return nullptr;
  return &*it;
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
  const std::string* type = textMember(value, "type");
  if (!type) return;
  static constexpr std::string_view kRunEvents[] = {"thread.started", "turn.started", "turn.completed",
                                                    "item.started",   "item.updated", "item.completed"};
  for (auto e : kRunEvents) {
    if (*type == e) beganRun_ = true;
  }

  if (*type == "stream_event") {
    if (const json::Value* event = objectMember(value, "event")) {
      const std::string* kind = textMember(*event, "type");
      if (!kind) return;
      if (*kind == "message_start") {
        const json::Value* message = objectMember(*event, "message");
        const std::string* id = message ? textMember(*message, "id") : nullptr;
        message_ = id ? *id : upper(uuid::make());
      } else if (*kind == "content_block_start") {
        const json::Value* block = objectMember(*event, "content_block");
        if (!block || message_.empty()) return;
        const std::string* blockType = textMember(*block, "type");
        if (!blockType || *blockType != "text") return;
        const std::string* text = textMember(*block, "text");
        put(message_ + ":" + blockIndex(*event), text ? *text : std::string_view(), false);
      } else if (*kind == "content_block_delta") {
        const json::Value* delta = objectMember(*event, "delta");
        if (!delta || message_.empty()) return;
        const std::string* deltaType = textMember(*delta, "type");
        const std::string* text = textMember(*delta, "text");
        if (!deltaType || *deltaType != "text_delta" || !text) return;
        put(message_ + ":" + blockIndex(*event), *text, true);
      }
      return;
    }
  }

  if (*type == "assistant") {
    const json::Value* message = objectMember(value, "message");
    const std::string* id = message ? textMember(*message, "id") : nullptr;
    auto content = message ? message->find("content") : value.end();
    if (id && content != message->end() && content->is_array()) {
      for (size_t i = 0; i < content->size(); ++i) {
        const json::Value& item = (*content)[i];
        if (!item.is_object()) continue;
        const std::string* itemType = textMember(item, "type");
        const std::string* text = textMember(item, "text");
        if (itemType && *itemType == "text" && text) put(*id + ":" + std::to_string(i), *text, false);
      }
      return;
    }
  }

  if (*type == "item.started" || *type == "item.updated" || *type == "item.completed") {
    const json::Value* item = objectMember(value, "item");
    if (!item) return;
    const std::string* itemType = textMember(*item, "type");
    const std::string* id = textMember(*item, "id");
    const std::string* text = textMember(*item, "text");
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
      if (text.empty() && before <= room) return;
      if (before + text.size() <= room) {
        reply.text.append(text);
      } else {
        std::string joined = reply.text;
        joined.append(text);
        reply.text = std::string(cutValid(joined, room));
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

std::shared_ptr<const PromptStream::Replies> PromptStream::changed() {
  if (!touched_) return nullptr;
  touched_ = false;
  if (posted_ && *posted_ == replies_) return nullptr;
  ++revision_;
  posted_ = std::make_shared<const Replies>(replies_);
  return posted_;
}

}  // namespace tarnwick
