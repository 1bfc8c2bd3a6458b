#define GST_USE_UNSTABLE_API
#include "GstPeerConnection.h"

#include <algorithm>
#include <cstdlib>
#include <cctype>
#include <chrono>
#include <cmath>
#include <cstring>
#include <string_view>
#include <random>
#include <sstream>
#include <utility>

#include <asio/post.hpp>
#include <gst/app/gstappsink.h>
#include <gst/app/gstappsrc.h>
#include <gst/gst.h>
#include <gst/sdp/sdp.h>
#include <gst/webrtc/webrtc.h>
#include <nice/agent.h>

#include "GstEngine.h"
#include "GstFrames.h"
#include "GstSoundServer.h"
#include "IceServerUrls.h"

namespace platform::gst {
namespace {

constexpr const char* kAudioCaps =
    "application/x-rtp,media=audio,encoding-name=OPUS,payload=111,clock-rate=48000,encoding-params=(string)2";
constexpr const char* kVideoCaps = "application/x-rtp,media=video,encoding-name=VP8,payload=96,clock-rate=90000";
constexpr int kOpusPayload = 111;

// The payload type a codec is offered with.
int defaultPayload(const std::string& name) {
  if (name == kRTCVideoCodecH264Name) return 102;
  if (name == kRTCVideoCodecVp9Name) return 98;
  return 96;
}

// The GStreamer elements that encode and packetise a video codec, or an empty text.
std::string videoEncoder(const std::string& name, int payload) {
  const auto pt = std::to_string(payload);
  if (name == kRTCVideoCodecVp8Name) {
    return "vp8enc deadline=1 cpu-used=8 keyframe-max-dist=30 error-resilient=partitions ! rtpvp8pay pt=" + pt +
           " picture-id-mode=15-bit";
  }
  if (name == kRTCVideoCodecVp9Name) {
    return "vp9enc deadline=1 cpu-used=8 keyframe-max-dist=30 ! rtpvp9pay pt=" + pt + " picture-id-mode=15-bit";
  }
  if (name == kRTCVideoCodecH264Name) {
    return "openh264enc complexity=low gop-size=30 usage-type=camera ! video/x-h264,profile=constrained-baseline "
           "! h264parse ! rtph264pay pt=" + pt + " config-interval=-1 aggregate-mode=zero-latency";
  }
  return {};
}
const char* videoEncoderElement(const std::string& name) {
  if (name == kRTCVideoCodecVp8Name) return "vp8enc";
  if (name == kRTCVideoCodecVp9Name) return "vp9enc";
  if (name == kRTCVideoCodecH264Name) return "openh264enc";
  return nullptr;
}

const char* videoDecoderElement(const std::string& name) {
  if (name == kRTCVideoCodecVp8Name) return "vp8dec";
  if (name == kRTCVideoCodecVp9Name) return "vp9dec";
  if (name == kRTCVideoCodecH264Name) return "openh264dec";
  return nullptr;
}

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// A format parameter value, safe inside a caps text: letters, digits and a few signs only.
bool plainParameter(const std::string& text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == '.';
  });
}
constexpr const char* kClosed = "The peer connection is closed";

std::uint32_t randomSsrc() {
  static std::mutex mutex;
  static std::mt19937 generator{std::random_device{}()};
  std::lock_guard lock(mutex);
  return std::uniform_int_distribution<std::uint32_t>(1, 0x7fffffff)(generator);
}

// The weak reference a GStreamer callback carries, freed with the callback.
using WeakConnection = std::weak_ptr<GstPeerConnection>;
WeakConnection* carry(const std::shared_ptr<GstPeerConnection>& self) { return new WeakConnection(self); }
void dropCarried(gpointer data, GClosure* /*closure*/) { delete static_cast<WeakConnection*>(data); }
std::shared_ptr<GstPeerConnection> lockCarried(gpointer data) { return static_cast<WeakConnection*>(data)->lock(); }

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

constexpr const char* kMeterKey = "korveli-meter";

// The meter a level element reports to, kept with the element.
void attachMeter(GstElement* level, const std::shared_ptr<GstPeerConnection::Meter>& meter) {
  g_object_set_data_full(G_OBJECT(level), kMeterKey, new std::shared_ptr<GstPeerConnection::Meter>(meter),
                         [](gpointer data) { delete static_cast<std::shared_ptr<GstPeerConnection::Meter>*>(data); });
}

// A level element's report: its loudest channel's peak as a linear level from 0 to 32767.
void readLevel(GstMessage* message) {
  auto* slot = static_cast<std::shared_ptr<GstPeerConnection::Meter>*>(
      g_object_get_data(G_OBJECT(GST_MESSAGE_SRC(message)), kMeterKey));
  const GstStructure* structure = gst_message_get_structure(message);
  const GValue* peaks = structure ? gst_structure_get_value(structure, "peak") : nullptr;
  if (!slot || !peaks || !G_VALUE_HOLDS_BOXED(peaks)) return;
  double loudest = 0;
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  if (auto* array = static_cast<GValueArray*>(g_value_get_boxed(peaks))) {
    for (guint i = 0; i < array->n_values; ++i) {
      const double decibels = g_value_get_double(&array->values[i]);
      const double linear = std::isfinite(decibels) ? std::pow(10.0, decibels / 20.0) : 0.0;
      loudest = std::max(loudest, std::min(linear, 1.0));
    }
  }
  G_GNUC_END_IGNORE_DEPRECATIONS
  (*slot)->level.store(static_cast<int>(loudest * 32767.0));
}

GstBusSyncReply busMessage(GstBus* /*bus*/, GstMessage* message, gpointer /*data*/) {
  if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_ELEMENT && gst_message_has_name(message, "level")) {
    // Read here, on the streaming thread, and gone: a dropped message is the handler's to free.
    readLevel(message);
    gst_message_unref(message);
    return GST_BUS_DROP;
  }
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

std::vector<std::string> midsOf(const std::string& sdp) {
  std::vector<std::string> mids;
  std::istringstream lines(sdp);
  for (std::string line; std::getline(lines, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.rfind("m=", 0) == 0) mids.emplace_back();
    if (line.rfind("a=mid:", 0) == 0 && !mids.empty()) mids.back() = line.substr(6);
  }
  return mids;
}

std::string streamIdOf(const std::string& sdp) {
  std::istringstream lines(sdp);
  for (std::string line; std::getline(lines, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    for (const char* prefix : {"a=msid:", "msid:"}) {
      auto at = line.find(prefix);
      if (at == std::string::npos || (prefix[0] == 'm' && line.rfind("a=ssrc:", 0) != 0)) continue;
      auto rest = line.substr(at + std::char_traits<char>::length(prefix));
      auto space = rest.find(' ');
      auto id = rest.substr(0, space);
      if (!id.empty() && id != "-") return id;
    }
  }
  return "stream";
}

struct ElementRef {
  explicit ElementRef(GstElement* e) : element(e) {}
  ~ElementRef() { gst_object_unref(element); }
  ElementRef(const ElementRef&) = delete;
  ElementRef& operator=(const ElementRef&) = delete;
  GstElement* element;
};

// Pushes the frames of a local video track into its branch's appsrc. An encoder that takes only
// even sizes gets the picture without an odd last row or column.
void pushFrame(const std::shared_ptr<ElementRef>& source, const std::weak_ptr<RTCMediaStreamTrack>& weakTrack,
               GstPeerConnection::Meter& meter, bool evenSizes, const RTCVideoFrame& frame) {
  auto track = weakTrack.lock();
  if (!track || !track->isEnabled() || !frame.buffer()) return;
  auto i420 = frame.buffer()->toI420();
  if (!i420) return;
  const int sentWidth = evenSizes ? i420->width() & ~1 : i420->width();
  const int sentHeight = evenSizes ? i420->height() & ~1 : i420->height();
  GstBuffer* buffer = gstBufferFromI420(*i420, sentWidth, sentHeight);
  if (!buffer) return;
  meter.width.store(sentWidth);
  meter.height.store(sentHeight);
  auto* appsrc = GST_APP_SRC(source->element);
  GstCaps* current = gst_app_src_get_caps(appsrc);
  int width = 0;
  int height = 0;
  if (current) {
    auto* structure = gst_caps_get_structure(current, 0);
    gst_structure_get_int(structure, "width", &width);
    gst_structure_get_int(structure, "height", &height);
    gst_caps_unref(current);
  }
  if (width != sentWidth || height != sentHeight) {
    GstCaps* caps = gst_caps_new_simple("video/x-raw", "format", G_TYPE_STRING, "I420", "width", G_TYPE_INT, sentWidth,
                                        "height", G_TYPE_INT, sentHeight, "framerate", GST_TYPE_FRACTION, 0, 1, nullptr);
    gst_app_src_set_caps(appsrc, caps);
    gst_caps_unref(caps);
  }
  gst_app_src_push_buffer(appsrc, buffer);
}

// A call's audio input and output: the sound server's default input and output (chosen by the
// client library, PULSE_SOURCE and PULSE_SINK included), or a quiet tone and a sink that only
// measures. The pipeline keeps the system clock. The input reads in 10 ms periods from a ring of
// 200 ms (room for a busy machine); the output's ring of 60 ms bounds the delay, so that muting
// and a hold are heard at once.
constexpr const char* kSoundServerInput =
    "pulsesrc provide-clock=false buffer-time=200000 latency-time=10000 ! audioconvert ! audioresample "
    "! audio/x-raw,rate=48000,channels=1";
constexpr const char* kToneInput = "audiotestsrc is-live=true wave=sine freq=440 volume=0.05 samplesperbuffer=960";
constexpr const char* kSoundServerOutput =
    "audioconvert ! audioresample ! pulsesink name=sink provide-clock=false buffer-time=60000 "
    "latency-time=10000";
constexpr const char* kMeasuringOutput = "fakesink name=sink sync=false";

// A disabled local audio track sends silence.
GstPadProbeReturn muteProbe(GstPad* pad, GstPadProbeInfo* /*info*/, gpointer data) {
  auto track = static_cast<std::weak_ptr<RTCMediaStreamTrack>*>(data)->lock();
  GstElement* volume = gst_pad_get_parent_element(pad);
  if (volume) {
    gboolean muted = FALSE;
    g_object_get(volume, "mute", &muted, nullptr);
    const bool wanted = !track || !track->isEnabled();
    if (static_cast<bool>(muted) != wanted) g_object_set(volume, "mute", wanted ? TRUE : FALSE, nullptr);
    gst_object_unref(volume);
  }
  return GST_PAD_PROBE_OK;
}
void dropWeakTrack(gpointer data) { delete static_cast<std::weak_ptr<RTCMediaStreamTrack>*>(data); }

// Calls `probe` with the track, held weakly, for every buffer through `element`'s pad.
void probeBuffers(GstElement* element, const char* padName, GstPadProbeCallback probe,
                  const std::shared_ptr<RTCMediaStreamTrack>& track) {
  GstPad* pad = gst_element_get_static_pad(element, padName);
  gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_BUFFER, probe, new std::weak_ptr<RTCMediaStreamTrack>(track),
                    dropWeakTrack);
  gst_object_unref(pad);
}

