/*
 * Implements the webrtcbin-based peer connection declared in GstPeerConnection.h. The connection
 * is made without a pipeline, and the first media work posted through onMedia builds one. Free
 * functions with C signatures receive GStreamer's signals and bus messages, lock a weak reference
 * to the connection and forward to its methods. Those methods hop to the media thread for pipeline
 * reads and to the kit's executor for delegate events and completions. close() reports the closed
 * states and fails the pending completions at once, then leaves the pipeline's release to the
 * media thread.
 */
#define GST_USE_UNSTABLE_API
#include "GstPeerConnection.h"

#include <mutex>
#include <utility>

#include <asio/post.hpp>
#include <gst/gst.h>
#include <gst/webrtc/webrtc.h>
#include <nice/agent.h>

#include "GstEngine.h"
#include "IceServerUrls.h"
#include "LocalAddresses.h"

namespace platform::gst {
namespace {

constexpr const char* kClosed = "The peer connection is closed";

// Each signal connection gets its own heap weak reference, which dropCarried frees when that
// handler is disconnected, as release does for each of them.
WeakConnection* carry(const std::shared_ptr<GstPeerConnection>& self) { return new WeakConnection(self); }
void dropCarried(gpointer data, GClosure* /*closure*/) { delete static_cast<WeakConnection*>(data); }
std::shared_ptr<GstPeerConnection> lockCarried(gpointer data) { return static_cast<WeakConnection*>(data)->lock(); }

// Runs on GStreamer's threads; once the connection is gone the lock fails and the signal is
// ignored.
void padAdded(GstElement* webrtc, GstPad* pad, gpointer data) {
  if (auto self = lockCarried(data)) self->onPadAdded(webrtc, pad);
}
void iceCandidate(GstElement* /*webrtc*/, guint mline, gchar* candidate, gpointer data) {
  if (auto self = lockCarried(data)) self->onIceCandidate(mline, candidate);
}
void stateNotified(GObject* /*webrtc*/, GParamSpec* /*spec*/, gpointer data) {
  if (auto self = lockCarried(data)) self->onStateNotified();
}
void negotiationNeeded(GstElement* /*webrtc*/, gpointer data) {
  if (auto self = lockCarried(data)) self->onNegotiationNeeded();
}

}  // namespace

// Frees the bus sync handler's data. It is defined outside the anonymous namespace because the
// header declares it for other files.
void dropWeakConnection(gpointer data) { delete static_cast<WeakConnection*>(data); }

namespace {

// A sync handler, so it runs on whichever thread posted the message, and it must not block. Level
// and latency messages end here. Every other message, errors and warnings included, is passed to
// the bus, where drainBus discards it.
GstBusSyncReply busMessage(GstBus* /*bus*/, GstMessage* message, gpointer data) {
  if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_ELEMENT && gst_message_has_name(message, "level")) {
    // Read here, on the streaming thread, and gone: a dropped message is the handler's to free.
    readLevel(message);
    gst_message_unref(message);
    return GST_BUS_DROP;
  }
  if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_LATENCY) {
    // An element's latency changed (an audio sink's does once it is negotiated): the media
    // thread recalculates the pipeline's.
    recalculateLatencyOf(*static_cast<WeakConnection*>(data));
    gst_message_unref(message);
    return GST_BUS_DROP;
  }
  // Only logged here; the message is still passed on below, like every message that is not a level
  // or latency report.
  if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_ERROR || GST_MESSAGE_TYPE(message) == GST_MESSAGE_WARNING) {
    GError* error = nullptr;
    if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_ERROR) {
      gst_message_parse_error(message, &error, nullptr);
    } else {
      gst_message_parse_warning(message, &error, nullptr);
    }
    static const auto* const logger = new Logger("RTCPeerConnection");  // GStreamer's threads, to the end
    logger->warning(std::string("GStreamer: ") + GST_OBJECT_NAME(GST_MESSAGE_SRC(message)) + ": " +
                   (error ? error->message : "unknown"));
    if (error) g_error_free(error);
  }
  // Left on the bus and popped by the media thread: a message dropped here leaves references
  // on its element behind, which then never goes.
  return GST_BUS_PASS;
}

}  // namespace

