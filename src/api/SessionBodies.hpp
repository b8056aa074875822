#pragma once
// The bodies the chat action routes read, and the menu they answer with.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/Json.hpp"
#include "core/Models.hpp"
#include "transcripts/AgentCommand.hpp"

namespace tarnwick::sessionBodies {

struct Hide {
  Agent agent = Agent::claude;
  std::string id;
  std::optional<bool> hidden;
  static Hide fromJson(const json::Reader& r) {
    return {r.req<Agent>("agent"), r.req<std::string>("id"), r.opt<bool>("hidden")};
  }
  void toJson(json::Writer& w) const {
    w.set("agent", agent);
    w.set("id", id);
    w.set("hidden", hidden);
  }
};

// An image the phone stores for a later message.
struct Upload {
  std::string id;
  std::string mimeType;
  std::string data;
  static Upload fromJson(const json::Reader& r) {
    return {r.req<std::string>("id"), r.req<std::string>("mimeType"), r.req<std::string>("data")};
  }
  void toJson(json::Writer& w) const {
    w.set("id", id);
    w.set("mimeType", mimeType);
    w.set("data", data);
  }
};

// The body of a new chat.
struct New {
  Agent agent = Agent::claude;
  std::string folder;
  std::optional<std::string> model;
  std::string text;
  std::optional<std::vector<std::string>> imageIDs;
  std::optional<std::string> requestID;
  std::optional<std::string> mode;
  std::optional<std::string> effort;
  std::optional<std::string> custom;
  static New fromJson(const json::Reader& r) {
    return {r.req<Agent>("agent"),
            r.req<std::string>("folder"),
            r.opt<std::string>("model"),
            r.req<std::string>("text"),
            r.opt<std::vector<std::string>>("imageIDs"),
            r.opt<std::string>("requestID"),
            r.opt<std::string>("mode"),
            r.opt<std::string>("effort"),
            r.opt<std::string>("custom")};
  }
  void toJson(json::Writer& w) const {
    w.set("agent", agent);
    w.set("folder", folder);
    w.set("model", model);
    w.set("text", text);
    w.set("imageIDs", imageIDs);
    w.set("requestID", requestID);
    w.set("mode", mode);
    w.set("effort", effort);
    w.set("custom", custom);
  }
};

// A message for a chat.
struct PromptBody {
  std::string text;
  std::optional<std::vector<std::string>> imageIDs;
  std::optional<std::string> requestID;
  std::optional<bool> fork;
  std::optional<std::string> mode, model, effort;
  std::optional<bool> side;
  static PromptBody fromJson(const json::Reader& r) {
    PromptBody b;
    b.text = r.req<std::string>("text");
    b.imageIDs = r.opt<std::vector<std::string>>("imageIDs");
    b.requestID = r.opt<std::string>("requestID");
    b.fork = r.opt<bool>("fork");
    b.mode = r.opt<std::string>("mode");
    b.model = r.opt<std::string>("model");
    b.effort = r.opt<std::string>("effort");
    b.side = r.opt<bool>("side");
    return b;
  }
  void toJson(json::Writer& w) const {
    w.set("text", text);
    w.set("imageIDs", imageIDs);
    w.set("requestID", requestID);
    w.set("fork", fork);
    w.set("mode", mode);
    w.set("model", model);
    w.set("effort", effort);
    w.set("side", side);
  }
};

// The option chosen in a numbered question and the text it showed.
struct Choice {
  int64_t option = 0;
  std::string label;
  static Choice fromJson(const json::Reader& r) { return {r.req<int64_t>("option"), r.req<std::string>("label")}; }
  void toJson(json::Writer& w) const {
    w.set("option", option);
    w.set("label", label);
  }
};

// A slash command to run: its name with the slash, and one of its options when it takes any.
struct Run {
  std::string name;
  std::optional<std::string> argument;
  static Run fromJson(const json::Reader& r) { return {r.req<std::string>("name"), r.opt<std::string>("argument")}; }
  void toJson(json::Writer& w) const {
    w.set("name", name);
    w.set("argument", argument);
  }
};

// The menu of a chat.
struct Listing {
  std::vector<AgentCommand> commands;
  static Listing fromJson(const json::Reader& r) { return {r.req<std::vector<AgentCommand>>("commands")}; }
  void toJson(json::Writer& w) const { w.set("commands", commands); }
};

}  // namespace tarnwick::sessionBodies
