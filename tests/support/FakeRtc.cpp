#include "support/FakeRtc.hpp"

#include <chrono>
#include <cstring>
#include <future>

namespace tarnwick::test {

using ::tarnwick::connect::rtcCopyOut;
namespace rtcError = ::tarnwick::connect::rtcError;

FakeRtc::FakeRtc() : thread_([this] { loop(); }) {}

FakeRtc::~FakeRtc() {
  {
    std::lock_guard guard(lock_);
    stopping_ = true;
    wake_.notify_all();
  }
  thread_.join();
}

void FakeRtc::post(std::function<void()> job) {
  jobs_.push_back(std::move(job));
  wake_.notify_all();
}

void FakeRtc::loop() {
  auto last = std::chrono::steady_clock::now();
  std::unique_lock guard(lock_);
  for (;;) {
    bool draining = false;
    for (auto& [id, c] : channels_)
      if (c.drainPerMs && c.buffered) draining = true;
    if (jobs_.empty()) {
      if (stopping_) return;
      if (draining)
        wake_.wait_for(guard, std::chrono::milliseconds(1));
      else
        wake_.wait(guard);
    }
    auto now = std::chrono::steady_clock::now();
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now - last).count();
    if (ms > 0) {
      last = now;
      for (auto& [id, c] : channels_)
        if (c.drainPerMs && c.buffered) drainLocked(id, c, c.drainPerMs * static_cast<size_t>(ms));
    }
    if (jobs_.empty()) continue;
    auto job = std::move(jobs_.front());
    jobs_.pop_front();
    delivering_ = true;
    guard.unlock();
    job();
    guard.lock();
    delivering_ = false;
    delivered_.notify_all();
  }
}

void FakeRtc::waitForCallbackLocked(std::unique_lock<std::mutex>& guard) {
  delivered_.wait(guard, [this] { return !delivering_; });
}

void FakeRtc::drainLocked(int dc, ChannelState& c, size_t bytes) {
  const size_t before = c.buffered;
  c.buffered -= std::min(bytes, c.buffered);
  if (before > c.threshold && c.buffered <= c.threshold) {
    post([this, dc] {
      ChannelCallback cb;
      {
        std::lock_guard guard(lock_);
        auto it = channels_.find(dc);
        if (it == channels_.end()) return;
        cb = it->second.onBufferedLow;
      }
      if (cb) cb(dc);
    });
  }
}

void FakeRtc::closeChannelLocked(int dc, ChannelState& c) {
  if (c.closed) return;
  c.closed = true;
  c.open = false;
  post([this, dc] {
    ChannelCallback cb;
    {
      std::lock_guard guard(lock_);
      auto it = channels_.find(dc);
      if (it == channels_.end()) return;
      cb = it->second.onClosed;
    }
    if (cb) cb(dc);
  });
}

void FakeRtc::sync() {
  std::promise<void> done;
  auto f = done.get_future();
  {
    std::lock_guard guard(lock_);
    post([&done] { done.set_value(); });
  }
  f.wait();
}

void FakeRtc::pauseCallbacks() {
  {
    std::lock_guard guard(pauseLock_);
    paused_ = true;
  }
  std::promise<void> held;
  auto f = held.get_future();
  {
    std::lock_guard guard(lock_);
    post([this, &held] {
      {
        // A hold is no callback: deletes need not wait for it.
        std::lock_guard g(lock_);
        delivering_ = false;
        delivered_.notify_all();
      }
      held.set_value();
      std::unique_lock g(pauseLock_);
      pauseWake_.wait(g, [this] { return !paused_; });
    });
  }
  f.wait();
}

void FakeRtc::resumeCallbacks() {
  std::lock_guard guard(pauseLock_);
  paused_ = false;
  pauseWake_.notify_all();
}

