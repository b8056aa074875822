// The team chat: the developer and the agents writing to each other, and questions for the phone.
#include <algorithm>

#include "base/Text.hpp"
#include "core/ServiceError.hpp"
#include "teams/Vesk.hpp"

namespace tarnwick {

namespace {

constexpr size_t kLongestChatText = 8'000;
constexpr size_t kLongestQuestion = 4'000;
constexpr size_t kOptionLength = 80;
constexpr size_t kMostOptions = 4;

// The trimmed text, or badRequest when it is blank or longer than `most` characters.
std::string chatText(const std::string& text, size_t most) {
  std::string trimmed = text::trimWhitespaceAndNewlines(text);
  if (trimmed.empty() || !text::withinLimit(trimmed, most)) throw ServiceError::badRequest();
  return trimmed;
}

VeskTask* taskNamed(VeskRun& run, const std::optional<std::string>& id) {
  if (!id) return nullptr;
  for (auto& task : run.tasks)
    if (task.id == *id) return &task;
  return nullptr;
}

}  // namespace

asio::awaitable<VeskRun> Vesk::say(std::string id, std::string text, std::optional<std::string> to) {
  return onStrand(&Vesk::sayHere, std::move(id), std::move(text), std::move(to));
}

VeskRun Vesk::sayHere(std::string id, std::string text, std::optional<std::string> to) {
  auto found = runs_.find(id);
  if (found == runs_.end()) throw ServiceError::notFound();
  std::string trimmed = chatText(text, kLongestChatText);
  VeskRun run = found->second;
  const VeskTask* member = taskNamed(run, to);
  run.messages.push_back(message("you", std::nullopt, member ? member->id : "head", "text", trimmed));
  const Agent agent = member ? member->agent : run.head;
  const std::optional<std::string> chat = member ? member->sessionID : run.headSession;
  update(run);
  enqueue(agent, chat, "[Vesk] The developer says:\n" + trimmed);
  return runs_.at(id);
}

asio::awaitable<VeskRun> Vesk::answer(std::string id, std::string messageID, std::string text) {
  return onStrand(&Vesk::answerHere, std::move(id), std::move(messageID), std::move(text));
}

VeskRun Vesk::answerHere(std::string id, std::string messageID, std::string text) {
  auto found = runs_.find(id);
  if (found == runs_.end()) throw ServiceError::badRequest();
  VeskRun run = found->second;
  const std::optional<size_t> at = run.messages.find(messageID);
  if (!at) throw ServiceError::badRequest();
  VeskMessage question = run.messages[*at];
  if (question.kind != "question" || question.answer) throw ServiceError::badRequest();
  std::string trimmed = chatText(text, kLongestChatText);
  question.answer = trimmed;
  run.messages.set(*at, question);
  const std::string asker = question.from;
  std::string reply = "[Vesk] The developer answered your question (\"" + question.text + "\"):\n" + trimmed;
  run.messages.push_back(message("you", std::nullopt, asker, "text", trimmed));
  if (VeskTask* member = taskNamed(run, asker)) {
    if (member->status == "asking") member->status = "working";
    const Agent agent = member->agent;
    const std::optional<std::string> chat = member->sessionID;
    update(run);
    enqueue(agent, chat, reply + "\n\nContinue your task.");
  } else {
    update(run);
    enqueue(run.head, run.headSession, std::move(reply));
  }
  return runs_.at(id);
}

asio::awaitable<std::string> Vesk::agentSay(std::string id, std::optional<std::string> from,
                                            std::optional<std::string> to, std::string text) {
  return onStrand(&Vesk::agentSayHere, std::move(id), std::move(from), std::move(to), std::move(text));
}

std::string Vesk::agentSayHere(std::string id, std::optional<std::string> from, std::optional<std::string> to,
                               std::string text) {
  auto found = runs_.find(id);
  if (found == runs_.end()) throw ServiceError::notFound();
  std::string trimmed = chatText(text, kLongestChatText);
  VeskRun run = found->second;
  const VeskTask* sender = taskNamed(run, from);
  const std::string senderID = sender ? sender->id : "head";
  const Agent senderAgent = sender ? sender->agent : run.head;
  const VeskTask* addressed = taskNamed(run, to);
  std::optional<std::string> addressee;
  if (to && (*to == "head" || *to == "you" || addressed)) addressee = *to;
  run.messages.push_back(message(senderID, senderAgent, addressee, "text", trimmed));
  const std::string label =
      sender ? std::string(VeskText::name(sender->agent)) + " (" + sender->id + ": " + sender->title + ")"
             : std::string(VeskText::name(run.head)) + " (the head)";
  std::optional<std::pair<Agent, std::optional<std::string>>> target;
  std::string queued;
  if (addressee == "head" && sender) {
    if (VeskText::asksSomething(trimmed)) {
      target.emplace(run.head, run.headSession);
      queued = "[Vesk] " + label + " asks:\n" + trimmed;
    } else {
      heldForHead_[run.id + "|" + sender->id].push_back(trimmed);
    }
  } else if (addressed && addressed->id != senderID) {
    target.emplace(addressed->agent, addressed->sessionID);
    queued = "[Vesk] " + label + " says:\n" + trimmed;
  }
  update(std::move(run));
  if (target) enqueue(target->first, target->second, std::move(queued));
  return "Posted to the team chat.";
}

asio::awaitable<std::string> Vesk::ask(std::string id, std::optional<std::string> from, std::string question,
                                       std::optional<std::vector<std::string>> options) {
  return onStrand(askHere(std::move(id), std::move(from), std::move(question), std::move(options)));
}

asio::awaitable<std::string> Vesk::askHere(std::string id, std::optional<std::string> from, std::string question,
                                           std::optional<std::vector<std::string>> options) {
  auto found = runs_.find(id);
  if (found == runs_.end()) throw ServiceError::notFound();
  std::string trimmed = chatText(question, kLongestQuestion);
  VeskRun run = found->second;
  VeskTask* asker = taskNamed(run, from);
  const Agent agent = asker ? asker->agent : run.head;
  VeskMessage asked = message(asker ? asker->id : "head", agent, "you", "question", trimmed);
  if (asker) asked.task = asker->id;
  if (options) {
    std::vector<std::string> cleaned;
    for (const auto& option : *options) {
      if (cleaned.size() == kMostOptions) break;
      std::string cut = text::prefix(option, kOptionLength);
      if (!cut.empty()) cleaned.push_back(std::move(cut));
    }
    asked.options = std::move(cleaned);
  }
  run.messages.push_back(std::move(asked));
  if (asker) asker->status = "asking";
  update(run);
  co_await notify(run, std::string(VeskText::name(agent)) + " needs you", trimmed);
  co_return "Your question is on the developer's phone. End your turn now; their answer will arrive here as a "
            "message, then continue.";
}

}  // namespace tarnwick