GstPeerConnection::GstPeerConnection(asio::any_io_executor executor, std::weak_ptr<RTCPeerConnectionDelegate> delegate,
                                     std::shared_ptr<const RTCVideoEncoderFactory> encoderFactory)
    : executor_(std::move(executor)),
      logger_("RTCPeerConnection"),
      encoderFactory_(std::move(encoderFactory)),
      delegate_(std::move(delegate)) {}

// Made with new and then wrapped, because make_shared cannot reach the private constructor. No
// GStreamer object exists yet.
std::shared_ptr<GstPeerConnection> GstPeerConnection::make(const RTCConfiguration& configuration,
                                                           const RTCMediaConstraints& constraints,
                                                           std::weak_ptr<RTCPeerConnectionDelegate> delegate,
                                                           asio::any_io_executor executor,
                                                           std::shared_ptr<const RTCVideoEncoderFactory> encoderFactory) {
  std::shared_ptr<GstPeerConnection> self(
      new GstPeerConnection(std::move(executor), std::move(delegate), std::move(encoderFactory)));
  // The pipeline is built by the first operation that needs media (see onMedia).
  self->configuration_ = configuration;
  // Only the value kRTCMediaConstraintsValueFalse turns IPv6 gathering off; any other value keeps
  // it on.
  self->ipv6_ = constraints.value("googIPv6") != kRTCMediaConstraintsValueFalse;
  return self;
}

// Runs on whatever thread drops the last reference, and `this` is gone before the posted task
// runs. The task therefore owns everything it releases: the media moved out and the caps-wait pads
// with their probes.
GstPeerConnection::~GstPeerConnection() {
  // Dropped without close: the media still goes, on the media thread.
  auto probes = capsWait_ ? std::move(capsWait_->probes) : decltype(CapsWait::probes){};
  // A connection that never built a pipeline and waits for no caps posts nothing.
  if (media_.pipeline || !probes.empty()) {
    asio::post(mediaExecutor().executor(), [media = std::move(media_), probes = std::move(probes)]() mutable {
      // Each pad in the list holds a reference of its own, released once its probe is removed.
      for (auto [pad, probe] : probes) {
        gst_pad_remove_probe(pad, probe);
        gst_object_unref(pad);
      }
      release(std::move(media));
    });
  }
}

// The weak lock means work posted for a connection that has since been destroyed does nothing.
void GstPeerConnection::onMedia(std::function<void(GstPeerConnection&)> work, bool needsMedia, bool inOrder) {
  asio::post(mediaExecutor().executor(), [weak = weak_from_this(), work = std::move(work), needsMedia, inOrder]() mutable {
    auto self = weak.lock();
    if (!self) return;
    // The flag is set before building, so a build that fails (for lack of descriptors or of
    // webrtcbin) is not tried again, and later work runs with media_ empty.
    if (needsMedia && !self->buildTried_) {
      self->buildTried_ = true;
      self->build();
    }
    // While a description waits for its branches' caps, in-order work is queued behind it rather
    // than run. Work posted with inOrder false, such as the close, runs at once.
    if (inOrder && self->capsWait_) return self->waitingWork_.push_back(std::move(work));
    work(*self);
  });
}

// The delegate is looked up when the event runs, so one set meanwhile with setDelegate receives
// it. After close only events posted with `closing` set get through.
void GstPeerConnection::toDelegate(std::function<void(RTCPeerConnectionDelegate&, RTCPeerConnection&)> event,
                                   bool closing) {
  asio::post(executor_, [weak = weak_from_this(), event = std::move(event), closing] {
    auto self = weak.lock();
    if (!self || (self->closed_.load() && !closing)) return;
    if (auto delegate = self->delegate()) event(*delegate, *self);
  });
}