void FakeRtc::failNextCreate(int code) {
  std::lock_guard guard(lock_);
  failCreate_ = code;
}
void FakeRtc::failNextChannel(int code) {
  std::lock_guard guard(lock_);
  failChannel_ = code;
}
void FakeRtc::rejectRemoteDescriptions(bool reject) {
  std::lock_guard guard(lock_);
  rejectRemote_ = reject;
}
void FakeRtc::setLocalDescription(int pc, std::optional<std::string> sdp) {
  std::lock_guard guard(lock_);
  peers_[pc].local = std::move(sdp);
}
void FakeRtc::setSelectedPair(int pc, std::optional<std::pair<std::string, std::string>> pair) {
  std::lock_guard guard(lock_);
  peers_[pc].pair = std::move(pair);
}

void FakeRtc::emitState(int pc, int state) {
  std::lock_guard guard(lock_);
  post([this, pc, state] {
    StateCallback cb;
    {
      std::lock_guard g(lock_);
      auto it = peers_.find(pc);
      if (it == peers_.end()) return;
      cb = it->second.onState;
    }
    if (cb) cb(pc, state);
  });
}

void FakeRtc::emitGathering(int pc, int state) {
  std::lock_guard guard(lock_);
  post([this, pc, state] {
    GatheringStateCallback cb;
    {
      std::lock_guard g(lock_);
      auto it = peers_.find(pc);
      if (it == peers_.end()) return;
      cb = it->second.onGathering;
    }
    if (cb) cb(pc, state);
  });
}

int FakeRtc::openRemoteChannel(int pc, const std::string& label) {
  std::lock_guard guard(lock_);
  const int dc = next_++;
  auto& c = channels_[dc];
  c.pc = pc;
  c.label = label;
  c.open = true;
  DataChannelCallback cb;
  if (auto it = peers_.find(pc); it != peers_.end()) {
    it->second.channels.push_back(dc);
    cb = it->second.onChannel;
  }
  // Taken now: a library announces a channel to the callback it had, even when the peer's owner has
  // let go of it meanwhile.
  post([cb, pc, dc] {
    if (cb) cb(pc, dc);
  });
  return dc;
}

void FakeRtc::emitOpen(int dc) {
  std::lock_guard guard(lock_);
  if (auto it = channels_.find(dc); it != channels_.end()) it->second.open = true;
  post([this, dc] {
    ChannelCallback cb;
    {
      std::lock_guard g(lock_);
      auto it = channels_.find(dc);
      if (it == channels_.end()) return;
      cb = it->second.onOpen;
    }
    if (cb) cb(dc);
  });
}

void FakeRtc::emitMessage(int dc, const std::string& bytes) {
  std::lock_guard guard(lock_);
  post([this, dc, bytes] {
    MessageCallback cb;
    {
      std::lock_guard g(lock_);
      auto it = channels_.find(dc);
      if (it == channels_.end()) return;
      cb = it->second.onMessage;
    }
    if (cb) cb(dc, bytes.data(), static_cast<int>(bytes.size()));
  });
}

void FakeRtc::emitText(int dc, const std::string& text) {
  std::lock_guard guard(lock_);
  post([this, dc, text] {
    MessageCallback cb;
    {
      std::lock_guard g(lock_);
      auto it = channels_.find(dc);
      if (it == channels_.end()) return;
      cb = it->second.onMessage;
    }
    if (cb) cb(dc, text.c_str(), -1);
  });
}

void FakeRtc::emitNullMessage(int dc, int size) {
  std::lock_guard guard(lock_);
  post([this, dc, size] {
    MessageCallback cb;
    {
      std::lock_guard g(lock_);
      auto it = channels_.find(dc);
      if (it == channels_.end()) return;
      cb = it->second.onMessage;
    }
    if (cb) cb(dc, nullptr, size);
  });
}

void FakeRtc::emitClosed(int dc) {
  std::lock_guard guard(lock_);
  if (auto it = channels_.find(dc); it != channels_.end()) closeChannelLocked(dc, it->second);
}

