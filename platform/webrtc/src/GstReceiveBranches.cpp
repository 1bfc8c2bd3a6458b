// The connection's receiving branches: a decoding branch per remote stream that webrtcbin adds,
// its pictures handed to the remote video track and its audio played on the sound server or
// measured.
#define GST_USE_UNSTABLE_API
#include "GstPeerConnection.h"

#include <algorithm>
#include <mutex>
#include <utility>

#include <asio/post.hpp>
#include <gst/app/gstappsink.h>
#include <gst/base/gstbasesink.h>
#include <gst/gst.h>
#include <gst/webrtc/webrtc.h>

#include "GstBranchTools.h"
#include "GstEngine.h"
#include "GstFrames.h"
#include "GstSoundServer.h"

namespace platform::gst {
namespace {

// A call's audio output: the sound server's default output (PULSE_SINK included), or a sink that
// only measures. The output's ring of 60 ms bounds the delay, so that muting and a hold are heard
// at once.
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
using ReceiveTap = GstPeerConnection::ReceiveTap;
void dropReceiveTap(gpointer data) { delete static_cast<std::shared_ptr<ReceiveTap>*>(data); }
ReceiveTap& tapOf(gpointer data) { return **static_cast<std::shared_ptr<ReceiveTap>*>(data); }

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

// Remote audio: each decoded buffer that reaches the output counts as played.
GstPadProbeReturn playedProbe(GstPad* /*pad*/, GstPadProbeInfo* /*info*/, gpointer data) {
  auto& tap = tapOf(data);
  auto track = tap.track();
  if (!track) return GST_PAD_PROBE_OK;  // a stream not placed yet: of no track
  tap.meter->decoded.fetch_add(1);
  if (auto* audio = dynamic_cast<RTCAudioTrack*>(track.get())) audio->didPlayBuffer();
  return GST_PAD_PROBE_OK;
}

// A decoding branch's first buffer at its sink: the sink answers for its latency now.
GstPadProbeReturn joinedProbe(GstPad* /*pad*/, GstPadProbeInfo* /*info*/, gpointer data) {
  recalculateLatencyOf(*static_cast<WeakConnection*>(data));
  return GST_PAD_PROBE_REMOVE;
}

// Remote video: each decoded picture goes to the track's renderers, on this streaming thread.
// Those of a stream not placed on its line yet go nowhere.
GstFlowReturn newSample(GstAppSink* sink, gpointer data) {
  GstSample* sample = gst_app_sink_pull_sample(sink);
  if (!sample) return GST_FLOW_OK;
  auto& tap = tapOf(data);
  auto track = std::dynamic_pointer_cast<RTCVideoTrack>(tap.track());
  if (track) tap.meter->decoded.fetch_add(1);
  if (auto i420 = track ? i420FromSample(sample) : nullptr) {
    tap.meter->width.store(i420->width());
    tap.meter->height.store(i420->height());
    const auto pts = GST_BUFFER_PTS(gst_sample_get_buffer(sample));
    track->deliverFrame(RTCVideoFrame(i420, RTCVideoRotation::rotation0,
                                      GST_CLOCK_TIME_IS_VALID(pts) ? static_cast<std::int64_t>(pts) : 0));
  }
  gst_sample_unref(sample);
  return GST_FLOW_OK;
}
}  // namespace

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
  int payload = -1;
  if (structure) {
    gst_structure_get_uint(structure, "ssrc", &ssrc);
    gst_structure_get_int(structure, "payload", &payload);
  }
  gst_caps_unref(caps);

  std::string description;
  bool soundServer = false;
  bool decodes = true;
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
    decodes = false;
  }
  // The pads of one stream share its tap and meter, and those of one codec its decoding branch,
  // through the funnel at its head: webrtcbin adds a pad for each payload type a stream comes
  // with and keeps them all, so the stream goes on in the same branch and count when its payload
  // type changes, and when it changes back.
  std::shared_ptr<ReceiveTap> tap;
  GstElement* input = nullptr;
  {
    std::lock_guard lock(mutex_);
    auto& stream = received_[ssrc];
    if (!stream.tap) {
      auto meter = std::make_shared<Meter>();
      meter->decodes = decodes;
      stream.video = video;
      stream.tap = std::make_shared<ReceiveTap>(std::move(meter));
    }
    if (std::find(stream.payloads.begin(), stream.payloads.end(), payload) == stream.payloads.end()) {
      stream.payloads.push_back(payload);
    }
    tap = stream.tap;
    if (auto found = stream.inputs.find(codec); found != stream.inputs.end()) {
      input = GST_ELEMENT(gst_object_ref(found->second));
      stream.codec = codec;
      if (stream.line) receiving_[stream.line.get()].codecs[ssrc] = codec;
    }
  }
  if (input) {
    // Its track is in the stream and announced already, or will be once the stream is placed.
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
    attachMeter(level, tap->meter);
    gst_object_unref(level);
  }
  if (GstElement* sink = gst_bin_get_by_name(GST_BIN(bin), "sink")) {
    probeBuffers(sink, "sink", joinedProbe, new WeakConnection(weak_from_this()), dropWeakConnection);
    if (soundServer) {
      std::shared_ptr<GstElement> output(GST_ELEMENT(gst_object_ref(sink)), gst_object_unref);
      onMedia([output](GstPeerConnection& self) {
        if (self.media_.pipeline) self.media_.soundOutputs.push_back({output});
      }, false, false);
    }
    if (video && GST_IS_APP_SINK(sink)) {
      GstAppSinkCallbacks callbacks{};
      callbacks.new_sample = newSample;
      gst_app_sink_set_callbacks(GST_APP_SINK(sink), &callbacks, new std::shared_ptr<ReceiveTap>(tap), dropReceiveTap);
    } else if (!video && decodes) {
      probeBuffers(sink, "sink", playedProbe, new std::shared_ptr<ReceiveTap>(tap), dropReceiveTap);
    }
    gst_object_unref(sink);
  }
  bool placed = false;
  {
    // The valve starts open, and as the last exchange left its line's receiving once the stream
    // is placed.
    std::lock_guard lock(mutex_);
    auto& stream = received_[ssrc];
    stream.codec = codec;
    if (GstElement* funnel = gst_bin_get_by_name(GST_BIN(bin), "input")) {
      stream.inputs[codec] = funnel;
      gst_object_unref(funnel);  // the pipeline keeps it
    }
    if (GstElement* valve = gst_bin_get_by_name(GST_BIN(bin), "gate")) {
      stream.valves.push_back(valve);
      if (stream.line) joinReceiving(stream, ssrc, valve);
      gst_object_unref(valve);  // the pipeline keeps it
    }
    placed = stream.line != nullptr;
  }
  gst_element_sync_state_with_parent(bin);
  if (GstElement* funnel = gst_bin_get_by_name(GST_BIN(bin), "input")) {
    linkInput(funnel, pad);
    gst_object_unref(funnel);
  }
  if (!placed) {
    onMedia([](GstPeerConnection& self) { self.placeReceivedStreams(); }, false, false);
  }
}

