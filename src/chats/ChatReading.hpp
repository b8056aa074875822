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
#include "base/JsonFields.hpp"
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
      static constexpr auto jsonFields =
          json::fields(json::field("path", &Folder::path), json::field("name", &Folder::name));
      bool operator==(const Folder&) const = default;
    };
    // A model: no id stands for the agent's own default (then no model is passed to it).
    struct Model {
      std::optional<std::string> id;
      std::string name;
      std::string detail;
      static constexpr auto jsonFields = json::fields(json::field("id", &Model::id), json::field("name", &Model::name),
                                                      json::field("detail", &Model::detail));
      bool operator==(const Model&) const = default;
    };
    std::vector<Folder> folders;                       // most recently used first
    std::map<std::string, std::vector<Model>> models;  // by agent name
    std::vector<std::string> agents;
    std::vector<CustomChats::Definition> custom;
    static constexpr auto jsonFields =
        json::fields(json::field("folders", &StartOptions::folders), json::field("models", &StartOptions::models),
                     json::field("agents", &StartOptions::agents), json::field("custom", &StartOptions::custom));
    bool operator==(const StartOptions&) const = default;
  };

  virtual ~ChatReading() = default;
  // The chats changed within `within` seconds before `now`, newest first, at most `limit`: every agent's
  // transcripts, Cursor chats and developer-defined agents' chats, without hidden, moved, unattended and
  // team-run chats (unless `everything`), marked working, live, started here and shown by the desktop
  // app. Answers again from a cache for the list-cache lifetime while `now` is the clock's time.
  virtual asio::awaitable<std::vector<SessionSummary>> list(double within, Date now, size_t limit, bool everything) = 0;
  // One page of a chat as the phone shows it. Without cursors: the newest page, from the developer's
  // second-to-last prompt on (at least the last 80 records, at most 600); a transcript read before
  // costs only the bytes appended since (up to 64 MiB), otherwise windows of 4 MiB doubling up to
  // 128 MiB are read from the end until one holds two prompts. `after`: the first 80 records after
  // that offset; `before`: the newest page of the records before it. Throws ServiceError badRequest
  // for both cursors at once or a cursor outside the transcript, notFound when there is no such chat.
  virtual asio::awaitable<SessionFeed> feed(Agent agent, std::string id, std::optional<int64_t> after,
                                            std::optional<int64_t> before, Date now) = 0;
  // What a watcher reads of a chat: whether a message is being sent to it (a run, the agent at work in
  // its transcript, a prompt on its live terminal), whether its agent works, and when it last changed.
  struct ChatState {
    bool sending = false;
    bool working = false;
    Date updatedAt;
  };
  // The same three fields the chat's newest page gives, without building the page. Throws as `feed`
  // does. By default read off the page.
  virtual asio::awaitable<ChatState> chatState(Agent agent, std::string id, Date now);
  // The chat's list row (a Cursor chat from Cursor's store, any other from its transcript). Throws
  // ServiceError notFound when there is no such chat or its transcript gives no row.
  virtual asio::awaitable<SessionSummary> chatSummary(Agent agent, std::string id) = 0;
  // The command behind the tool-call line `part` of the record at byte `offset` of the chat's
  // transcript, and what it printed. A forked Codex chat's negative offsets (its parent's records,
  // lowered by kForkShift) are answered from the parent's transcript, one level up only. Finished
  // traces of an unchanged transcript are answered again from a cache of 32; the scan of the
  // transcript runs on the blocking pool, so it never holds the actor, and stops at its next piece
  // when the caller is cancelled. Throws ServiceError notFound (no transcript, no tool-call line
  // there), badRequest (a negative offset or part), Cancelled, or the read's failure.
  virtual asio::awaitable<CommandTrace> commandTrace(Agent agent, std::string id, int64_t offset, int64_t part) = 0;
  // The image at `index` among those of the record that starts exactly at `offset` of the chat's
  // transcript: 200 with its bytes and the type they turn out to be. A forked Codex chat's offsets from
  // -2^50 up to -1 stand for its parent's records (lowered by kForkShift) and reach the parent's
  // image, one level only. ServiceError notFound for any other negative number, a chat without a
  // transcript, no record starting there (within 32 MiB) or no such image; otherwise what
  // ChatMedia::resolve throws.
  virtual asio::awaitable<HTTPResponse> image(Agent agent, std::string id, int64_t offset, int64_t index) = 0;
  // The files of the chat's folder that match `query`, best first, at most 60, as paths relative to
  // the folder: what git tracks plus the untracked files it does not ignore, else a walk of the
  // folder. Throws chatSummary's failure. git, the walk and the ranking run on the blocking pool, so
  // other callers of the actor are served meanwhile.
  virtual asio::awaitable<std::vector<std::string>> projectFiles(Agent agent, std::string id, std::string query) = 0;
  // The recent project folders (at most 12; the home folder when there is none), the models of each
  // agent, the agents installed here and the developer-defined agents. Never fails.
  virtual asio::awaitable<StartOptions> startOptions() = 0;
};

}  // namespace tarnwick