// Counts what a closed valve holds back.
GstPadProbeReturn heldProbe(GstPad* pad, GstPadProbeInfo* /*info*/, gpointer data) {
  GstElement* valve = gst_pad_get_parent_element(pad);
  if (!valve) return GST_PAD_PROBE_OK;
  gboolean drop = FALSE;
  g_object_get(valve, "drop", &drop, nullptr);
  gst_object_unref(valve);
  if (drop) (*static_cast<std::shared_ptr<GstPeerConnection::Meter>*>(data))->held.fetch_add(1);
  return GST_PAD_PROBE_OK;
}
void dropMeter(gpointer data) { delete static_cast<std::shared_ptr<GstPeerConnection::Meter>*>(data); }

void setValve(GstElement* bin, bool open) {
  if (GstElement* valve = gst_bin_get_by_name(GST_BIN(bin), "gate")) {
    g_object_set(valve, "drop", open ? FALSE : TRUE, nullptr);
    gst_object_unref(valve);
  }
}

// A remote video track and the meter of its stream, for the decoded pictures.
struct ReceiveTap {
  std::weak_ptr<RTCMediaStreamTrack> track;
  std::shared_ptr<GstPeerConnection::Meter> meter;
};
void dropReceiveTap(gpointer data) { delete static_cast<ReceiveTap*>(data); }

// The remote track a receiver has from its transceiver's creation.
std::shared_ptr<RTCMediaStreamTrack> receiverTrack(bool video, std::string id) {
  if (video) return std::make_shared<RTCVideoTrack>(nullptr, std::move(id));
  return std::make_shared<RTCAudioTrack>(nullptr, std::move(id));
}

// Remote audio: each decoded buffer counts as played.
GstPadProbeReturn playedProbe(GstPad* /*pad*/, GstPadProbeInfo* /*info*/, gpointer data) {
  auto track = static_cast<std::weak_ptr<RTCMediaStreamTrack>*>(data)->lock();
  if (auto* audio = dynamic_cast<RTCAudioTrack*>(track.get())) audio->didPlayBuffer();
  return GST_PAD_PROBE_OK;
}

// Remote video: each decoded picture goes to the track's renderers, on this streaming thread.
GstFlowReturn newSample(GstAppSink* sink, gpointer data) {
  GstSample* sample = gst_app_sink_pull_sample(sink);
  if (!sample) return GST_FLOW_OK;
  auto* tap = static_cast<ReceiveTap*>(data);
  auto track = std::dynamic_pointer_cast<RTCVideoTrack>(tap->track.lock());
  if (auto i420 = track ? i420FromSample(sample) : nullptr) {
    tap->meter->width.store(i420->width());
    tap->meter->height.store(i420->height());
    const auto pts = GST_BUFFER_PTS(gst_sample_get_buffer(sample));
    track->deliverFrame(RTCVideoFrame(i420, RTCVideoRotation::rotation0,
                                      GST_CLOCK_TIME_IS_VALID(pts) ? static_cast<std::int64_t>(pts) : 0));
  }
  gst_sample_unref(sample);
  return GST_FLOW_OK;
}

}  // namespace

GstPeerConnection::GstPeerConnection(asio::any_io_executor executor, std::weak_ptr<RTCPeerConnectionDelegate> delegate,
                                     std::shared_ptr<const RTCVideoEncoderFactory> encoderFactory)
    : executor_(std::move(executor)),
      logger_("RTCPeerConnection"),
      encoderFactory_(std::move(encoderFactory)),
      delegate_(std::move(delegate)) {}

std::shared_ptr<GstPeerConnection> GstPeerConnection::make(const RTCConfiguration& configuration,
                                                           std::weak_ptr<RTCPeerConnectionDelegate> delegate,
                                                           asio::any_io_executor executor,
                                                           std::shared_ptr<const RTCVideoEncoderFactory> encoderFactory) {
  std::shared_ptr<GstPeerConnection> self(
      new GstPeerConnection(std::move(executor), std::move(delegate), std::move(encoderFactory)));
  // The pipeline is built by the first operation that needs media (see onMedia).
  self->configuration_ = configuration;
  return self;
}

GstPeerConnection::~GstPeerConnection() {
  // Dropped without close: the media still goes, on the media thread.
  auto probes = capsWait_ ? std::move(capsWait_->probes) : decltype(CapsWait::probes){};
  if (media_.pipeline || !probes.empty()) {
    asio::post(mediaExecutor().executor(), [media = std::move(media_), probes = std::move(probes)]() mutable {
      for (auto [pad, probe] : probes) {
        gst_pad_remove_probe(pad, probe);
        gst_object_unref(pad);
      }
      release(std::move(media));
    });
  }
}

void GstPeerConnection::onMedia(std::function<void(GstPeerConnection&)> work, bool needsMedia, bool inOrder) {
  asio::post(mediaExecutor().executor(), [weak = weak_from_this(), work = std::move(work), needsMedia, inOrder]() mutable {
    auto self = weak.lock();
    if (!self) return;
    if (needsMedia && !self->buildTried_) {
      self->buildTried_ = true;
      self->build();
    }
    if (inOrder && self->capsWait_) return self->waitingWork_.push_back(std::move(work));
    work(*self);
  });
}

void GstPeerConnection::toDelegate(std::function<void(RTCPeerConnectionDelegate&, RTCPeerConnection&)> event,
                                   bool closing) {
  asio::post(executor_, [weak = weak_from_this(), event = std::move(event), closing] {
    auto self = weak.lock();
    if (!self || (self->closed_.load() && !closing)) return;
    if (auto delegate = self->delegate()) event(*delegate, *self);
  });
}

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
  connectionMediaCreated();
  countPipeline(pipeline);
  GstBus* bus = gst_pipeline_get_bus(GST_PIPELINE(pipeline));
  gst_bus_set_sync_handler(bus, busMessage, nullptr, nullptr);
  gst_object_unref(bus);
  // "balanced" is not implemented and "max-bundle" writes a zero port on every media line but
  // the first, which reads as media switched off: bundle the compatible way.
  gst_util_set_object_arg(G_OBJECT(webrtc), "bundle-policy", "max-compat");
  gst_bin_add(GST_BIN(pipeline), webrtc);
  media_.pipeline = pipeline;
  media_.webrtc = webrtc;

  GObject* ice = nullptr;
  g_object_get(webrtc, "ice-agent", &ice, nullptr);
  if (ice) {
    g_object_set(ice, "ice-tcp",
                 configuration.tcpCandidatePolicy() == RTCTcpCandidatePolicy::enabled ? TRUE : FALSE, nullptr);
    NiceAgent* agent = nullptr;
    g_object_get(ice, "agent", &agent, nullptr);
    if (agent) {
      g_object_set(agent, "upnp", FALSE, nullptr);
      for (const auto& text : configuration.localAddresses()) {
        NiceAddress address;
        nice_address_init(&address);
        if (nice_address_set_from_string(&address, text.c_str())) {
          nice_agent_add_local_address(agent, &address);
        } else {
          logger_.warning("Local address not used: " + text);
        }
      }
      g_object_unref(agent);
    }
    g_object_unref(ice);
  }
  applyIceServers(configuration);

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

void GstPeerConnection::applyIceServers(const RTCConfiguration& configuration) {
  if (!media_.webrtc) return;
  auto urls = iceServerUrls(configuration.iceServers());
  if (urls.stunServer) g_object_set(media_.webrtc, "stun-server", urls.stunServer->c_str(), nullptr);
  for (std::size_t i = 0; i < urls.turnServers.size(); ++i) {
    gboolean added = FALSE;
    g_signal_emit_by_name(media_.webrtc, "add-turn-server", urls.turnServers[i].c_str(), &added);
    if (!added) logger_.warning("TURN server not used: " + urls.turnHosts[i]);
  }
  for (const auto& url : urls.unused) logger_.warning("ICE server not used: " + url);
}

std::shared_ptr<RTCRtpSender> GstPeerConnection::addTrack(const std::shared_ptr<RTCMediaStreamTrack>& track,
                                                          const std::vector<std::string>& streamIds) {
  if (!track || closed_.load()) return nullptr;
  const bool video = track->kind() == kRTCMediaStreamTrackKindVideo;
  const auto mediaType = video ? RTCRtpMediaType::video : RTCRtpMediaType::audio;
  std::shared_ptr<RTCRtpTransceiver> transceiver;
  {
    // A line whose track was removed takes the new one: its media line and sending branch stay.
    std::lock_guard lock(mutex_);
    for (const auto& candidate : transceivers_) {
      if (candidate->mediaType() == mediaType && candidate->sender()->track() == nullptr && sendingLines_.count(candidate.get())) {
        transceiver = candidate;
        break;
      }
    }
  }
  // A track in no stream is written as in the stream "-".
  const std::string streamId = streamIds.empty() ? "-" : streamIds.front();
  if (transceiver) {
    {
      std::lock_guard lock(mutex_);
      streamIds_[transceiver.get()] = streamId;
    }
    transceiver->sender()->setTrack(track);
    transceiver->setDirection(directionOf(true, receives(transceiver->direction())));
    onMedia([transceiver, track](GstPeerConnection& self) { self.rebindBranch(transceiver, track); });
    return transceiver->sender();
  }
  auto sender = std::make_shared<RTCRtpSender>(track);
  {
    std::lock_guard lock(mutex_);
    auto remote = receiverTrack(video, "receiver" + std::to_string(++receiverTracks_));
    transceiver = std::make_shared<RTCRtpTransceiver>(video ? RTCRtpMediaType::video : RTCRtpMediaType::audio, sender,
                                                      std::make_shared<RTCRtpReceiver>(remote),
                                                      RTCRtpTransceiverDirection::sendRecv);
    transceivers_.push_back(transceiver);
    sendingLines_.insert(transceiver.get());
    streamIds_[transceiver.get()] = streamId;
  }
  onMedia([transceiver, track](GstPeerConnection& self) { self.attachSender(transceiver, track); });
  return sender;
}

