// The connection's sending branches: one per local track (its encoder and payloader, valve,
// mute and level probes), feeding its line's funnel and, past the line's gate, webrtcbin; rebuilt
// when an exchange settles another payload format (GstCodecs.cpp) or the line takes another track.
#define GST_USE_UNSTABLE_API
#include "GstPeerConnection.h"

#include <chrono>
#include <mutex>
#include <random>
#include <utility>

#include <asio/post.hpp>
#include <gst/app/gstappsrc.h>
#include <gst/gst.h>
#include <gst/rtp/gstrtpbuffer.h>
#include <gst/video/video.h>
#include <gst/webrtc/webrtc.h>

#include "GstBranchTools.h"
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

// A call's audio input: the sound server's default input (chosen by the client library,
// PULSE_SOURCE included), or a quiet tone. The pipeline keeps the system clock. The input reads
// in 10 ms periods from a ring of 200 ms (room for a busy machine).
constexpr const char* kSoundServerInput =
    "pulsesrc provide-clock=false buffer-time=200000 latency-time=10000 ! audioconvert ! audioresample "
    "! audio/x-raw,rate=48000,channels=1";
constexpr const char* kToneInput = "audiotestsrc is-live=true wave=sine freq=440 volume=0.05 samplesperbuffer=960";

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
void setValve(GstElement* bin, bool open) {
  if (GstElement* valve = gst_bin_get_by_name(GST_BIN(bin), "gate")) {
    g_object_set(valve, "drop", open ? FALSE : TRUE, nullptr);
    gst_object_unref(valve);
  }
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

// What a line lets into webrtcbin: nothing until webrtcbin has linked the line inside and the
// line's DTLS transport has its keys.
// - Linked: webrtcbin links a line's input (gives its sink pad a target) once the exchange that
//   adds the line has completed, which takes as long as the answer takes to come. Until then a
//   packet would either wait in webrtcbin's own block of the pad, holding the streaming thread
//   that brought it, or, let past that block, meet a pad linked to nothing: its branch's source
//   then posts an error and stops for good.
// - Keyed: webrtcbin's transport holds a packet until its SRTP keys are set, and the streaming
//   thread that brought it (for ever when ICE never connects), and with it the stream lock of the
//   line's sink pad, which no caps, buffer or flush of a new branch would then pass. The DTLS
//   connection sets the keys before it reports itself connected (the line's sender's transport).
// So no packet, and no thread, ever waits in webrtcbin. Once open the gate stays open: a line's
// packets go on through the one transport they first went into, whatever later descriptions
// say. webrtcbin links every bundled line into one RTP funnel, made once, on the transport of the
// bundle's first line, and an unbundled line straight into the transport of its own index.
// Each packet let in has its sequence number the line's next: the line's stream goes on
// through its branches' rebuilds without a number repeated or skipped, whatever each payloader
// numbered.
struct LineOutput {
  GstWebRTCRTPTransceiver* transceiver;  // a reference
  GstElement* funnel;                    // a reference
  bool video;
  std::uint16_t next;
  bool open = false;  // the fields below the transceiver change under the pad's stream lock only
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
  return state == GST_WEBRTC_DTLS_TRANSPORT_STATE_CONNECTED;
}

// Whether webrtcbin has linked its sink pad inside (it does so once, when the line's exchange
// completes, and keeps the link while the pad lives).
bool linkedInside(GstPad* pad) {
  GstPad* target = gst_ghost_pad_get_target(GST_GHOST_PAD(pad));
  if (!target) return false;
  gst_object_unref(target);
  return true;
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

// The line's first packets since its gate opened, whose pictures refer to none the other side
// has: the line's encoder starts again from a key frame. Sent from a thread of GStreamer's
// pool, as it waits for the encoder.
void requestKeyFrame(GstElement* funnel, gpointer /*data*/) {
  if (GstPad* output = gst_element_get_static_pad(funnel, "src")) {
    gst_pad_send_event(output, gst_video_event_new_upstream_force_key_unit(GST_CLOCK_TIME_NONE, TRUE, 0));
    gst_object_unref(output);
  }
}

// A blocking probe, so that it sees each packet before webrtcbin's own block of the pad; it never
// blocks: it drops the packet, or lets it past every block (PASS) into a pad that is linked.
GstPadProbeReturn lineOutputProbe(GstPad* pad, GstPadProbeInfo* info, gpointer data) {
  auto* line = static_cast<LineOutput*>(data);
  if (!line->open) {
    if (!linkedInside(pad) || !keysSet(line->transceiver)) return GST_PAD_PROBE_DROP;
    line->open = true;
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
  // The line's gate (see lineOutputProbe).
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

}  // namespace platform::gst
