#include "connect/GstRtc.hpp"

#include <ifaddrs.h>
#include <net/if.h>
#include <pthread.h>
#include <sys/socket.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "connect/GstLibrary.hpp"
#include "connect/IceServerText.hpp"

namespace tarnwick::connect {

namespace {

constexpr int kBundleMaxBundle = 3;  // GstWebRTCBundlePolicy
constexpr int kChannelOpen = 2;      // GstWebRTCDataChannelState
constexpr int kChannelClosed = 4;
constexpr size_t kLargestDescription = 64 * 1024;
constexpr int kReceiveBuffer = 4 << 20;
// webrtcbin replies in milliseconds once warm (about 1.5 s for a process's first peer); a reply
// that has not come by this is taken as a refusal rather than waited for without end.
constexpr auto kReplyLimit = std::chrono::milliseconds(10000);

// Whether the host has an address libnice would gather (one that is up and not loopback). Without
// one, loopback is added by hand: libnice skips it otherwise and gathers nothing.
bool hasOtherAddress() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return true;
  bool found = false;
  for (ifaddrs* a = list; a; a = a->ifa_next) {
    if (!a->ifa_addr || !(a->ifa_flags & IFF_UP) || (a->ifa_flags & IFF_LOOPBACK)) continue;
    if (a->ifa_addr->sa_family == AF_INET || a->ifa_addr->sa_family == AF_INET6) found = true;
  }
  ::freeifaddrs(list);
  return found;
}

class GstRtc;

// What a signal handler needs: the back end and the handle. Freed by GLib when the handler goes.
struct GstTag {
  GstRtc* rtc;
  int handle;
};

// The two bins webrtcbin adds to itself for each channel: its sending end (an appsrc, with a streaming
// thread of its own) and its receiving end. webrtcbin (1.22) never takes them out again, so a peer's
// closed channels would pile up in it, a thread each, and make every later channel dearer than the
// one before. We take them out once the channel is closed. The channel holds them (as its data), so
// they go no sooner than the channel, which keeps pointing at them.
struct ChannelBins {
  decltype(&::g_object_unref) unref;
  GstElement* bins[2] = {nullptr, nullptr};
  int count = 0;
  bool removed = false;  // on the loop thread
  // A channel the phone opened, on its SCTP stream: counted among the peer's phoneStreams from its
  // open to its close (both on webrtcbin's thread).
  bool phones = false;
  int stream = -1;
  bool counted = false;
};
constexpr const char* kBinsKey = "tarnwick-channel-bins";

constexpr const char* kBinType = "WebRTCErrorIgnoreBin";  // what webrtcbin wraps both ends in
constexpr const char* kSctpDecoderType = "GstSctpDec";

// How long the association's receiving thread waits, once the phone reset one of its streams, for
// webrtcbin to finish closing that stream's channel (a few of its own tasks, well under a millisecond
// when idle). Bounded: a close that waits for data to leave first cannot finish while the thread that
// takes in the phone's acknowledgements waits.
constexpr auto kStreamResetWait = std::chrono::milliseconds(50);

// Channels made in a row on stream numbers whose encoder pads are still taken.
constexpr int kLinkAttempts = 4;

// The channel webrtcbin is preparing on this thread: it adds the channel's two bins right after, on
// the same thread. Held until both came (a webrtcbin that adds them elsewhere leaves one held here).
struct Preparing {
  GstElement* webrtc = nullptr;
  GstWebRTCDataChannel* channel = nullptr;  // our reference
  ChannelBins* bins = nullptr;              // the channel's
};
thread_local Preparing preparing;

class GstRtc final : public Rtc {
 public:
  explicit GstRtc(GstLibrary lib) : g_(lib) {
    context_ = g_.g_main_context_new();
    loop_ = g_.g_main_loop_new(context_, FALSE);
    thread_ = std::thread([this] {
      pthread_setname_np(pthread_self(), "rtc-loop");
      g_.g_main_context_push_thread_default(context_);
      g_.g_main_loop_run(loop_);
      g_.g_main_context_pop_thread_default(context_);
    });
    loopThread_ = thread_.get_id();
    // Running before anyone can stop it: a quit before the loop runs would be lost.
    flush();
  }

  ~GstRtc() override {
    std::vector<int> pcs;
    {
      std::lock_guard guard(lock_);
      for (auto& [pc, p] : peers_) pcs.push_back(pc);
    }
    for (int pc : pcs) deletePeerConnection(pc);
    std::vector<int> dcs;
    {
      std::lock_guard guard(lock_);
      for (auto& [dc, c] : channels_) dcs.push_back(dc);
    }
    for (int dc : dcs) deleteDataChannel(dc);
    // Never on the loop thread: the owner ends this back end elsewhere.
    stop();
    g_.g_main_loop_unref(loop_);
    g_.g_main_context_unref(context_);
  }