void GstPeerConnection::rebindBranch(const std::shared_ptr<RTCRtpTransceiver>& transceiver,
                                     const std::shared_ptr<RTCMediaStreamTrack>& track) {
  for (auto& branch : media_.branches) {
    if (branch.transceiver != transceiver) continue;
    unbuildBranch(media_.pipeline, branch);
    branch.track = track;
    buildBranch(branch);
  }
}

void GstPeerConnection::attachSender(const std::shared_ptr<RTCRtpTransceiver>& transceiver,
                                     const std::shared_ptr<RTCMediaStreamTrack>& track) {
  if (!media_.pipeline) return;
  Branch branch;
  branch.transceiver = transceiver;
  branch.track = track;
  branch.ssrc = std::to_string(randomSsrc());
  branch.codec = preferredCodec(transceiver->mediaType() == RTCRtpMediaType::video);
  branch.webrtcSink = gst_element_request_pad_simple(media_.webrtc, "sink_%u");
  if (!branch.webrtcSink) return logger_.error("Sending branch not linked");
  GstWebRTCRTPTransceiver* gstTransceiver = nullptr;
  g_object_get(branch.webrtcSink, "transceiver", &gstTransceiver, nullptr);
  if (gstTransceiver) {
    g_object_set(gstTransceiver, "direction", GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_SENDRECV, nullptr);
    std::lock_guard lock(mutex_);
    byGstTransceiver_[gstTransceiver] = transceiver;
    gst_object_unref(gstTransceiver);
  }
  buildBranch(branch);
  media_.branches.push_back(std::move(branch));
}

GstPeerConnection::SendCodec GstPeerConnection::preferredCodec(bool video) const {
  if (!video) return {"OPUS", kOpusPayload, {}};
  if (encoderFactory_) {
    for (const auto& info : encoderFactory_->supportedCodecs()) {
      if (encodes(info.name())) return {info.name(), defaultPayload(info.name()), info.parameters()};
    }
  }
  return {kRTCVideoCodecVp8Name, defaultPayload(kRTCVideoCodecVp8Name), {}};
}

bool GstPeerConnection::encodes(const std::string& name) const {
  const char* element = videoEncoderElement(name);
  if (!element || !hasElement(element)) return false;
  if (!encoderFactory_) return name == kRTCVideoCodecVp8Name;
  for (const auto& info : encoderFactory_->supportedCodecs()) {
    if (info.name() == name) return encoderFactory_->createEncoder(info) != nullptr;
  }
  return false;
}

bool GstPeerConnection::decodes(const std::string& name) {
  const char* element = videoDecoderElement(name);
  return element && hasElement(element);
}

std::vector<SdpVideoCodec> GstPeerConnection::offeredVideoCodecs() const {
  std::vector<SdpVideoCodec> codecs;
  if (!encoderFactory_) return codecs;  // webrtcbin's own list: the one codec sent
  for (const auto& info : encoderFactory_->supportedCodecs()) {
    if (!encodes(info.name()) || !decodes(info.name())) continue;
    SdpVideoCodec codec{info.name(), defaultPayload(info.name()), info.parameters()};
    // OpenH264 sends constrained baseline only.
    if (info.name() == kRTCVideoCodecH264Name) {
      auto profile = codec.parameters.find("profile-level-id");
      if (profile != codec.parameters.end() && !equalsIgnoringCase(profile->second.substr(0, 2), "42")) continue;
    }
    if (std::none_of(codecs.begin(), codecs.end(),
                     [&](const auto& listed) { return sameVideoCodec(listed, codec.name, codec.parameters); })) {
      codecs.push_back(std::move(codec));
    }
  }
  return codecs;
}

void GstPeerConnection::buildBranch(Branch& branch) {
  const bool video = branch.transceiver->mediaType() == RTCRtpMediaType::video;
  const auto& codec = branch.codec;
  const auto pt = std::to_string(codec.payload);
  std::string caps = std::string("application/x-rtp,media=") + (video ? "video" : "audio") +
                     ",encoding-name=" + codec.name + ",payload=" + pt +
                     (video ? ",clock-rate=90000" : ",clock-rate=48000,encoding-params=(string)2");
  for (const auto& [key, value] : codec.parameters) caps += "," + key + "=(string)" + value;
  caps += ",ssrc=(uint)" + branch.ssrc;
  // The payloader's caps are fixed here, SSRC included, so that a description made before any
  // media has flowed already carries the "a=ssrc" and cname lines. An H264 payloader writes the
  // level its encoder chose and the stream's parameter sets: the agreed caps replace its own, so
  // that webrtcbin matches them with the other side's (the parameter sets go in band).
  std::string description =
      codec.receiveOnly ? "appsrc format=time is-live=true caps=\"" + caps + "\" ! capsfilter caps=\"" + caps + "\""
      : video ? "appsrc name=source format=time is-live=true do-timestamp=true max-bytes=2000000 block=false "
              "! videoconvert ! valve name=gate ! queue max-size-buffers=2 leaky=downstream ! " +
              videoEncoder(codec.name, codec.payload) +
              " ssrc=" + branch.ssrc + (codec.parameters.empty() ? "" : " ! capssetter replace=true caps=\"" + caps + "\"") +
                  " ! capsfilter caps=\"" + caps + "\""
            : std::string(useSoundServer() ? kSoundServerInput : kToneInput) +
              " ! volume name=mute ! level name=meter ! valve name=gate ! audioconvert ! audioresample ! opusenc ! rtpopuspay pt=" + pt + " ssrc=" + branch.ssrc +
              " ! capsfilter caps=\"" + caps + "\"";
  GError* error = nullptr;
  GstElement* bin = gst_parse_bin_from_description(description.c_str(), TRUE, &error);
  if (!bin) {
    logger_.error(std::string("Sending branch not made: ") + (error ? error->message : "unknown"));
    if (error) g_error_free(error);
    return;
  }
  gst_bin_add(GST_BIN(media_.pipeline), bin);
  branch.bin = bin;
  GstPad* source = gst_element_get_static_pad(bin, "src");
  if (!source || gst_pad_link(source, branch.webrtcSink) != GST_PAD_LINK_OK) logger_.error("Sending branch not linked");
  if (source) gst_object_unref(source);

  if (!video) {
    if (GstElement* volume = gst_bin_get_by_name(GST_BIN(bin), "mute")) {
      probeBuffers(volume, "src", muteProbe, branch.track);
      gst_object_unref(volume);
    }
  }
  if (GstElement* level = gst_bin_get_by_name(GST_BIN(bin), "meter")) {
    attachMeter(level, branch.meter);
    gst_object_unref(level);
  }
  if (GstElement* valve = gst_bin_get_by_name(GST_BIN(bin), "gate")) {
    GstPad* pad = gst_element_get_static_pad(valve, "sink");
    gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_BUFFER, heldProbe, new std::shared_ptr<Meter>(branch.meter), dropMeter);
    gst_object_unref(pad);
    gst_object_unref(valve);
  }
  openSendValve(branch);
  gst_element_sync_state_with_parent(bin);
  // The source's pictures come only now that the branch runs: the appsrc stamps each picture
  // with the running time when it takes it in, and before the branch has started it has no
  // base time yet (a picture would be stamped hours ahead, and webrtcbin would hold the line's
  // media back until then).
  if (video) attachVideoSource(branch);
}

void GstPeerConnection::attachVideoSource(Branch& branch) {
  auto videoTrack = std::dynamic_pointer_cast<RTCVideoTrack>(branch.track);
  GstElement* appsrc = gst_bin_get_by_name(GST_BIN(branch.bin), "source");
  if (!appsrc) return;
  if (!videoTrack || !videoTrack->source()) return gst_object_unref(appsrc);
  auto ref = std::make_shared<ElementRef>(appsrc);
  std::weak_ptr<RTCMediaStreamTrack> weakTrack = branch.track;
  // OpenH264 refuses an odd width or height (and the line would then send nothing).
  const bool evenSizes = branch.codec.name == kRTCVideoCodecH264Name;
  auto id = videoTrack->source()->addSink([ref, weakTrack, meter = branch.meter, evenSizes](const RTCVideoFrame& frame) {
    pushFrame(ref, weakTrack, *meter, evenSizes, frame);
  });
  branch.detach = [source = videoTrack->source(), id] { source->removeSink(id); };
}

// A line sends while the last exchange lets it and its sender has a track.
void GstPeerConnection::openSendValve(Branch& branch) {
  if (branch.bin) setValve(branch.bin, branch.negotiatedSend && branch.transceiver->sender()->track() != nullptr);
}

void GstPeerConnection::unbuildBranch(GstElement* pipeline, Branch& branch) {
  if (auto detach = std::exchange(branch.detach, nullptr)) detach();
  if (!branch.bin) return;
  // Until its line is negotiated webrtcbin holds the branch's streaming thread on its sink pad,
  // which the branch's stop would wait for: the flush lets it go.
  gst_pad_send_event(branch.webrtcSink, gst_event_new_flush_start());
  GstPad* source = gst_element_get_static_pad(branch.bin, "src");
  if (source) {
    gst_pad_unlink(source, branch.webrtcSink);
    gst_object_unref(source);
  }
  gst_element_set_state(branch.bin, GST_STATE_NULL);
  gst_bin_remove(GST_BIN(pipeline), branch.bin);
  branch.bin = nullptr;
  gst_pad_send_event(branch.webrtcSink, gst_event_new_flush_stop(TRUE));
}