// Ids start at 1 and count up, so the 0 returned after close never names a pending entry;
// finish(0, ...) finds nothing. The completion has then already been posted with the closed error.
std::uint64_t GstPeerConnection::addPending(SessionDescriptionCompletion finish) {
  {
    std::lock_guard lock(mutex_);
    if (!closed_.load()) {
      const auto id = nextPending_++;
      pending_.emplace(id, std::move(finish));
      return id;
    }
  }
  asio::post(executor_, [finish = std::move(finish)] { finish(std::nullopt, RTCError(kClosed)); });
  return 0;
}

// The completion is taken out under the lock, so a close running at the same time cannot call it
// as well. It is then invoked on the kit's executor, outside the lock.
void GstPeerConnection::finish(std::uint64_t id, std::optional<RTCSessionDescription> description,
                               std::optional<std::string> error) {
  SessionDescriptionCompletion completion;
  {
    std::lock_guard lock(mutex_);
    auto found = pending_.find(id);
    if (found == pending_.end()) return;  // already called by the close
    completion = std::move(found->second);
    pending_.erase(found);
  }
  asio::post(executor_, [completion = std::move(completion), description = std::move(description),
                         error = std::move(error)] {
    completion(description, error ? std::optional<RTCError>(RTCError(*error)) : std::nullopt);
  });
}

void GstPeerConnection::setDelegate(std::weak_ptr<RTCPeerConnectionDelegate> delegate) {
  std::lock_guard lock(mutex_);
  delegate_ = std::move(delegate);
}

std::shared_ptr<RTCPeerConnectionDelegate> GstPeerConnection::delegate() const {
  std::lock_guard lock(mutex_);
  return delegate_.lock();
}

// Refused once a description has been handled or the connection is closed. The change is posted
// without needsMedia, so it builds no pipeline: before the build only configuration_ changes, and
// build reads it.
bool GstPeerConnection::setConfiguration(const RTCConfiguration& configuration) {
  {
    std::lock_guard lock(mutex_);
    if (described_ || closed_.load()) return false;
  }
  onMedia(
      [configuration](GstPeerConnection& self) {
        self.configuration_ = configuration;
        self.applyIceServers(configuration);
      },
      false);
  return true;
}

void GstPeerConnection::build() {
  ensureInitialized();
  // A close may come before the first media work, and then no pipeline is made.
  if (closed_.load()) return;
  // A pipeline with its ICE agent takes a few dozen descriptors; GLib ends the process when one
  // of its wake-up pipes cannot be made, so a connection without room fails instead.
  if (!descriptorsToSpare(kDescriptorsPerConnection)) {
    logger_.error("Too many open files: the connection has no media");
    return;
  }
  const RTCConfiguration& configuration = configuration_;
  GstElement* pipeline = gst_pipeline_new(nullptr);
  GstElement* webrtc = gst_element_factory_make("webrtcbin", nullptr);
  if (!pipeline || !webrtc) {
    logger_.error("webrtcbin is not installed");
    if (pipeline) gst_object_unref(pipeline);
    if (webrtc) gst_object_unref(webrtc);
    return;
  }
  // Counted here and uncounted in release, which runs only for a media_ whose pipeline was set, so
  // the pair stays balanced; an early return above counts nothing.
  connectionMediaCreated();
  countPipeline(pipeline);
  GstBus* bus = gst_pipeline_get_bus(GST_PIPELINE(pipeline));
  // The bus owns this weak reference and frees it with dropWeakConnection.
  gst_bus_set_sync_handler(bus, busMessage, new WeakConnection(weak_from_this()), dropWeakConnection);
  gst_object_unref(bus);
  // "balanced" is not implemented and "max-bundle" writes a zero port on every media line but
  // the first, which reads as media switched off: bundle the compatible way. RTCP is always
  // multiplexed (every line carries "a=rtcp-mux-only"), as the policy "require" asks; webrtcbin
  // has nothing to change that, nor the gathering (once), nor DTLS keying (always on).
  gst_util_set_object_arg(G_OBJECT(webrtc), "bundle-policy", "max-compat");
  // The bin takes webrtcbin's reference, so media_.webrtc is owned by the pipeline and is never
  // released separately.
  gst_bin_add(GST_BIN(pipeline), webrtc);
  media_.pipeline = pipeline;
  media_.webrtc = webrtc;

  GObject* ice = nullptr;
  // g_object_get hands back a reference of its own to the ICE agent, released below after the TCP
  // setting and local addresses are applied.
  g_object_get(webrtc, "ice-agent", &ice, nullptr);
  if (ice) {
    g_object_set(ice, "ice-tcp",
                 configuration.tcpCandidatePolicy() == RTCTcpCandidatePolicy::enabled ? TRUE : FALSE, nullptr);
    applyLocalAddresses(ice, configuration);
    g_object_unref(ice);
  }
  applyIceServers(configuration);

  // Each handler's carried reference is made weak from this shared pointer. The ids are kept so
  // release can disconnect them before the pipeline stops.
  auto self = shared_from_this();
  auto connect = [&](const char* signal, GCallback callback) {
    media_.handlers.push_back(g_signal_connect_data(webrtc, signal, callback, carry(self), dropCarried, GConnectFlags{}));
  };
  connect("pad-added", G_CALLBACK(padAdded));
  connect("on-ice-candidate", G_CALLBACK(iceCandidate));
  connect("on-negotiation-needed", G_CALLBACK(negotiationNeeded));
  connect("notify::signaling-state", G_CALLBACK(stateNotified));
  connect("notify::ice-connection-state", G_CALLBACK(stateNotified));
  connect("notify::ice-gathering-state", G_CALLBACK(stateNotified));
  gst_element_set_state(pipeline, GST_STATE_PLAYING);
}