void FakeRtc::refuseSends(int dc, bool refuse) {
  std::lock_guard guard(lock_);
  channels_[dc].refuse = refuse;
}

void FakeRtc::setDrainRate(int dc, size_t bytesPerMs) {
  std::lock_guard guard(lock_);
  channels_[dc].drainPerMs = bytesPerMs;
  wake_.notify_all();
}

void FakeRtc::drain(int dc, size_t bytes) {
  std::lock_guard guard(lock_);
  if (auto it = channels_.find(dc); it != channels_.end()) drainLocked(dc, it->second, bytes);
}

std::string FakeRtc::sent(int dc) {
  std::lock_guard guard(lock_);
  auto it = channels_.find(dc);
  return it == channels_.end() ? std::string() : it->second.sent;
}
std::vector<size_t> FakeRtc::sentSizes(int dc) {
  std::lock_guard guard(lock_);
  auto it = channels_.find(dc);
  return it == channels_.end() ? std::vector<size_t>() : it->second.sizes;
}
std::string FakeRtc::remoteDescription(int pc) {
  std::lock_guard guard(lock_);
  auto it = peers_.find(pc);
  return it == peers_.end() ? std::string() : it->second.remote;
}
std::string FakeRtc::lastLabel() const {
  std::lock_guard guard(lock_);
  return lastLabel_;
}
std::vector<std::string> FakeRtc::labels() const {
  std::lock_guard guard(lock_);
  return labels_;
}
int FakeRtc::lastPeer() const {
  std::lock_guard guard(lock_);
  return lastPeer_;
}
int FakeRtc::lastChannel() const {
  std::lock_guard guard(lock_);
  return lastChannel_;
}
bool FakeRtc::closed(int id) {
  std::lock_guard guard(lock_);
  auto it = channels_.find(id);
  return it != channels_.end() && it->second.closed;
}
bool FakeRtc::everClosed(int pc) {
  std::lock_guard guard(lock_);
  return closedPeers_.count(pc) == 1;
}
bool FakeRtc::peerClosed(int pc) {
  std::lock_guard guard(lock_);
  auto it = peers_.find(pc);
  return it != peers_.end() && it->second.closed;
}
std::set<int> FakeRtc::deletedPeers() {
  std::lock_guard guard(lock_);
  return deletedPeers_;
}
std::set<int> FakeRtc::deletedChannels() {
  std::lock_guard guard(lock_);
  return deletedChannels_;
}
bool FakeRtc::deletedOnCallbackThread() const {
  std::lock_guard guard(lock_);
  return deletedOnCallbackThread_;
}
size_t FakeRtc::threshold(int dc) {
  std::lock_guard guard(lock_);
  return channels_[dc].threshold;
}
size_t FakeRtc::maxBuffered(int dc) {
  std::lock_guard guard(lock_);
  auto it = channels_.find(dc);
  return it == channels_.end() ? 0 : it->second.maxBuffered;
}
int FakeRtc::livePeers() {
  std::lock_guard guard(lock_);
  return static_cast<int>(peers_.size());
}
int FakeRtc::liveChannels() {
  std::lock_guard guard(lock_);
  return static_cast<int>(channels_.size());
}
::tarnwick::connect::RtcConfiguration FakeRtc::lastConfiguration() const {
  std::lock_guard guard(lock_);
  return lastConfig_;
}

int FakeRtc::createPeerConnection(const ::tarnwick::connect::RtcConfiguration& config) {
  std::lock_guard guard(lock_);
  lastConfig_ = config;
  if (failCreate_) {
    int code = *failCreate_;
    failCreate_.reset();
    return code;
  }
  const int pc = next_++;
  peers_[pc];
  lastPeer_ = pc;
  return pc;
}

