#pragma once
// One data channel of a Peer. Its four handlers run on the library's threads with no lock of ours held;
// they must return quickly and hand real work to their owner's strand. The channel refers to its peer
// weakly; the peer holds it until its close event. Messages that arrive before a message handler is set
// wait for it (up to kEarlyMessages; one more closes the channel), and a close handler set after the
// close runs at once.
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace tarnwick::connect {

class Peer;
class RtcContext;

class DataChannel : public std::enable_shared_from_this<DataChannel> {
 public:
  using Handler = std::function<void()>;
  using MessageHandler = std::function<void(std::string bytes)>;
  static constexpr size_t kEarlyMessages = 256;

  // Registers the channel under `id` and sets its library callbacks.
  static std::shared_ptr<DataChannel> make(std::shared_ptr<RtcContext> context, int id, std::string label);
  ~DataChannel();  // unregisters, then frees the handle on the deleter
  DataChannel(const DataChannel&) = delete;
  DataChannel& operator=(const DataChannel&) = delete;

  int id() const { return id_; }
  const std::string& label() const { return label_; }
  std::shared_ptr<Peer> peer() const;
  void setPeer(std::weak_ptr<Peer> peer);

  // One byte message; whether the library took it.
  bool send(std::string_view bytes);
  void close();
  bool isOpen();
  // Bytes queued for sending; a failure reads as 0.
  size_t bufferedAmount();
  void setLowThreshold(size_t bytes);

  // Settable at any time, from any thread.
  void setOnOpen(Handler h);
  void setOnMessage(MessageHandler h);
  void setOnClose(Handler h);
  void setOnBufferedLow(Handler h);
  Handler onClose() const;

 private:
  DataChannel(std::shared_ptr<RtcContext> context, int id, std::string label);
  friend class Peer;
  static void routeOpen(RtcContext& context, int id);
  static void routeClosed(RtcContext& context, int id);
  static void routeMessage(RtcContext& context, int id, const char* data, int size);
  static void routeBufferedLow(RtcContext& context, int id);

  std::shared_ptr<RtcContext> context_;
  const int id_;
  const std::string label_;
  mutable std::mutex lock_;  // the handlers and the peer: set from one thread, called from another
  std::weak_ptr<Peer> peer_;
  Handler onOpen_;
  MessageHandler onMessage_;
  Handler onClose_;
  Handler onBufferedLow_;
  std::deque<std::string> early_;  // before onMessage_
  bool closed_ = false;            // the close event came
};

}  // namespace tarnwick::connect
