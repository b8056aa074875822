#pragma once
// The records of team runs: a run with its tasks and team chat as kept in ~/.tarnwick/vesk.json and
// served to the phone, the list row, a task as the head proposes it, and one member's token use.
// Decoding is strict: every required field present with its type, agents among the five names,
// dates with whole seconds and Z; nothing is defaulted.
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/Date.hpp"
#include "base/JsonFields.hpp"
#include "core/Models.hpp"

namespace tarnwick {

// One line of the team chat. `from` is "you", "head" or a task id; `kind` is "event", "text",
// "question", "plan", "done" or "result".
struct VeskMessage {
  std::string id;
  Date at;
  std::string from;
  std::optional<Agent> agent;
  std::optional<std::string> to;
  std::string kind;
  std::string text;
  std::optional<std::string> task;
  std::optional<std::vector<std::string>> options;
  std::optional<std::string> answer;

  static constexpr auto jsonFields =
      json::fields(json::field("id", &VeskMessage::id), json::field("at", &VeskMessage::at),
                   json::field("from", &VeskMessage::from), json::field("agent", &VeskMessage::agent),
                   json::field("to", &VeskMessage::to), json::field("kind", &VeskMessage::kind),
                   json::field("text", &VeskMessage::text), json::field("task", &VeskMessage::task),
                   json::field("options", &VeskMessage::options), json::field("answer", &VeskMessage::answer));
  bool operator==(const VeskMessage&) const = default;
};

class VeskMessages;
namespace json {
template <>
struct Codec<VeskMessages>;
}  // namespace json

// A run's team chat, each message held in its encoded form (a full run file holds 120,000 of them, and
// decoded they take several times their bytes) and decoded when read. Reads return copies; a change
// goes through push_back, set or dropOldest. Encodes and decodes as the JSON array of the messages.
class VeskMessages {
 public:
  class Iterator {
   public:
    using iterator_category = std::input_iterator_tag;
    using value_type = VeskMessage;
    using difference_type = std::ptrdiff_t;
    using pointer = void;
    using reference = VeskMessage;

    Iterator(const VeskMessages* list, size_t at) : list_(list), at_(at) {}
    VeskMessage operator*() const { return (*list_)[at_]; }
    Iterator& operator++() {
      ++at_;
      return *this;
    }
    Iterator operator++(int) {
      Iterator was = *this;
      ++at_;
      return was;
    }
    bool operator==(const Iterator& o) const { return at_ == o.at_; }

   private:
    const VeskMessages* list_;
    size_t at_;
  };

  VeskMessages() = default;
  VeskMessages(std::initializer_list<VeskMessage> messages);

  size_t size() const { return ends_.size(); }
  bool empty() const { return ends_.empty(); }
  VeskMessage operator[](size_t i) const;
  VeskMessage front() const { return (*this)[0]; }
  VeskMessage back() const { return (*this)[size() - 1]; }
  Iterator begin() const { return Iterator(this, 0); }
  Iterator end() const { return Iterator(this, size()); }

  void push_back(const VeskMessage& message);
  // Replaces the message at `i`.
  void set(size_t i, const VeskMessage& message);
  // Forgets the `count` oldest messages.
  void dropOldest(size_t count);
  // Keeps the first `count` messages.
  void resize(size_t count);

  // The place of the message with this id.
  std::optional<size_t> find(std::string_view id) const;
  // Whether a question waits for its answer.
  bool asking() const;
  // The encoding of the message at `i`.
  std::string_view encoded(size_t i) const;
  // The encoding of the whole list, as the encoder writes it: the messages' own bytes joined.
  std::string joined() const;

  bool operator==(const VeskMessages& o) const { return bytes_ == o.bytes_ && ends_ == o.ends_; }

 private:
  friend struct json::Codec<VeskMessages>;

  static bool open(const VeskMessage& message) { return message.kind == "question" && !message.answer; }
  size_t start(size_t i) const { return i == 0 ? 0 : ends_[i - 1]; }

  std::string bytes_;
  std::vector<size_t> ends_;
  // Per message: a question without its answer.
  std::vector<bool> open_;
};

namespace json {
template <>
struct Codec<VeskMessages> {
  static VeskMessages decode(const Value& v, const std::string& path);
  static Value encode(const VeskMessages& messages);
};
}  // namespace json

// One task of a run: "t1", "t2", … in plan order. `status` is "waiting", "working", "asking",
// "quiet", "done", "failed" or "stopped".
struct VeskTask {
  std::string id;
  std::string title;
  std::string brief;
  Agent agent = Agent::claude;
  std::optional<std::string> why;
  std::optional<std::string> files;
  std::vector<std::string> after;
  std::string status;
  std::optional<std::string> folder;
  std::optional<std::string> branch;
  std::optional<std::string> sessionID;
  std::optional<std::string> summary;
  std::optional<std::vector<std::string>> changed;
  std::optional<std::string> role;
  std::optional<std::string> model;