int FakeRtc::closePeerConnection(int pc) {
  std::lock_guard guard(lock_);
  auto it = peers_.find(pc);
  if (it == peers_.end()) return rtcError::invalid;
  if (it->second.closed) return rtcError::success;
  it->second.closed = true;
  closedPeers_.insert(pc);
  for (int dc : it->second.channels)
    if (auto c = channels_.find(dc); c != channels_.end()) closeChannelLocked(dc, c->second);
  post([this, pc] {
    StateCallback cb;
    {
      std::lock_guard g(lock_);
      auto p = peers_.find(pc);
      if (p == peers_.end()) return;
      cb = p->second.onState;
    }
    if (cb) cb(pc, ::tarnwick::connect::rtcState::closed);
  });
  return rtcError::success;
}

int FakeRtc::deletePeerConnection(int pc) {
  std::unique_lock guard(lock_);
  if (std::this_thread::get_id() == thread_.get_id())
    deletedOnCallbackThread_ = true;
  else
    waitForCallbackLocked(guard);
  if (!peers_.erase(pc)) return rtcError::invalid;
  deletedPeers_.insert(pc);
  return rtcError::success;
}

int FakeRtc::setStateChangeCallback(int pc, StateCallback cb) {
  std::lock_guard guard(lock_);
  auto it = peers_.find(pc);
  if (it == peers_.end()) return rtcError::invalid;
  it->second.onState = std::move(cb);
  return rtcError::success;
}
int FakeRtc::setGatheringStateChangeCallback(int pc, GatheringStateCallback cb) {
  std::lock_guard guard(lock_);
  auto it = peers_.find(pc);
  if (it == peers_.end()) return rtcError::invalid;
  it->second.onGathering = std::move(cb);
  return rtcError::success;
}
int FakeRtc::setDataChannelCallback(int pc, DataChannelCallback cb) {
  std::lock_guard guard(lock_);
  auto it = peers_.find(pc);
  if (it == peers_.end()) return rtcError::invalid;
  it->second.onChannel = std::move(cb);
  return rtcError::success;
}

int FakeRtc::setRemoteDescription(int pc, const std::string& sdp, const std::string& type, DoneCallback done) {
  std::lock_guard guard(lock_);
  auto it = peers_.find(pc);
  if (it == peers_.end() || (type != "offer" && type != "answer")) return rtcError::invalid;
  // As webrtcbin's, a rejection shows only in the reply, on the callback thread.
  const int result = rejectRemote_ ? rtcError::failure : rtcError::success;
  if (!rejectRemote_) it->second.remote = sdp;
  post([done = std::move(done), result] {
    if (done) done(result);
  });
  return rtcError::success;
}

int FakeRtc::getLocalDescription(int pc, char* buffer, int size) {
  std::lock_guard guard(lock_);
  auto it = peers_.find(pc);
  if (it == peers_.end()) return rtcError::invalid;
  if (!it->second.local) return rtcError::notAvailable;
  return rtcCopyOut(*it->second.local, buffer, size);
}

int FakeRtc::getSelectedCandidatePair(int pc, char* local, int localSize, char* remote, int remoteSize) {
  std::lock_guard guard(lock_);
  auto it = peers_.find(pc);
  if (it == peers_.end()) return rtcError::invalid;
  if (!it->second.pair) return rtcError::notAvailable;
  int a = rtcCopyOut(it->second.pair->first, local, localSize);
  int b = rtcCopyOut(it->second.pair->second, remote, remoteSize);
  if (a < 0 || b < 0) return rtcError::tooSmall;
  return std::max(a, b);
}

int FakeRtc::createDataChannel(int pc, const std::string& label) {
  std::lock_guard guard(lock_);
  lastLabel_ = label;
  labels_.push_back(label);
  if (failChannel_) {
    int code = *failChannel_;
    failChannel_.reset();
    return code;
  }
  if (!peers_.count(pc)) return rtcError::invalid;
  const int dc = next_++;
  auto& c = channels_[dc];
  c.pc = pc;
  c.label = label;
  peers_[pc].channels.push_back(dc);
  lastChannel_ = dc;
  return dc;
}

