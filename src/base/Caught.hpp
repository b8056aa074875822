#pragma once
// One line on standard error for a failure that is dropped on purpose ("log and carry on").
#include <string_view>

namespace tarnwick {

// Call only inside a catch block. Writes "tarnwick: <context>: <what()>" (or "unknown failure" for an
// exception that is not a std::exception) as one line with a single write(2) to standard error; line
// breaks inside the text become spaces and the line is cut at 1 KiB. Nothing is allocated.
//
// std::bad_alloc is never swallowed: the line says that memory ran out and the exception is rethrown,
// so the caller above the site decides (a request answers 500, a loop pass is dropped) instead of a
// whole service being aborted by one oversized allocation. Every other exception is consumed. Hence
// not noexcept: never call it from a destructor or a noexcept function.
void logCaught(std::string_view context);

// For a site that reports a failure its own way (a fixed log line): call first inside the catch
// block. A std::bad_alloc gets the same "out of memory" line and is rethrown; anything else returns.
void rethrowOutOfMemory(std::string_view context);

// "tarnwick: <text>" as one line on standard error, the same way, for a fault that has no exception.
void logLine(std::string_view text);

}  // namespace tarnwick
