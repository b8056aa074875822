// Chat images through the real `tarnwick serve` over HTTP: the images of Claude Code and Codex
// transcript records (inline, data addresses, file addresses and local paths, a forked Codex chat's
// parent), and the phone's uploads with every refusal leaving the image folder as it was.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "base/Base64.hpp"
#include "base/Json.hpp"
#include "chats/ChatReading.hpp"
#include "support/Images.hpp"
#include "support/Service.hpp"
#include "support/Transcript.hpp"
#include "transcripts/TranscriptFiles.hpp"

namespace tarnwick::test {
namespace {

namespace fs = std::filesystem;

const std::string kClaudeWithImages = "5a1f0c2e-0000-4000-8000-0000000000c1";
const std::string kCodex = "0191a1b2-c3d4-7e5f-8a9b-0000000000d1";
const std::string kForkParent = "0191a1b2-c3d4-7e5f-8a9b-0000000000d2";
const std::string kFork = "0191a1b2-c3d4-7e5f-8a9b-0000000000d3";
const std::string kSelfFork = "0191a1b2-c3d4-7e5f-8a9b-0000000000d4";
const std::string kUpload = "9b2f6c1e-3d4a-4e5f-8a6b-7c8d9e0f1a2b";

json::Value claudeImage(const std::string& mime, const std::string& bytes) {
  return {{"type", "image"}, {"source", {{"type", "base64"}, {"media_type", mime}, {"data", base64::encode(bytes)}}}};
}
json::Value claudeUser(json::Value content) {
  return {{"type", "user"},
          {"cwd", "/w/app"},
          {"sessionId", kClaudeWithImages},
          {"message", {{"role", "user"}, {"content", std::move(content)}}}};
}
json::Value codexItem(json::Value payload) { return {{"type", "response_item"}, {"payload", std::move(payload)}}; }
json::Value codexUser(json::Value content) {
  return codexItem({{"type", "message"}, {"role", "user"}, {"content", std::move(content)}});
}
json::Value localImage(const std::string& path) { return {{"type", "local_image"}, {"path", path}}; }

class ChatImagesE2E : public ::testing::Test {
 protected:
  std::string at(const std::string& name) const { return (home.path() / name).string(); }
  std::string made(const std::vector<std::string>& args) { return magick(args); }
  void writeCodex(const std::string& id, const Transcript& t) {
    home.writeFile(".codex/sessions/2026/12/01/rollout-2026-12-01T10-00-00-" + id + ".jsonl", t.bytes);
  }
  fs::path media() const { return home.state() / "chat-media"; }
  std::vector<std::string> mediaFiles() const {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(media(), ec)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
  std::string imagePath(const std::string& agent, const std::string& id, int64_t offset, int64_t index) const {
    return "/v1/sessions/" + agent + "/" + id + "/images/" + std::to_string(offset) + "/" + std::to_string(index);
  }
  Reply upload(const std::string& id, const std::string& mime, const std::string& data) {
    json::Value body = {{"id", id}, {"mimeType", mime}, {"data", data}};
    return service.post("/v1/chat-images", json::encode(body));
  }

  // A folder outside the home; made first, so the home's HOME is the one in force.
  TempHome outside;
  TempHome home;
  Service service{home};
};

TEST_F(ChatImagesE2E, TranscriptImagesAreServedByRecordOffsetAndIndex) {
  std::string png = made({"-size", "3x2", "xc:red", at("a.png")});
  std::string jpeg = made({"-size", "5x4", "xc:blue", at("a.jpg")});
  std::string gif = made({"-size", "7x6", "xc:green", at("a.gif")});
  std::string webp = cwebp(at("a.png"), at("a.webp"));
  home.writeFile("shots/file.png", png);
  home.writeFile("shots/local.gif", gif);
  home.writeFile("shots/photo.heic", png);
  home.writeFile("shots/notes.png", "these are notes, not a picture");
  outside.writeFile("out.png", png);
  fs::create_symlink(outside.path() / "out.png", home.path() / "shots/link-out.png");

  Transcript claude;
  // The type a record claims plays no part: the JPEG is served as one.
  int64_t first = claude.add(claudeUser(json::Value::array(
      {{{"type", "text"}, {"text", "look"}}, claudeImage("image/png", png), claudeImage("image/png", jpeg)})));
  // An image a tool returned, in the data-and-type shape.
  int64_t tool = claude.add(claudeUser(json::Value::array(
      {{{"type", "tool_result"},
        {"content",
         json::Value::array({{{"type", "image"}, {"data", base64::encode(gif)}, {"mimeType", "image/gif"}}})}}})));
  // A queued prompt's images.
  int64_t queued =
      claude.add({{"type", "attachment"},
                  {"attachment",
                   {{"type", "queued_command"}, {"prompt", json::Value::array({claudeImage("image/webp", webp)})}}}});
  // Thirteen images: only twelve are listed.
  json::Value many = json::Value::array();
  for (int i = 0; i < 13; ++i) many.push_back(claudeImage("image/png", i == 11 ? jpeg : png));
  int64_t crowded = claude.add(claudeUser(many));
  json::Value side = claudeUser(json::Value::array({claudeImage("image/png", png)}));
  side["isSidechain"] = true;
  int64_t sidechain = claude.add(side);
  home.writeFile(".claude/projects/-w-app/" + kClaudeWithImages + ".jsonl", claude.bytes);

  Transcript codex;
  codex.add(codexMeta(kCodex));
  int64_t dataAddress = codex.add(codexUser(json::Value::array(
      {{{"type", "input_text"}, {"text", "see"}},
       {{"type", "input_image"}, {"image_url", "data:image/jpeg;base64," + base64::encode(jpeg)}}})));
  int64_t fileAddress = codex.add(
      codexUser(json::Value::array({{{"type", "input_image"}, {"image_url", "file://" + at("shots/file.png")}}})));
  int64_t local = codex.add(codexUser(json::Value::array({localImage(at("shots/local.gif"))})));
  int64_t output = codex.add(codexItem(
      {{"type", "function_call_output"},
       {"output",
        json::Value::array({{{"type", "input_image"},
                             {"image_url", {{"url", "data:image/webp;base64," + base64::encode(webp)}}}}})}}));
  int64_t completed = codex.add(
      {{"type", "event_msg"},
       {"payload",
        {{"type", "item_completed"},
         {"item",
          {{"result", {{"content", json::Value::array({{{"type", "image"}, {"data", base64::encode(png)}}})}}}}}}}});
  int64_t refusals = codex.add(codexUser(json::Value::array(
      {localImage((outside.path() / "out.png").string()), localImage(at("shots/link-out.png")),
       localImage(at("shots/photo.heic")), localImage(at("shots/notes.png")), localImage(at("shots/gone.png"))})));
  writeCodex(kCodex, codex);
  std::string phone = service.seedPhone("Pocket");
  service.start();

  struct Served {
    const char* name;
    std::string agent, id;
    int64_t offset, index;
    std::string bytes, type;
  };
  std::vector<Served> served{
      {"claude inline png", "claude", kClaudeWithImages, first, 0, png, "image/png"},
      {"claude inline jpeg claimed png", "claude", kClaudeWithImages, first, 1, jpeg, "image/jpeg"},
      {"claude tool result", "claude", kClaudeWithImages, tool, 0, gif, "image/gif"},
      {"claude queued prompt", "claude", kClaudeWithImages, queued, 0, webp, "image/webp"},
      {"claude twelfth of thirteen", "claude", kClaudeWithImages, crowded, 11, jpeg, "image/jpeg"},
      {"codex data address", "codex", kCodex, dataAddress, 0, jpeg, "image/jpeg"},
      {"codex file address", "codex", kCodex, fileAddress, 0, png, "image/png"},
      {"codex local image", "codex", kCodex, local, 0, gif, "image/gif"},
      {"codex tool output", "codex", kCodex, output, 0, webp, "image/webp"},
      {"codex completed tool item", "codex", kCodex, completed, 0, png, "image/png"},
  };
  for (const auto& s : served) {
    auto r = service.get(imagePath(s.agent, s.id, s.offset, s.index));
    EXPECT_EQ(r.status, 200) << s.name << ": " << r.body.substr(0, 200);
    EXPECT_EQ(r.headers["content-type"], s.type) << s.name;
    EXPECT_TRUE(r.body == s.bytes) << s.name << ": the bytes differ";
  }

  struct Refused {
    const char* name;
    std::string path;
    int status;
  };
  const std::string claudeBase = "/v1/sessions/claude/" + kClaudeWithImages + "/images/";
  std::vector<Refused> refused{
      {"the thirteenth image", imagePath("claude", kClaudeWithImages, crowded, 12), 404},
      {"a sidechain record", imagePath("claude", kClaudeWithImages, sidechain, 0), 404},
      {"an offset inside a record", imagePath("claude", kClaudeWithImages, first + 1, 0), 404},
      {"an offset past the end", imagePath("claude", kClaudeWithImages, 1'000'000, 0), 404},
      {"an index past the images", imagePath("claude", kClaudeWithImages, first, 2), 404},
      {"a record without images", imagePath("codex", kCodex, 0, 0), 404},
      {"no such chat", imagePath("claude", "5a1f0c2e-0000-4000-8000-0000000000ff", first, 0), 404},
      {"the wrong agent", imagePath("codex", kClaudeWithImages, first, 0), 404},
      {"a local file outside the home", imagePath("codex", kCodex, refusals, 0), 404},
      {"a link out of the home", imagePath("codex", kCodex, refusals, 1), 404},
      {".heic", imagePath("codex", kCodex, refusals, 2), 404},
      {"a .png holding text", imagePath("codex", kCodex, refusals, 3), 400},
      {"a missing file", imagePath("codex", kCodex, refusals, 4), 404},
      {"a negative offset of a chat that is no fork", imagePath("claude", kClaudeWithImages, -1, 0), 404},
      {"a negative index", claudeBase + std::to_string(first) + "/-1", 404},
      {"a last piece that is a word", claudeBase + std::to_string(first) + "/first", 404},
      {"an offset that is a word", claudeBase + "start/0", 404},
      {"an empty index", claudeBase + std::to_string(first) + "/", 404},
      {"a number that overflows", claudeBase + "99999999999999999999/0", 404},
      {"seven pieces", claudeBase + std::to_string(first), 404},
      {"an agent that is none", "/v1/sessions/bard/" + kClaudeWithImages + "/images/0/0", 404},
  };
  for (const auto& r : refused) {
    auto reply = service.get(r.path);
    EXPECT_EQ(reply.status, r.status) << r.name;
    EXPECT_EQ(reply.body, r.status == 404 ? R"({"error":"not_found"})" : R"({"error":"bad_request"})") << r.name;
  }
  EXPECT_EQ(service.post(imagePath("claude", kClaudeWithImages, first, 0), "{}").status, 404) << "not with POST";
  // A paired phone fetches images too.
  auto r = service.get(imagePath("claude", kClaudeWithImages, first, 0), phone);
  EXPECT_EQ(r.status, 200);
  EXPECT_TRUE(r.body == png);
}

TEST_F(ChatImagesE2E, AForkedCodexChatReachesItsParentsImagesOneLevelUp) {
  std::string png = made({"-size", "3x2", "xc:red", at("a.png")});
  std::string jpeg = made({"-size", "5x4", "xc:blue", at("a.jpg")});
  Transcript parent;
  parent.add(codexMeta(kForkParent));
  int64_t parentImage = parent.add(codexUser(
      json::Value::array({{{"type", "input_image"}, {"image_url", "data:image/png;base64," + base64::encode(png)}}})));
  writeCodex(kForkParent, parent);
  Transcript fork;
  fork.add(codexMeta(kFork, kForkParent));
  int64_t ownImage = fork.add(codexUser(json::Value::array(
      {{{"type", "input_image"}, {"image_url", "data:image/jpeg;base64," + base64::encode(jpeg)}}})));
  writeCodex(kFork, fork);
  Transcript self;
  self.add(codexMeta(kSelfFork, kSelfFork));
  self.add(codexUser(
      json::Value::array({{{"type", "input_image"}, {"image_url", "data:image/png;base64," + base64::encode(png)}}})));
  writeCodex(kSelfFork, self);
  service.start();

  const int64_t shift = transcriptFiles::kForkShift;
  auto r = service.get(imagePath("codex", kFork, parentImage - shift, 0));
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.headers["content-type"], "image/png");
  EXPECT_TRUE(r.body == png);
  r = service.get(imagePath("codex", kFork, ownImage, 0));
  EXPECT_EQ(r.status, 200);
  EXPECT_TRUE(r.body == jpeg);

