#pragma once
// Output of the command line: whole lines on standard output and standard error, JSON results in
// the house encoding, and the common failure report.
#include <exception>
#include <string>
#include <string_view>

#include "base/Json.hpp"

namespace tarnwick::report {

inline constexpr std::string_view kGeneralFailure =
    "Tarnwick could not complete the command. Check your configuration and try again.";

// `text` and a line feed, invalid UTF-8 replaced, in one piece.
void out(std::string_view text);
void err(std::string_view text);

// One line of compact, sorted JSON on standard output. Throws EncodeError and prints nothing then.
template <class T>
void printJSON(const T& value) {
  out(json::encode(value));
}

// The failure's own user-facing text, or nothing for failures that carry none.
std::string description(const std::exception_ptr& failure);
// The text the common report writes: the description, else the general sentence.
std::string failureText(const std::exception_ptr& failure);

// The common failure report: writes failureText and returns the status to end with (1).
int failed(const std::exception_ptr& failure);

}  // namespace tarnwick::report
