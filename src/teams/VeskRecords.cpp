#include "teams/VeskRecords.hpp"

#include <algorithm>

namespace tarnwick {

VeskMessages::VeskMessages(std::initializer_list<VeskMessage> messages) {
  for (const auto& m : messages) push_back(m);
}

VeskMessage VeskMessages::operator[](size_t i) const { return json::fromValue<VeskMessage>(json::parse(encoded(i))); }

std::string_view VeskMessages::encoded(size_t i) const {
  return std::string_view(bytes_).substr(start(i), ends_[i] - start(i));
}

void VeskMessages::push_back(const VeskMessage& message) {
  bytes_ += json::encode(message);
  ends_.push_back(bytes_.size());
  open_.push_back(open(message));
}

void VeskMessages::set(size_t i, const VeskMessage& message) {
  const std::string with = json::encode(message);
  const size_t at = start(i);
  const size_t was = ends_[i] - at;
  bytes_.replace(at, was, with);
  for (size_t k = i; k < ends_.size(); ++k) ends_[k] = ends_[k] - was + with.size();
  open_[i] = open(message);
}

void VeskMessages::dropOldest(size_t count) {
  count = std::min(count, size());
  if (count == 0) return;
  const size_t cut = ends_[count - 1];
  bytes_.erase(0, cut);
  ends_.erase(ends_.begin(), ends_.begin() + static_cast<std::ptrdiff_t>(count));
  for (auto& end : ends_) end -= cut;
  open_.erase(open_.begin(), open_.begin() + static_cast<std::ptrdiff_t>(count));
}

void VeskMessages::resize(size_t count) {
  if (count >= size()) return;
  bytes_.resize(start(count));
  ends_.resize(count);
  open_.resize(count);
}

std::optional<size_t> VeskMessages::find(std::string_view id) const {
  // Inside a string every quote is escaped, so the pattern matches only the message's own id field.
  const std::string pattern = "\"id\":" + json::encode(json::Value(std::string(id)));
  for (size_t i = 0; i < size(); ++i) {
    if (encoded(i).find(pattern) == std::string_view::npos) continue;
    if ((*this)[i].id == id) return i;
  }
  return std::nullopt;
}

std::string VeskMessages::joined() const {
  std::string out;
  out.reserve(bytes_.size() + size() + 2);
  out += '[';
  for (size_t i = 0; i < size(); ++i) {
    if (i > 0) out += ',';
    out += encoded(i);
  }
  out += ']';
  return out;
}

bool VeskMessages::asking() const { return std::find(open_.begin(), open_.end(), true) != open_.end(); }

namespace json {

VeskMessages Codec<VeskMessages>::decode(const Value& v, const std::string& path) {
  if (!v.is_array()) fail(path, std::string("must be an array, not ") + typeName(v));
  VeskMessages out;
  for (size_t i = 0; i < v.size(); ++i)
    out.push_back(Codec<VeskMessage>::decode(v[i], path + "[" + std::to_string(i) + "]"));
  // Held for as long as the run: no room left over from growing.
  out.bytes_.shrink_to_fit();
  out.ends_.shrink_to_fit();
  return out;
}

Value Codec<VeskMessages>::encode(const VeskMessages& messages) {
  Value a = Value::array();
  for (size_t i = 0; i < messages.size(); ++i) a.push_back(parse(messages.encoded(i)));
  return a;
}

}  // namespace json

std::string VeskRun::jsonEncoded() const {
  VeskRun bare = *this;
  bare.messages = VeskMessages();
  std::string out = json::encode(bare);
  // The only unescaped occurrence: inside strings every quote is escaped, and no other record of the
  // run has a "messages" key.
  constexpr std::string_view kEmpty = "\"messages\":[]";
  const size_t at = out.find(kEmpty);
  if (at == std::string::npos) return json::encode(*this);
  out.replace(at + kEmpty.size() - 2, 2, messages.joined());
  return out;
}

bool VeskRun::active() const {
  return status == "planning" || status == "review" || status == "running" || status == "merging";
}

VeskSummary VeskSummary::of(const VeskRun& run) {
  VeskSummary row;
  row.id = run.id;
  row.goal = run.goal;
  row.project = run.project;
  row.head = run.head;
  row.status = run.status;
  row.updatedAt = run.updatedAt;
  row.agents.push_back(run.head);
  for (const auto& task : run.tasks) {
    if (std::find(row.agents.begin(), row.agents.end(), task.agent) == row.agents.end())
      row.agents.push_back(task.agent);
    if (task.status == "done") ++row.done;
  }
  row.total = static_cast<int64_t>(run.tasks.size());
  row.asking = run.active() && run.messages.asking();
  return row;
}

}  // namespace tarnwick
