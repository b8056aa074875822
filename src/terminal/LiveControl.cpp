#include "terminal/LiveControl.hpp"

#include "base/JsonLenient.hpp"
#include "base/Text.hpp"
#include "platform/UnixSocket.hpp"
#include "terminal/ScreenReading.hpp"

namespace tarnwick {

namespace {

// Answers beyond this are refused: a screen question never needs more.
constexpr size_t kAnswerLimit = 262'144;
constexpr double kShowsWait = 5;
constexpr double kScreenWait = 5;
constexpr double kTalkWait = 5;
// A panel is looked at for up to 9 seconds after its Enter before the terminal answers.
constexpr double kPanelWait = 14;
// A squashed snippet needs at least this many letters, marks and digits to say anything.
constexpr size_t kSnippetMinimum = 12;

// An answer of {"ok":true}.
bool saysOk(const json::Value& answer) { return json::isTrue(answer, "ok"); }

// An answer whose "error" member is `what`.
bool saysError(const json::Value& answer, std::string_view what) { return json::textIs(answer, "error", what); }

json::Value exchangeOrGone(const json::Value& request, const LiveRecord& with, double waitSeconds) {
  auto answer = LiveControl::exchange(request, with, waitSeconds);
  if (!answer) throw LiveSendError(LiveSendError::Kind::gone);
  return std::move(*answer);
}

json::Value oneMember(std::string_view key, std::string value) {
  json::Value request = json::Value::object();
  request[std::string(key)] = std::move(value);
  return request;
}

size_t codePoints(std::string_view s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size(); ++n) text::nextCodePoint(s, i);
  return n;
}

}  // namespace

LiveSendError::LiveSendError(Kind kind)
    : std::runtime_error(kind == Kind::permissionPrompt ? "the agent asks a question first"
                         : kind == Kind::changed        ? "the question on the screen changed"
                         : kind == Kind::full           ? "the live terminal holds all the typing it takes"
                                                        : "the live terminal did not answer"),
      kind(kind) {}

std::optional<json::Value> LiveControl::exchange(const json::Value& request, const LiveRecord& with,
                                                 double waitSeconds) {
  std::string line = json::encode(request) + "\n";
  auto answer = platform::unixExchange(with.socket, line, kAnswerLimit, waitSeconds);
  if (!answer) return std::nullopt;
  auto value = json::tryParse(*answer);
  if (!value || !value->is_object()) return std::nullopt;
  return value;
}

void LiveControl::talk(const json::Value& request, const LiveRecord& to) {
  json::Value answer = exchangeOrGone(request, to, kTalkWait);
  if (saysError(answer, "permission")) throw LiveSendError(LiveSendError::Kind::permissionPrompt);
  if (saysError(answer, "full")) throw LiveSendError(LiveSendError::Kind::full);
  if (!saysOk(answer)) throw LiveSendError(LiveSendError::Kind::gone);
}

void LiveControl::send(const std::string& text, const LiveRecord& to) { talk(oneMember("text", text), to); }

void LiveControl::interrupt(const LiveRecord& record) { talk(oneMember("key", "escape"), record); }

void LiveControl::switchAccount(const std::map<std::string, std::string>& environment, const LiveRecord& in) {
  talk(oneMember("switch", json::encode(json::toValue(environment))), in);
}

void LiveControl::choose(int n, const std::string& label, const LiveRecord& in) {
  json::Value request = oneMember("choose", std::to_string(n));
  request["label"] = label;
  json::Value answer = exchangeOrGone(request, in, kTalkWait);
  if (saysError(answer, "changed")) throw LiveSendError(LiveSendError::Kind::changed);
  if (saysError(answer, "full")) throw LiveSendError(LiveSendError::Kind::full);
  if (!saysOk(answer)) throw LiveSendError(LiveSendError::Kind::gone);
}

std::string LiveControl::panel(const std::string& name, const LiveRecord& in) {
  json::Value answer = exchangeOrGone(oneMember("panel", name), in, kPanelWait);
  if (saysError(answer, "permission")) throw LiveSendError(LiveSendError::Kind::permissionPrompt);
  if (saysError(answer, "full")) throw LiveSendError(LiveSendError::Kind::full);
  std::optional<std::string> panel = json::field<std::string>(answer, "panel");
  if (!panel) throw LiveSendError(LiveSendError::Kind::gone);
  return std::move(*panel);
}

std::optional<bool> LiveControl::shows(const std::vector<std::string>& texts, const LiveRecord& in) {
  std::string joined;
  bool any = false;
  for (const auto& t : texts) {
    std::string squashed = ScreenReading::squash(t);
    if (codePoints(squashed) < kSnippetMinimum) continue;
    if (any) joined += snippetSeparator;
    joined += squashed;
    any = true;
  }
  if (!any) return std::nullopt;
  json::Value request = json::Value::object();
  request["shows"] = joined;
  auto answer = exchange(request, in, kShowsWait);
  if (!answer) return std::nullopt;
  return json::field<bool>(*answer, "shows");
}

std::optional<std::string> LiveControl::reply(const LiveRecord& of) {
  json::Value request = json::Value::object();
  request["reply"] = "get";
  auto answer = exchange(request, of, kScreenWait);
  if (!answer) return std::nullopt;
  return json::field<std::string>(*answer, "reply");
}

std::optional<ScreenPrompt> LiveControl::prompt(const LiveRecord& of) {
  json::Value request = json::Value::object();
  request["prompt"] = "get";
  auto answer = exchange(request, of, kScreenWait);
  if (!answer) return std::nullopt;
  const json::Value* shown = json::objectOf(*answer, "prompt");
  if (!shown) return std::nullopt;
  try {
    return json::fromValue<ScreenPrompt>(*shown);
  } catch (const DecodeError&) {
    return std::nullopt;
  }
}

}  // namespace tarnwick