  // The parent's own negative offsets lead nowhere; neither does a chat naming itself, the lowest
  // offset's parent record without images, or anything below it.
  EXPECT_EQ(service.get(imagePath("codex", kForkParent, parentImage - shift, 0)).status, 404);
  EXPECT_EQ(service.get(imagePath("codex", kSelfFork, parentImage - shift, 0)).status, 404);
  EXPECT_EQ(service.get(imagePath("codex", kFork, -shift, 0)).status, 404);
  EXPECT_EQ(service.get(imagePath("codex", kFork, parentImage - shift + 1, 0)).status, 404);
  auto below = service.get(imagePath("codex", kFork, -shift - 1, 0));
  EXPECT_EQ(below.status, 404);
  EXPECT_EQ(below.body, R"({"error":"not_found"})");
}

// A valid PNG of exactly `size` bytes: a real image with a private ancillary chunk making up the rest.
std::string pngOfSize(const std::string& image, size_t size) {
  size_t end = image.rfind("IEND") - 4;  // the end chunk's length field
  std::string padding(size - image.size() - 12, 'x');
  std::string out = image.substr(0, end) + pngChunk("pdNg", padding) + image.substr(end);
  EXPECT_EQ(out.size(), size);
  return out;
}

TEST_F(ChatImagesE2E, UploadsAreCheckedStoredOnceAndNeverReplaced) {
  std::string png = made({"-size", "3x2", "xc:red", at("a.png")});
  std::string other = made({"-size", "3x2", "xc:blue", at("b.png")});
  std::string jpeg = made({"-size", "5x4", "xc:blue", at("a.jpg")});
  // Wider than ImageMagick's own policy lets it draw, so only the header is made.
  std::string wide = pngHeader(20'000, 10);
  std::string noise = made({"-size", "300x300", "xc:", "+noise", "Random", at("noise.png")});
  ASSERT_LT(noise.size(), 700'000u);
  std::string largest = pngOfSize(noise, 700'000);
  std::string tooLarge = pngOfSize(noise, 700'001);
  std::string phone = service.seedPhone("Pocket");
  service.start();

  // Every refusal: 400 and nothing written.
  std::string encoded = base64::encode(png);
  struct Case {
    const char* name;
    std::string body;
  };
  auto body = [](const std::string& id, const std::string& mime, const std::string& data) {
    return json::encode(json::Value{{"id", id}, {"mimeType", mime}, {"data", data}});
  };
  std::vector<Case> refused{
      {"an id that is no UUID", body("not-a-uuid", "image/png", encoded)},
      {"an id that climbs out", body("../" + kUpload, "image/png", encoded)},
      {"base64 with a line break", body(kUpload, "image/png", encoded.substr(0, 4) + "\n" + encoded.substr(4))},
      {"base64 that is not base64", body(kUpload, "image/png", "!!" + encoded)},
      {"over 940,000 characters", body(kUpload, "image/png", base64::encode(std::string(705'001, 'a')))},
      {"over 700,000 bytes", body(kUpload, "image/png", base64::encode(tooLarge))},
      {"a png declared a jpeg", body(kUpload, "image/jpeg", encoded)},
      {"20,000 x 10", body(kUpload, "image/png", base64::encode(wide))},
      {"a cut header", body(kUpload, "image/png", base64::encode(png.substr(0, 24)))},
      {"text", body(kUpload, "image/png", base64::encode("hello"))},
      {"empty data", body(kUpload, "image/png", "")},
      {"a missing field", json::encode(json::Value{{"id", kUpload}, {"data", encoded}})},
      {"not JSON", "{"},
  };
  for (const auto& c : refused) {
    auto r = service.post("/v1/chat-images", c.body);
    EXPECT_EQ(r.status, 400) << c.name;
    EXPECT_EQ(r.body, R"({"error":"bad_request"})") << c.name;
    EXPECT_EQ(mediaFiles(), std::vector<std::string>{}) << c.name;
  }
  EXPECT_EQ(service.get("/v1/chat-images").status, 404);
  EXPECT_EQ(service.post("/v1/chat-images/", body(kUpload, "image/png", encoded)).status, 404);

  // The same id and bytes twice: 200 both times, one file.
  for (int i = 0; i < 2; ++i) {
    auto r = upload(kUpload, "image/png", encoded);
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.json(), (json::Value{{"id", kUpload}, {"mimeType", "image/png"}}));
  }
  EXPECT_EQ(mediaFiles(), std::vector<std::string>{kUpload + ".png"});
  struct stat st {};
  ASSERT_EQ(::stat((media() / (kUpload + ".png")).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Other bytes under the same id, also of another type: 400, the first file kept.
  EXPECT_EQ(upload(kUpload, "image/png", base64::encode(other)).status, 400);
  EXPECT_EQ(upload(kUpload, "image/jpeg", base64::encode(jpeg)).status, 400);
  EXPECT_EQ(mediaFiles(), std::vector<std::string>{kUpload + ".png"});
  EXPECT_TRUE(readBytes(media() / (kUpload + ".png")) == png);

  // The largest upload, from a paired phone.
  const std::string bigID = "9b2f6c1e-3d4a-4e5f-8a6b-7c8d9e0f1a2c";
  auto r = service.post("/v1/chat-images", body(bigID, "image/png", base64::encode(largest)), phone);
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_TRUE(readBytes(media() / (bigID + ".png")) == largest);
  // An id in capitals is kept as the phone gave it.
  const std::string upper = "9B2F6C1E-3D4A-4E5F-8A6B-7C8D9E0F1A2D";
  r = upload(upper, "image/jpeg", base64::encode(jpeg));
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json(), (json::Value{{"id", upper}, {"mimeType", "image/jpeg"}}));
  EXPECT_TRUE(fs::exists(media() / (upper + ".jpg")));
}

TEST_F(ChatImagesE2E, ALinkedStateFolderRefusesEveryUpload) {
  std::string png = made({"-size", "3x2", "xc:red", at("a.png")});
  // The service's state lives elsewhere and ~/.tarnwick links to it.
  fs::rename(home.state(), outside.path() / "state");
  fs::create_directory_symlink(outside.path() / "state", home.state());
  service.start();

  EXPECT_EQ(upload(kUpload, "image/png", base64::encode(png)).status, 400);
  EXPECT_EQ(upload("9b2f6c1e-3d4a-4e5f-8a6b-7c8d9e0f1a2c", "image/png", base64::encode(png)).status, 400);
  EXPECT_FALSE(fs::exists(outside.path() / "state/chat-media"));
}

TEST_F(ChatImagesE2E, CompressedTextBeforeTheImageIsNeitherInflatedNorKept) {
  // About 690 KB on the wire; 89 chunks of 7.9 MB each once inflated.
  std::string bomb = pngTextBomb(64, 48, 89, 7'900'000);
  ASSERT_LT(bomb.size(), 700'000u);
  service.start();
  auto r = upload(kUpload, "image/png", base64::encode(bomb));
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json()["mimeType"], "image/png");
  EXPECT_EQ(home.readFile(".tarnwick/chat-media/" + kUpload + ".png"), bomb) << "stored as uploaded";
  // The same bytes again answer as the first upload did, while the chats keep answering.
  EXPECT_EQ(upload(kUpload, "image/png", base64::encode(bomb)).status, 200);
  EXPECT_EQ(service.get("/v1/sessions").status, 200);
}

}  // namespace
}  // namespace tarnwick::test