// The NiceAgent comes with a reference of its own from g_object_get, released at the end. UPnP
// port mapping is switched off.
void GstPeerConnection::applyLocalAddresses(GObject* ice, const RTCConfiguration& configuration) {
  NiceAgent* agent = nullptr;
  g_object_get(ice, "agent", &agent, nullptr);
  if (!agent) return;
  g_object_set(agent, "upnp", FALSE, nullptr);
  const auto addresses =
      gatheredAddresses(configuration.localAddresses(), hostAddresses(), ipv6_, !configuration.disableIPV6OnWiFi());
  // No value means no restriction, so nothing is added and the agent keeps its own choice. An
  // empty list instead forces relayed candidates.
  if (addresses && addresses->empty()) {
    // Given no address, the agent would take every address of the host: it offers relayed
    // candidates only instead, none without a TURN server. (It keeps one of UDP and TCP on.)
    logger_.warning("No local address left for ICE: relayed candidates only");
    g_object_set(agent, "force-relay", TRUE, nullptr);
  }
  for (const auto& text : addresses.value_or(std::vector<std::string>{})) {
    NiceAddress address;
    nice_address_init(&address);
    // Addresses that do not parse are logged and skipped; the others are each added as a local
    // address for gathering.
    if (nice_address_set_from_string(&address, text.c_str())) {
      nice_agent_add_local_address(agent, &address);
    } else {
      logger_.warning("Local address not used: " + text);
    }
  }
  g_object_unref(agent);
}

// Before build there is no webrtcbin, so nothing is applied; build calls this again with
// configuration_.
void GstPeerConnection::applyIceServers(const RTCConfiguration& configuration) {
  if (!media_.webrtc) return;
  auto urls = iceServerUrls(configuration.iceServers());
  if (urls.stunServer) g_object_set(media_.webrtc, "stun-server", urls.stunServer->c_str(), nullptr);
  for (std::size_t i = 0; i < urls.turnServers.size(); ++i) {
    gboolean added = FALSE;
    g_signal_emit_by_name(media_.webrtc, "add-turn-server", urls.turnServers[i].c_str(), &added);
    // Logs the entry of turnHosts at the same index rather than the string handed to webrtcbin.
    if (!added) logger_.warning("TURN server not used: " + urls.turnHosts[i]);
  }
  for (const auto& url : urls.unused) logger_.warning("ICE server not used: " + url);
}

std::vector<std::shared_ptr<RTCRtpTransceiver>> GstPeerConnection::transceivers() const {
  std::lock_guard lock(mutex_);
  return transceivers_;
}

