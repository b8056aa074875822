#include "connect/DataChannel.hpp"

#include "connect/Peer.hpp"
#include "connect/RtcContext.hpp"

namespace tarnwick::connect {

DataChannel::DataChannel(std::shared_ptr<RtcContext> context, int id, std::string label)
    : context_(std::move(context)), id_(id), label_(std::move(label)) {}

std::shared_ptr<DataChannel> DataChannel::make(std::shared_ptr<RtcContext> context, int id, std::string label) {
  std::shared_ptr<DataChannel> channel(new DataChannel(context, id, std::move(label)));
  // Registered before its callbacks are set, so every callback finds it.
  context->channels().add(id, channel);
  RtcContext* c = context.get();  // outlives the callbacks: its end stops the back end first
  Rtc& rtc = context->rtc();
  rtc.setOpenCallback(id, [c](int dc) { routeOpen(*c, dc); });
  rtc.setClosedCallback(id, [c](int dc) { routeClosed(*c, dc); });
  rtc.setMessageCallback(id, [c](int dc, const char* data, int size) { routeMessage(*c, dc, data, size); });
  rtc.setBufferedAmountLowCallback(id, [c](int dc) { routeBufferedLow(*c, dc); });
  return channel;
}

DataChannel::~DataChannel() {
  context_->channels().remove(id_, this);
  // The back end outlives the job: whoever ends it runs what the deleter holds first.
  Rtc* rtc = &context_->rtc();
  const int id = id_;
  context_->deleter().schedule([rtc, id] { rtc->deleteDataChannel(id); });
}

std::shared_ptr<Peer> DataChannel::peer() const {
  std::lock_guard guard(lock_);
  return peer_.lock();
}

void DataChannel::setPeer(std::weak_ptr<Peer> peer) {
  std::lock_guard guard(lock_);
  peer_ = std::move(peer);
}

bool DataChannel::send(std::string_view bytes) {
  return context_->rtc().sendMessage(id_, bytes.data(), static_cast<int>(bytes.size())) >= 0;
}

void DataChannel::close() { context_->rtc().close(id_); }

bool DataChannel::isOpen() { return context_->rtc().isOpen(id_); }

size_t DataChannel::bufferedAmount() {
  int amount = context_->rtc().getBufferedAmount(id_);
  return amount < 0 ? 0 : static_cast<size_t>(amount);
}

void DataChannel::setLowThreshold(size_t bytes) {
  context_->rtc().setBufferedAmountLowThreshold(id_, static_cast<int>(bytes));
}

void DataChannel::setOnOpen(Handler h) {
  std::lock_guard guard(lock_);
  onOpen_ = std::move(h);
}
void DataChannel::setOnMessage(MessageHandler h) {
  // What came early goes first, in order; the handler takes over (under the lock, so that no message
  // overtakes) once nothing waits.
  for (;;) {
    std::string bytes;
    {
      std::lock_guard guard(lock_);
      if (!h || early_.empty()) {
        onMessage_ = std::move(h);
        return;
      }
      bytes = std::move(early_.front());
      early_.pop_front();
    }
    h(std::move(bytes));
  }
}
void DataChannel::setOnClose(Handler h) {
  bool closed;
  {
    std::lock_guard guard(lock_);
    onClose_ = h;
    closed = closed_;
  }
  if (closed && h) h();
}
void DataChannel::setOnBufferedLow(Handler h) {
  std::lock_guard guard(lock_);
  onBufferedLow_ = std::move(h);
}
DataChannel::Handler DataChannel::onClose() const {
  std::lock_guard guard(lock_);
  return onClose_;
}

// Each route copies its handler under the lock and calls it without, so a handler may set handlers,
// send or close.
void DataChannel::routeOpen(RtcContext& context, int id) {
  auto channel = context.channels().get(id);
  if (!channel) return;
  Handler h;
  {
    std::lock_guard guard(channel->lock_);
    h = channel->onOpen_;
  }
  if (h) h();
}

void DataChannel::routeClosed(RtcContext& context, int id) {
  auto channel = context.channels().get(id);
  if (!channel) return;
  Handler h;
  std::shared_ptr<Peer> peer;
  {
    std::lock_guard guard(channel->lock_);
    channel->closed_ = true;
    h = channel->onClose_;
    peer = channel->peer_.lock();
  }
  if (h) h();
  if (peer) peer->release(id);
}

void DataChannel::routeMessage(RtcContext& context, int id, const char* data, int size) {
  auto channel = context.channels().get(id);
  if (!channel) return;
  std::string bytes;
  if (size >= 0) {
    if (data) bytes.assign(data, static_cast<size_t>(size));
  } else {
    if (!data) return;
    bytes.assign(data);
  }
  MessageHandler h;
  bool tooMany = false;
  {
    std::lock_guard guard(channel->lock_);
    h = channel->onMessage_;
    if (!h) {
      tooMany = channel->early_.size() >= kEarlyMessages;
      if (!tooMany) channel->early_.push_back(std::move(bytes));
    }
  }
  if (h)
    h(std::move(bytes));
  else if (tooMany)
    channel->close();  // rather than lose a message in the middle of a stream
}

void DataChannel::routeBufferedLow(RtcContext& context, int id) {
  auto channel = context.channels().get(id);
  if (!channel) return;
  Handler h;
  {
    std::lock_guard guard(channel->lock_);
    h = channel->onBufferedLow_;
  }
  if (h) h();
}

}  // namespace tarnwick::connect