std::vector<std::pair<GstPad*, int>> GstPeerConnection::conformBranches(const std::string& sdp) {
  // Each media line's first format the engine sends, in the description's order of preference.
  struct Line {
    bool video;
    std::vector<std::string> formats;
    std::map<std::string, std::string> names;
    std::map<std::string, std::map<std::string, std::string>> parameters;
  };
  std::vector<Line> lines;
  std::istringstream input(sdp);
  for (std::string line; std::getline(input, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.rfind("m=", 0) == 0) {
      std::istringstream fields(line.substr(2));
      std::string media, port, proto;
      fields >> media >> port >> proto;
      Line entry{media == "video", {}, {}, {}};
      for (std::string format; fields >> format;) entry.formats.push_back(format);
      lines.push_back(std::move(entry));
      // A line switched off (port 0) sends nothing: its branch stays as it is. Rebuilding it would
      // flush the bundle it shares with the lines that do send.
      if ((media != "video" && media != "audio") || port == "0") lines.back().formats.clear();
    } else if (!lines.empty() && line.rfind("a=rtpmap:", 0) == 0) {
      auto space = line.find(' ');
      if (space == std::string::npos) continue;
      auto name = line.substr(space + 1);
      lines.back().names[line.substr(9, space - 9)] = name.substr(0, name.find('/'));
    } else if (!lines.empty() && line.rfind("a=fmtp:", 0) == 0) {
      auto space = line.find(' ');
      if (space == std::string::npos) continue;
      auto& parameters = lines.back().parameters[line.substr(7, space - 7)];
      std::istringstream pairs(line.substr(space + 1));
      for (std::string pair; std::getline(pairs, pair, ';');) {
        while (!pair.empty() && pair.front() == ' ') pair.erase(0, 1);
        auto equals = pair.find('=');
        if (equals != std::string::npos) parameters[pair.substr(0, equals)] = pair.substr(equals + 1);
      }
    }
  }
  std::vector<std::pair<GstPad*, int>> rebuilt;
  std::vector<bool> taken(media_.branches.size(), false);
  refusedLines_.assign(lines.size(), false);
  for (std::size_t index = 0; index < lines.size(); ++index) {
    const auto& line = lines[index];
    std::optional<SendCodec> chosen;
    std::optional<SendCodec> receivable;  // the first video format only decoded here
    for (const auto& format : line.formats) {
      auto name = line.names.find(format);
      int payload = 0;
      try {
        payload = std::stoi(format);
      } catch (const std::exception&) {
        continue;
      }
      if (name == line.names.end() || payload < 0 || payload > 127) continue;
      auto parameters = line.parameters.count(format) ? line.parameters.at(format) : std::map<std::string, std::string>{};
      if (!std::all_of(parameters.begin(), parameters.end(),
                       [](const auto& entry) { return plainParameter(entry.first) && plainParameter(entry.second); })) {
        continue;
      }
      if (!line.video) {
        if (equalsIgnoringCase(name->second, "OPUS")) chosen = SendCodec{"OPUS", payload, {}};
      } else {
        std::string codec;
        for (const char* known : {kRTCVideoCodecH264Name, kRTCVideoCodecVp8Name, kRTCVideoCodecVp9Name}) {
          if (equalsIgnoringCase(name->second, known)) codec = known;
        }
        // A line sends a codec that is both sent and received here.
        if (codec.empty() || !decodes(codec)) continue;
        // Only the parameters that describe the stream; the rest stay with the description.
        std::erase_if(parameters, [](const auto& entry) {
          return entry.first != "profile-level-id" && entry.first != "packetization-mode" &&
                 entry.first != "level-asymmetry-allowed" && entry.first != "profile-id";
        });
        // OpenH264 sends constrained baseline in non-interleaved packets; a format without a
        // profile means baseline.
        bool sendable = encodes(codec);
        if (codec == kRTCVideoCodecH264Name) {
          auto profile = parameters.find("profile-level-id");
          sendable = sendable && parameters["packetization-mode"] == "1" &&
                     (profile == parameters.end() ||
                      (profile->second.size() == 6 && equalsIgnoringCase(profile->second.substr(0, 2), "42")));
          if (parameters["packetization-mode"].empty()) parameters.erase("packetization-mode");
        }
        if (!sendable) {
          if (!receivable) receivable = SendCodec{codec, payload, parameters, true};
          continue;
        }
        chosen = SendCodec{codec, payload, parameters};
      }
      if (chosen) break;
    }
    if (!chosen && line.video && !line.formats.empty()) {
      if (receivable) {
        logger_.info("No video format of the description can be sent from here: the video line only receives " +
                     receivable->name + " with payload type " + std::to_string(receivable->payload));
      } else {
        logger_.warning("No video format of the description can be sent or decoded here: the video line is refused");
        refusedLines_[index] = true;
      }
      chosen = receivable;
    }
    if (!chosen) continue;
    for (std::size_t i = 0; i < media_.branches.size(); ++i) {
      auto& branch = media_.branches[i];
      if (taken[i] || (branch.transceiver->mediaType() == RTCRtpMediaType::video) != line.video) continue;
      taken[i] = true;
      if (branch.codec == *chosen) break;
      if (!chosen->receiveOnly) {
        logger_.info("Sending " + chosen->name + " with payload type " + std::to_string(chosen->payload));
      }
      unbuildBranch(media_.pipeline, branch);
      branch.codec = *chosen;
      buildBranch(branch);
      rebuilt.emplace_back(branch.webrtcSink, chosen->payload);
      break;
    }
  }
  return rebuilt;
}

namespace {

int payloadOf(GstCaps* caps) {
  int payload = -1;
  if (caps && gst_caps_get_size(caps) > 0) gst_structure_get_int(gst_caps_get_structure(caps, 0), "payload", &payload);
  return payload;
}

// The payload type of the caps a pad holds now, or -1.
int currentPayload(GstPad* pad) {
  GstCaps* caps = gst_pad_get_current_caps(pad);
  const int payload = payloadOf(caps);
  if (caps) gst_caps_unref(caps);
  return payload;
}

struct CapsTarget {
  WeakConnection connection;
  std::uint64_t wait;
  int payload;
};
void dropCapsTarget(gpointer data) { delete static_cast<CapsTarget*>(data); }

// Seen on the inner side of webrtcbin's sink pad, so after webrtcbin has taken the caps in.
GstPadProbeReturn capsProbe(GstPad* pad, GstPadProbeInfo* info, gpointer data) {
  GstEvent* event = GST_PAD_PROBE_INFO_EVENT(info);
  if (!event || GST_EVENT_TYPE(event) != GST_EVENT_CAPS) return GST_PAD_PROBE_OK;
  GstCaps* caps = nullptr;
  gst_event_parse_caps(event, &caps);
  const auto* target = static_cast<CapsTarget*>(data);
  if (payloadOf(caps) != target->payload) return GST_PAD_PROBE_OK;
  asio::post(mediaExecutor().executor(), [weak = target->connection, wait = target->wait, pad] {
    if (auto self = weak.lock()) self->onCapsArrived(wait, pad);
  });
  return GST_PAD_PROBE_OK;
}

// How long a description waits for a rebuilt branch's caps: a branch whose track sends no
// pictures (local video off) has none to give.
constexpr auto kCapsWait = std::chrono::seconds(3);

}  // namespace

// webrtcbin answers from the caps its sink pad last received, so a description that rebuilt a
// branch goes on once the new branch's caps are there.
void GstPeerConnection::awaitCaps(const std::vector<std::pair<GstPad*, int>>& pads,
                                  std::function<void(GstPeerConnection&)> then) {
  CapsWait wait{++capsWaits_, {}, std::move(then), nullptr};
  for (const auto& [sink, payload] : pads) {
    GstPad* inner = GST_PAD(gst_proxy_pad_get_internal(GST_PROXY_PAD(sink)));
    if (!inner) continue;
    const auto probe = gst_pad_add_probe(inner, GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM, capsProbe,
                                         new CapsTarget{weak_from_this(), wait.id, payload}, dropCapsTarget);
    // The caps are stored on the inner pad before its probes see them: caps already there
    // have been taken in.
    if (currentPayload(inner) == payload) {
      gst_pad_remove_probe(inner, probe);
      gst_object_unref(inner);
      continue;
    }
    wait.probes.emplace_back(inner, probe);
  }
  if (wait.probes.empty()) return wait.then(*this);
  wait.timer = std::make_shared<asio::steady_timer>(mediaExecutor().context(), kCapsWait);
  wait.timer->async_wait([weak = weak_from_this(), timer = wait.timer, id = wait.id](const asio::error_code& error) {
    auto self = weak.lock();
    if (error || !self || !self->capsWait_ || self->capsWait_->id != id) return;
    self->endCapsWait(true);
  });
  capsWait_ = std::move(wait);
}

void GstPeerConnection::onCapsArrived(std::uint64_t wait, GstPad* pad) {
  if (!capsWait_ || capsWait_->id != wait) return;
  auto& probes = capsWait_->probes;
  for (auto it = probes.begin(); it != probes.end(); ++it) {
    if (it->first != pad) continue;
    gst_pad_remove_probe(it->first, it->second);
    gst_object_unref(it->first);
    probes.erase(it);
    break;
  }
  if (probes.empty()) endCapsWait(false);
}

// Ends the wait: the description goes on, then the work that waited behind it, in order, until
// one of them waits again.
void GstPeerConnection::endCapsWait(bool timedOut) {
  auto wait = std::move(*capsWait_);
  capsWait_.reset();
  for (auto [pad, probe] : wait.probes) {
    gst_pad_remove_probe(pad, probe);
    gst_object_unref(pad);
  }
  if (wait.timer) wait.timer->cancel();
  if (timedOut) logger_.warning("Sending branch rebuilt without pictures: the description goes on without its caps");
  if (wait.then) wait.then(*this);
  while (!capsWait_ && !waitingWork_.empty()) {
    auto work = std::move(waitingWork_.front());
    waitingWork_.pop_front();
    work(*this);
  }
}

bool GstPeerConnection::removeTrack(const std::shared_ptr<RTCRtpSender>& sender) {
  std::shared_ptr<RTCRtpTransceiver> transceiver;
  {
    std::lock_guard lock(mutex_);
    for (const auto& candidate : transceivers_) {
      if (candidate->sender() == sender) transceiver = candidate;
    }
  }
  if (!transceiver || !sender->track()) return false;
  sender->setTrack(nullptr);
  transceiver->setDirection(directionOf(false, receives(transceiver->direction())));
  // The branch and its media line stay; its valve closes at once, and the next exchange carries
  // the new direction.
  onMedia([transceiver](GstPeerConnection& self) {
    for (auto& branch : self.media_.branches) {
      if (branch.transceiver == transceiver) self.openSendValve(branch);
    }
  });
  return true;
}

std::vector<std::shared_ptr<RTCRtpTransceiver>> GstPeerConnection::transceivers() const {
  std::lock_guard lock(mutex_);
  return transceivers_;
}

std::optional<RTCSessionDescription> GstPeerConnection::localDescription() const {
  std::lock_guard lock(mutex_);
  return localDescription_;
}