std::optional<RTCSessionDescription> GstPeerConnection::localDescription() const {
  std::lock_guard lock(mutex_);
  return localDescription_;
}

// The mid is the local description's mid at this index, when it has one. For example, index 2 with
// localMids_ {"0", "1"} gives a candidate without a mid.
void GstPeerConnection::onIceCandidate(unsigned mlineIndex, const char* candidate) {
  if (!candidate || !*candidate) return;  // the end of the candidates: the gathering state tells it
  std::optional<std::string> mid;
  {
    std::lock_guard lock(mutex_);
    if (mlineIndex < localMids_.size() && !localMids_[mlineIndex].empty()) mid = localMids_[mlineIndex];
  }
  RTCIceCandidate result(candidate, static_cast<std::int32_t>(mlineIndex), mid);
  toDelegate([result](RTCPeerConnectionDelegate& delegate, RTCPeerConnection& connection) {
    delegate.peerConnectionDidGenerateIceCandidate(connection, result);
  });
}

// Discards every message the bus handler passed on since the last call; it runs on the media
// thread at each state notification.
void GstPeerConnection::drainBus() {
  if (!media_.pipeline) return;
  GstBus* bus = gst_pipeline_get_bus(GST_PIPELINE(media_.pipeline));
  while (GstMessage* message = gst_bus_pop(bus)) gst_message_unref(message);
  gst_object_unref(bus);
}

// All three notify signals lead here. Each run reads all three states together and reports only
// those that differ from delivered_, so a run that finds nothing new reports nothing.
void GstPeerConnection::onStateNotified() {
  // Read on the media thread, not inside webrtcbin's notification.
  onMedia([](GstPeerConnection& self) {
    if (!self.media_.webrtc) return;
    self.drainBus();
    GstWebRTCSignalingState signaling{};
    GstWebRTCICEConnectionState iceConnection{};
    GstWebRTCICEGatheringState iceGathering{};
    g_object_get(self.media_.webrtc, "signaling-state", &signaling, "ice-connection-state", &iceConnection,
                 "ice-gathering-state", &iceGathering, nullptr);
    // webrtcbin's signaling states become the numbers cast to RTCSignalingState below; the other
    // two states are compared by their webrtcbin values directly.
    int signalingState = 0;
    switch (signaling) {
      case GST_WEBRTC_SIGNALING_STATE_STABLE: signalingState = 0; break;
      case GST_WEBRTC_SIGNALING_STATE_HAVE_LOCAL_OFFER: signalingState = 1; break;
      case GST_WEBRTC_SIGNALING_STATE_HAVE_LOCAL_PRANSWER: signalingState = 2; break;
      case GST_WEBRTC_SIGNALING_STATE_HAVE_REMOTE_OFFER: signalingState = 3; break;
      case GST_WEBRTC_SIGNALING_STATE_HAVE_REMOTE_PRANSWER: signalingState = 4; break;
      case GST_WEBRTC_SIGNALING_STATE_CLOSED: signalingState = 5; break;
    }
    // -1 marks a state unchanged since the last report. delivered_ starts at 0, so an initial
    // state numbered 0 is never reported.
    Delivered changed{-1, -1, -1};
    {
      std::lock_guard lock(self.mutex_);
      // After close, delivered_ holds the closed states close reported, and webrtcbin's later
      // changes are not reported.
      if (self.closed_.load()) return;
      if (self.delivered_.signaling != signalingState) changed.signaling = self.delivered_.signaling = signalingState;
      if (self.delivered_.iceConnection != static_cast<int>(iceConnection)) {
        changed.iceConnection = self.delivered_.iceConnection = static_cast<int>(iceConnection);
      }
      if (self.delivered_.iceGathering != static_cast<int>(iceGathering)) {
        changed.iceGathering = self.delivered_.iceGathering = static_cast<int>(iceGathering);
      }
    }
    if (changed.signaling >= 0) {
      self.toDelegate([state = static_cast<RTCSignalingState>(changed.signaling)](RTCPeerConnectionDelegate& delegate,
                                                                                  RTCPeerConnection& connection) {
        delegate.peerConnectionDidChangeSignalingState(connection, state);
      });
    }
    if (changed.iceGathering >= 0) {
      self.toDelegate([state = static_cast<RTCIceGatheringState>(changed.iceGathering)](
                          RTCPeerConnectionDelegate& delegate, RTCPeerConnection& connection) {
        delegate.peerConnectionDidChangeIceGatheringState(connection, state);
      });
    }
    if (changed.iceConnection >= 0) {
      self.toDelegate([state = static_cast<RTCIceConnectionState>(changed.iceConnection)](
                          RTCPeerConnectionDelegate& delegate, RTCPeerConnection& connection) {
        delegate.peerConnectionDidChangeIceConnectionState(connection, state);
      });
    }
  });
}

