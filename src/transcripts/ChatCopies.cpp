// The branch analysis of a Claude transcript: its records form a tree by their parent ids, and two
// running copies of the agent appending to one chat leave two live leaves.
#include "transcripts/ChatCopies.hpp"

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include "base/Text.hpp"
#include "transcripts/RecordFields.hpp"

namespace tarnwick::chatCopies {

namespace {

// Records a branch must hold of its own since the branches parted.
constexpr size_t kOwnRecords = 12;
constexpr size_t kMaxBranch = 400;
constexpr size_t kMaxCopyText = 160;

// Branch timestamps carry fractions of a second; a time without them is not read.
std::optional<Date> recordTime(const json::Value& record) {
  auto text = json::field<std::string>(record, "timestamp");
  if (!text) return std::nullopt;
  return Date::parseInternet(*text, Date::Fractions::required);
}

}  // namespace

std::optional<std::vector<ChatCopy>> copies(const std::vector<transcriptRecords::Record>& records, Date now,
                                            double within) {
  std::map<std::string, json::Value> byID;
  std::unordered_map<std::string, std::string> parent;
  std::unordered_set<std::string> parents;
  std::unordered_map<std::string, Date> time;
  std::vector<std::string> seen;  // ids in the order first met
  for (const auto& record : records) {
    const json::Value& r = record.value;
    if (!r.is_object()) continue;
    if (auto side = r.find("isSidechain"); side != r.end() && side->is_boolean() && side->get<bool>()) continue;
    auto id = json::field<std::string>(r, "uuid");
    if (!id) continue;
    auto [slot, fresh] = byID.insert_or_assign(*id, r);
    if (fresh) seen.push_back(*id);
    auto up = json::field<std::string>(r, "parentUuid");
    if (!up) up = json::field<std::string>(r, "logicalParentUuid");
    if (up) {
      parent[*id] = *up;
      parents.insert(*up);
    }
    if (auto t = recordTime(r)) time[*id] = *t;
  }
  std::vector<std::string> leaves;
  for (const auto& id : seen) {
    auto t = time.find(id);
    if (t == time.end() || parents.contains(id)) continue;
    if (now.secondsSince(t->second) < within) leaves.push_back(id);
  }
  if (leaves.size() < 2) return std::nullopt;

  std::vector<std::vector<std::string>> branches;
  for (const auto& leaf : leaves) {
    std::vector<std::string> branch{leaf};
    for (auto up = parent.find(leaf); up != parent.end() && branch.size() < kMaxBranch; up = parent.find(up->second))
      branch.push_back(up->second);
    branches.push_back(std::move(branch));
  }
  // Records of its own: those before the first id the other branch shares.
  auto own = [](const std::vector<std::string>& branch, const std::vector<std::string>& other) {
    std::unordered_set<std::string_view> theirs(other.begin(), other.end());
    for (size_t k = 0; k < branch.size(); ++k)
      if (theirs.contains(branch[k])) return k;
    return branch.size();
  };
  for (size_t i = 0; i < branches.size(); ++i) {
    for (size_t j = i + 1; j < branches.size(); ++j) {
      if (own(branches[i], branches[j]) < kOwnRecords || own(branches[j], branches[i]) < kOwnRecords) continue;
      std::vector<ChatCopy> out;
      for (size_t b : {i, j})
        if (auto line = said(branches[b], byID)) out.push_back(std::move(*line));
      std::stable_sort(out.begin(), out.end(), [](const ChatCopy& x, const ChatCopy& y) { return x.at > y.at; });
      return out;
    }
  }
  return std::nullopt;
}

std::optional<ChatCopy> said(const std::vector<std::string>& chain, const std::map<std::string, json::Value>& records) {
  for (const auto& id : chain) {
    auto it = records.find(id);
    if (it == records.end()) continue;
    const json::Value& r = it->second;
    auto message = r.find("message");
    if (message == r.end() || !message->is_object()) continue;
    auto when = recordTime(r);
    if (!when) continue;
    std::string text;
    if (auto content = message->find("content"); content != message->end()) {
      if (content->is_string()) {
        text = content->get<std::string>();
      } else if (content->is_array()) {
        bool first = true;
        for (const auto& block : *content) {
          if (!block.is_object()) continue;
          auto type = json::field<std::string>(block, "type");
          auto piece = json::field<std::string>(block, "text");
          if (type != "text" || !piece) continue;
          if (!first) text += ' ';
          text += *piece;
          first = false;
        }
      }
    }
    text = text::trimWhitespaceAndNewlines(text);
    // Command and system markup is not something anyone said.
    if (text.empty() || text.starts_with('<')) continue;
    return ChatCopy{text::prefix(text, kMaxCopyText), when->seconds(), json::field<std::string>(r, "type") == "user"};
  }
  return std::nullopt;
}

}  // namespace tarnwick::chatCopies