int FakeRtc::getDataChannelLabel(int dc, char* buffer, int size) {
  std::lock_guard guard(lock_);
  auto it = channels_.find(dc);
  if (it == channels_.end()) return rtcError::invalid;
  // As a library does: the label cut to the buffer, zero-terminated.
  if (!buffer || size <= 0) return static_cast<int>(it->second.label.size()) + 1;
  const size_t n = std::min(it->second.label.size(), static_cast<size_t>(size - 1));
  std::memcpy(buffer, it->second.label.data(), n);
  buffer[n] = '\0';
  return static_cast<int>(n) + 1;
}

int FakeRtc::deleteDataChannel(int dc) {
  std::unique_lock guard(lock_);
  if (std::this_thread::get_id() == thread_.get_id())
    deletedOnCallbackThread_ = true;
  else
    waitForCallbackLocked(guard);
  if (!channels_.erase(dc)) return rtcError::invalid;
  deletedChannels_.insert(dc);
  return rtcError::success;
}

int FakeRtc::setOpenCallback(int id, ChannelCallback cb) {
  std::lock_guard guard(lock_);
  auto it = channels_.find(id);
  if (it == channels_.end()) return rtcError::invalid;
  it->second.onOpen = std::move(cb);
  return rtcError::success;
}
int FakeRtc::setClosedCallback(int id, ChannelCallback cb) {
  std::lock_guard guard(lock_);
  auto it = channels_.find(id);
  if (it == channels_.end()) return rtcError::invalid;
  it->second.onClosed = std::move(cb);
  return rtcError::success;
}
int FakeRtc::setMessageCallback(int id, MessageCallback cb) {
  std::lock_guard guard(lock_);
  auto it = channels_.find(id);
  if (it == channels_.end()) return rtcError::invalid;
  it->second.onMessage = std::move(cb);
  return rtcError::success;
}
int FakeRtc::setBufferedAmountLowCallback(int id, ChannelCallback cb) {
  std::lock_guard guard(lock_);
  auto it = channels_.find(id);
  if (it == channels_.end()) return rtcError::invalid;
  it->second.onBufferedLow = std::move(cb);
  return rtcError::success;
}

int FakeRtc::sendMessage(int id, const char* data, int size) {
  std::lock_guard guard(lock_);
  auto it = channels_.find(id);
  if (it == channels_.end() || size < 0) return rtcError::invalid;
  auto& c = it->second;
  // As webrtcbin does: a channel still connecting refuses sends.
  if (!c.open || c.closed || c.refuse) return rtcError::failure;
  c.sent.append(data, static_cast<size_t>(size));
  c.sizes.push_back(static_cast<size_t>(size));
  c.buffered += static_cast<size_t>(size);
  c.maxBuffered = std::max(c.maxBuffered, c.buffered);
  wake_.notify_all();
  return size;
}

int FakeRtc::getBufferedAmount(int id) {
  std::lock_guard guard(lock_);
  auto it = channels_.find(id);
  return it == channels_.end() ? rtcError::invalid : static_cast<int>(it->second.buffered);
}

int FakeRtc::setBufferedAmountLowThreshold(int id, int amount) {
  std::lock_guard guard(lock_);
  auto it = channels_.find(id);
  if (it == channels_.end()) return rtcError::invalid;
  it->second.threshold = static_cast<size_t>(std::max(amount, 0));
  return rtcError::success;
}

bool FakeRtc::isOpen(int id) {
  std::lock_guard guard(lock_);
  auto it = channels_.find(id);
  return it != channels_.end() && it->second.open && !it->second.closed;
}

int FakeRtc::close(int id) {
  std::lock_guard guard(lock_);
  auto it = channels_.find(id);
  if (it == channels_.end()) return rtcError::invalid;
  closeChannelLocked(id, it->second);
  return rtcError::success;
}

}  // namespace tarnwick::test