void GstPeerConnection::onNegotiationNeeded() {
  toDelegate([](RTCPeerConnectionDelegate& delegate, RTCPeerConnection& connection) {
    delegate.peerConnectionShouldNegotiate(connection);
  });
}

void GstPeerConnection::close() {
  // Only the first call does anything; the exchange makes concurrent calls safe too.
  if (closed_.exchange(true)) return;
  std::map<std::uint64_t, SessionDescriptionCompletion> pending;
  bool iceClosed = false;
  {
    std::lock_guard lock(mutex_);
    pending.swap(pending_);
    // The ICE closed state is reported only if it was not already, while the signaling closed
    // state is always reported. Both are recorded so onStateNotified compares against them.
    iceClosed = delivered_.iceConnection == static_cast<int>(RTCIceConnectionState::closed);
    delivered_.signaling = static_cast<int>(RTCSignalingState::closed);
    delivered_.iceConnection = static_cast<int>(RTCIceConnectionState::closed);
  }
  // webrtcbin reports no closed state: the connection does.
  toDelegate([](RTCPeerConnectionDelegate& delegate, RTCPeerConnection& connection) {
    delegate.peerConnectionDidChangeSignalingState(connection, RTCSignalingState::closed);
  }, true);
  if (!iceClosed) {
    toDelegate([](RTCPeerConnectionDelegate& delegate, RTCPeerConnection& connection) {
      delegate.peerConnectionDidChangeIceConnectionState(connection, RTCIceConnectionState::closed);
    }, true);
  }
  // The completions taken out above each get the closed error; finish finds none of them any more.
  for (auto& [id, completion] : pending) {
    asio::post(executor_, [completion = std::move(completion)] { completion(std::nullopt, RTCError(kClosed)); });
  }
  // Posted without needsMedia, so a close before any media work builds nothing. Without inOrder it
  // runs ahead of work queued behind a caps wait.
  onMedia([](GstPeerConnection& self) {
    // A description waiting for caps, and the work behind it, end here: their completions have
    // been called above.
    if (self.capsWait_) {
      self.capsWait_->then = nullptr;
      self.waitingWork_.clear();
      self.endCapsWait(false);
    }
    {
      std::lock_guard lock(self.mutex_);
      self.receiving_.clear();
      self.received_.clear();
    }
    // media_ is left empty, so the destructor later has no pipeline to release.
    release(std::exchange(self.media_, Media{}));
  }, false, false);
}

// Teardown order: drop the sound outputs, take each branch off its video source, and release the
// pads the branches own. The signal handlers are disconnected (freeing their carried references)
// before the pipeline is set to NULL and released. An empty Media does nothing.
void GstPeerConnection::release(Media media) {
  if (!media.pipeline) return;
  media.soundOutputs.clear();
  for (auto& branch : media.branches) {
    if (branch.detach) branch.detach();
    if (branch.webrtcSink) gst_object_unref(branch.webrtcSink);
    if (branch.funnelPad) gst_object_unref(branch.funnelPad);
  }
  for (auto handler : media.handlers) g_signal_handler_disconnect(media.webrtc, handler);
  gst_element_set_state(media.pipeline, GST_STATE_NULL);
  gst_object_unref(media.pipeline);
  connectionMediaReleased();
}

}  // namespace platform::gst
