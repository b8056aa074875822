#pragma once
// Reading the chats, as the routes and the work queues see the chat service: the chat list, one chat's
// page and row, the command behind a tool-call line, an image of a transcript, the files of a chat's
// folder, and what a new chat may use. The chat service (Sessions) implements it; whoever only reads
// holds this instead of the whole service.
#include <asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/Date.hpp"
#include "base/Json.hpp"
#include "chats/CustomChats.hpp"
#include "core/Models.hpp"
#include "http/HTTPResponse.hpp"
#include "transcripts/ChatRecords.hpp"

namespace tarnwick {

class ChatReading {
 public:
  // What the phone may offer for a new chat.
  struct StartOptions {
    // A project folder: as the chat list writes it ("~" for the home folder), and its project name.
    struct Folder {
      std::string path;
      std::string name;
      static Folder fromJson(const json::Reader& r);
      void toJson(json::Writer& w) const;
      bool operator==(const Folder&) const = default;
    };
    // A model: no id stands for the agent's own default (then no model is passed to it).
    struct Model {
      std::optional<std::string> id;
      std::string name;
      std::string detail;
      static Model fromJson(const json::Reader& r);
      void toJson(json::Writer& w) const;
      bool operator==(const Model&) const = default;
    };
    std::vector<Folder> folders;                       // most recently used first
    std::map<std::string, std::vector<Model>> models;  // by agent name
    std::vector<std::string> agents;
    std::vector<CustomChats::Definition> custom;
    static StartOptions fromJson(const json::Reader& r);
    void toJson(json::Writer& w) const;
    bool operator==(const StartOptions&) const = default;
  };

  virtual ~ChatReading() = default;
  // The chats changed within `within` seconds before `now`, newest first, at most `limit`; hidden,
  // moved, unattended and team-run chats only with `everything`.
  virtual asio::awaitable<std::vector<SessionSummary>> list(double within, Date now, size_t limit, bool everything) = 0;
  // One page of a chat: the newest without cursors, else the records after `after` or the page before
  // `before`. badRequest for both cursors or one outside the transcript, notFound without the chat.
  virtual asio::awaitable<SessionFeed> feed(Agent agent, std::string id, std::optional<int64_t> after,
                                            std::optional<int64_t> before, Date now) = 0;
  // The chat's list row; notFound without it.
  virtual asio::awaitable<SessionSummary> chatSummary(Agent agent, std::string id) = 0;
  // The command behind the tool-call line `part` of the record at `offset`, and what it printed.
  virtual asio::awaitable<CommandTrace> commandTrace(Agent agent, std::string id, int64_t offset, int64_t part) = 0;
  // The image at `index` of the record at `offset`: 200 with its bytes and type.
  virtual asio::awaitable<HTTPResponse> image(Agent agent, std::string id, int64_t offset, int64_t index) = 0;
  // The files of the chat's folder that match `query`, best first, relative to the folder.
  virtual asio::awaitable<std::vector<std::string>> projectFiles(Agent agent, std::string id, std::string query) = 0;
  // The recent folders, each agent's models, the agents installed and the developer-defined ones.
  virtual asio::awaitable<StartOptions> startOptions() = 0;
};

}  // namespace tarnwick
