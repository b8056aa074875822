#include "tui/Readers.hpp"

#include <algorithm>
#include <cmath>

#include "base/Text.hpp"
#include "tui/VeskText.hpp"

namespace tarnwick::tui::readers {

namespace {

std::string cleanOr(const json::Value& object, std::string_view key, std::string_view fallback) {
  auto s = string(object, key);
  return s ? veskText::clean(*s) : std::string(fallback);
}

std::string replacedAll(std::string s, std::string_view what, std::string_view with) {
  for (size_t at = s.find(what); at != std::string::npos; at = s.find(what, at + with.size()))
    s.replace(at, what.size(), with);
  return s;
}

std::optional<json::Value> parsedBody(std::string_view body) { return json::tryParse(body); }

}  // namespace

std::optional<std::string> string(const json::Value& object, std::string_view key) {
  const json::Value* v = json::member(object, key);
  if (!v || !v->is_string()) return std::nullopt;
  return v->get_ref<const std::string&>();
}

std::optional<int> wholeNumber(const json::Value& object, std::string_view key) {
  const json::Value* v = json::member(object, key);
  if (!v || !v->is_number()) return std::nullopt;
  if (v->is_number_integer()) {
    if (v->is_number_unsigned()) {
      auto u = v->get<uint64_t>();
      if (u > static_cast<uint64_t>(std::numeric_limits<int>::max())) return std::nullopt;
      return static_cast<int>(u);
    }
    auto i = v->get<int64_t>();
    if (i < std::numeric_limits<int>::min() || i > std::numeric_limits<int>::max()) return std::nullopt;
    return static_cast<int>(i);
  }
  // 42.0 is a whole number; 42.5 and 1e300 (no int holds it) are not.
  double d = v->get<double>();
  if (!std::isfinite(d) || d != std::floor(d) || d < std::numeric_limits<int>::min() ||
      d > std::numeric_limits<int>::max())
    return std::nullopt;
  return static_cast<int>(d);
}

std::optional<int64_t> offset(const json::Value& object, std::string_view key) {
  const json::Value* v = json::member(object, key);
  if (!v || !v->is_number()) return std::nullopt;
  if (v->is_number_unsigned()) {
    auto u = v->get<uint64_t>();
    if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::nullopt;
    return static_cast<int64_t>(u);
  }
  if (v->is_number_integer()) return v->get<int64_t>();
  // A double is exact up to 2^53 only.
  double d = v->get<double>();
  if (!std::isfinite(d) || d != std::floor(d) || std::fabs(d) > 9007199254740992.0) return std::nullopt;
  return static_cast<int64_t>(d);
}

std::optional<double> number(const json::Value& object, std::string_view key) {
  const json::Value* v = json::member(object, key);
  if (!v || !v->is_number()) return std::nullopt;
  double d = v->get<double>();
  if (!std::isfinite(d)) return std::nullopt;
  return d;
}

std::optional<bool> boolean(const json::Value& object, std::string_view key) {
  const json::Value* v = json::member(object, key);
  if (!v || !v->is_boolean()) return std::nullopt;
  return v->get<bool>();
}

std::optional<std::vector<std::string>> strings(const json::Value& object, std::string_view key) {
  const json::Value* v = json::member(object, key);
  if (!v || !v->is_array()) return std::nullopt;
  std::vector<std::string> out;
  out.reserve(v->size());
  for (const auto& e : *v) {
    if (!e.is_string()) return std::nullopt;
    out.push_back(e.get<std::string>());
  }
  return out;
}

std::optional<std::vector<const json::Value*>> objects(const json::Value& value) {
  if (!value.is_array()) return std::nullopt;
  std::vector<const json::Value*> out;
  out.reserve(value.size());
  for (const auto& e : value) {
    if (!e.is_object()) return std::nullopt;
    out.push_back(&e);
  }
  return out;
}

std::optional<std::vector<const json::Value*>> objects(const json::Value& object, std::string_view key) {
  const json::Value* v = json::member(object, key);
  if (!v) return std::nullopt;
  return objects(*v);
}

std::optional<Date> time(const json::Value& object, std::string_view key) {
  auto s = string(object, key);
  if (!s) return std::nullopt;
  return Date::parseInternet(*s, Date::Fractions::refused);
}

Chat chat(const json::Value& o) {
  Chat c;
  c.agent = cleanOr(o, "agent", "");
  c.id = string(o, "id").value_or("");
  c.project = cleanOr(o, "project", "");
  c.path = cleanOr(o, "path", "~");
  c.title = cleanOr(o, "title", "Chat");
  c.working = boolean(o, "working").value_or(false);
  c.live = boolean(o, "live").value_or(false);
  c.fromPhone = boolean(o, "startedByMirrow").value_or(false);
  c.updated = time(o, "updatedAt").value_or(Date::distantPast());
  return c;
}

bool isWaitingAsk(const json::Value& item) {
  return string(item, "kind") == "ask" && string(item, "status") == "waiting";
}

Ask ask(const json::Value& item) {
  Ask a;
  a.id = string(item, "id").value_or("");
  a.title = cleanOr(item, "title", "");
  static const json::Value kNoObject = json::Value::object();
  const json::Value* from = json::member(item, "from");
  if (!from || !from->is_object()) from = &kNoObject;
  auto agent = string(*from, "agent");
  if (agent == "claude")
    a.agent = "Claude";
  else if (agent == "codex")
    a.agent = "Codex";
  else if (auto name = string(*from, "name"))
    a.agent = veskText::clean(*name);
  else
    a.agent = veskText::clean(agent.value_or(""));
  a.project = cleanOr(*from, "project", "");
  if (auto options = strings(item, "options")) {
    for (auto& o : *options) a.options.push_back(veskText::clean(o));
  } else {
    a.options = {"Yes", "No"};
  }
  a.isRun = item.is_object() && item.contains("run");
  return a;
}

Team team(const json::Value& o) {
  Team t;
  t.id = string(o, "id").value_or("");
  t.goal = cleanOr(o, "goal", "Team");
  t.status = cleanOr(o, "status", "");
  t.done = wholeNumber(o, "done").value_or(0);
  t.total = wholeNumber(o, "total").value_or(0);
  t.asking = boolean(o, "asking").value_or(false);
  return t;
}

std::optional<Meter> meter(const json::Value& agent) {
  auto windows = objects(agent, "windows");
  if (!windows || windows->empty()) return std::nullopt;
  const json::Value& first = *windows->front();
  std::string name = replacedAll(replacedAll(string(agent, "name").value_or(""), " Code", ""), " CLI", "");
  std::string label = replacedAll(string(first, "label").value_or(""), " hours", "h");
  Meter m;
  m.label = veskText::clean(name + " " + label);
  m.used = number(first, "usedPercent").value_or(0.0) / 100.0;
  m.limited = boolean(first, "limited").value_or(false);
  return m;
}

TeamRun teamRun(const json::Value& o) {
  TeamRun r;
  r.goal = cleanOr(o, "goal", "Team");
  r.status = cleanOr(o, "status", "");
  r.project = cleanOr(o, "project", "");
  if (auto tasks = objects(o, "tasks"))
    for (const json::Value* t : *tasks)
      r.tasks.push_back({cleanOr(*t, "title", ""), cleanOr(*t, "agent", ""), cleanOr(*t, "status", "")});
  if (auto messages = objects(o, "messages"))
    for (const json::Value* m : *messages) {
      TeamMessage msg;
      msg.id = string(*m, "id").value_or("");
      msg.from = cleanOr(*m, "from", "");
      msg.agent = cleanOr(*m, "agent", "");
      msg.kind = cleanOr(*m, "kind", "");
      msg.text = cleanOr(*m, "text", "");
      if (auto options = strings(*m, "options"))
        for (auto& option : *options) msg.options.push_back(veskText::clean(option));
      if (auto answer = string(*m, "answer")) msg.answer = veskText::clean(*answer);
      r.messages.push_back(std::move(msg));
    }
  return r;
}

Entry entry(const json::Value& o) {
  Entry e;
  e.n = offset(o, "n").value_or(0);
  e.part = wholeNumber(o, "part").value_or(0);
  e.kind = cleanOr(o, "kind", "");
  e.text = cleanOr(o, "text", "");
  if (auto files = strings(o, "files"))
    for (auto& f : *files) e.files.push_back(veskText::clean(f));
  e.tool = cleanOr(o, "tool", "");
  auto detail = string(o, "detail");
  if (!detail) detail = string(o, "command");
  e.detail = veskText::clean(detail.value_or(""));
  return e;
}

std::optional<ScreenPrompt> prompt(const json::Value* p) {
  if (!p || !p->is_object()) return std::nullopt;
  ScreenPrompt s;
  s.question = cleanOr(*p, "question", "");
  s.context = cleanOr(*p, "context", "");
  if (auto options = objects(*p, "options"))
    for (const json::Value* o : *options)
      s.options.push_back({wholeNumber(*o, "n").value_or(0), cleanOr(*o, "label", "")});
  return s;
}

std::optional<std::vector<Chat>> chatList(std::string_view body) {
  auto v = parsedBody(body);
  if (!v) return std::nullopt;
  auto list = objects(*v);
  if (!list) return std::nullopt;
  std::vector<Chat> out;
  out.reserve(list->size());
  for (const json::Value* o : *list) out.push_back(chat(*o));
  return out;
}

std::optional<std::vector<Ask>> questions(std::string_view body) {
  auto v = parsedBody(body);
  if (!v) return std::nullopt;
  auto items = objects(*v, "items");
  if (!items) return std::nullopt;
  std::vector<Ask> out;
  for (const json::Value* item : *items)
    if (isWaitingAsk(*item)) out.push_back(ask(*item));
  return out;
}

std::optional<std::vector<Team>> teamRows(std::string_view body) {
  auto v = parsedBody(body);
  if (!v) return std::nullopt;
  auto runs = objects(*v);
  if (!runs) runs = objects(*v, "runs");
  if (!runs) return std::nullopt;
  std::vector<Team> out;
  for (size_t i = 0; i < runs->size() && i < 5; ++i) out.push_back(team(*(*runs)[i]));
  return out;
}

std::optional<std::vector<Meter>> meters(std::string_view body) {
  auto v = parsedBody(body);
  if (!v) return std::nullopt;
  auto agents = objects(*v, "agents");
  if (!agents) return std::nullopt;
  std::vector<Meter> out;
  for (const json::Value* a : *agents)
    if (auto m = meter(*a)) out.push_back(std::move(*m));
  return out;
}

std::optional<std::string> presenceMode(std::string_view body) {
  auto v = parsedBody(body);
  if (!v) return std::nullopt;
  return string(*v, "mode");
}

std::optional<Feed> feed(std::string_view body) {
  auto v = parsedBody(body);
  if (!v || !v->is_object()) return std::nullopt;
  Feed f;
  if (auto entries = objects(*v, "entries"))
    for (const json::Value* e : *entries) f.entries.push_back(entry(*e));
  if (auto streams = objects(*v, "streaming")) {
    bool first = true;
    for (const json::Value* s : *streams)
      if (auto t = string(*s, "text")) {
        if (!first) f.streaming += "\n";
        f.streaming += veskText::clean(*t);
        first = false;
      }
  }
  f.prompt = prompt(json::member(*v, "prompt"));
  f.sending = boolean(*v, "sending");
  return f;
}

void sortChats(std::vector<Chat>& chats) {
  std::stable_sort(chats.begin(), chats.end(), [](const Chat& a, const Chat& b) { return a.updated > b.updated; });
}

}  // namespace tarnwick::tui::readers
