// The images a transcript record holds: inline base64 data or the paths of local files, in the
// shapes Claude Code and Codex write them. The search is shallow and capped, so a record full of
// nested tool results costs little.
#include "transcripts/RecordImages.hpp"

#include "transcripts/RecordFields.hpp"

namespace tarnwick::recordImages {

namespace {

using namespace fields;

// How deep in a record image blocks are looked for, and how many are read from one.
constexpr int kDeepestImageBlock = 3;
constexpr size_t kMostImagesRead = 12;

// One image as found: its type and a view of its inline data or its decoded file path.
struct Found {
  std::string mime;
  std::optional<std::string_view> base64;
  std::optional<std::string> path;
};

// "data:image/<type>;base64,<data>" or a file address; anything else is no image.
std::optional<Found> fromAddress(std::string_view address) {
  if (address.starts_with("data:image/")) {
    size_t comma = address.find(',');
    if (comma == std::string_view::npos) return std::nullopt;
    std::string_view head = address.substr(0, comma);
    if (!head.ends_with(";base64")) return std::nullopt;
    std::string_view type = head.substr(5);
    type = type.substr(0, type.find(';'));
    return Found{std::string(type), address.substr(comma + 1), std::nullopt};
  }
  if (auto path = fileURLPath(address)) return Found{"image/png", std::nullopt, std::move(*path)};
  return std::nullopt;
}

// Hands each image found to `take`, in order, until the cap; the data stays where it is in the
// record, so a caller that needs only the types copies no image.
template <class Take>
class ImageSearch {
 public:
  explicit ImageSearch(Take take) : take_(std::move(take)) {}

  void search(const json::Value& value, int depth) {
    if (depth > kDeepestImageBlock || count_ >= kMostImagesRead) return;
    if (value.is_array()) {
      if (!isListOfObjects(&value)) return;
      for (const auto& element : value) search(element, depth + 1);
      return;
    }
    const std::string* type = textOf(value, "type");
    if (!type) return;
    if (*type == "image") {
      const json::Value* source = objectOf(value, "source");
      const std::string* sourceType = source ? textOf(*source, "type") : nullptr;
      const std::string* sourceData = source ? textOf(*source, "data") : nullptr;
      if (sourceType && *sourceType == "base64" && sourceData) {
        const std::string* mime = textOf(*source, "media_type");
        add(Found{mime ? *mime : "image/png", std::string_view(*sourceData), std::nullopt});
      } else if (const std::string* data = textOf(value, "data")) {
        const std::string* mime = textOf(value, "mimeType");
        add(Found{mime ? *mime : "image/png", std::string_view(*data), std::nullopt});
      }
    } else if (*type == "input_image" || *type == "image_url") {
      std::string_view address;
      if (const std::string* s = textOf(value, "image_url")) {
        address = *s;
      } else if (const json::Value* url = objectOf(value, "image_url")) {
        if (const std::string* s2 = textOf(*url, "url")) address = *s2;
      }
      if (auto image = fromAddress(address)) add(std::move(*image));
    } else if (*type == "local_image") {
      if (const std::string* path = textOf(value, "path")) add(Found{"image/png", std::nullopt, *path});
    } else if (*type == "tool_result") {
      if (const json::Value* content = member(value, "content")) search(*content, depth + 1);
    }
  }

 private:
  void add(Found image) {
    if (count_ >= kMostImagesRead) return;
    ++count_;
    take_(std::move(image));
  }
  Take take_;
  size_t count_ = 0;
};

// Where a record keeps its images, by the agent's form; none for records that keep none.
const json::Value* imageRoot(Agent agent, const json::Value& record) {
  const std::string* type = textOf(record, "type");
  if (agent == Agent::claude) {
    const json::Value* attachment = objectOf(record, "attachment");
    const std::string* attachmentType = attachment ? textOf(*attachment, "type") : nullptr;
    if (type && *type == "attachment" && attachmentType && *attachmentType == "queued_command") {
      const json::Value* prompt = member(*attachment, "prompt");
      return isListOfObjects(prompt) ? prompt : nullptr;
    }
    const json::Value* message = objectOf(record, "message");
    return message ? member(*message, "content") : nullptr;
  }
  if (!type) return nullptr;
  if (*type == "response_item") {
    const json::Value* payload = objectOf(record, "payload");
    if (!payload) return nullptr;
    if (const json::Value* content = member(*payload, "content")) return content;
    return member(*payload, "output");
  }
  if (*type == "event_msg") {
    const json::Value* payload = objectOf(record, "payload");
    const std::string* payloadType = payload ? textOf(*payload, "type") : nullptr;
    if (!payloadType || *payloadType != "item_completed") return nullptr;
    const json::Value* item = objectOf(*payload, "item");
    const json::Value* result = item ? objectOf(*item, "result") : nullptr;
    return result ? member(*result, "content") : nullptr;
  }
  return nullptr;
}

}  // namespace

namespace {

template <class Take>
void searchImages(Agent agent, const json::Value& record, Take take) {
  if (!record.is_object() || isTrue(record, "isMeta") || isTrue(record, "isSidechain")) return;
  const json::Value* root = imageRoot(agent, record);
  if (!root) return;
  ImageSearch<Take> search(std::move(take));
  search.search(*root, 0);
}

}  // namespace

std::vector<SessionImage> imageSources(Agent agent, const json::Value& record) {
  std::vector<SessionImage> out;
  searchImages(agent, record, [&out](Found f) {
    std::optional<std::string> base64;
    if (f.base64) base64 = std::string(*f.base64);
    out.push_back(SessionImage{std::move(f.mime), std::move(base64), std::move(f.path)});
  });
  return out;
}

std::vector<std::string> imageTypes(Agent agent, const json::Value& record) {
  std::vector<std::string> out;
  searchImages(agent, record, [&out](Found f) { out.push_back(std::move(f.mime)); });
  return out;
}

}  // namespace tarnwick::recordImages
