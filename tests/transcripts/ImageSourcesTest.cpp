#include <gtest/gtest.h>

#include "base/Json.hpp"
#include "transcripts/RecordImages.hpp"

using namespace tarnwick;

namespace {

SessionImage inline_(std::string mime, std::string data) { return SessionImage{std::move(mime), std::move(data), {}}; }
SessionImage file(std::string path) { return SessionImage{"image/png", std::nullopt, std::move(path)}; }

}  // namespace

namespace tarnwick {
// Failures name the image's fields instead of its bytes.
void PrintTo(const SessionImage& image, std::ostream* os) {
  *os << "{" << image.mime << ", base64 " << image.base64.value_or("(none)") << ", path "
      << image.path.value_or("(none)") << "}";
}
}  // namespace tarnwick

namespace {

struct ImageCase {
  const char* name;
  Agent agent;
  std::string record;
  std::vector<SessionImage> expected;
};

const std::string kPng =
    R"({"type":"image","source":{"type":"base64","media_type":"image/png","data":"iVBORw0KGgo="}})";

std::string claudeUser(const std::string& content, const std::string& flags = "") {
  return R"({"type":"user",)" + flags + R"("message":{"role":"user","content":)" + content + "}}";
}

std::string imageBlocks(int count) {
  std::string out = "[";
  for (int i = 0; i < count; ++i) {
    if (i) out += ",";
    out += R"({"type":"image","source":{"type":"base64","media_type":"image/png","data":"img)" + std::to_string(i) +
           R"("}})";
  }
  return out + "]";
}

std::vector<SessionImage> numbered(int count) {
  std::vector<SessionImage> out;
  for (int i = 0; i < count; ++i) out.push_back(inline_("image/png", "img" + std::to_string(i)));
  return out;
}

std::string codexMessage(const std::string& content) {
  return R"({"timestamp":"2026-02-01T10:00:00.000Z","type":"response_item","payload":{"type":"message","role":"user",)"
         R"("content":)" +
         content + "}}";
}

std::string inputImage(const std::string& address) {
  return R"([{"type":"input_text","text":"look"},{"type":"input_image","image_url":")" + address + R"("}])";
}

