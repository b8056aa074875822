#include "transcripts/ChatRecords.hpp"

#include "platform/FileTree.hpp"

namespace tarnwick {

std::string chatKey(Agent agent, std::string_view id) {
  std::string key(agentName(agent));
  key += '|';
  key += id;
  return key;
}

SessionSummary SessionSummary::fromJson(const json::Reader& r) {
  SessionSummary s;
  s.id = r.req<std::string>("id");
  s.agent = r.req<Agent>("agent");
  s.project = r.req<std::string>("project");
  s.path = r.req<std::string>("path");
  s.title = r.req<std::string>("title");
  s.updatedAt = r.req<Date>("updatedAt");
  s.working = r.req<bool>("working");
  s.live = r.opt<bool>("live");
  s.startedByMirrow = r.opt<bool>("startedByMirrow");
  s.app = r.opt<std::string>("app");
  return s;
}

void SessionSummary::toJson(json::Writer& w) const {
  w.set("id", id)
      .set("agent", agent)
      .set("project", project)
      .set("path", path)
      .set("title", title)
      .set("updatedAt", updatedAt)
      .set("working", working)
      .set("live", live)
      .set("startedByMirrow", startedByMirrow)
      .set("app", app);
}

FeedImage FeedImage::fromJson(const json::Reader& r) {
  return FeedImage{r.req<std::string>("id"), r.req<std::string>("mimeType")};
}

void FeedImage::toJson(json::Writer& w) const { w.set("id", id).set("mimeType", mimeType); }

FeedEntry FeedEntry::fromJson(const json::Reader& r) {
  FeedEntry e;
  e.n = r.req<int64_t>("n");
  e.kind = r.req<Kind>("kind");
  e.text = r.req<std::string>("text");
  e.detail = r.opt<std::string>("detail");
  e.t = r.opt<Date>("t");
  e.tool = r.opt<std::string>("tool");
  e.part = r.req<int64_t>("part");
  e.images = r.req<std::vector<FeedImage>>("images");
  e.files = r.req<std::vector<std::string>>("files");
  e.command = r.opt<std::string>("command");
  e.callID = r.opt<std::string>("callID");
  return e;
}

void FeedEntry::toJson(json::Writer& w) const {
  w.set("n", n)
      .set("kind", kind)
      .set("text", text)
      .set("detail", detail)
      .set("t", t)
      .set("tool", tool)
      .set("part", part)
      .set("images", images)
      .set("files", files)
      .set("command", command)
      .set("callID", callID);
}

StreamedReply StreamedReply::fromJson(const json::Reader& r) {
  return StreamedReply{r.req<std::string>("id"), r.req<std::string>("text")};
}

void StreamedReply::toJson(json::Writer& w) const { w.set("id", id).set("text", text); }

ChatCopy ChatCopy::fromJson(const json::Reader& r) {
  return ChatCopy{r.req<std::string>("text"), r.req<double>("at"), r.req<bool>("you")};
}

void ChatCopy::toJson(json::Writer& w) const { w.set("text", text).set("at", at).set("you", you); }

CommandTrace CommandTrace::fromJson(const json::Reader& r) {
  CommandTrace t;
  t.command = r.opt<std::string>("command");
  t.output = r.opt<std::string>("output");
  t.running = r.req<bool>("running");
  t.exitCode = r.opt<int64_t>("exitCode");
  t.limited = r.req<bool>("limited");
  return t;
}

void CommandTrace::toJson(json::Writer& w) const {
  w.set("command", command)
      .set("output", output)
      .set("running", running)
      .set("exitCode", exitCode)
      .set("limited", limited);
}

SessionFeed SessionFeed::fromJson(const json::Reader& r) {
  SessionFeed f;
  f.session = r.req<SessionSummary>("session");
  f.entries = r.req<std::vector<FeedEntry>>("entries");
  f.sending = r.req<bool>("sending");
  f.earlierCursor = r.opt<int64_t>("earlierCursor");
  f.nextCursor = r.opt<int64_t>("nextCursor");
  f.sendError = r.opt<std::string>("sendError");
  f.streaming = r.opt<std::vector<StreamedReply>>("streaming");
  f.prompt = r.opt<ScreenPrompt>("prompt");
  f.movedTo = r.opt<std::string>("movedTo");
  f.twoCopies = r.opt<bool>("twoCopies");
  f.copies = r.opt<std::vector<ChatCopy>>("copies");
  return f;
}

void SessionFeed::toJson(json::Writer& w) const {
  w.set("session", session)
      .set("entries", entries)
      .set("sending", sending)
      .set("earlierCursor", earlierCursor)
      .set("nextCursor", nextCursor)
      .set("sendError", sendError)
      .set("streaming", streaming)
      .set("prompt", prompt)
      .set("movedTo", movedTo)
      .set("twoCopies", twoCopies)
      .set("copies", copies);
}

LogVersion LogVersion::of(const std::filesystem::path& file) {
  auto a = platform::attributesOf(file);
  if (!a) return {};
  return LogVersion{a->size, a->modifiedAt};
}

std::string LogVersion::receipt() const {
  json::Value o = json::Value::object();
  o["size"] = size;
  if (modifiedAt) o["modifiedAt"] = modifiedAt->referenceSeconds();
  return json::encode(o);
}

std::optional<LogVersion> LogVersion::fromReceipt(std::string_view text) {
  auto v = json::tryParse(text);
  if (!v || !v->is_object()) return std::nullopt;
  try {
    json::Reader r(*v);
    LogVersion out;
    out.size = r.req<int64_t>("size");
    if (auto seconds = r.opt<double>("modifiedAt")) {
      out.modifiedAt = Date::fromReferenceSeconds(*seconds);
      if (!out.modifiedAt) return std::nullopt;
    }
    return out;
  } catch (const DecodeError&) {
    return std::nullopt;
  }
}

}  // namespace tarnwick