void GstPeerConnection::joinReceiving(ReceivedStream& stream, std::uint32_t ssrc, GstElement* valve) {
  auto& receiving = receiving_[stream.line.get()];
  receiving.meters[ssrc] = stream.tap->meter;
  receiving.codecs[ssrc] = stream.codec;
  if (!valve) return;
  g_object_set(valve, "drop", receiving.open ? FALSE : TRUE, nullptr);
  receiving.valves.push_back(valve);
}

void GstPeerConnection::placeReceivedStreams() {
  if (!media_.webrtc) return;
  struct Unplaced {
    std::uint32_t ssrc;
    bool video;
    std::vector<int> payloads;
  };
  std::vector<Unplaced> unplaced;
  std::string local;
  std::string remote;
  {
    std::lock_guard lock(mutex_);
    for (const auto& [ssrc, stream] : received_) {
      if (!stream.line) unplaced.push_back({ssrc, stream.video, stream.payloads});
    }
    if (localDescription_) local = localDescription_->sdp();
    remote = remoteSdp_;
  }
  if (unplaced.empty()) return;
  const auto lineCount = std::max(sdpMediaLines(local).size(), sdpMediaLines(remote).size());
  const auto transceivers = transceiversByLine(lineCount);
  std::vector<std::shared_ptr<RTCRtpTransceiver>> announced;
  std::shared_ptr<RTCMediaStream> remoteStream;
  bool newStream = false;
  {
    std::lock_guard lock(mutex_);
    for (const auto& candidate : unplaced) {
      // Every payload type the stream came with tells the same line.
      std::optional<std::size_t> line;
      bool agreed = true;
      for (const int payload : candidate.payloads) {
        const auto found = sdpLineOfStream(local, remote, candidate.video, candidate.ssrc, payload);
        agreed = agreed && found && (!line || *line == *found);
        line = found;
      }
      if (!agreed || !line || *line >= transceivers.size() || !transceivers[*line]) continue;
      const auto& transceiver = transceivers[*line];
      if ((transceiver->mediaType() == RTCRtpMediaType::video) != candidate.video) continue;
      auto found = received_.find(candidate.ssrc);
      if (found == received_.end() || found->second.line) continue;  // closed, or placed meanwhile
      auto& stream = found->second;
      stream.line = transceiver;
      for (auto* valve : stream.valves) joinReceiving(stream, candidate.ssrc, valve);
      if (stream.valves.empty()) joinReceiving(stream, candidate.ssrc, nullptr);
      const auto track = transceiver->receiver()->track();
      stream.tap->place(track);
      if (!remoteStream_) {
        remoteStream_ = std::make_shared<RTCMediaStream>(remoteStreamId_);
        newStream = true;
      }
      remoteStream = remoteStream_;
      // A track the stream holds already (a stream of its line that came back with another codec
      // or SSRC) starts nothing new.
      bool added = false;
      if (auto videoTrack = std::dynamic_pointer_cast<RTCVideoTrack>(track)) {
        added = remoteStream->addVideoTrack(videoTrack);
      } else if (auto audioTrack = std::dynamic_pointer_cast<RTCAudioTrack>(track)) {
        added = remoteStream->addAudioTrack(audioTrack);
      }
      if (added) announced.push_back(transceiver);
    }
  }
  if (newStream) {
    toDelegate([remoteStream](RTCPeerConnectionDelegate& delegate, RTCPeerConnection& connection) {
      delegate.peerConnectionDidAddStream(connection, remoteStream);
    });
  }
  for (const auto& transceiver : announced) {
    toDelegate([transceiver](RTCPeerConnectionDelegate& delegate, RTCPeerConnection& connection) {
      delegate.peerConnectionDidStartReceivingOnTransceiver(connection, transceiver);
    });
  }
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