  static constexpr auto jsonFields = json::fields(
      json::field("id", &VeskTask::id), json::field("title", &VeskTask::title), json::field("brief", &VeskTask::brief),
      json::field("agent", &VeskTask::agent), json::field("why", &VeskTask::why),
      json::field("files", &VeskTask::files), json::field("after", &VeskTask::after),
      json::field("status", &VeskTask::status), json::field("folder", &VeskTask::folder),
      json::field("branch", &VeskTask::branch), json::field("sessionID", &VeskTask::sessionID),
      json::field("summary", &VeskTask::summary), json::field("changed", &VeskTask::changed),
      json::field("role", &VeskTask::role), json::field("model", &VeskTask::model));
  bool operator==(const VeskTask&) const = default;
};

// One team run. `status` is "planning", "review", "running", "merging" (the active ones), "done",
// "failed" or "stopped"; `project` "~" stands for the whole home folder.
struct VeskRun {
  std::string id;
  std::string goal;
  std::string project;
  Agent head = Agent::claude;
  std::optional<std::string> model;
  std::vector<Agent> arms;
  std::optional<std::string> headSession;
  std::string status;
  std::optional<std::string> plan;
  std::vector<VeskTask> tasks;
  VeskMessages messages;
  std::optional<std::string> mergeFolder;
  std::optional<std::string> mergeBranch;
  std::optional<std::string> mergedInto;
  std::optional<int64_t> headHeard;
  Date createdAt;
  Date updatedAt;

  static constexpr auto jsonFields = json::fields(
      json::field("id", &VeskRun::id), json::field("goal", &VeskRun::goal), json::field("project", &VeskRun::project),
      json::field("head", &VeskRun::head), json::field("model", &VeskRun::model), json::field("arms", &VeskRun::arms),
      json::field("headSession", &VeskRun::headSession), json::field("status", &VeskRun::status),
      json::field("plan", &VeskRun::plan), json::field("tasks", &VeskRun::tasks),
      json::field("messages", &VeskRun::messages), json::field("mergeFolder", &VeskRun::mergeFolder),
      json::field("mergeBranch", &VeskRun::mergeBranch), json::field("mergedInto", &VeskRun::mergedInto),
      json::field("headHeard", &VeskRun::headHeard), json::field("createdAt", &VeskRun::createdAt),
      json::field("updatedAt", &VeskRun::updatedAt));
  bool operator==(const VeskRun&) const = default;

  // The states the background pass watches, and the only ones in which a question shows as waiting.
  bool active() const;
  // What json::encode writes for the run, with the messages' bytes joined as they are held rather than
  // passed through the encoder again (every save encodes a whole run).
  std::string jsonEncoded() const;
};

// One row of the run list, built on demand.
struct VeskSummary {
  std::string id;
  std::string goal;
  std::string project;
  Agent head = Agent::claude;
  std::string status;
  std::vector<Agent> agents;  // the head, then each task's agent, each once
  int64_t done = 0;
  int64_t total = 0;
  bool asking = false;
  Date updatedAt;

  static constexpr auto jsonFields =
      json::fields(json::field("id", &VeskSummary::id), json::field("goal", &VeskSummary::goal),
                   json::field("project", &VeskSummary::project), json::field("head", &VeskSummary::head),
                   json::field("status", &VeskSummary::status), json::field("agents", &VeskSummary::agents),
                   json::field("done", &VeskSummary::done), json::field("total", &VeskSummary::total),
                   json::field("asking", &VeskSummary::asking), json::field("updatedAt", &VeskSummary::updatedAt));
  bool operator==(const VeskSummary&) const = default;

  static VeskSummary of(const VeskRun& run);
};

// A task as the head proposes it; `agent` is the name as the head wrote it, mapped when the plan is
// taken.
struct VeskPlanTask {
  std::string title;
  std::string agent;
  std::optional<std::string> role;
  std::optional<std::string> model;
  std::optional<std::string> why;
  std::optional<std::string> files;
  std::string brief;
  std::optional<std::vector<std::string>> after;

  static constexpr auto jsonFields =
      json::fields(json::field("title", &VeskPlanTask::title), json::field("agent", &VeskPlanTask::agent),
                   json::field("role", &VeskPlanTask::role), json::field("model", &VeskPlanTask::model),
                   json::field("why", &VeskPlanTask::why), json::field("files", &VeskPlanTask::files),
                   json::field("brief", &VeskPlanTask::brief), json::field("after", &VeskPlanTask::after));
  bool operator==(const VeskPlanTask&) const = default;
};

}  // namespace tarnwick
