#pragma once
// The client side of a live terminal's control socket: one JSON request per connection, one JSON
// answer. Reading what the agent's screen shows, and steering the agent (typing, Escape, a numbered
// choice, a panel, a restart under another account). Blocking calls that never throw unless they say
// so; a coroutine runs them through offload, unless it is an actor meant to wait for the terminal.
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "base/Json.hpp"
#include "terminal/LiveRecords.hpp"
#include "terminal/ScreenPrompt.hpp"

namespace tarnwick {

// Why a live terminal did not take a request.
struct LiveSendError : std::runtime_error {
  enum class Kind {
    permissionPrompt,  // the agent asks a question first: typed text and panels are refused
    gone,              // no usable answer: unreachable socket, a path too long, an answer that is no JSON
                       // object, or neither success nor a known refusal
    changed,           // the numbered question to answer is no longer on the screen
    full,              // the agent has stopped reading and the terminal holds as much typing as it
                       // takes: nothing of the request was typed
  };
  explicit LiveSendError(Kind kind);
  Kind kind;
};

struct LiveControl {
  // One request on the record's control socket: the answer when it is one JSON object; nothing when
  // the socket cannot be reached (a path over 103 bytes is not tried), the answer is not a JSON
  // object, or it runs past 256 KiB. The exchange ends after `waitSeconds`.
  static std::optional<json::Value> exchange(const json::Value& request, const LiveRecord& with, double waitSeconds);

  // Requests that must succeed, 5 seconds each; they throw LiveSendError. `talk` sends `request`
  // and wants {"ok":true} ({"error":"permission"} is permissionPrompt, {"error":"full"} full,
  // anything else gone).
  static void talk(const json::Value& request, const LiveRecord& to);
  // Types a message (a paste and Enter).
  static void send(const std::string& text, const LiveRecord& to);
  // Presses Escape.
  static void interrupt(const LiveRecord& record);
  // Restarts the agent under the account whose variables `environment` holds, beside the three
  // texts for the terminal's curtain (the keys below), which never reach the agent.
  static void switchAccount(const std::map<std::string, std::string>& environment, const LiveRecord& in);
  // Between the snippets of one "shows" request (U+001F), on both sides of the control socket.
  static constexpr std::string_view snippetSeparator = "\x1f";
  static constexpr std::string_view reasonKey = "TARNWICK_SWITCH_REASON";
  static constexpr std::string_view fromKey = "TARNWICK_SWITCH_FROM";
  static constexpr std::string_view toKey = "TARNWICK_SWITCH_TO";
  // Answers the numbered question on the screen with option `n`, which must still read `label`
  // ({"error":"changed"} is changed; anything but {"ok":true} is gone).
  static void choose(int n, const std::string& label, const LiveRecord& in);
  // Opens the agent's panel ("/usage", "/context") and gives its text; 14 seconds.
  static std::string panel(const std::string& name, const LiveRecord& in);

  // Whether the terminal shows text of a chat: each text is squashed and those keeping at least 12
  // letters, marks and digits are asked about together (joined by U+001F). Nothing when none is
  // long enough (no connection then), the terminal does not answer, or the answer has no boolean.
  static std::optional<bool> shows(const std::vector<std::string>& texts, const LiveRecord& in);
  // The agent's reply so far as the terminal reads it from its screen, and the numbered prompt the
  // screen shows: nothing when the terminal does not answer within 5 seconds or shows none.
  static std::optional<std::string> reply(const LiveRecord& of);
  static std::optional<ScreenPrompt> prompt(const LiveRecord& of);
};

}  // namespace tarnwick