const ImageCase kCases[] = {
    // Claude form.
    {"a pasted image",
     Agent::claude,
     claudeUser(R"([{"type":"text","text":"what is this"},)" + kPng + "]"),
     {inline_("image/png", "iVBORw0KGgo=")}},
    {"a side chain has none", Agent::claude, claudeUser("[" + kPng + "]", R"("isSidechain":true,)"), {}},
    {"a meta record has none", Agent::claude, claudeUser("[" + kPng + "]", R"("isMeta":true,)"), {}},
    {"flags that are not true leave the images",
     Agent::claude,
     claudeUser("[" + kPng + "]", R"("isMeta":false,"isSidechain":"true",)"),
     {inline_("image/png", "iVBORw0KGgo=")}},
    {"thirteen images give the first twelve", Agent::claude, claudeUser(imageBlocks(13)), numbered(12)},
    {"a source without a media type is PNG",
     Agent::claude,
     claudeUser(R"([{"type":"image","source":{"type":"base64","data":"R0lG"}}])"),
     {inline_("image/png", "R0lG")}},
    {"a source of another kind falls back to the block's own data",
     Agent::claude,
     claudeUser(R"([{"type":"image","source":{"type":"url","url":"https://x/y.png"},"data":"UklG",)"
                R"("mimeType":"image/webp"},{"type":"image","source":{"type":"url","url":"https://x/z.png"}}])"),
     {inline_("image/webp", "UklG")}},
    {"a tool result's content is searched",
     Agent::claude,
     claudeUser(R"([{"type":"tool_result","tool_use_id":"toolu_1","content":[{"type":"text","text":"shot"},)" + kPng +
                "]}]"),
     {inline_("image/png", "iVBORw0KGgo=")}},
    {"depth 3 is searched",
     Agent::claude,
     // content list (0) > tool result (1) > its list (2) > image (3)
     claudeUser(R"([{"type":"tool_result","content":[)" + kPng + "]}]"),
     {inline_("image/png", "iVBORw0KGgo=")}},
    {"depth 3 is searched through a tool result holding one object",
     Agent::claude,
     // content list (0) > tool result (1) > tool result (2) > image (3)
     claudeUser(R"([{"type":"tool_result","content":{"type":"tool_result","content":)" + kPng + "}}]"),
     {inline_("image/png", "iVBORw0KGgo=")}},
    {"depth 4 is not",
     Agent::claude,
     // content list (0) > tool result (1) > list (2) > tool result (3) > image (4)
     claudeUser(R"([{"type":"tool_result","content":[{"type":"tool_result","content":)" + kPng + "}]}]"),
     {}},
    {"text content has none", Agent::claude, claudeUser(R"("just text")"), {}},
    {"a list holding something other than objects is not searched",
     Agent::claude,
     claudeUser("[" + kPng + R"(,"x"])"),
     {}},
    {"a queued prompt's blocks",
     Agent::claude,
     R"({"type":"attachment","attachment":{"type":"queued_command","origin":{"kind":"human"},)"
     R"("prompt":[{"type":"text","text":"and this [Image #1]"},)" +
         kPng + R"(]},"message":{"content":[{"type":"image","source":{"type":"base64","data":"ignored"}}]}})",
     {inline_("image/png", "iVBORw0KGgo=")}},
    {"a queued prompt of text has none",
     Agent::claude,
     R"({"type":"attachment","attachment":{"type":"queued_command","prompt":"hello"},)"
     R"("message":{"content":[{"type":"image","source":{"type":"base64","data":"ignored"}}]}})",
     {}},
    {"another attachment reads the message",
     Agent::claude,
     R"({"type":"attachment","attachment":{"type":"file","prompt":[)" + kPng +
         R"(]},"message":{"content":[{"type":"image","source":{"type":"base64","data":"AAAA"}}]}})",
     {inline_("image/png", "AAAA")}},
    {"a Codex record read as Claude has none",
     Agent::claude,
     codexMessage(inputImage("data:image/png;base64,AAAA")),
     {}},

    // Codex form.
    {"a JPEG data address",
     Agent::codex,
     codexMessage(inputImage("data:image/jpeg;base64,/9j/4AAQ")),
     {inline_("image/jpeg", "/9j/4AAQ")}},
    {"a data address without base64 is not listed",
     Agent::codex,
     codexMessage(inputImage("data:image/svg+xml;utf8,<svg/>")),
     {}},
    {"base64 must end the part before the first comma",
     Agent::codex,
     codexMessage(inputImage("data:image/png;base64;x=1,AAAA")),
     {}},
    {"a data address of another kind is not listed",
     Agent::codex,
     codexMessage(inputImage("data:text/plain;base64,AAAA")),
     {}},
    {"a data address without a comma is not listed",
     Agent::codex,
     codexMessage(inputImage("data:image/png;base64")),
     {}},
    {"the type stops at the first semicolon",
     Agent::codex,
     codexMessage(inputImage("data:image/png;name=a.png;base64,AA,BB")),
     {inline_("image/png", "AA,BB")}},
    {"a file address is decoded",
     Agent::codex,
     codexMessage(inputImage("file:///home/dev/Shot%201%E2%9C%93.png")),
     {file("/home/dev/Shot 1\xE2\x9C\x93.png")}},
    {"a file address that is no URL is not listed",
     Agent::codex,
     codexMessage(inputImage("file:///home/dev/Shot 1.png")),
     {}},
    {"another scheme is not listed", Agent::codex, codexMessage(inputImage("https://example.com/a.png")), {}},
    {"an image_url object",
     Agent::codex,
     codexMessage(R"([{"type":"image_url","image_url":{"url":"data:image/gif;base64,R0lGOD"}}])"),
     {inline_("image/gif", "R0lGOD")}},
    {"a local image",
     Agent::codex,
     codexMessage(R"([{"type":"local_image","path":"/tmp/a b.png"},{"type":"local_image","path":7}])"),
     {file("/tmp/a b.png")}},
    {"content comes before output",
     Agent::codex,
     R"({"type":"response_item","payload":{"type":"function_call_output","call_id":"c1",)"
     R"("content":[{"type":"input_image","image_url":"data:image/png;base64,CCCC"}],)"
     R"("output":[{"type":"input_image","image_url":"data:image/png;base64,OOOO"}]}})",
     {inline_("image/png", "CCCC")}},
    {"output when there is no content",
     Agent::codex,
     R"({"type":"response_item","payload":{"type":"function_call_output","call_id":"c1",)"
     R"("output":[{"type":"input_text","text":"done"},{"type":"input_image","image_url":"data:image/webp;base64,OOOO"}]}})",
     {inline_("image/webp", "OOOO")}},
    {"output text has none",
     Agent::codex,
     R"({"type":"response_item","payload":{"type":"function_call_output","output":"Process exited with code 0"}})",
     {}},
    {"a completed item's result",
     Agent::codex,
     R"({"type":"event_msg","payload":{"type":"item_completed","item":{"result":{"content":[)"
     R"({"type":"text","text":"ok"},{"type":"image","data":"QUJD","mimeType":"image/jpeg"}]}}}})",
     {inline_("image/jpeg", "QUJD")}},
    {"a completed item whose result is no object",
     Agent::codex,
     R"({"type":"event_msg","payload":{"type":"item_completed","item":{"result":[{"type":"image","data":"QUJD"}]}}})",
     {}},
    {"another event has none",
     Agent::codex,
     R"({"type":"event_msg","payload":{"type":"user_message","images":["data:image/png;base64,AAAA"],)"
     R"("content":[{"type":"image","data":"QUJD"}]}})",
     {}},
    {"a Claude record read as Codex has none", Agent::codex, claudeUser("[" + kPng + "]"), {}},
    {"thirteen Codex images give twelve", Agent::codex, codexMessage(imageBlocks(13)), numbered(12)},
    {"Antigravity records are read in the Codex form",
     Agent::gemini,
     codexMessage(inputImage("data:image/png;base64,AAAA")),
     {inline_("image/png", "AAAA")}},
    {"a record that is no object", Agent::codex, R"([1,2])", {}},
};

void PrintTo(const ImageCase& c, std::ostream* os) { *os << c.name; }

class ImageSources : public testing::TestWithParam<ImageCase> {};

TEST_P(ImageSources, ListsTheImages) {
  const ImageCase& c = GetParam();
  EXPECT_EQ(recordImages::imageSources(c.agent, json::parse(c.record)), c.expected);
  // The feed lines take only the types, from the same search.
  std::vector<std::string> types;
  for (const auto& image : c.expected) types.push_back(image.mime);
  EXPECT_EQ(recordImages::imageTypes(c.agent, json::parse(c.record)), types);
}

INSTANTIATE_TEST_SUITE_P(Table, ImageSources, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<ImageCase>& info) {
                           std::string name;
                           for (char ch : std::string(info.param.name))
                             name += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
                           return std::to_string(info.index) + "_" + name;
                         });

}  // namespace