std::shared_ptr<RTCRtpTransceiver> GstPeerConnection::ensureTransceiver(GstWebRTCRTPTransceiver* gstTransceiver,
                                                                        bool video) {
  std::lock_guard lock(mutex_);
  if (auto found = byGstTransceiver_.find(gstTransceiver); found != byGstTransceiver_.end()) return found->second;
  auto remote = receiverTrack(video, "receiver" + std::to_string(++receiverTracks_));
  auto transceiver = std::make_shared<RTCRtpTransceiver>(
      video ? RTCRtpMediaType::video : RTCRtpMediaType::audio, std::make_shared<RTCRtpSender>(nullptr),
      std::make_shared<RTCRtpReceiver>(remote), RTCRtpTransceiverDirection::recvOnly);
  byGstTransceiver_[gstTransceiver] = transceiver;
  transceivers_.push_back(transceiver);
  return transceiver;
}

void GstPeerConnection::addReceiveOnly(const RTCMediaConstraints& constraints) {
  for (bool video : {false, true}) {
    auto wanted = constraints.value(video ? kRTCMediaConstraintsOfferToReceiveVideo : kRTCMediaConstraintsOfferToReceiveAudio);
    if (wanted != std::string(kRTCMediaConstraintsValueTrue)) continue;
    bool present = false;
    {
      std::lock_guard lock(mutex_);
      for (const auto& transceiver : transceivers_) {
        present |= transceiver->mediaType() == (video ? RTCRtpMediaType::video : RTCRtpMediaType::audio);
      }
    }
    if (present) continue;
    GstCaps* caps = gst_caps_from_string(video ? kVideoCaps : kAudioCaps);
    GstWebRTCRTPTransceiver* gstTransceiver = nullptr;
    g_signal_emit_by_name(media_.webrtc, "add-transceiver", GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_RECVONLY, caps,
                          &gstTransceiver);
    gst_caps_unref(caps);
    if (gstTransceiver) {
      ensureTransceiver(gstTransceiver, video);
      gst_object_unref(gstTransceiver);
    }
  }
}

namespace {
struct PromiseContext {
  WeakConnection connection;
  std::uint64_t pending;
  bool offer;
};
void dropPromiseContext(gpointer data) { delete static_cast<PromiseContext*>(data); }

// The error a webrtcbin promise replied with, or an empty text.
std::string promiseError(GstPromise* promise) {
  if (gst_promise_wait(promise) != GST_PROMISE_RESULT_REPLIED) return "No reply";
  const GstStructure* reply = gst_promise_get_reply(promise);
  if (!reply) return {};
  GError* error = nullptr;
  if (gst_structure_has_field(reply, "error")) gst_structure_get(reply, "error", G_TYPE_ERROR, &error, nullptr);
  if (!error) return {};
  std::string text = error->message;
  g_error_free(error);
  return text.empty() ? "Unknown error" : text;
}
}  // namespace

RTCPeerConnection::SessionDescriptionCompletion GstPeerConnection::finishing(ErrorCompletion completion) {
  return [completion = std::move(completion)](std::optional<RTCSessionDescription>, std::optional<RTCError> error) {
    completion(std::move(error));
  };
}

void GstPeerConnection::offerAsync(const RTCMediaConstraints& constraints, SessionDescriptionCompletion completion) {
  const auto id = addPending(std::move(completion));
  if (id == 0) return;
  onMedia([constraints, id](GstPeerConnection& self) {
    if (!self.media_.webrtc) return self.finish(id, std::nullopt, "No media engine");
    self.describing_ = constraints;
    self.applyConstraints(constraints);
    self.addReceiveOnly(constraints);
    self.createDescription(true, id);
  });
}

void GstPeerConnection::answerAsync(const RTCMediaConstraints& constraints, SessionDescriptionCompletion completion) {
  const auto id = addPending(std::move(completion));
  if (id == 0) return;
  onMedia([constraints, id](GstPeerConnection& self) {
    if (!self.media_.webrtc) return self.finish(id, std::nullopt, "No media engine");
    self.describing_ = constraints;
    self.applyConstraints(constraints);
    self.createDescription(false, id);
  });
}

// "OfferToReceiveAudio" and "OfferToReceiveVideo" turn receiving on or off for every line of
// their kind; without them the directions stay as asked.
void GstPeerConnection::applyConstraints(const RTCMediaConstraints& constraints) {
  for (bool video : {false, true}) {
    auto wanted = constraints.value(video ? kRTCMediaConstraintsOfferToReceiveVideo : kRTCMediaConstraintsOfferToReceiveAudio);
    if (!wanted) continue;
    const bool receive = *wanted == kRTCMediaConstraintsValueTrue;
    if (!receive && *wanted != kRTCMediaConstraintsValueFalse) continue;
    std::lock_guard lock(mutex_);
    for (const auto& transceiver : transceivers_) {
      if (transceiver->mediaType() != (video ? RTCRtpMediaType::video : RTCRtpMediaType::audio)) continue;
      transceiver->setDirection(directionOf(sends(transceiver->direction()), receive));
    }
  }
}

// Our transceiver of each media line: by the line's index once webrtcbin has given it one, and
// the others in webrtcbin's order for the lines still free (a first offer's).
std::vector<std::shared_ptr<RTCRtpTransceiver>> GstPeerConnection::transceiversByLine(std::size_t lines) {
  std::vector<std::shared_ptr<RTCRtpTransceiver>> result(lines);
  GArray* list = nullptr;
  g_signal_emit_by_name(media_.webrtc, "get-transceivers", &list);
  if (!list) return result;
  std::vector<std::shared_ptr<RTCRtpTransceiver>> unplaced;
  {
    std::lock_guard lock(mutex_);
    for (guint i = 0; i < list->len; ++i) {
      auto* gstTransceiver = g_array_index(list, GstWebRTCRTPTransceiver*, i);
      guint index = G_MAXUINT;
      g_object_get(gstTransceiver, "mlineindex", &index, nullptr);
      auto found = byGstTransceiver_.find(gstTransceiver);
      auto ours = found == byGstTransceiver_.end() ? nullptr : found->second;
      if (index < lines) {
        result[index] = ours;
      } else {
        unplaced.push_back(ours);
      }
    }
  }
  g_array_unref(list);
  auto next = unplaced.begin();
  for (auto& entry : result) {
    if (!entry && next != unplaced.end()) entry = *next++;
  }
  return result;
}

// webrtcbin's description with each line's direction as asked: an offer's what the transceiver
// asks (no more than webrtcbin can do on that line), an answer's also no more than the offer
// allows.
std::string GstPeerConnection::withRequestedDirections(bool offer, const std::string& sdp) {
  const auto lines = sdpMediaLines(sdp);
  const auto transceivers = transceiversByLine(lines.size());
  written_.assign(lines.size(), std::nullopt);
  std::vector<std::optional<Direction>> directions(lines.size());
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (!lines[i].media) continue;
    written_[i] = lines[i].direction;
    if (!transceivers[i]) continue;
    auto direction = intersected(transceivers[i]->direction(), lines[i].direction);
    if (!offer && i < remoteDirections_.size()) direction = intersected(direction, reversed(remoteDirections_[i]));
    directions[i] = direction;
  }
  return withSdpDirections(sdp, directions);
}

// A description as webrtcbin is to see it: its transceivers keep their first directions (it
// refuses to change them), so every line carries what webrtcbin itself wrote (local) or both
// directions (remote); the valves do what the real directions ask. A line switched off (port 0)
// counts as inactive here, yet webrtcbin reads its direction too: it gets the same as the others,
// so that opening the line again later changes no direction of webrtcbin's.
std::string GstPeerConnection::forWebrtcbin(bool local, const std::string& sdp) {
  const auto lines = sdpMediaLines(sdp);
  auto& recorded = local ? localDirections_ : remoteDirections_;
  recorded.assign(lines.size(), Direction::inactive);
  std::vector<std::optional<Direction>> directions(lines.size());
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (!lines[i].media && !lines[i].rejected) continue;
    if (lines[i].media) recorded[i] = lines[i].direction;
    if (!local) {
      directions[i] = Direction::sendRecv;
    } else if (i < written_.size() && written_[i]) {
      directions[i] = written_[i];
    }
  }
  if (local) return withSdpDirections(sdp, directions);
  // webrtcbin takes one set of ICE credentials per bundle; the lines share the first line's
  // transport, and so do their candidates.
  {
    std::lock_guard lock(mutex_);
    remoteTransportLines_ = transportLines(sdp);
  }
  return withBundleCredentials(withSdpDirections(sdp, directions));
}

// After a completed exchange each line sends and receives what both sides agreed on.
void GstPeerConnection::applyNegotiatedDirections() {
  if (!media_.pipeline) return;
  const auto lines = std::min(localDirections_.size(), remoteDirections_.size());
  const auto transceivers = transceiversByLine(lines);
  for (std::size_t i = 0; i < lines; ++i) {
    if (!transceivers[i]) continue;
    const auto agreed = intersected(localDirections_[i], reversed(remoteDirections_[i]));
    for (auto& branch : media_.branches) {
      if (branch.transceiver != transceivers[i]) continue;
      branch.negotiatedSend = sends(agreed);
      openSendValve(branch);
    }
    std::lock_guard lock(mutex_);
    auto& receiving = receiving_[transceivers[i].get()];
    receiving.open = receives(agreed);
    for (auto* valve : receiving.valves) g_object_set(valve, "drop", receiving.open ? FALSE : TRUE, nullptr);
  }
}

void GstPeerConnection::createDescription(bool offer, std::uint64_t pending) {
  auto* context = new PromiseContext{weak_from_this(), pending, offer};
  GstPromise* promise = gst_promise_new_with_change_func(
      [](GstPromise* reply, gpointer data) {
        auto* carried = static_cast<PromiseContext*>(data);
        if (auto self = carried->connection.lock()) self->onDescriptionCreated(carried->offer, carried->pending, reply);
      },
      context, dropPromiseContext);
  g_signal_emit_by_name(media_.webrtc, offer ? "create-offer" : "create-answer", nullptr, promise);
  gst_promise_unref(promise);
}

void GstPeerConnection::onDescriptionCreated(bool offer, std::uint64_t pending, GstPromise* promise) {
  if (auto error = promiseError(promise); !error.empty()) return finish(pending, std::nullopt, error);
  const GstStructure* reply = gst_promise_get_reply(promise);
  GstWebRTCSessionDescription* description = nullptr;
  if (reply) {
    gst_structure_get(reply, offer ? "offer" : "answer", GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &description, nullptr);
  }
  if (!description) return finish(pending, std::nullopt, std::nullopt);  // no description and no error
  gchar* text = gst_sdp_message_as_text(description->sdp);
  std::string sdp = text;
  g_free(text);
  gst_webrtc_session_description_free(description);
  // The directions are written on the media thread, where the descriptions are set.
  onMedia([offer, pending, sdp = std::move(sdp)](GstPeerConnection& self) mutable {
    self.finishDescription(offer, pending, std::move(sdp));
  });
}

