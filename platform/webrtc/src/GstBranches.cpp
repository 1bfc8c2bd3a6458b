// The connection's sending and receiving branches: a sending branch per local track (its
// encoder and payloader, valve, mute and level probes), rebuilt when an exchange settles another
// payload format (GstCodecs.cpp), and a decoding branch per remote stream that webrtcbin adds.
#define GST_USE_UNSTABLE_API
#include "GstPeerConnection.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <chrono>
#include <mutex>
#include <random>
#include <sstream>
#include <string_view>
#include <utility>

#include <asio/post.hpp>
#include <gst/app/gstappsink.h>
#include <gst/app/gstappsrc.h>
#include <gst/base/gstbasesink.h>
#include <gst/gst.h>
#include <gst/rtp/gstrtpbuffer.h>
#include <gst/video/video.h>
#include <gst/webrtc/webrtc.h>

#include "GstEngine.h"
#include "GstFrames.h"
#include "GstSoundServer.h"

namespace platform::gst {
namespace {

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

std::uint32_t randomNumber(std::uint32_t from, std::uint32_t to) {
  static std::mutex mutex;
  static std::mt19937 generator{std::random_device{}()};
  std::lock_guard lock(mutex);
  return std::uniform_int_distribution<std::uint32_t>(from, to)(generator);
}

constexpr const char* kMeterKey = "korveli-meter";

// The meter a level element reports to, kept with the element.
void attachMeter(GstElement* level, const std::shared_ptr<GstPeerConnection::Meter>& meter) {
  g_object_set_data_full(G_OBJECT(level), kMeterKey, new std::shared_ptr<GstPeerConnection::Meter>(meter),
                         [](gpointer data) { delete static_cast<std::shared_ptr<GstPeerConnection::Meter>*>(data); });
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
// The sinks of the decoding branches play from the moment they are added (async=false): one
// that waited for a first buffer (a preroll) would wait for the pipeline to move it on to
// playing, which a pipeline never does again once any element of it has posted an error. So an
// error of one branch, a sending one say, stays that branch's.
// Such a sink's joining does not make the pipeline recalculate its latency either (a preroll
// would have), so the connection has it done: when the sink asks for it (an audio sink posts a
// LATENCY message once negotiated) and when the first buffer reaches the sink. Without it the
// sound server's sink, synchronised to the clock, keeps the latency of 0 set at the start and
// takes what the jitter buffer (webrtcbin's "latency", 200 ms) holds back as late: it drops and
// resyncs, and the other party is heard in pieces. The video and measuring sinks do not
// synchronise (sync=false): the latency does not change their timing.
constexpr const char* kSoundServerOutput =
    "audioconvert ! audioresample ! pulsesink name=sink provide-clock=false buffer-time=60000 "
    "latency-time=10000 async=false";
constexpr const char* kMeasuringOutput = "fakesink name=sink sync=false async=false";
constexpr const char* kPictureOutput =
    "videoconvert ! video/x-raw,format=I420 ! appsink name=sink sync=false async=false max-buffers=2 drop=true";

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

// Calls `probe` with `data` (freed by `drop`) for every buffer through `element`'s pad.
void probeBuffers(GstElement* element, const char* padName, GstPadProbeCallback probe, gpointer data,
                  GDestroyNotify drop) {
  GstPad* pad = gst_element_get_static_pad(element, padName);
  gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_BUFFER, probe, data, drop);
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

// A remote track and the meter of its stream, for the decoded pictures or audio.
struct ReceiveTap {
  std::weak_ptr<RTCMediaStreamTrack> track;
  std::shared_ptr<GstPeerConnection::Meter> meter;
};
void dropReceiveTap(gpointer data) { delete static_cast<ReceiveTap*>(data); }

// A caps query answered with whatever its asker would take (its filter), else any RTP.
GstPadProbeReturn answerAnyCaps(GstQuery* query) {
  if (!query || GST_QUERY_TYPE(query) != GST_QUERY_CAPS) return GST_PAD_PROBE_OK;
  GstCaps* filter = nullptr;
  gst_query_parse_caps(query, &filter);
  GstCaps* any = filter ? gst_caps_ref(filter) : gst_caps_new_empty_simple("application/x-rtp");
  gst_query_set_caps_result(query, any);
  gst_caps_unref(any);
  return GST_PAD_PROBE_HANDLED;
}

// What a decoding branch's input says it takes when webrtcbin asks before it answers an offer:
// any RTP. Each payload type of a stream comes on a pad of its own, and a codec agreed anew gets
// a decoding branch of its own when its pad comes; the codec a pad brings now does not limit
// what the line may carry next (as a new offer that takes another codec asks).
GstPadProbeReturn anyFormatProbe(GstPad* /*pad*/, GstPadProbeInfo* info, gpointer /*data*/) {
  return answerAnyCaps(GST_PAD_PROBE_INFO_QUERY(info));
}

// Links a pad of webrtcbin to an input of its own on the funnel at the head of a decoding branch.
void linkInput(GstElement* funnel, GstPad* pad) {
  GstPad* inner = gst_element_request_pad_simple(funnel, "sink_%u");
  auto* bin = GST_ELEMENT(gst_object_get_parent(GST_OBJECT(funnel)));
  if (inner && bin) {
    GstPad* input = gst_ghost_pad_new(nullptr, inner);
    gst_pad_add_probe(input, GST_PAD_PROBE_TYPE_QUERY_DOWNSTREAM, anyFormatProbe, nullptr, nullptr);
    gst_pad_set_active(input, TRUE);
    gst_element_add_pad(bin, input);
    gst_pad_link(pad, input);
  }
  if (inner) gst_object_unref(inner);
  if (bin) gst_object_unref(bin);
}

// The remote track a receiver has from its transceiver's creation.
std::shared_ptr<RTCMediaStreamTrack> receiverTrack(bool video, std::string id) {
  if (video) return std::make_shared<RTCVideoTrack>(nullptr, std::move(id));
  return std::make_shared<RTCAudioTrack>(nullptr, std::move(id));
}

// Remote audio: each decoded buffer that reaches the output counts as played.
GstPadProbeReturn playedProbe(GstPad* /*pad*/, GstPadProbeInfo* /*info*/, gpointer data) {
  auto* tap = static_cast<ReceiveTap*>(data);
  tap->meter->decoded.fetch_add(1);
  auto track = tap->track.lock();
  if (auto* audio = dynamic_cast<RTCAudioTrack*>(track.get())) audio->didPlayBuffer();
  return GST_PAD_PROBE_OK;
}

// A decoding branch's first buffer at its sink: the sink answers for its latency now.
GstPadProbeReturn joinedProbe(GstPad* /*pad*/, GstPadProbeInfo* /*info*/, gpointer data) {
  recalculateLatencyOf(*static_cast<WeakConnection*>(data));
  return GST_PAD_PROBE_REMOVE;
}

// Remote video: each decoded picture goes to the track's renderers, on this streaming thread.
GstFlowReturn newSample(GstAppSink* sink, gpointer data) {
  GstSample* sample = gst_app_sink_pull_sample(sink);
  if (!sample) return GST_FLOW_OK;
  auto* tap = static_cast<ReceiveTap*>(data);
  tap->meter->decoded.fetch_add(1);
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

// A line's stream goes on through its branch's rebuilds (the same SSRC, its numbering carried
// on): a rebuilt branch's new stream start stays out of webrtcbin, where it would clear the
// segment of the transport the line's bundle shares with the other lines.
GstPadProbeReturn keepFirstStreamStart(GstPad* pad, GstPadProbeInfo* info, gpointer /*data*/) {
  GstEvent* event = GST_PAD_PROBE_INFO_EVENT(info);
  if (!event || GST_EVENT_TYPE(event) != GST_EVENT_STREAM_START) return GST_PAD_PROBE_OK;
  GstEvent* first = gst_pad_get_sticky_event(pad, GST_EVENT_STREAM_START, 0);
  if (!first) return GST_PAD_PROBE_OK;
  gst_event_unref(first);
  return GST_PAD_PROBE_DROP;
}

// What a line lets into webrtcbin. Nothing until the line's DTLS transport has its keys:
// webrtcbin's transport holds a packet until then, and the streaming thread that brought it (for
// ever when ICE never connects), and with it the stream lock of the line's webrtcbin sink pad,
// which no caps, buffer or flush of a new branch would then pass. Once keyed, every packet, its
// sequence number the line's next: the line's stream goes on through its branches' rebuilds
// without a number repeated or skipped, whatever each payloader numbered.
struct LineOutput {
  GstWebRTCRTPTransceiver* transceiver;  // a reference
  GstElement* funnel;                    // a reference
  bool video;
  std::uint16_t next;
  bool keyed = false;  // the fields below the transceiver change under the pad's stream lock only
};
void dropLineOutput(gpointer data) {
  auto* line = static_cast<LineOutput*>(data);
  gst_object_unref(line->transceiver);
  gst_object_unref(line->funnel);
  delete line;
}

bool keysSet(GstWebRTCRTPTransceiver* transceiver) {
  GstWebRTCRTPSender* sender = nullptr;
  g_object_get(transceiver, "sender", &sender, nullptr);
  if (!sender) return false;
  GstWebRTCDTLSTransport* transport = nullptr;
  g_object_get(sender, "transport", &transport, nullptr);
  gst_object_unref(sender);
  if (!transport) return false;
  GstWebRTCDTLSTransportState state = GST_WEBRTC_DTLS_TRANSPORT_STATE_NEW;
  g_object_get(transport, "state", &state, nullptr);
  gst_object_unref(transport);
  // The DTLS connection sets the SRTP keys, which lets the transport's packets go, before it
  // reports itself connected.
  return state == GST_WEBRTC_DTLS_TRANSPORT_STATE_CONNECTED;
}

gboolean numberPacket(GstBuffer** buffer, guint /*index*/, gpointer data) {
  auto* line = static_cast<LineOutput*>(data);
  *buffer = gst_buffer_make_writable(*buffer);
  GstRTPBuffer rtp = GST_RTP_BUFFER_INIT;
  if (gst_rtp_buffer_map(*buffer, GST_MAP_WRITE, &rtp)) {
    gst_rtp_buffer_set_seq(&rtp, line->next++);
    gst_rtp_buffer_unmap(&rtp);
  }
  return TRUE;
}

// The line's first packets since its keys were set, whose pictures refer to none the other side
// has: the line's encoder starts again from a key frame. Sent from a thread of GStreamer's
// pool, as it waits for the encoder.
void requestKeyFrame(GstElement* funnel, gpointer /*data*/) {
  if (GstPad* output = gst_element_get_static_pad(funnel, "src")) {
    gst_pad_send_event(output, gst_video_event_new_upstream_force_key_unit(GST_CLOCK_TIME_NONE, TRUE, 0));
    gst_object_unref(output);
  }
}

GstPadProbeReturn lineOutputProbe(GstPad* /*pad*/, GstPadProbeInfo* info, gpointer data) {
  auto* line = static_cast<LineOutput*>(data);
  if (!line->keyed) {
    if (!keysSet(line->transceiver)) return GST_PAD_PROBE_DROP;
    line->keyed = true;
    if (line->video) gst_element_call_async(line->funnel, requestKeyFrame, nullptr, nullptr);
  }
  if (GST_PAD_PROBE_INFO_TYPE(info) & GST_PAD_PROBE_TYPE_BUFFER) {
    GstBuffer* buffer = GST_PAD_PROBE_INFO_BUFFER(info);
    numberPacket(&buffer, 0, line);
    GST_PAD_PROBE_INFO_DATA(info) = buffer;
  } else if (GST_PAD_PROBE_INFO_TYPE(info) & GST_PAD_PROBE_TYPE_BUFFER_LIST) {
    GstBufferList* list = gst_buffer_list_make_writable(GST_PAD_PROBE_INFO_BUFFER_LIST(info));
    gst_buffer_list_foreach(list, numberPacket, line);
    GST_PAD_PROBE_INFO_DATA(info) = list;
  }
  return GST_PAD_PROBE_PASS;
}

// Drops all that a build taken out of its line still sends. Until it has left the line's
// funnel, whose caps are those all its inputs take, it takes any: webrtcbin describes the line
// from the caps of the build that replaces it.
GstPadProbeReturn takenOutProbe(GstPad* /*pad*/, GstPadProbeInfo* info, gpointer data) {
  if (!(*static_cast<std::shared_ptr<std::atomic<bool>>*>(data))->load()) return GST_PAD_PROBE_OK;
  GstQuery* query = (GST_PAD_PROBE_INFO_TYPE(info) & GST_PAD_PROBE_TYPE_QUERY_UPSTREAM) ? GST_PAD_PROBE_INFO_QUERY(info)
                                                                                          : nullptr;
  return query ? answerAnyCaps(query) : GST_PAD_PROBE_DROP;
}
void dropTakenOut(gpointer data) { delete static_cast<std::shared_ptr<std::atomic<bool>>*>(data); }

// A build's caps go on to webrtcbin at once. The funnel would hold them back until the build's
// first buffer (it forwards a new input's events then), and webrtcbin describes the line from the
// caps it last received: a build that sends nothing yet (its video off) or ever (a line that only
// receives) would leave the caps of the build it replaced there.
GstPadProbeReturn capsAheadProbe(GstPad* pad, GstPadProbeInfo* info, gpointer data) {
  GstEvent* event = GST_PAD_PROBE_INFO_EVENT(info);
  if (!event || GST_EVENT_TYPE(event) != GST_EVENT_CAPS) return GST_PAD_PROBE_OK;
  if (GstPad* output = gst_element_get_static_pad(GST_ELEMENT(data), "src")) {
    GST_PAD_STREAM_LOCK(output);  // the funnel's own lock for what it forwards
    // A stream starts before it has caps: the line's first build's start goes first.
    GstEvent* started = gst_pad_get_sticky_event(output, GST_EVENT_STREAM_START, 0);
    if (started) {
      gst_event_unref(started);
    } else if (GstEvent* start = gst_pad_get_sticky_event(pad, GST_EVENT_STREAM_START, 0)) {
      gst_pad_push_event(output, start);
    }
    gst_pad_push_event(output, gst_event_ref(event));
    GST_PAD_STREAM_UNLOCK(output);
    gst_object_unref(output);
  }
  return GST_PAD_PROBE_OK;
}

// How long a description waits for a rebuilt branch's caps: a branch whose track sends no
// pictures (local video off) has none to give.
constexpr auto kCapsWait = std::chrono::seconds(3);

}  // namespace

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
    branch.track = track;
    rebuildBranch(branch);
  }
}

void GstPeerConnection::attachSender(const std::shared_ptr<RTCRtpTransceiver>& transceiver,
                                     const std::shared_ptr<RTCMediaStreamTrack>& track) {
  if (!media_.pipeline) return;
  Branch branch;
  branch.transceiver = transceiver;
  branch.track = track;
  const bool video = transceiver->mediaType() == RTCRtpMediaType::video;
  branch.ssrc = std::to_string(randomNumber(1, 0x7fffffff));
  branch.seqnumOffset = static_cast<std::uint16_t>(randomNumber(0, 0xffff));
  branch.timestampOffset = randomNumber(0, 0xffffffff);
  branch.codec = preferredCodec(video);
  branch.webrtcSink = gst_element_request_pad_simple(media_.webrtc, "sink_%u");
  GstWebRTCRTPTransceiver* gstTransceiver = nullptr;
  if (branch.webrtcSink) g_object_get(branch.webrtcSink, "transceiver", &gstTransceiver, nullptr);
  branch.funnel = gst_element_factory_make("funnel", nullptr);
  if (!gstTransceiver || !branch.funnel) {
    if (gstTransceiver) gst_object_unref(gstTransceiver);
    if (branch.funnel) gst_object_unref(branch.funnel);
    if (branch.webrtcSink) gst_object_unref(branch.webrtcSink);
    return logger_.error("Sending branch not linked");
  }
  gst_bin_add(GST_BIN(media_.pipeline), branch.funnel);
  GstPad* output = gst_element_get_static_pad(branch.funnel, "src");
  // webrtcbin describes a line from the caps its input offers: the funnel answers with those of
  // its inputs, not with the caps it last forwarded (which may be those of a build taken out).
  GST_OBJECT_FLAG_UNSET(output, GST_PAD_FLAG_FIXED_CAPS);
  GST_OBJECT_FLAG_SET(output, GST_PAD_FLAG_PROXY_CAPS);
  if (gst_pad_link(output, branch.webrtcSink) != GST_PAD_LINK_OK) logger_.error("Sending branch not linked");
  gst_object_unref(output);
  gst_element_sync_state_with_parent(branch.funnel);
  gst_pad_add_probe(branch.webrtcSink, GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM, keepFirstStreamStart, nullptr, nullptr);
  // A blocking probe, so that it sees each packet before webrtcbin's own block of a line not yet
  // negotiated holds it; it never blocks (it drops or passes).
  gst_pad_add_probe(branch.webrtcSink,
                    static_cast<GstPadProbeType>(GST_PAD_PROBE_TYPE_BLOCK | GST_PAD_PROBE_TYPE_BUFFER |
                                                 GST_PAD_PROBE_TYPE_BUFFER_LIST),
                    lineOutputProbe,
                    new LineOutput{GST_WEBRTC_RTP_TRANSCEIVER(gst_object_ref(gstTransceiver)),
                                   GST_ELEMENT(gst_object_ref(branch.funnel)), video, branch.seqnumOffset},
                    dropLineOutput);
  g_object_set(gstTransceiver, "direction", GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_SENDRECV, nullptr);
  {
    std::lock_guard lock(mutex_);
    byGstTransceiver_[gstTransceiver] = transceiver;
  }
  gst_object_unref(gstTransceiver);
  buildBranch(branch);
  media_.branches.push_back(std::move(branch));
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
  // Every build of the line stamps its timestamps with the same offset, so that they go on from
  // the build it replaces (SRTP and the other side's jitter buffer take a stream whose numbers
  // jump back or far ahead as replayed or lost); the line numbers the packets (LineOutput).
  const std::string numbering = " name=pay ssrc=" + branch.ssrc + " seqnum-offset=" + std::to_string(branch.seqnumOffset) +
                                " timestamp-offset=" + std::to_string(branch.timestampOffset);
  std::string description =
      codec.receiveOnly ? "appsrc format=time is-live=true caps=\"" + caps + "\" ! capsfilter caps=\"" + caps + "\""
      : video ? "appsrc name=source format=time is-live=true do-timestamp=true max-bytes=2000000 block=false "
              "! videoconvert ! valve name=gate ! queue max-size-buffers=2 leaky=downstream ! " +
              videoEncoder(codec.name, codec.payload) + numbering + (codec.parameters.empty() ? "" : " ! capssetter replace=true caps=\"" + caps + "\"") +
                  " ! capsfilter caps=\"" + caps + "\""
            : std::string(useSoundServer() ? kSoundServerInput : kToneInput) +
              " ! volume name=mute ! level name=meter ! valve name=gate ! audioconvert ! audioresample ! opusenc ! rtpopuspay pt=" + pt + numbering +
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
  branch.takenOut = std::make_shared<std::atomic<bool>>(false);
  branch.funnelPad = gst_element_request_pad_simple(branch.funnel, "sink_%u");
  GstPad* source = gst_element_get_static_pad(bin, "src");
  if (source) {
    gst_pad_add_probe(source,
                      static_cast<GstPadProbeType>(GST_PAD_PROBE_TYPE_DATA_DOWNSTREAM | GST_PAD_PROBE_TYPE_QUERY_UPSTREAM),
                      takenOutProbe,
                      new std::shared_ptr<std::atomic<bool>>(branch.takenOut), dropTakenOut);
    gst_pad_add_probe(source, GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM, capsAheadProbe, gst_object_ref(branch.funnel),
                      gst_object_unref);
  }
  if (!source || !branch.funnelPad || gst_pad_link(source, branch.funnelPad) != GST_PAD_LINK_OK) {
    logger_.error("Sending branch not linked");
  }
  if (source) gst_object_unref(source);

  if (!video) {
    if (GstElement* volume = gst_bin_get_by_name(GST_BIN(bin), "mute")) {
      probeBuffers(volume, "src", muteProbe, new std::weak_ptr<RTCMediaStreamTrack>(branch.track), dropWeakTrack);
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

GstPeerConnection::Retired GstPeerConnection::retireBranch(Branch& branch) {
  if (auto detach = std::exchange(branch.detach, nullptr)) detach();
  if (branch.takenOut) branch.takenOut->store(true);
  return {std::exchange(branch.bin, nullptr), std::exchange(branch.funnelPad, nullptr)};
}

namespace {

struct RetiredBuild {
  GstElement* pipeline;  // references, all three
  GstElement* funnel;
  GstPad* funnelPad;
};

// Runs on a thread of GStreamer's pool: the build's stop waits for its streaming threads. It
// stays linked until then, so that a buffer still on its way down meets its drop, not a pad
// linked to nothing (its source would post an error for that).
void stopBuild(GstElement* bin, gpointer data) {
  auto* retired = static_cast<RetiredBuild*>(data);
  gst_element_set_state(bin, GST_STATE_NULL);
  if (retired->funnelPad) {
    if (GstPad* source = gst_element_get_static_pad(bin, "src")) {
      gst_pad_unlink(source, retired->funnelPad);
      gst_object_unref(source);
    }
    gst_element_release_request_pad(retired->funnel, retired->funnelPad);
  }
  GstObject* parent = gst_object_get_parent(GST_OBJECT(bin));
  if (parent) {
    gst_bin_remove(GST_BIN(parent), bin);
    gst_object_unref(parent);
  }
}

void dropRetiredBuild(gpointer data) {
  auto* retired = static_cast<RetiredBuild*>(data);
  if (retired->funnelPad) gst_object_unref(retired->funnelPad);
  gst_object_unref(retired->funnel);
  gst_object_unref(retired->pipeline);
  delete retired;
}

}  // namespace

void GstPeerConnection::stopRetired(GstElement* pipeline, const Branch& branch, Retired retired) {
  if (!retired.bin) {
    if (retired.funnelPad) gst_object_unref(retired.funnelPad);
    return;
  }
  // The pipeline's own state changes leave it alone from now on.
  gst_element_set_locked_state(retired.bin, TRUE);
  gst_element_call_async(retired.bin, stopBuild,
                         new RetiredBuild{GST_ELEMENT(gst_object_ref(pipeline)),
                                          GST_ELEMENT(gst_object_ref(branch.funnel)), retired.funnelPad},
                         dropRetiredBuild);
}

// The new build joins the line's funnel before the old one leaves it: the funnel never runs out
// of inputs (which it would take as the end of the stream), and the media thread waits for
// neither build's streaming threads.
void GstPeerConnection::rebuildBranch(Branch& branch) {
  auto retired = retireBranch(branch);
  buildBranch(branch);
  stopRetired(media_.pipeline, branch, retired);
}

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
  bool soundServer = false;
  auto meter = std::make_shared<Meter>();
  if (video && codec == "VP8") {
    description = std::string("queue ! valve name=gate ! rtpvp8depay request-keyframe=true ! vp8dec ! ") + kPictureOutput;
  } else if (video && codec == "H264") {
    description =
        std::string("queue ! valve name=gate ! rtph264depay request-keyframe=true ! h264parse ! openh264dec ! ") +
        kPictureOutput;
  } else if (video && codec == "VP9") {
    description = std::string("queue ! valve name=gate ! rtpvp9depay request-keyframe=true ! vp9dec ! ") + kPictureOutput;
  } else if (!video && codec == "OPUS") {
    soundServer = useSoundServer();
    description = std::string("queue ! valve name=gate ! rtpopusdepay ! opusdec ! level name=meter ! ") +
                  (soundServer ? kSoundServerOutput : kMeasuringOutput);
  } else {
    logger_.warning("Received media not decoded: " + codec);
    description = kMeasuringOutput;
    meter->decodes = false;
  }
  // The pads of one stream share its meter, and those of one codec its decoding branch, through
  // the funnel at its head: webrtcbin adds a pad for each payload type a stream comes with and
  // keeps them all, so the stream goes on in the same branch and count when its payload type
  // changes, and when it changes back.
  GstElement* input = nullptr;
  if (transceiver) {
    std::lock_guard lock(mutex_);
    auto& receiving = receiving_[transceiver.get()];
    meter = receiving.meters.emplace(ssrc, meter).first->second;
    if (auto found = receiving.inputs.find({ssrc, codec}); found != receiving.inputs.end()) {
      input = GST_ELEMENT(gst_object_ref(found->second));
    }
  }
  if (input) {
    // Its track is in the stream and announced already.
    linkInput(input, pad);
    gst_object_unref(input);
    return;
  }
  description = "funnel name=input ! " + description;
  GstElement* bin = gst_parse_bin_from_description(description.c_str(), TRUE, nullptr);
  GstElement* pipeline = GST_ELEMENT(gst_element_get_parent(webrtc));
  if (!bin || !pipeline) {
    if (bin) gst_object_unref(bin);
    if (pipeline) gst_object_unref(pipeline);
    return;
  }
  gst_bin_add(GST_BIN(pipeline), bin);
  gst_object_unref(pipeline);
  if (GstElement* level = gst_bin_get_by_name(GST_BIN(bin), "meter")) {
    attachMeter(level, meter);
    gst_object_unref(level);
  }
  if (transceiver) {
    // The valve starts as the last exchange left this transceiver's receiving.
    std::lock_guard lock(mutex_);
    auto& receiving = receiving_[transceiver.get()];
    receiving.codecs[ssrc] = codec;
    if (GstElement* funnel = gst_bin_get_by_name(GST_BIN(bin), "input")) {
      receiving.inputs[{ssrc, codec}] = funnel;
      gst_object_unref(funnel);  // the pipeline keeps it
    }
    if (GstElement* valve = gst_bin_get_by_name(GST_BIN(bin), "gate")) {
      g_object_set(valve, "drop", receiving.open ? FALSE : TRUE, nullptr);
      receiving.valves.push_back(valve);
      gst_object_unref(valve);  // the pipeline keeps it
    }
  }
  if (GstElement* sink = gst_bin_get_by_name(GST_BIN(bin), "sink")) {
    probeBuffers(sink, "sink", joinedProbe, new WeakConnection(weak_from_this()), dropWeakConnection);
    if (soundServer) {
      std::shared_ptr<GstElement> output(GST_ELEMENT(gst_object_ref(sink)), gst_object_unref);
      onMedia([output](GstPeerConnection& self) {
        if (self.media_.pipeline) self.media_.soundOutputs.push_back({output});
      }, false, false);
    }
    if (track && video && GST_IS_APP_SINK(sink)) {
      GstAppSinkCallbacks callbacks{};
      callbacks.new_sample = newSample;
      gst_app_sink_set_callbacks(GST_APP_SINK(sink), &callbacks, new ReceiveTap{track, meter}, dropReceiveTap);
    } else if (track && !video) {
      probeBuffers(sink, "sink", playedProbe, new ReceiveTap{track, meter}, dropReceiveTap);
    }
    gst_object_unref(sink);
  }
  gst_element_sync_state_with_parent(bin);
  if (GstElement* funnel = gst_bin_get_by_name(GST_BIN(bin), "input")) {
    linkInput(funnel, pad);
    gst_object_unref(funnel);
  }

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
  // A track the stream holds already (a stream of its line that came back with another codec or
  // SSRC) starts nothing new.
  bool added = false;
  if (auto videoTrack = std::dynamic_pointer_cast<RTCVideoTrack>(track)) added = stream->addVideoTrack(videoTrack);
  if (auto audioTrack = std::dynamic_pointer_cast<RTCAudioTrack>(track)) added = stream->addAudioTrack(audioTrack);
  if (announce) {
    toDelegate([stream](RTCPeerConnectionDelegate& delegate, RTCPeerConnection& connection) {
      delegate.peerConnectionDidAddStream(connection, stream);
    });
  }
  if (!added) return;
  toDelegate([transceiver](RTCPeerConnectionDelegate& delegate, RTCPeerConnection& connection) {
    delegate.peerConnectionDidStartReceivingOnTransceiver(connection, transceiver);
  });
}

void recalculateLatencyOf(const WeakConnection& connection) {
  asio::post(mediaExecutor().executor(), [connection] {
    if (auto self = connection.lock()) self->recalculateLatency();
  });
}

// On the media thread, never on a streaming thread, and it waits on none: the latency query and
// the LATENCY event it sends are not serialised with the data, so no element takes its stream
// lock for them, and a sink busy with a buffer (or blocked on a full output) holds them up only
// for the moment its object lock is taken.
void GstPeerConnection::recalculateLatency() {
  if (!media_.pipeline) return;
  gst_bin_recalculate_latency(GST_BIN(media_.pipeline));
  for (auto& output : media_.soundOutputs) {
    const GstClockTime latency = gst_base_sink_get_latency(GST_BASE_SINK(output.sink.get()));
    if (latency == output.latency) continue;
    output.latency = latency;
    logger_.info("Received audio plays on the sound server",
                 {{"latency", std::to_string(GST_TIME_AS_MSECONDS(latency)) + " ms"}});
  }
}

}  // namespace platform::gst
