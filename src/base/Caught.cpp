#include "base/Caught.hpp"

#include <unistd.h>

#include <cerrno>
#include <exception>
#include <new>

namespace tarnwick {

namespace {

// A fixed buffer so that reporting a failure (memory exhaustion above all) never allocates.
struct Line {
  char bytes[1024];
  size_t size = 0;

  void add(std::string_view text) {
    const size_t room = sizeof bytes - 1 - size;  // one byte kept for the line feed
    if (text.size() > room) text = text.substr(0, room);
    for (char c : text) bytes[size++] = (c == '\n' || c == '\r') ? ' ' : c;
  }

  void write() {
    bytes[size++] = '\n';
    const char* at = bytes;
    size_t left = size;
    while (left > 0) {
      ssize_t n = ::write(STDERR_FILENO, at, left);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;  // a closed or broken standard error: the line is lost, the caller carries on
      at += n;
      left -= static_cast<size_t>(n);
    }
  }
};

}  // namespace

void rethrowOutOfMemory(std::string_view context) {
  if (!std::current_exception()) return;
  try {
    throw;
  } catch (const std::bad_alloc&) {
    Line line;
    line.add("tarnwick: ");
    line.add(context);
    line.add(": out of memory");
    line.write();
    throw;
  } catch (...) {  // expected: not out of memory: the caller reports it
  }
}

void logLine(std::string_view text) {
  Line line;
  line.add("tarnwick: ");
  line.add(text);
  line.write();
}

void logCaught(std::string_view context) {
  Line line;
  line.add("tarnwick: ");
  line.add(context);
  line.add(": ");
  if (!std::current_exception()) {  // misuse outside a catch block: say so rather than terminate
    line.add("no failure in flight");
    line.write();
    return;
  }
  try {
    throw;
  } catch (const std::bad_alloc&) {
    line.add("out of memory");
    line.write();
    throw;
  } catch (const std::exception& e) {
    const char* what = e.what();
    line.add(what ? std::string_view(what) : std::string_view("unknown failure"));
  } catch (...) {  // expected: not a std::exception: no text of its own
    line.add("unknown failure");
  }
  line.write();
}

}  // namespace tarnwick