void GstPeerConnection::finishDescription(bool offer, std::uint64_t pending, std::string sdp) {
  if (!media_.webrtc) return finish(pending, std::nullopt, "No media engine");
  // A line of the remote offer that no transceiver of ours took has one of webrtcbin's now: it
  // answers as asked too, not as webrtcbin's receive-only default.
  syncTransceivers();
  applyConstraints(describing_);
  sdp = withRequestedDirections(offer, sdp);
  const auto lines = sdpMediaLines(sdp);
  const auto transceivers = transceiversByLine(lines.size());
  // An offer lists every video codec sent and received here; a line whose branch only gives
  // webrtcbin the format it receives does not send.
  if (offer) {
    if (const auto codecs = offeredVideoCodecs(); !codecs.empty()) {
      sdp = withVideoCodecs(sdp, std::vector<bool>(lines.size(), true), codecs);
    }
  }
  std::vector<std::optional<Direction>> receiveOnly(lines.size());
  for (std::size_t i = 0; i < lines.size(); ++i) {
    for (const auto& branch : media_.branches) {
      if (lines[i].media && transceivers[i] && branch.transceiver == transceivers[i] && branch.codec.receiveOnly) {
        receiveOnly[i] = directionOf(false, receives(lines[i].direction));
      }
    }
  }
  if (std::any_of(receiveOnly.begin(), receiveOnly.end(), [](const auto& direction) { return direction.has_value(); })) {
    sdp = withSdpDirections(sdp, receiveOnly);
  }
  if (!offer && std::find(refusedLines_.begin(), refusedLines_.end(), true) != refusedLines_.end()) {
    sdp = withRefusedLines(sdp, refusedLines_);
  }
  // Each sending line names its track and stream in place of webrtcbin's generated names.
  std::vector<std::optional<SdpStream>> streams(lines.size());
  {
    std::lock_guard lock(mutex_);
    for (std::size_t i = 0; i < lines.size(); ++i) {
      const auto track = transceivers[i] ? transceivers[i]->sender()->track() : nullptr;
      auto stream = transceivers[i] ? streamIds_.find(transceivers[i].get()) : streamIds_.end();
      if (!lines[i].media || !sends(lines[i].direction) || receiveOnly[i] || !track || stream == streamIds_.end()) {
        continue;
      }
      streams[i] = SdpStream{stream->second, track->trackId()};
    }
  }
  finish(pending, RTCSessionDescription(offer ? RTCSdpType::offer : RTCSdpType::answer, withLocalStreams(sdp, streams)),
         std::nullopt);
}

void GstPeerConnection::setLocalDescriptionAsync(const RTCSessionDescription& description, ErrorCompletion completion) {
  const auto id = addPending(finishing(std::move(completion)));
  if (id == 0) return;
  onMedia([description, id](GstPeerConnection& self) { self.setDescription(true, description, id); });
}

void GstPeerConnection::setRemoteDescriptionAsync(const RTCSessionDescription& description, ErrorCompletion completion) {
  const auto id = addPending(finishing(std::move(completion)));
  if (id == 0) return;
  onMedia([description, id](GstPeerConnection& self) { self.setDescription(false, description, id); });
}

namespace {
struct SetContext {
  WeakConnection connection;
  std::uint64_t pending;
  bool local;
  RTCSessionDescription description;
};
void dropSetContext(gpointer data) { delete static_cast<SetContext*>(data); }

// The description with at least one media line, or none.
GstSDPMessage* parsedSdp(const std::string& text) {
  GstSDPMessage* sdp = nullptr;
  gst_sdp_message_new(&sdp);
  if (gst_sdp_message_parse_buffer(reinterpret_cast<const guint8*>(text.data()), static_cast<guint>(text.size()),
                                   sdp) != GST_SDP_OK ||
      gst_sdp_message_medias_len(sdp) == 0) {
    gst_sdp_message_free(sdp);
    return nullptr;
  }
  return sdp;
}

GstWebRTCSDPType gstType(RTCSdpType type) {
  switch (type) {
    case RTCSdpType::offer: return GST_WEBRTC_SDP_TYPE_OFFER;
    case RTCSdpType::prAnswer: return GST_WEBRTC_SDP_TYPE_PRANSWER;
    case RTCSdpType::answer: return GST_WEBRTC_SDP_TYPE_ANSWER;
    case RTCSdpType::rollback: return GST_WEBRTC_SDP_TYPE_ROLLBACK;
  }
  return GST_WEBRTC_SDP_TYPE_OFFER;
}
}  // namespace

void GstPeerConnection::setDescription(bool local, const RTCSessionDescription& description, std::uint64_t pending) {
  if (!media_.webrtc) return finish(pending, std::nullopt, "No media engine");
  const auto text =
      description.type() == RTCSdpType::rollback ? description.sdp() : forWebrtcbin(local, description.sdp());
  GstSDPMessage* sdp = parsedSdp(text);
  if (!sdp) return finish(pending, std::nullopt, "The session description cannot be parsed");
  gst_sdp_message_free(sdp);
  // webrtcbin carries the lines of one offer on one bundled transport only: an answer that
  // declines the bundle leaves lines without media, so the connection fails instead.
  if (!local && (description.type() == RTCSdpType::answer || description.type() == RTCSdpType::prAnswer)) {
    const auto lines = sdpMediaLines(description.sdp());
    const auto transports = transportLines(description.sdp());
    std::set<int> used;
    for (std::size_t i = 0; i < lines.size() && i < transports.size(); ++i) {
      if (lines[i].media) used.insert(transports[i]);
    }
    if (used.size() > 1) {
      logger_.error("The answer declines bundling: its media lines would each need a transport of their own, "
                    "which this connection does not carry; the connection fails");
      {
        std::lock_guard lock(mutex_);
        delivered_.iceConnection = static_cast<int>(RTCIceConnectionState::failed);
      }
      toDelegate([](RTCPeerConnectionDelegate& delegate, RTCPeerConnection& connection) {
        delegate.peerConnectionDidChangeIceConnectionState(connection, RTCIceConnectionState::failed);
      });
      return finish(pending, std::nullopt, "The answer declines bundling");
    }
  }
  // A local offer lists what may be sent; the answers settle what is.
  const bool settles = description.type() != RTCSdpType::rollback && !(local && description.type() == RTCSdpType::offer);
  const auto rebuilt = settles ? conformBranches(description.sdp()) : std::vector<std::pair<GstPad*, int>>{};
  auto emit = [local, description, pending, text](GstPeerConnection& self) {
    self.emitDescription(local, description, pending, text);
  };
  if (rebuilt.empty()) return emit(*this);
  awaitCaps(rebuilt, std::move(emit));
}

void GstPeerConnection::emitDescription(bool local, const RTCSessionDescription& description, std::uint64_t pending,
                                        const std::string& text) {
  if (!media_.webrtc) return finish(pending, std::nullopt, "No media engine");
  GstSDPMessage* sdp = parsedSdp(text);
  if (!sdp) return finish(pending, std::nullopt, "The session description cannot be parsed");
  GstWebRTCSessionDescription* gstDescription = gst_webrtc_session_description_new(gstType(description.type()), sdp);
  if (local && description.type() != RTCSdpType::rollback) {
    // webrtcbin gathers as soon as it has the description, before its reply: the candidates it
    // finds then already name their line.
    std::lock_guard lock(mutex_);
    localMids_ = midsOf(description.sdp());
  }
  auto* context = new SetContext{weak_from_this(), pending, local, description};
  GstPromise* promise = gst_promise_new_with_change_func(
      [](GstPromise* reply, gpointer data) {
        auto* carried = static_cast<SetContext*>(data);
        if (auto self = carried->connection.lock()) {
          self->onDescriptionSet(carried->local, carried->description, carried->pending, reply);
        }
      },
      context, dropSetContext);
  g_signal_emit_by_name(media_.webrtc, local ? "set-local-description" : "set-remote-description", gstDescription,
                        promise);
  gst_promise_unref(promise);
  gst_webrtc_session_description_free(gstDescription);
}

void GstPeerConnection::onDescriptionSet(bool local, const RTCSessionDescription& description, std::uint64_t pending,
                                         GstPromise* promise) {
  auto error = promiseError(promise);
  // Back on the media thread: webrtcbin is not to be called from its own reply.
  onMedia([local, description, pending, error](GstPeerConnection& self) {
    if (!error.empty()) return self.finish(pending, std::nullopt, error);
    {
      std::lock_guard lock(self.mutex_);
      self.described_ = true;
      if (local) {
        self.localDescription_ = description;
        self.localMids_ = midsOf(description.sdp());
      } else {
        self.remoteMids_ = midsOf(description.sdp());
        self.remoteStreamId_ = streamIdOf(description.sdp());
      }
    }
    self.syncTransceivers();
    if (description.type() == RTCSdpType::answer || description.type() == RTCSdpType::prAnswer) {
      self.applyNegotiatedDirections();
      self.keepAgreedCodecs(description.sdp());
    }
    self.finish(pending, std::nullopt, std::nullopt);
  });
}

void GstPeerConnection::syncTransceivers() {
  GArray* list = nullptr;
  g_signal_emit_by_name(media_.webrtc, "get-transceivers", &list);
  if (!list) return;
  for (guint i = 0; i < list->len; ++i) {
    auto* gstTransceiver = g_array_index(list, GstWebRTCRTPTransceiver*, i);
    GstWebRTCKind kind = GST_WEBRTC_KIND_UNKNOWN;
    gchar* mid = nullptr;
    g_object_get(gstTransceiver, "kind", &kind, "mid", &mid, nullptr);
    auto transceiver = ensureTransceiver(gstTransceiver, kind == GST_WEBRTC_KIND_VIDEO);
    if (mid) {
      transceiver->setMid(mid);
      g_free(mid);
    }
  }
  g_array_unref(list);
}

