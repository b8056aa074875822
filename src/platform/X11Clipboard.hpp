#pragma once
// The CLIPBOARD selection of an X11 display, on a clipboard thread with its own connection and an
// unmapped window: the text the service writes is owned there and handed to whoever asks (TARGETS,
// UTF8_STRING, STRING when Latin-1 holds it, TEXT, TIMESTAMP; INCR above the server's request size),
// reads convert the selection to UTF8_STRING, else STRING, following INCR, and XFIXES selection
// events count the changes. When the service ends, its text goes with it unless a clipboard manager
// took a copy.
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "platform/ClipboardStore.hpp"

namespace tarnwick::platform {

class X11Clipboard final : public ClipboardStore {
 public:
  // How long an owner may stay silent while a read waits for it, seconds.
  static constexpr double kSilence = 1.0;
  // How long a read of another program's clipboard may take in all, seconds.
  static constexpr double kReadLimit = 10.0;
  // How long a transfer in pieces to another program may wait for it to ask for the next, seconds.
  static constexpr double kTransferIdle = 5 * kSilence;
  // Transfers in pieces kept at once; the oldest goes first.
  static constexpr size_t kMaxTransfers = 8;

  // `display`: ":N"; none: DISPLAY.
  explicit X11Clipboard(std::optional<std::string> display = std::nullopt);
  // Stops, if nobody did.
  ~X11Clipboard() override;
  X11Clipboard(const X11Clipboard&) = delete;
  X11Clipboard& operator=(const X11Clipboard&) = delete;

  asio::any_io_executor executor() override { return queue_.get_executor(); }
  Read read(size_t limit) override;
  bool write(const std::string& text) override;
  uint64_t changeCount() override;
  // Transfers in pieces to other programs still going (idle ones are dropped first). On the clipboard's
  // thread.
  size_t transfersOpen();

  // Ends the clipboard thread and joins it, after the job under way: the connection closes (with it
  // the text we own and the transfers to other programs). Jobs posted afterwards are never run.
  // Idempotent; not on the clipboard thread.
  void stop();

  struct Connection;

 private:
  // The connection, opened on first use and again after the server went away; null without one.
  Connection* open();
  // Waits for the connection's next events while the thread has nothing else to do.
  void watch();

  std::string display_;
  std::unique_ptr<Connection> x_;
  // Set by the last job (on the clipboard thread): nothing connects again.
  bool ended_ = false;
  asio::io_context queue_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::mutex stopping_;
  std::thread thread_;
};

}  // namespace tarnwick::platform