  int createPeerConnection(const RtcConfiguration& config) override {
    auto servers = iceServerText::forWebrtcbin(config.iceServers);
    if (!servers) return rtcError::invalid;
    GstElement* pipeline = g_.gst_pipeline_new(nullptr);
    GstElement* webrtc = g_.gst_element_factory_make("webrtcbin", nullptr);
    if (!pipeline || !webrtc) {
      if (pipeline) g_.gst_object_unref(pipeline);
      if (webrtc) g_.gst_object_unref(webrtc);
      return rtcError::failure;
    }
    g_.gst_bin_add(reinterpret_cast<GstBin*>(pipeline), webrtc);
    g_.set(webrtc, "bundle-policy", kBundleMaxBundle, "ice-transport-policy", config.iceTransportPolicy, nullptr);
    if (!servers->stun.empty()) g_.set(webrtc, "stun-server", servers->stun.c_str(), nullptr);
    for (const auto& turn : servers->turn) {
      gboolean added = FALSE;
      g_.emit(webrtc, "add-turn-server", turn.c_str(), &added);
      if (!added) {
        g_.gst_object_unref(pipeline);
        return rtcError::invalid;
      }
    }
    GObject* ice = nullptr;
    g_.get(webrtc, "ice-agent", &ice, nullptr);
    NiceAgent* agent = nullptr;
    if (ice) {
      g_.set(ice, "ice-tcp", static_cast<gboolean>(config.enableIceTcp), nullptr);
      if (config.portRangeBegin || config.portRangeEnd)
        g_.set(ice, "min-rtp-port", static_cast<guint>(config.portRangeBegin), "max-rtp-port",
               static_cast<guint>(config.portRangeEnd), nullptr);
      g_.get(ice, "agent", &agent, nullptr);
      g_.g_object_unref(ice);
    }
    if (agent) {
      g_.set(agent, "upnp", FALSE, nullptr);
      if (!hasOtherAddress()) {
        for (const char* loopback : {"127.0.0.1", "::1"}) {
          NiceAddress* a = g_.nice_address_new();
          if (g_.nice_address_set_from_string(a, loopback)) g_.nice_agent_add_local_address(agent, a);
          g_.nice_address_free(a);
        }
      }
      // webrtcbin keeps the agent as long as itself: the reference g_object_get gave is dropped.
      g_.g_object_unref(agent);
    }

    int pc;
    {
      std::lock_guard guard(lock_);
      pc = next_++;
      auto& p = peers_[pc];
      p.pipeline = pipeline;
      p.webrtc = webrtc;
      p.agent = agent;
    }
    connect(pc, webrtc, "notify::connection-state", G_CALLBACK(&GstRtc::onConnectionState));
    connect(pc, webrtc, "notify::ice-gathering-state", G_CALLBACK(&GstRtc::onGatheringState));
    connect(pc, webrtc, "on-data-channel", G_CALLBACK(&GstRtc::onDataChannel));
    connect(pc, webrtc, "on-ice-candidate", G_CALLBACK(&GstRtc::onIceCandidate));
    connect(pc, webrtc, "prepare-data-channel", G_CALLBACK(&GstRtc::onPrepareChannel));
    connect(pc, webrtc, "element-added", G_CALLBACK(&GstRtc::onElementAdded));
    GstBus* bus = g_.gst_pipeline_get_bus(reinterpret_cast<GstPipeline*>(pipeline));
    GSource* watch = g_.gst_bus_create_watch(bus);
    g_.g_source_set_callback(watch, reinterpret_cast<GSourceFunc>(reinterpret_cast<void (*)()>(&GstRtc::onBus)),
                             new GstTag{this, pc}, [](gpointer t) { delete static_cast<GstTag*>(t); });
    g_.g_source_attach(watch, context_);
    g_.gst_object_unref(bus);
    {
      std::lock_guard guard(lock_);
      peers_[pc].watch = watch;
    }
    if (g_.gst_element_set_state(pipeline, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
      deletePeerConnection(pc);
      return rtcError::failure;
    }
    return pc;
  }

  int closePeerConnection(int pc) override {
    std::vector<int> channels;
    {
      std::lock_guard guard(lock_);
      auto it = peers_.find(pc);
      if (it == peers_.end()) return rtcError::invalid;
      if (it->second.closed) return rtcError::success;
      it->second.closed = true;
      channels = it->second.channels;
    }
    // Each channel's own close (a stream reset) is what the phone sees: webrtcbin sends nothing for the
    // peer's end until its pipeline stops, and then nothing that the other side reads as a close.
    for (int dc : channels) {
      if (GstWebRTCDataChannel* channel = channelOf(dc)) g_.gst_webrtc_data_channel_close(channel);
      reportClosed(dc);
    }
    postState(pc, rtcState::closed);
    return rtcError::success;
  }

  int deletePeerConnection(int pc) override {
    finishApplying(pc);
    Peer p;
    {
      std::lock_guard guard(lock_);
      auto it = peers_.find(pc);
      if (it == peers_.end()) return rtcError::invalid;
      p = std::move(it->second);
      peers_.erase(it);
    }
    for (gulong id : p.handlers) g_.g_signal_handler_disconnect(p.webrtc, id);
    if (p.sctp && p.sctpHandler) g_.g_signal_handler_disconnect(p.sctp, p.sctpHandler);
    if (p.watch) {
      g_.g_source_destroy(p.watch);
      g_.g_source_unref(p.watch);
    }
    g_.gst_element_set_state(p.pipeline, GST_STATE_NULL);
    g_.gst_object_unref(p.pipeline);
    flush();
    return rtcError::success;
  }

  int setStateChangeCallback(int pc, StateCallback cb) override { return setPeer(pc, &Peer::onState, std::move(cb)); }
  int setGatheringStateChangeCallback(int pc, GatheringStateCallback cb) override {
    return setPeer(pc, &Peer::onGathering, std::move(cb));
  }
  int setDataChannelCallback(int pc, DataChannelCallback cb) override {
    return setPeer(pc, &Peer::onChannel, std::move(cb));
  }

  int setRemoteDescription(int pc, const std::string& sdp, const std::string& type, DoneCallback done) override {
    if (!webrtcOf(pc)) return rtcError::invalid;
    GstWebRTCSDPType kind;
    if (type == "offer")
      kind = GST_WEBRTC_SDP_TYPE_OFFER;
    else if (type == "answer")
      kind = GST_WEBRTC_SDP_TYPE_ANSWER;
    else
      return rtcError::invalid;
    // webrtcbin's parser takes nearly any text; a description begins with its version line.
    if (sdp.size() > kLargestDescription || !sdp.starts_with("v=")) return rtcError::invalid;
    GstSDPMessage* message = nullptr;
    if (g_.gst_sdp_message_new_from_text(sdp.c_str(), &message) != GST_SDP_OK) return rtcError::invalid;
    GstWebRTCSessionDescription* description = g_.gst_webrtc_session_description_new(kind, message);
    auto a = std::make_shared<Applying>();
    a->rtc = this;
    a->pc = pc;
    a->offer = kind == GST_WEBRTC_SDP_TYPE_OFFER;
    {
      // Registered before a stop can look (stop fails what it finds), or refused: the bound runs on
      // the loop, which a stop ends.
      std::lock_guard stopping(queueLock_);
      if (stopped_) {
        g_.gst_webrtc_session_description_free(description);
        return rtcError::failure;
      }
      std::lock_guard guard(lock_);
      auto it = peers_.find(pc);
      if (it != peers_.end()) it->second.negotiated = true;
      a->done = std::move(done);
      applying_[a.get()] = a;
    }
    // The bound: a webrtcbin that never replies fails the call rather than leaving it open.
    GSource* timer = g_.g_timeout_source_new(static_cast<guint>(kReplyLimit.count()));
    g_.g_source_set_callback(
        timer,
        [](gpointer data) -> gboolean {
          finish(*static_cast<std::shared_ptr<Applying>*>(data), rtcError::failure);
          return G_SOURCE_REMOVE;
        },
        new std::shared_ptr<Applying>(a), [](gpointer data) { delete static_cast<std::shared_ptr<Applying>*>(data); });
    {
      std::lock_guard guard(a->lock);
      a->timer = timer;
    }
    g_.g_source_attach(timer, context_);
    step(a, Applying::Stage::remote, description);
    g_.gst_webrtc_session_description_free(description);
    return rtcError::success;
  }

  int getLocalDescription(int pc, char* buffer, int size) override {
    GstElement* webrtc = webrtcOf(pc);
    if (!webrtc) return rtcError::invalid;
    GstWebRTCSessionDescription* description = nullptr;
    g_.get(webrtc, "local-description", &description, nullptr);
    if (!description) return rtcError::notAvailable;
    gchar* text = g_.gst_sdp_message_as_text(description->sdp);
    std::string sdp = text ? text : "";
    g_.g_free(text);
    g_.gst_webrtc_session_description_free(description);
    // Candidates gathered so far join a description that carries none yet.
    if (sdp.find("a=candidate:") == std::string::npos) {
      std::lock_guard guard(lock_);
      auto it = peers_.find(pc);
      if (it != peers_.end())
        for (const auto& line : it->second.candidates) sdp += line + "\r\n";
    }
    return rtcCopyOut(sdp, buffer, size);
  }

  int getSelectedCandidatePair(int pc, char* local, int localSize, char* remote, int remoteSize) override {
    NiceAgent* agent = nullptr;
    {
      std::lock_guard guard(lock_);
      auto it = peers_.find(pc);
      if (it == peers_.end()) return rtcError::invalid;
      agent = it->second.agent;
    }
    if (!agent) return rtcError::notAvailable;
    // webrtcbin's streams are numbered from 1; with one bundle there is one.
    for (guint stream = 1; stream <= 4; ++stream) {
      NiceCandidate* l = nullptr;
      NiceCandidate* r = nullptr;
      if (!g_.nice_agent_get_selected_pair(agent, stream, 1, &l, &r) || !l || !r) continue;
      gchar* ls = g_.nice_agent_generate_local_candidate_sdp(agent, l);
      gchar* rs = g_.nice_agent_generate_local_candidate_sdp(agent, r);
      std::string lt = ls ? ls : "", rt = rs ? rs : "";
      g_.g_free(ls);
      g_.g_free(rs);
      int a = rtcCopyOut(lt, local, localSize);
      int b = rtcCopyOut(rt, remote, remoteSize);
      if (a < 0 || b < 0) return rtcError::tooSmall;
      return std::max(a, b);
    }
    return rtcError::notAvailable;
  }

  int createDataChannel(int pc, const std::string& label) override {
    GstElement* webrtc = webrtcOf(pc);
    if (!webrtc) return rtcError::invalid;
    GstWebRTCDataChannel* channel = nullptr;
    // webrtcbin (1.22) hands out a stream number again once its channel is closed, which may be a
    // moment before that channel's task lets go of its encoder pad; the new channel then cannot be
    // linked there, never reaches the peer and never closes. It stays in webrtcbin until closed, so
    // the next attempt gets another number; the failed one is closed at once (it carried nothing).
    for (int attempt = 0; attempt < kLinkAttempts; ++attempt) {
      if (channel) {
        g_.gst_webrtc_data_channel_close(channel);
        g_.g_object_unref(channel);
        channel = nullptr;
      }
      g_.emit(webrtc, "create-data-channel", label.c_str(), nullptr, &channel);
      if (!channel || !unlinked(webrtc, channel)) break;
    }
    if (!channel) return rtcError::failure;
    bool first;
    {
      std::lock_guard guard(lock_);
      auto it = peers_.find(pc);
      first = it != peers_.end() && !it->second.negotiated;
      if (it != peers_.end()) it->second.negotiated = true;
    }
    const int dc = adopt(pc, channel, label);
    if (first) offer(this, webrtc);
    return dc;
  }

  int getDataChannelLabel(int dc, char* buffer, int size) override {
    std::string label;
    {
      std::lock_guard guard(lock_);
      auto it = channels_.find(dc);
      if (it == channels_.end()) return rtcError::invalid;
      label = it->second.label;
    }
    if (!buffer || size <= 0) return static_cast<int>(label.size()) + 1;
    const size_t n = std::min(label.size(), static_cast<size_t>(size - 1));
    std::memcpy(buffer, label.data(), n);
    buffer[n] = '\0';
    return static_cast<int>(n) + 1;
  }

  int deleteDataChannel(int dc) override {
    Channel c;
    {
      std::lock_guard guard(lock_);
      auto it = channels_.find(dc);
      if (it == channels_.end()) return rtcError::invalid;
      c = std::move(it->second);
      channels_.erase(it);
      if (auto p = peers_.find(c.pc); p != peers_.end()) std::erase(p->second.channels, dc);
    }
    for (gulong id : c.handlers) g_.g_signal_handler_disconnect(c.channel, id);
    g_.g_object_unref(c.channel);
    flush();
    return rtcError::success;
  }

  int setOpenCallback(int id, ChannelCallback cb) override { return setChannel(id, &Channel::onOpen, std::move(cb)); }
  int setClosedCallback(int id, ChannelCallback cb) override {
    return setChannel(id, &Channel::onClosed, std::move(cb));
  }
  int setMessageCallback(int id, MessageCallback cb) override {
    return setChannel(id, &Channel::onMessage, std::move(cb));
  }
  int setBufferedAmountLowCallback(int id, ChannelCallback cb) override {
    return setChannel(id, &Channel::onBufferedLow, std::move(cb));
  }

  int sendMessage(int id, const char* data, int size) override {
    GstWebRTCDataChannel* channel = channelOf(id);
    if (!channel || size < 0) return rtcError::invalid;
    GBytes* bytes = g_.g_bytes_new(data, static_cast<gsize>(size));
    GError* error = nullptr;
    gboolean sent = g_.gst_webrtc_data_channel_send_data_full(channel, bytes, &error);
    g_.g_bytes_unref(bytes);
    if (error) g_.g_error_free(error);
    return sent ? size : rtcError::failure;
  }

  int getBufferedAmount(int id) override {
    GstWebRTCDataChannel* channel = channelOf(id);
    if (!channel) return rtcError::invalid;
    guint64 amount = 0;
    g_.get(channel, "buffered-amount", &amount, nullptr);
    return amount > static_cast<guint64>(INT32_MAX) ? INT32_MAX : static_cast<int>(amount);
  }

  int setBufferedAmountLowThreshold(int id, int amount) override {
    GstWebRTCDataChannel* channel = channelOf(id);
    if (!channel) return rtcError::invalid;
    g_.set(channel, "buffered-amount-low-threshold", static_cast<guint64>(std::max(amount, 0)), nullptr);
    return rtcError::success;
  }

  bool isOpen(int id) override {
    GstWebRTCDataChannel* channel = channelOf(id);
    if (!channel) return false;
    {
      std::lock_guard guard(lock_);
      auto it = channels_.find(id);
      if (it == channels_.end() || it->second.closedReported) return false;
    }
    int state = 0;
    g_.get(channel, "ready-state", &state, nullptr);
    return state == kChannelOpen;
  }

  int close(int id) override {
    GstWebRTCDataChannel* channel = channelOf(id);
    if (!channel) return rtcError::invalid;
    g_.gst_webrtc_data_channel_close(channel);
    // A local close reports the channel closed too: owners release a channel on its close event alone.
    reportClosed(id);
    return rtcError::success;
  }

 private:
  struct Peer {
    GstElement* pipeline = nullptr;
    GstElement* webrtc = nullptr;  // owned by the pipeline
    NiceAgent* agent = nullptr;    // owned by webrtcbin
    GSource* watch = nullptr;
    std::vector<gulong> handlers;
    StateCallback onState;
    GatheringStateCallback onGathering;
    DataChannelCallback onChannel;
    std::vector<std::string> candidates;
    std::vector<int> channels;
    bool closed = false;
    bool failed = false;
    bool negotiated = false;  // an offer was made or received
    GObject* sctp = nullptr;  // the association's transport, owned by webrtcbin
    gulong sctpHandler = 0;
    std::map<int, int> phoneStreams;  // stream → the phone's channels open (or closing) on it
  };
  struct Channel {
    int pc = -1;
    GstWebRTCDataChannel* channel = nullptr;  // our reference
    std::string label;
    std::vector<gulong> handlers;
    ChannelCallback onOpen, onClosed, onBufferedLow;
    MessageCallback onMessage;
    bool closedReported = false;
  };

  template <class F>
  int setPeer(int pc, F Peer::*field, F cb) {
    std::lock_guard guard(lock_);
    auto it = peers_.find(pc);
    if (it == peers_.end()) return rtcError::invalid;
    it->second.*field = std::move(cb);
    return rtcError::success;
  }
  template <class F>
  int setChannel(int id, F Channel::*field, F cb) {
    std::lock_guard guard(lock_);
    auto it = channels_.find(id);
    if (it == channels_.end()) return rtcError::invalid;
    it->second.*field = std::move(cb);
    return rtcError::success;
  }

  GstElement* webrtcOf(int pc) {
    std::lock_guard guard(lock_);
    auto it = peers_.find(pc);
    return it == peers_.end() ? nullptr : it->second.webrtc;
  }
  GstWebRTCDataChannel* channelOf(int id) {
    std::lock_guard guard(lock_);
    auto it = channels_.find(id);
    return it == channels_.end() ? nullptr : it->second.channel;
  }

  void connect(int handle, gpointer instance, const char* signal, GCallback callback) {
    gulong id = g_.g_signal_connect_data(
        instance, signal, callback, new GstTag{this, handle},
        [](gpointer t, GClosure*) { delete static_cast<GstTag*>(t); }, static_cast<GConnectFlags>(0));
    std::lock_guard guard(lock_);
    if (auto p = peers_.find(handle); p != peers_.end() && p->second.webrtc == instance)
      p->second.handlers.push_back(id);
    if (auto c = channels_.find(handle); c != channels_.end() && c->second.channel == instance)
      c->second.handlers.push_back(id);
  }

  // One remote description being applied: a chain of webrtcbin promises (set-remote-description, then
  // for an offer create-answer and set-local-description), each step started from the reply of the one
  // before, on webrtcbin's thread; nobody waits. `done` runs once: at the chain's end, at its first
  // failure, past kReplyLimit (a timer on our loop), or when the peer or the back end ends.
  struct Applying {
    enum class Stage { remote, answer, local };
    GstRtc* rtc = nullptr;
    int pc = -1;
    bool offer = false;
    DoneCallback done;
    // Held while a step emits, so that a finish (the peer's delete among them) waits for the emission
    // and the element stays alive through it; recursive, as webrtcbin may reply inside the emission.
    std::recursive_mutex lock;
    bool finished = false;
    Stage stage = Stage::remote;
    GSource* timer = nullptr;
  };

  static void step(const std::shared_ptr<Applying>& a, Applying::Stage stage,
                   GstWebRTCSessionDescription* description) {
    GstRtc* self = a->rtc;
    std::lock_guard hold(a->lock);
    if (a->finished) return;
    GstElement* webrtc = self->webrtcOf(a->pc);
    if (!webrtc) return;  // being deleted: its delete finishes the call
    a->stage = stage;
    GstPromise* promise = self->g_.gst_promise_new_with_change_func(
        [](GstPromise* p, gpointer data) { replied(*static_cast<std::shared_ptr<Applying>*>(data), p); },
        new std::shared_ptr<Applying>(a), [](gpointer data) { delete static_cast<std::shared_ptr<Applying>*>(data); });
    static constexpr const char* kSignals[] = {"set-remote-description", "create-answer", "set-local-description"};
    self->g_.emit(webrtc, kSignals[static_cast<int>(stage)], description, promise);
    self->g_.gst_mini_object_unref(reinterpret_cast<GstMiniObject*>(promise));
  }

  // A step's promise changed (replied, or interrupted as webrtcbin closed), on webrtcbin's thread.
  static void replied(const std::shared_ptr<Applying>& a, GstPromise* promise) {
    const GstLibrary& g = a->rtc->g_;
    Applying::Stage stage;
    {
      std::lock_guard hold(a->lock);
      if (a->finished) return;
      stage = a->stage;
    }
    // At once: the promise is no longer pending.
    const bool answered = g.gst_promise_wait(promise) == GST_PROMISE_RESULT_REPLIED;
    const GstStructure* reply = answered ? g.gst_promise_get_reply(promise) : nullptr;
    if (!answered || (reply && g.gst_structure_has_field(reply, "error"))) return finish(a, rtcError::failure);
    switch (stage) {
      case Applying::Stage::remote:
        if (!a->offer) return finish(a, rtcError::success);
        // The answer follows by itself: callers read the local description next, without asking for one.
        return step(a, Applying::Stage::answer, nullptr);
      case Applying::Stage::answer: {
        const GValue* value = reply ? g.gst_structure_get_value(reply, "answer") : nullptr;
        auto* answer = value ? static_cast<GstWebRTCSessionDescription*>(g.g_value_get_boxed(value)) : nullptr;
        if (!answer) return finish(a, rtcError::failure);
        // webrtcbin copies it; the reply goes with the promise.
        return step(a, Applying::Stage::local, answer);
      }
      case Applying::Stage::local:
        break;
    }
    finish(a, rtcError::success);
  }

  static void finish(const std::shared_ptr<Applying>& a, int result) {
    GstRtc* self = a->rtc;
    DoneCallback done;
    GSource* timer;
    {
      std::lock_guard hold(a->lock);
      if (a->finished) return;
      a->finished = true;
      done = std::move(a->done);
      timer = std::exchange(a->timer, nullptr);
    }
    if (timer) {
      self->g_.g_source_destroy(timer);
      self->g_.g_source_unref(timer);
    }
    std::shared_ptr<Applying> keep;  // the entry may be the last reference but one: dropped outside the lock
    {
      std::lock_guard guard(self->lock_);
      if (auto it = self->applying_.find(a.get()); it != self->applying_.end()) {
        keep = std::move(it->second);
        self->applying_.erase(it);
      }
    }
    if (done) done(result);
  }

  // Fails the calls under way for `pc` (every one when pc < 0).
  void finishApplying(int pc) {
    std::vector<std::shared_ptr<Applying>> ending;
    {
      std::lock_guard guard(lock_);
      for (auto& [key, a] : applying_)
        if (pc < 0 || a->pc == pc) ending.push_back(a);
    }
    for (auto& a : ending) finish(a, rtcError::failure);
  }

  int adopt(int pc, GstWebRTCDataChannel* channel, std::string label) {
    int dc;
    {
      std::lock_guard guard(lock_);
      dc = next_++;
      auto& c = channels_[dc];
      c.pc = pc;
      c.channel = channel;
      c.label = std::move(label);
      if (auto p = peers_.find(pc); p != peers_.end()) p->second.channels.push_back(dc);
    }
    connect(dc, channel, "on-open", G_CALLBACK(&GstRtc::onChannelOpen));
    connect(dc, channel, "on-close", G_CALLBACK(&GstRtc::onChannelClose));
    connect(dc, channel, "on-error", G_CALLBACK(&GstRtc::onChannelError));
    connect(dc, channel, "on-message-data", G_CALLBACK(&GstRtc::onMessageData));
    connect(dc, channel, "on-message-string", G_CALLBACK(&GstRtc::onMessageString));
    connect(dc, channel, "on-buffered-amount-low", G_CALLBACK(&GstRtc::onBufferedLow));
    return dc;
  }

  void stop() override {
    {
      std::lock_guard guard(queueLock_);
      stopped_ = true;
      queue_.clear();
    }
    // Their bounds ran on the loop that ends here.
    finishApplying(-1);
    g_.g_main_loop_quit(loop_);
    if (onCallbackThread()) return;  // the loop ends once this callback returns
    std::lock_guard guard(stopLock_);
    if (thread_.joinable()) thread_.join();
  }

  bool onCallbackThread() const override { return std::this_thread::get_id() == loopThread_; }

  // Every callback is delivered on the loop thread, in the order it was posted; none once stopped.
  void post(std::function<void()> job) {
    bool wake;
    {
      std::lock_guard guard(queueLock_);
      if (stopped_) return;
      // A drain under way (perhaps the caller's own, invoked inline on the loop thread) takes it in turn.
      wake = queue_.empty() && !draining_;
      queue_.push_back(std::move(job));
    }
    if (wake)
      g_.g_main_context_invoke_full(
          context_, G_PRIORITY_DEFAULT,
          [](gpointer self) -> gboolean {
            static_cast<GstRtc*>(self)->drain();
            return G_SOURCE_REMOVE;
          },
          this, nullptr);
  }

  void drain() {
    for (;;) {
      std::function<void()> job;
      {
        std::lock_guard guard(queueLock_);
        if (queue_.empty() || stopped_) {
          draining_ = false;
          return;
        }
        draining_ = true;
        job = std::move(queue_.front());
        queue_.pop_front();
      }
      job();
    }
  }

  // Waits until the loop thread has delivered everything posted before (never on the loop thread);
  // once stopped, nothing more is delivered and there is nothing to wait for.
  void flush() {
    if (onCallbackThread()) return;
    auto done = std::make_shared<std::promise<void>>();
    auto f = done->get_future();
    post([done] { done->set_value(); });
    while (f.wait_for(std::chrono::milliseconds(20)) != std::future_status::ready) {
      std::lock_guard guard(queueLock_);
      if (stopped_) return;
    }
  }

  void postState(int pc, int state) {
    post([this, pc, state] {
      StateCallback cb;
      {
        std::lock_guard guard(lock_);
        auto it = peers_.find(pc);
        if (it == peers_.end()) return;
        cb = it->second.onState;
      }
      if (cb) cb(pc, state);
    });
  }

  void reportClosed(int dc) {
    {
      std::lock_guard guard(lock_);
      auto it = channels_.find(dc);
      if (it == channels_.end() || it->second.closedReported) return;
      it->second.closedReported = true;
    }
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

  void postChannel(int dc, ChannelCallback Channel::*field) {
    post([this, dc, field] {
      ChannelCallback cb;
      {
        std::lock_guard guard(lock_);
        auto it = channels_.find(dc);
        if (it == channels_.end() || it->second.closedReported) return;
        cb = it->second.*field;
      }
      if (cb) cb(dc);
    });
  }

  void postMessage(int dc, std::string bytes, bool text) {
    post([this, dc, bytes = std::move(bytes), text] {
      MessageCallback cb;
      {
        std::lock_guard guard(lock_);
        auto it = channels_.find(dc);
        if (it == channels_.end()) return;
        cb = it->second.onMessage;
      }
      if (cb) cb(dc, bytes.c_str(), text ? -1 : static_cast<int>(bytes.size()));
    });
  }

  // A failed association: the peer reads failed and its channels close, since the phone closing its
  // peer shows only as a bus error (the connection state stays "connected", no channel closes).
  void fail(int pc) {
    std::vector<int> channels;
    {
      std::lock_guard guard(lock_);
      auto it = peers_.find(pc);
      if (it == peers_.end() || it->second.failed || it->second.closed) return;
      it->second.failed = true;
      channels = it->second.channels;
    }
    for (int dc : channels) reportClosed(dc);
    postState(pc, rtcState::failed);
  }

  // Signal handlers, on GStreamer's threads.
  static void onConnectionState(GstElement* webrtc, GParamSpec*, GstTag* tag) {
    int state = 0;
    tag->rtc->g_.get(webrtc, "connection-state", &state, nullptr);
    if (state == rtcState::connected) {
      tag->rtc->watchAssociation(tag->handle, webrtc);
      tag->rtc->widenReceiveBuffer(tag->handle);
    }
    tag->rtc->postState(tag->handle, state);
  }
  // libnice leaves its UDP sockets at the system's default receive buffer (about 208 KiB), which a
  // burst of SCTP packets overruns whenever its thread is late; each drop halves SCTP's window. The
  // other stacks ask for megabytes; so do we, on the pair in use (the system's maximum still caps it).
  void widenReceiveBuffer(int pc) {
    NiceAgent* agent = nullptr;
    {
      std::lock_guard guard(lock_);
      auto it = peers_.find(pc);
      if (it != peers_.end()) agent = it->second.agent;
    }
    if (!agent) return;
    for (guint stream = 1; stream <= 4; ++stream) {
      GSocket* socket = g_.nice_agent_get_selected_socket(agent, stream, 1);
      if (!socket) continue;
      const int fd = g_.g_socket_get_fd(socket);
      const int size = kReceiveBuffer;
      if (fd >= 0) ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
      g_.g_object_unref(socket);
    }
  }
  // The phone closing its peer leaves the connection state "connected": the SCTP association's end
  // (its transport closed, or a bus error) is what tells.
  void watchAssociation(int pc, GstElement* webrtc) {
    GObject* sctp = nullptr;
    g_.get(webrtc, "sctp-transport", &sctp, nullptr);
    if (!sctp) return;
    bool fresh;
    {
      std::lock_guard guard(lock_);
      auto it = peers_.find(pc);
      fresh = it != peers_.end() && !it->second.sctp;
      if (fresh) it->second.sctp = sctp;
    }
    if (fresh) {
      gulong id = g_.g_signal_connect_data(
          sctp, "notify::state", G_CALLBACK(&GstRtc::onAssociationState), new GstTag{this, pc},
          [](gpointer t, GClosure*) { delete static_cast<GstTag*>(t); }, static_cast<GConnectFlags>(0));
      std::lock_guard guard(lock_);
      auto it = peers_.find(pc);
      if (it != peers_.end()) it->second.sctpHandler = id;
    }
    g_.g_object_unref(sctp);  // webrtcbin keeps it as long as itself
  }
  static void onAssociationState(GObject* sctp, GParamSpec*, GstTag* tag) {
    int state = 0;
    tag->rtc->g_.get(sctp, "state", &state, nullptr);
    if (state == GST_WEBRTC_SCTP_TRANSPORT_STATE_CLOSED) tag->rtc->fail(tag->handle);
  }
  static void onGatheringState(GstElement* webrtc, GParamSpec*, GstTag* tag) {
    int state = 0;
    tag->rtc->g_.get(webrtc, "ice-gathering-state", &state, nullptr);
    GstRtc* self = tag->rtc;
    const int pc = tag->handle;
    self->post([self, pc, state] {
      GatheringStateCallback cb;
      {
        std::lock_guard guard(self->lock_);
        auto it = self->peers_.find(pc);
        if (it == self->peers_.end()) return;
        cb = it->second.onGathering;
      }
      if (cb) cb(pc, state);
    });
  }
  static void onIceCandidate(GstElement*, guint, gchar* candidate, GstTag* tag) {
    if (!candidate) return;
    std::string line = candidate;
    if (!line.starts_with("a=")) line = "a=" + line;
    std::lock_guard guard(tag->rtc->lock_);
    auto it = tag->rtc->peers_.find(tag->handle);
    if (it != tag->rtc->peers_.end()) it->second.candidates.push_back(line);
  }
  // The offering side makes and applies its offer by itself once it opens its first channel, as with
  // automatic negotiation; the reply comes on webrtcbin's thread, never waited for here. (webrtcbin's
  // own negotiation-needed also fires for a peer that will answer, so it is not used.)
  static void offer(GstRtc* self, GstElement* webrtc) {
    (self->g_.g_object_ref)(webrtc);
    auto* pending = new std::pair<GstRtc*, GstElement*>(self, webrtc);
    GstPromise* promise = self->g_.gst_promise_new_with_change_func(
        [](GstPromise* p, gpointer data) {
          auto* pair = static_cast<std::pair<GstRtc*, GstElement*>*>(data);
          GstRtc* rtc = pair->first;
          const GstStructure* reply = rtc->g_.gst_promise_get_reply(p);
          const GValue* value = reply ? rtc->g_.gst_structure_get_value(reply, "offer") : nullptr;
          auto* offer = value ? static_cast<GstWebRTCSessionDescription*>(rtc->g_.g_value_get_boxed(value)) : nullptr;
          if (offer) rtc->g_.emit(pair->second, "set-local-description", offer, nullptr);
        },
        pending,
        [](gpointer data) {
          auto* pair = static_cast<std::pair<GstRtc*, GstElement*>*>(data);
          pair->first->g_.g_object_unref(pair->second);
          delete pair;
        });
    self->g_.emit(webrtc, "create-offer", nullptr, promise);
    self->g_.gst_mini_object_unref(reinterpret_cast<GstMiniObject*>(promise));
  }
  static void onDataChannel(GstElement*, GstWebRTCDataChannel* channel, GstTag* tag) {
    GstRtc* self = tag->rtc;
    const int pc = tag->handle;
    gchar* label = nullptr;
    self->g_.get(channel, "label", &label, nullptr);
    std::string text = label ? label : "";
    self->g_.g_free(label);
    (self->g_.g_object_ref)(channel);
    const int dc = self->adopt(pc, channel, text);
    self->post([self, pc, dc] {
      DataChannelCallback cb;
      {
        std::lock_guard guard(self->lock_);
        auto it = self->peers_.find(pc);
        if (it != self->peers_.end()) cb = it->second.onChannel;
      }
      if (cb) cb(pc, dc);
    });
  }
  // Every channel of the peer, ours or the phone's, before webrtcbin adds its bins.
  static void onPrepareChannel(GstElement* webrtc, GstWebRTCDataChannel* channel, gboolean ours, GstTag* tag) {
    GstRtc* self = tag->rtc;
    auto* bins = new ChannelBins{self->g_.g_object_unref};
    bins->phones = !ours;
    self->g_.get(channel, "id", &bins->stream, nullptr);
    self->g_.g_object_set_data_full(reinterpret_cast<GObject*>(channel), kBinsKey, bins, [](gpointer data) {
      auto* b = static_cast<ChannelBins*>(data);
      for (int i = 0; i < b->count; ++i) b->unref(b->bins[i]);
      delete b;
    });
    if (preparing.channel) self->g_.g_object_unref(preparing.channel);
    (self->g_.g_object_ref)(channel);
    preparing = {webrtc, channel, bins};
    // For as long as the channel lives, whether or not we ever hold it (one the phone opens and
    // closes before it is open never reaches us).
    self->g_.g_signal_connect_data(
        channel, "notify::ready-state", G_CALLBACK(&GstRtc::onChannelReadyState), new GstTag{self, tag->handle},
        [](gpointer t, GClosure*) { delete static_cast<GstTag*>(t); }, static_cast<GConnectFlags>(0));
    // webrtcbin's own handlers of the ready state (one forgets the channel) run before its on-close.
    if (bins->phones)
      self->g_.g_signal_connect_data(
          channel, "on-close", G_CALLBACK(&GstRtc::onPhoneChannelEnded), new GstTag{self, tag->handle},
          [](gpointer t, GClosure*) { delete static_cast<GstTag*>(t); }, static_cast<GConnectFlags>(0));
  }
  // A channel the phone opened is open (webrtcbin's thread).
  void phoneStreamOpened(int pc, GstWebRTCDataChannel* channel) {
    auto* b = static_cast<ChannelBins*>(g_.g_object_get_data(reinterpret_cast<GObject*>(channel), kBinsKey));
    if (!b || !b->phones || b->counted || b->stream < 0) return;
    std::lock_guard guard(lock_);
    auto it = peers_.find(pc);
    if (it == peers_.end()) return;
    b->counted = true;
    ++it->second.phoneStreams[b->stream];
  }
  static void onPhoneChannelEnded(GstWebRTCDataChannel* channel, GstTag* tag) {
    GstRtc* self = tag->rtc;
    auto* b = static_cast<ChannelBins*>(self->g_.g_object_get_data(reinterpret_cast<GObject*>(channel), kBinsKey));
    if (!b || !b->counted) return;
    b->counted = false;
    {
      std::lock_guard guard(self->lock_);
      auto it = self->peers_.find(tag->handle);
      if (it == self->peers_.end()) return;
      auto& streams = it->second.phoneStreams;
      if (auto s = streams.find(b->stream); s != streams.end() && --s->second <= 0) streams.erase(s);
    }
    self->streamsEnded_.notify_all();
  }
  static void onElementAdded(GstBin* bin, GstElement* element, GstTag* tag) {
    GstRtc* self = tag->rtc;
    const GstLibrary& g = self->g_;
    const std::string_view type = g.g_type_name(G_OBJECT_TYPE(element));
    if (type == kSctpDecoderType) {
      // Signals of the association's receiving end, for the streams the phone resets.
      self->g_.g_signal_connect_data(
          element, "pad-removed", G_CALLBACK(&GstRtc::onStreamReset), new GstTag{self, tag->handle},
          [](gpointer t, GClosure*) { delete static_cast<GstTag*>(t); }, static_cast<GConnectFlags>(0));
      return;
    }
    if (preparing.webrtc != reinterpret_cast<GstElement*>(bin) || !preparing.channel) return;
    if (type != kBinType) return;
    ChannelBins* b = preparing.bins;
    (g.g_object_ref)(element);
    b->bins[b->count++] = element;
    if (b->count < 2) return;
    g.g_object_unref(preparing.channel);  // webrtcbin holds it too
    preparing = {};
  }
  // The phone reset stream `src_<n>` (it closed its channel there), on the association's receiving
  // thread, which takes the phone's next packets only after this returns. webrtcbin finishes that
  // channel's close later, in tasks on its own thread, and until then it files a new stream of that
  // number under the closing channel, and even closes the new channel with the old reset. A phone
  // may reuse the number as soon as its own end is closed: it hears nothing of ours finishing. So
  // the next packets wait here for the close to end (bounded).
  static void onStreamReset(GstElement*, GstPad* pad, GstTag* tag) {
    unsigned stream = 0;
    const char* name = GST_OBJECT_NAME(pad);
    if (!name || std::sscanf(name, "src_%u", &stream) != 1) return;
    GstRtc* self = tag->rtc;
    if (self->onCallbackThread()) return;  // the loop never waits on webrtcbin
    const int pc = tag->handle;
    const int number = static_cast<int>(stream);
    std::unique_lock guard(self->lock_);
    auto closing = [&] {
      auto p = self->peers_.find(pc);
      return p != self->peers_.end() && !p->second.closed && !p->second.failed &&
             p->second.phoneStreams.count(number) > 0;
    };
    if (closing()) self->streamsEnded_.wait_for(guard, kStreamResetWait, [&] { return !closing(); });
  }
  static void onChannelReadyState(GstWebRTCDataChannel* channel, GParamSpec*, GstTag* tag) {
    int state = 0;
    tag->rtc->g_.get(channel, "ready-state", &state, nullptr);
    if (state == kChannelOpen) tag->rtc->phoneStreamOpened(tag->handle, channel);
    if (state == kChannelClosed) tag->rtc->removeBins(tag->handle, channel);
  }
  // Whether a channel just made on an established association lacks the link of its sending end.
  bool unlinked(GstElement* webrtc, GstWebRTCDataChannel* channel) {
    GObject* sctp = nullptr;
    g_.get(webrtc, "sctp-transport", &sctp, nullptr);
    if (!sctp) return false;
    int state = 0;
    g_.get(sctp, "state", &state, nullptr);
    g_.g_object_unref(sctp);
    if (state != GST_WEBRTC_SCTP_TRANSPORT_STATE_CONNECTED) return false;  // linked once it is
    auto* b = static_cast<ChannelBins*>(g_.g_object_get_data(reinterpret_cast<GObject*>(channel), kBinsKey));
    if (!b) return false;
    // The sending end is the bin with a source pad.
    for (int i = 0; i < b->count; ++i)
      if (auto isLinked = padLinked(b->bins[i], "src")) return !*isLinked;
    return false;
  }
  // Whether the bin's pad `name` is linked; none when it has no such pad.
  std::optional<bool> padLinked(GstElement* bin, const char* name) {
    GstPad* pad = g_.gst_element_get_static_pad(bin, name);
    if (!pad) return std::nullopt;
    const bool isLinked = g_.gst_pad_is_linked(pad);
    g_.gst_object_unref(pad);
    return isLinked;
  }
  bool linked(GstElement* bin) {
    return padLinked(bin, "src").value_or(false) || padLinked(bin, "sink").value_or(false);
  }
  // On the loop rather than webrtcbin's thread, which the close came on: stopping the appsrc joins its
  // thread. Closed, the channel uses neither bin any more (both SCTP streams are gone).
  void removeBins(int pc, GstWebRTCDataChannel* channel) {
    (g_.g_object_ref)(channel);
    std::shared_ptr<GstWebRTCDataChannel> held(channel,
                                               [unref = g_.g_object_unref](GstWebRTCDataChannel* c) { unref(c); });
    post([this, pc, held] {
      GstElement* webrtc;
      {
        std::lock_guard guard(lock_);
        auto it = peers_.find(pc);
        if (it == peers_.end()) return;  // its pipeline's end takes the bins
        webrtc = it->second.webrtc;
        (g_.g_object_ref)(webrtc);
      }
      auto* b = static_cast<ChannelBins*>(g_.g_object_get_data(reinterpret_cast<GObject*>(held.get()), kBinsKey));
      if (b && !b->removed) {
        b->removed = true;
        for (int i = 0; i < b->count; ++i) {
          GstElement* bin = b->bins[i];
          if (!g_.gst_object_has_as_parent(reinterpret_cast<GstObject*>(bin), reinterpret_cast<GstObject*>(webrtc)))
            continue;
          // Still linked: a stream id the phone reused landed on this closed channel (webrtcbin looks the
          // id up among channels not yet closed); taking the bin out then would stop the association.
          if (linked(bin)) continue;
          g_.gst_element_set_locked_state(bin, TRUE);
          g_.gst_element_set_state(bin, GST_STATE_NULL);
          g_.gst_bin_remove(reinterpret_cast<GstBin*>(webrtc), bin);
        }
      }
      g_.g_object_unref(webrtc);
    });
  }
  static void onChannelOpen(GstWebRTCDataChannel*, GstTag* tag) {
    tag->rtc->postChannel(tag->handle, &Channel::onOpen);
  }
  static void onChannelClose(GstWebRTCDataChannel*, GstTag* tag) { tag->rtc->reportClosed(tag->handle); }
  static void onChannelError(GstWebRTCDataChannel*, GError*, GstTag* tag) { tag->rtc->reportClosed(tag->handle); }
  static void onBufferedLow(GstWebRTCDataChannel*, GstTag* tag) {
    tag->rtc->postChannel(tag->handle, &Channel::onBufferedLow);
  }
  static void onMessageData(GstWebRTCDataChannel*, GBytes* data, GstTag* tag) {
    gsize size = 0;
    const void* bytes = data ? tag->rtc->g_.g_bytes_get_data(data, &size) : nullptr;
    tag->rtc->postMessage(tag->handle, bytes ? std::string(static_cast<const char*>(bytes), size) : std::string(),
                          false);
  }
  static void onMessageString(GstWebRTCDataChannel*, gchar* text, GstTag* tag) {
    if (!text) return;
    tag->rtc->postMessage(tag->handle, text, true);
  }
  // On the loop thread.
  static gboolean onBus(GstBus*, GstMessage* message, GstTag* tag) {
    if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_ERROR) tag->rtc->fail(tag->handle);
    return G_SOURCE_CONTINUE;
  }

  GstLibrary g_;
  GMainContext* context_ = nullptr;
  GMainLoop* loop_ = nullptr;
  std::mutex lock_;                       // peers_, channels_, next_
  std::condition_variable streamsEnded_;  // a stream left a peer's phoneStreams
  std::map<int, Peer> peers_;
  std::map<int, Channel> channels_;
  std::map<Applying*, std::shared_ptr<Applying>> applying_;
  int next_ = 0;
  std::mutex queueLock_;
  std::deque<std::function<void()>> queue_;
  bool stopped_ = false;   // under queueLock_
  bool draining_ = false;  // under queueLock_: posts from a callback wait for it to return
  std::mutex stopLock_;    // one join of the loop thread
  std::thread thread_;
  std::thread::id loopThread_;  // kept past the join, which clears thread_'s
};

}  // namespace

std::unique_ptr<Rtc> makeGstRtc(std::string* why) {
  GstLibrary lib = GstLibrary::load();
  if (!lib.ready) {
    if (why) *why = "GStreamer, webrtcbin or libnice is missing";
    return nullptr;
  }
  GError* error = nullptr;
  if (!lib.gst_init_check(nullptr, nullptr, &error)) {
    if (why) *why = std::string("GStreamer did not start: ") + (error && error->message ? error->message : "");
    if (error) lib.g_error_free(error);
    return nullptr;
  }
  GstElement* probe = lib.gst_element_factory_make("webrtcbin", nullptr);
  if (!probe) {
    if (why) *why = "GStreamer has no webrtcbin (gstreamer1.0-plugins-bad, gstreamer1.0-nice)";
    return nullptr;
  }
  lib.gst_object_unref(probe);
  return std::make_unique<GstRtc>(lib);
}

}  // namespace tarnwick::connect