// A transceiver that webrtcbin made for a line of a remote offer has no codecs of its own: in a
// later offer webrtcbin takes them from whatever receives its media, which may name no single
// payload type, and then cannot make the offer. It keeps the codecs its line agreed on.
void GstPeerConnection::keepAgreedCodecs(const std::string& sdp) {
  GstSDPMessage* message = parsedSdp(sdp);
  if (!message) return;
  GArray* list = nullptr;
  g_signal_emit_by_name(media_.webrtc, "get-transceivers", &list);
  for (guint i = 0; list && i < list->len; ++i) {
    auto* gstTransceiver = g_array_index(list, GstWebRTCRTPTransceiver*, i);
    guint line = G_MAXUINT;
    GstCaps* preferred = nullptr;
    g_object_get(gstTransceiver, "mlineindex", &line, "codec-preferences", &preferred, nullptr);
    if (preferred) {
      gst_caps_unref(preferred);
      continue;
    }
    const bool sending = std::any_of(media_.branches.begin(), media_.branches.end(), [&](const Branch& branch) {
      GstWebRTCRTPTransceiver* linked = nullptr;
      if (branch.webrtcSink) g_object_get(branch.webrtcSink, "transceiver", &linked, nullptr);
      if (linked) gst_object_unref(linked);
      return linked == gstTransceiver;
    });
    if (sending || line >= gst_sdp_message_medias_len(message)) continue;
    const GstSDPMedia* media = gst_sdp_message_get_media(message, line);
    if (gst_sdp_media_get_port(media) == 0) continue;
    GstCaps* caps = gst_caps_new_empty();
    for (guint f = 0; f < gst_sdp_media_formats_len(media); ++f) {
      const int payload = std::atoi(gst_sdp_media_get_format(media, f));
      if (GstCaps* format = gst_sdp_media_get_caps_from_media(media, payload)) {
        gst_structure_set_name(gst_caps_get_structure(format, 0), "application/x-rtp");
        caps = gst_caps_merge(caps, format);
      }
    }
    if (!gst_caps_is_empty(caps)) g_object_set(gstTransceiver, "codec-preferences", caps, nullptr);
    gst_caps_unref(caps);
  }
  if (list) g_array_unref(list);
  gst_sdp_message_free(message);
}

void GstPeerConnection::addIceCandidateAsync(const RTCIceCandidate& candidate, ErrorCompletion completion) {
  const auto id = addPending(finishing(std::move(completion)));
  if (id == 0) return;
  onMedia([candidate, id](GstPeerConnection& self) {
    if (!self.media_.webrtc) return self.finish(id, std::nullopt, "No media engine");
    // The end of the candidates: nothing to hand over.
    if (candidate.sdp().empty() || candidate.sdp() == "a=end-of-candidates") {
      return self.finish(id, std::nullopt, std::nullopt);
    }
    if (!isCandidateLine(candidate.sdp())) return self.finish(id, std::nullopt, "The ICE candidate cannot be parsed");
    auto line = candidate.sdp().rfind("a=", 0) == 0 ? candidate.sdp().substr(2) : candidate.sdp();
    auto index = candidate.sdpMLineIndex();
    if (candidate.sdpMid()) {
      std::lock_guard lock(self.mutex_);
      for (std::size_t i = 0; i < self.remoteMids_.size(); ++i) {
        if (self.remoteMids_[i] == *candidate.sdpMid()) index = static_cast<std::int32_t>(i);
      }
    }
    if (index < 0) return self.finish(id, std::nullopt, "The ICE candidate names no media line");
    {
      std::lock_guard lock(self.mutex_);
      if (static_cast<std::size_t>(index) < self.remoteTransportLines_.size()) {
        index = self.remoteTransportLines_[static_cast<std::size_t>(index)];
      }
    }
    // webrtcbin reports nothing about an added candidate: handing it over is the success.
    g_signal_emit_by_name(self.media_.webrtc, "add-ice-candidate", static_cast<guint>(index), line.c_str());
    self.finish(id, std::nullopt, std::nullopt);
  });
}

namespace {

// One stream the statistics report on, taken on the media thread.
struct StatsStream {
  bool sent = false;
  bool video = false;
  std::uint32_t ssrc = 0;
  std::string trackId;
  std::string codec;
  std::shared_ptr<GstPeerConnection::Meter> meter;
};

// What webrtcbin lists of one RTP stream.
struct Listed {
  RtpCounts counts;
  std::string codecId;
};

std::int64_t integerField(const GstStructure* structure, const char* name) {
  const GValue* value = gst_structure_get_value(structure, name);
  if (!value) return 0;
  switch (G_VALUE_TYPE(value)) {
    case G_TYPE_INT: return g_value_get_int(value);
    case G_TYPE_UINT: return g_value_get_uint(value);
    case G_TYPE_INT64: return g_value_get_int64(value);
    case G_TYPE_UINT64: return static_cast<std::int64_t>(std::min<guint64>(g_value_get_uint64(value), INT64_MAX));
    default: return 0;
  }
}

// The sent and received RTP streams of webrtcbin's statistics by SSRC, and the clock rate of
// each codec entry (which tells audio from video where no branch names the stream).
struct GstStats {
  std::map<std::uint32_t, Listed> sent;
  std::map<std::uint32_t, Listed> received;
  std::map<std::string, int> clockRates;
};

GstStats readGstStats(const GstStructure* reply) {
  GstStats stats;
  if (!reply) return stats;
  const int fields = gst_structure_n_fields(reply);
  for (int i = 0; i < fields; ++i) {
    const char* id = gst_structure_nth_field_name(reply, i);
    const GValue* value = gst_structure_get_value(reply, id);
    if (!value || G_VALUE_TYPE(value) != GST_TYPE_STRUCTURE) continue;
    const GstStructure* entry = gst_value_get_structure(value);
    GstWebRTCStatsType type{};
    if (!gst_structure_get(entry, "type", GST_TYPE_WEBRTC_STATS_TYPE, &type, nullptr)) continue;
    const auto ssrc = static_cast<std::uint32_t>(integerField(entry, "ssrc"));
    const char* codecId = gst_structure_get_string(entry, "codec-id");
    if (type == GST_WEBRTC_STATS_OUTBOUND_RTP) {
      stats.sent[ssrc] = {{integerField(entry, "packets-sent"), integerField(entry, "bytes-sent"), 0}, codecId ? codecId : ""};
    } else if (type == GST_WEBRTC_STATS_INBOUND_RTP) {
      stats.received[ssrc] = {{integerField(entry, "packets-received"), integerField(entry, "bytes-received"),
                               std::max<std::int64_t>(integerField(entry, "packets-lost"), 0)},
                              codecId ? codecId : ""};
    } else if (type == GST_WEBRTC_STATS_CODEC) {
      stats.clockRates[id] = static_cast<int>(integerField(entry, "clock-rate"));
    }
  }
  return stats;
}

// The legacy "ssrc" reports: one per sent stream of ours and per received stream, each of the
// kind its branch or codec gives (webrtcbin's own "kind" is wrong once lines share a transport),
// with the stream's totals over the call.
std::vector<RTCLegacyStatsReport> legacyReports(const std::vector<StatsStream>& streams, const GstStats& stats,
                                                bool everyReceived, StreamTotals& totals) {
  const double now = static_cast<double>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                             std::chrono::system_clock::now().time_since_epoch())
                                             .count());
  std::vector<RTCLegacyStatsReport> reports;
  auto add = [&](const StatsStream& stream, const RtpCounts& counts) {
    std::map<std::string, std::string> values{
        {"ssrc", std::to_string(stream.ssrc)},
        {"mediaType", stream.video ? "video" : "audio"},
        {"transportId", "Channel-bundle"},
    };
    if (!stream.trackId.empty()) values["googTrackId"] = stream.trackId;
    if (!stream.codec.empty()) values["googCodecName"] = stream.codec;
    const auto& meter = stream.meter;
    if (stream.sent) {
      values["packetsSent"] = std::to_string(counts.packets);
      values["bytesSent"] = std::to_string(counts.bytes);
      if (stream.video) {
        values["googFrameWidthSent"] = std::to_string(meter ? meter->width.load() : 0);
        values["googFrameHeightSent"] = std::to_string(meter ? meter->height.load() : 0);
        values["framesHeld"] = std::to_string(meter ? meter->held.load() : 0);
      } else {
        // An input not measured yet (nothing reached its meter) has no level: it is not silent.
        if (const int level = meter ? meter->level.load() : -1; level >= 0) {
          values["audioInputLevel"] = std::to_string(level);
        }
      }
    } else {
      values["packetsReceived"] = std::to_string(counts.packets);
      values["bytesReceived"] = std::to_string(counts.bytes);
      values["packetsLost"] = std::to_string(counts.lost);
      if (stream.video) {
        values["googFrameWidthReceived"] = std::to_string(meter ? meter->width.load() : 0);
        values["googFrameHeightReceived"] = std::to_string(meter ? meter->height.load() : 0);
      } else {
        values["audioOutputLevel"] = std::to_string(meter ? std::max(meter->level.load(), 0) : 0);
      }
    }
    reports.emplace_back("ssrc", "ssrc_" + std::to_string(stream.ssrc) + (stream.sent ? "_send" : "_recv"), now,
                         std::move(values));
  };
  std::set<std::uint32_t> named;
  for (const auto& stream : streams) {
    const auto& table = stream.sent ? stats.sent : stats.received;
    auto found = table.find(stream.ssrc);
    add(stream, totals.update(stream.sent, stream.ssrc,
                              found == table.end() ? std::nullopt : std::optional<RtpCounts>(found->second.counts)));
    if (!stream.sent) named.insert(stream.ssrc);
  }
  if (!everyReceived) return reports;
  for (const auto& [ssrc, listed] : stats.received) {
    if (named.count(ssrc)) continue;
    auto rate = stats.clockRates.find(listed.codecId);
    if (rate == stats.clockRates.end() || (rate->second != 90000 && rate->second != 48000)) continue;
    add(StatsStream{false, rate->second == 90000, ssrc, {}, {}, nullptr}, totals.update(false, ssrc, listed.counts));
  }
  return reports;
}

struct StatsContext {
  asio::any_io_executor executor;
  std::shared_ptr<StreamTotals> totals;
  std::vector<StatsStream> streams;
  bool everyReceived = true;
  RTCPeerConnection::StatsCompletion completion;
  bool delivered = false;

  void deliver(std::vector<RTCLegacyStatsReport> reports) {
    if (std::exchange(delivered, true)) return;
    asio::post(executor, [completion = std::move(completion), reports = std::move(reports)]() mutable {
      completion(std::move(reports));
    });
  }
};

}  // namespace

void GstPeerConnection::statsForTrack(const std::shared_ptr<RTCMediaStreamTrack>& track, RTCStatsOutputLevel /*level*/,
                                      StatsCompletion completion) {
  // The completion is called once whatever happens: an empty list when the request cannot be
  // made or the connection goes first.
  auto shared = std::make_shared<StatsCompletion>(std::move(completion));
  auto deliverEmpty = [executor = executor_, shared] {
    asio::post(executor, [shared] { (*shared)({}); });
  };
  if (closed_.load()) return deliverEmpty();
  asio::post(mediaExecutor().executor(), [weak = weak_from_this(), track, shared, deliverEmpty] {
    auto self = weak.lock();
    if (!self || !self->media_.webrtc) return deliverEmpty();
    self->collectStats(track, [shared](std::vector<RTCLegacyStatsReport> reports) { (*shared)(std::move(reports)); });
  });
}

void GstPeerConnection::collectStats(const std::shared_ptr<RTCMediaStreamTrack>& track, StatsCompletion completion) {
  auto* context = new StatsContext{executor_, totals_, {}, track == nullptr, std::move(completion)};
  for (const auto& branch : media_.branches) {
    const bool video = branch.transceiver->mediaType() == RTCRtpMediaType::video;
    const auto sending = branch.transceiver->sender()->track();
    // A line that only receives has no stream going out.
    if ((track && sending != track) || branch.codec.receiveOnly) continue;
    context->streams.push_back({true, video, static_cast<std::uint32_t>(std::stoul(branch.ssrc)),
                                sending ? sending->trackId() : std::string(), branch.codec.name, branch.meter});
  }
  {
    std::lock_guard lock(mutex_);
    for (const auto& transceiver : transceivers_) {
      auto found = receiving_.find(transceiver.get());
      const auto& remote = transceiver->receiver()->track();
      if (found == receiving_.end() || (track && remote != track)) continue;
      for (const auto& [ssrc, meter] : found->second.meters) {
        context->streams.push_back({false, transceiver->mediaType() == RTCRtpMediaType::video, ssrc,
                                    remote ? remote->trackId() : std::string(), found->second.codecs[ssrc], meter});
      }
    }
  }
  GstPromise* promise = gst_promise_new_with_change_func(
      [](GstPromise* reply, gpointer data) {
        auto* carried = static_cast<StatsContext*>(data);
        GstStats stats;
        if (gst_promise_wait(reply) == GST_PROMISE_RESULT_REPLIED) stats = readGstStats(gst_promise_get_reply(reply));
        carried->deliver(legacyReports(carried->streams, stats, carried->everyReceived, *carried->totals));
      },
      context, [](gpointer data) {
        auto* carried = static_cast<StatsContext*>(data);
        carried->deliver({});  // never replied: the connection went first
        delete carried;
      });
  g_signal_emit_by_name(media_.webrtc, "get-stats", nullptr, promise);
  gst_promise_unref(promise);
}

void GstPeerConnection::close() {
  if (closed_.exchange(true)) return;
  std::map<std::uint64_t, SessionDescriptionCompletion> pending;
  bool iceClosed = false;
  {
    std::lock_guard lock(mutex_);
    pending.swap(pending_);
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
  for (auto& [id, completion] : pending) {
    asio::post(executor_, [completion = std::move(completion)] { completion(std::nullopt, RTCError(kClosed)); });
  }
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
    }
    release(std::exchange(self.media_, Media{}));
  }, false, false);
}

void GstPeerConnection::release(Media media) {
  if (!media.pipeline) return;
  for (auto& branch : media.branches) {
    if (branch.detach) branch.detach();
    if (branch.webrtcSink) gst_object_unref(branch.webrtcSink);
  }
  for (auto handler : media.handlers) g_signal_handler_disconnect(media.webrtc, handler);
  gst_element_set_state(media.pipeline, GST_STATE_NULL);
  gst_object_unref(media.pipeline);
  connectionMediaReleased();
}

void GstPeerConnection::onPadAdded(GstElement* webrtc, GstPad* pad) {
  if (GST_PAD_DIRECTION(pad) != GST_PAD_SRC) return;
  GstCaps* caps = gst_pad_get_current_caps(pad);
  if (!caps) caps = gst_pad_query_caps(pad, nullptr);
  const GstStructure* structure = gst_caps_get_structure(caps, 0);
  const char* media = structure ? gst_structure_get_string(structure, "media") : nullptr;
  const char* encoding = structure ? gst_structure_get_string(structure, "encoding-name") : nullptr;
  const bool video = media && std::string(media) == "video";
  const std::string codec = encoding ? encoding : "";
  guint ssrc = 0;
  if (structure) gst_structure_get_uint(structure, "ssrc", &ssrc);
  gst_caps_unref(caps);

  GstWebRTCRTPTransceiver* gstTransceiver = nullptr;
  g_object_get(pad, "transceiver", &gstTransceiver, nullptr);
  std::shared_ptr<RTCRtpTransceiver> transceiver;
  if (gstTransceiver) {
    transceiver = ensureTransceiver(gstTransceiver, video);
    gst_object_unref(gstTransceiver);
  }
  auto track = transceiver ? transceiver->receiver()->track() : nullptr;

  std::string description;
  if (video && codec == "VP8") {
    description = "queue ! valve name=gate ! rtpvp8depay request-keyframe=true ! vp8dec ! videoconvert ! video/x-raw,format=I420 "
                  "! appsink name=sink sync=false max-buffers=2 drop=true";
  } else if (video && codec == "H264") {
    description = "queue ! valve name=gate ! rtph264depay request-keyframe=true ! h264parse ! openh264dec ! videoconvert "
                  "! video/x-raw,format=I420 ! appsink name=sink sync=false max-buffers=2 drop=true";
  } else if (video && codec == "VP9") {
    description = "queue ! valve name=gate ! rtpvp9depay request-keyframe=true ! vp9dec ! videoconvert ! video/x-raw,format=I420 "
                  "! appsink name=sink sync=false max-buffers=2 drop=true";
  } else if (!video && codec == "OPUS") {
    description = std::string("queue ! valve name=gate ! rtpopusdepay ! opusdec ! level name=meter ! ") +
                  (useSoundServer() ? kSoundServerOutput : kMeasuringOutput);
  } else {
    logger_.warning("Received media not decoded: " + codec);
    description = "fakesink name=sink sync=false";
  }
  GstElement* bin = gst_parse_bin_from_description(description.c_str(), TRUE, nullptr);
  GstElement* pipeline = GST_ELEMENT(gst_element_get_parent(webrtc));
  if (!bin || !pipeline) {
    if (bin) gst_object_unref(bin);
    if (pipeline) gst_object_unref(pipeline);
    return;
  }
  gst_bin_add(GST_BIN(pipeline), bin);
  gst_object_unref(pipeline);
  auto meter = std::make_shared<Meter>();
  if (GstElement* level = gst_bin_get_by_name(GST_BIN(bin), "meter")) {
    attachMeter(level, meter);
    gst_object_unref(level);
  }
  if (transceiver) {
    // The valve starts as the last exchange left this transceiver's receiving.
    std::lock_guard lock(mutex_);
    auto& receiving = receiving_[transceiver.get()];
    receiving.meters[ssrc] = meter;
    receiving.codecs[ssrc] = codec;
    if (GstElement* valve = gst_bin_get_by_name(GST_BIN(bin), "gate")) {
      g_object_set(valve, "drop", receiving.open ? FALSE : TRUE, nullptr);
      receiving.valves.push_back(valve);
      gst_object_unref(valve);  // the pipeline keeps it
    }
  }
  if (GstElement* sink = gst_bin_get_by_name(GST_BIN(bin), "sink")) {
    if (track && video && GST_IS_APP_SINK(sink)) {
      GstAppSinkCallbacks callbacks{};
      callbacks.new_sample = newSample;
      gst_app_sink_set_callbacks(GST_APP_SINK(sink), &callbacks, new ReceiveTap{track, meter}, dropReceiveTap);
    } else if (track && !video) {
      probeBuffers(sink, "sink", playedProbe, track);
    }
    gst_object_unref(sink);
  }
  gst_element_sync_state_with_parent(bin);
  GstPad* input = gst_element_get_static_pad(bin, "sink");
  gst_pad_link(pad, input);
  gst_object_unref(input);

  if (!transceiver) return;
  bool announce = false;
  std::shared_ptr<RTCMediaStream> stream;
  {
    std::lock_guard lock(mutex_);
    if (!remoteStream_) {
      remoteStream_ = std::make_shared<RTCMediaStream>(remoteStreamId_);
      announce = true;
    }
    stream = remoteStream_;
  }
  if (auto videoTrack = std::dynamic_pointer_cast<RTCVideoTrack>(track)) stream->addVideoTrack(videoTrack);
  if (auto audioTrack = std::dynamic_pointer_cast<RTCAudioTrack>(track)) stream->addAudioTrack(audioTrack);
  if (announce) {
    toDelegate([stream](RTCPeerConnectionDelegate& delegate, RTCPeerConnection& connection) {
      delegate.peerConnectionDidAddStream(connection, stream);
    });
  }
  toDelegate([transceiver](RTCPeerConnectionDelegate& delegate, RTCPeerConnection& connection) {
    delegate.peerConnectionDidStartReceivingOnTransceiver(connection, transceiver);
  });
}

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

void GstPeerConnection::drainBus() {
  if (!media_.pipeline) return;
  GstBus* bus = gst_pipeline_get_bus(GST_PIPELINE(media_.pipeline));
  while (GstMessage* message = gst_bus_pop(bus)) gst_message_unref(message);
  gst_object_unref(bus);
}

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
    int signalingState = 0;
    switch (signaling) {
      case GST_WEBRTC_SIGNALING_STATE_STABLE: signalingState = 0; break;
      case GST_WEBRTC_SIGNALING_STATE_HAVE_LOCAL_OFFER: signalingState = 1; break;
      case GST_WEBRTC_SIGNALING_STATE_HAVE_LOCAL_PRANSWER: signalingState = 2; break;
      case GST_WEBRTC_SIGNALING_STATE_HAVE_REMOTE_OFFER: signalingState = 3; break;
      case GST_WEBRTC_SIGNALING_STATE_HAVE_REMOTE_PRANSWER: signalingState = 4; break;
      case GST_WEBRTC_SIGNALING_STATE_CLOSED: signalingState = 5; break;
    }
    Delivered changed{-1, -1, -1};
    {
      std::lock_guard lock(self.mutex_);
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

}  // namespace platform::gst
