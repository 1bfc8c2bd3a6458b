// Call set-up through the WebRTC framework stand-in: the time from asking for the offer to the
// first remote video frame at the offerer, for two peer connections on 127.0.0.1 carrying Opus
// and VP8 both ways. Beside it, in the same run and interleaved call by call, the same set-up
// made with GStreamer's webrtcbin directly (same elements, codecs, sizes and ICE settings), the
// reference. Reports the median and maximum of each over the calls, in milliseconds, and the
// median ratio of the framework's time (and process CPU time, all threads) to the reference's.
//
//   build-*/bench/webrtc_setup_bench [--benchmark_...]
#define GST_USE_UNSTABLE_API
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <stdexcept>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <gst/app/gstappsink.h>
#include <gst/gst.h>
#include <gst/webrtc/webrtc.h>
#include <nice/agent.h>

#include <platform/SerialExecutor.h>
#include <platform/webrtc/RTCPeerConnectionFactory.h>

#include "SetUpMeasure.h"
#include "support/TestSupport.h"
#include "support/WebRTCLoopback.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
// Each benchmark iteration runs this many framework calls and this many reference calls. With
// Iterations(1) below, every reported median and maximum is over 20 samples per side.
constexpr int kCalls = 20;

using bench::cpuSeconds;
using bench::Measure;
using bench::median;

// Through the framework's interface.
Measure frameworkCall(platform::RTCPeerConnectionFactory& factory, platform::SerialExecutor& kit) {
  testsupport::LoopbackPeer a(factory, kit.executor(), {});
  testsupport::LoopbackPeer b(factory, kit.executor(), {});
  // Tracks are added before either clock reading, so building them stays outside the measure, just
  // as makeDirect builds the reference's sources before directCall starts its clock.
  a.addLocalTracks();
  b.addLocalTracks();
  // The engine builds the pipelines on its own thread: an empty candidate, queued behind that
  // work, completes once they stand, as the reference's do before its clock starts.
  a.addCandidate(platform::RTCIceCandidate("", 0, std::nullopt));
  b.addCandidate(platform::RTCIceCandidate("", 0, std::nullopt));
  // Both readings are taken only once the peers stand, so the measure covers negotiation, ICE, and
  // the wait for the first decoded frame. cpuSeconds is process-wide, so the engine's threads and
  // the second peer's work count too.
  const auto cpu = cpuSeconds();
  const auto start = Clock::now();
  testsupport::connectPeers(a, b);
  // Polls every millisecond for up to 20 seconds. A call that never delivers a frame throws, which
  // ends the whole run instead of adding a sample.
  if (!testsupport::waitUntil([&] { return a.renderer()->firstFrame().has_value(); }, 20s, 1ms)) {
    throw std::runtime_error("no frame through the framework");
  }
  // The wall time comes from the frame's own time point, not from when the poll saw it, so the 1
  // ms polling step adds nothing to it. The CPU reading, taken after the poll, does include that
  // lag.
  const auto first = *a.renderer()->firstFrame();
  // For a first frame 150 ms after start, milliseconds is 150.0. The cpu field is the difference
  // of two cpuSeconds readings, in seconds.
  Measure measure{std::chrono::duration<double, std::milli>(first - start).count(), cpuSeconds() - cpu};
  // The result is already captured, so closing and teardown stay outside the measure. Both peers
  // are closed before the wait below, because the count it waits on can only reach zero after
  // that.
  a.close();
  b.close();
  // The engine's release ends by stopping GStreamer's idle task threads, which must not overlap
  // the next pipelines.
  testsupport::waitUntil([] { return platform::rtcMediaEngineCounts().peerConnections == 0; }, 10s, 1ms);
  // The wait's result is ignored: a teardown slower than 10 s only lets the next call start early.
  return measure;
}

// The reference: webrtcbin driven directly.
struct DirectPeer {
  // Owned references, from gst_parse_launch and gst_bin_get_by_name. directCall releases them
  // after setting the pipeline to NULL.
  GstElement* pipeline = nullptr;
  GstElement* webrtc = nullptr;
  // Where onCandidate forwards this peer's ICE candidates. directCall links the two peers both
  // ways before either pipeline is built.
  DirectPeer* other = nullptr;
  // Written on the appsink's streaming thread and polled on the benchmark thread. first is stored
  // before framed is set, so a reader that sees true also sees the time.
  std::atomic<bool> framed{false};
  Clock::time_point first;
};

// Trickles each local candidate straight into the other peer's webrtcbin, with its m-line index.
// Null or empty candidate strings are not forwarded.
void onCandidate(GstElement*, guint mline, gchar* candidate, gpointer data) {
  auto* peer = static_cast<DirectPeer*>(data);
  if (candidate && *candidate) g_signal_emit_by_name(peer->other->webrtc, "add-ice-candidate", mline, candidate);
}

// Runs for every decoded frame. The sample is pulled and released at once so the sink holds
// nothing. Only the first frame's time is kept; later frames change nothing.
GstFlowReturn onSample(GstAppSink* sink, gpointer data) {
  auto* peer = static_cast<DirectPeer*>(data);
  if (GstSample* sample = gst_app_sink_pull_sample(sink)) gst_sample_unref(sample);
  if (!peer->framed.load()) {
    peer->first = Clock::now();
    peer->framed.store(true);
  }
  return GST_FLOW_OK;
}

// Called by webrtcbin for each new pad; only source pads, which carry received media, get a
// decoding branch. The current caps' media field picks the branch: video goes to a VP8 decoder and
// an appsink, anything else to an Opus decoder and a fakesink.
void onPad(GstElement* webrtc, GstPad* pad, gpointer data) {
  if (GST_PAD_DIRECTION(pad) != GST_PAD_SRC) return;
  GstCaps* caps = gst_pad_get_current_caps(pad);
  const bool video = std::string(gst_structure_get_string(gst_caps_get_structure(caps, 0), "media")) == "video";
  gst_caps_unref(caps);
  // TRUE ghosts the bin's unlinked pads, which gives the bin the "sink" pad linked below.
  // sync=false hands frames on as soon as they are decoded, so clock synchronisation does not
  // delay the first one.
  GstElement* bin = gst_parse_bin_from_description(
      video ? "queue ! rtpvp8depay request-keyframe=true ! vp8dec ! videoconvert ! video/x-raw,format=I420 "
              "! appsink name=sink sync=false max-buffers=2 drop=true"
            : "queue ! rtpopusdepay ! opusdec ! fakesink sync=false",
      TRUE, nullptr);
  // The branch goes into webrtcbin's own pipeline. get_parent returns a reference, which is
  // dropped right after the add.
  GstElement* pipeline = GST_ELEMENT(gst_element_get_parent(webrtc));
  gst_bin_add(GST_BIN(pipeline), bin);
  gst_object_unref(pipeline);
  // Only the video branch reports frames. Its user data is the DirectPeer given when pad-added was
  // connected, so onSample marks the peer that received the video.
  if (video) {
    GstElement* sink = gst_bin_get_by_name(GST_BIN(bin), "sink");
    GstAppSinkCallbacks callbacks{};
    callbacks.new_sample = onSample;
    gst_app_sink_set_callbacks(GST_APP_SINK(sink), &callbacks, data, nullptr);
    gst_object_unref(sink);
  }
  // The bin joins a pipeline that is already PLAYING; without this it would stay in NULL and pass
  // no data.
  gst_element_sync_state_with_parent(bin);
  GstPad* input = gst_element_get_static_pad(bin, "sink");
  gst_pad_link(pad, input);
  gst_object_unref(input);
}

// Builds one peer's sending side: live sine audio through Opus and a 160x120, 15 fps test picture
// through VP8, both into webrtcbin. Audio uses ssrc and video ssrc+1. For call 3 the first peer
// gets 1012/1013 and the second 1014/1015, so no two streams in a call share an SSRC.
void makeDirect(DirectPeer& peer, unsigned ssrc) {
  const auto audio = std::to_string(ssrc);
  const auto video = std::to_string(ssrc + 1);
  const auto description =
      "webrtcbin name=webrtc bundle-policy=max-compat "
      "audiotestsrc is-live=true wave=sine freq=440 volume=0.05 samplesperbuffer=960 ! audioconvert ! audioresample "
      "! opusenc ! rtpopuspay pt=111 ssrc=" + audio +
      " ! capsfilter caps=\"application/x-rtp,media=audio,encoding-name=OPUS,payload=111,clock-rate=48000,"
      "encoding-params=(string)2,ssrc=(uint)" + audio + "\" ! webrtc. "
      "videotestsrc is-live=true ! video/x-raw,format=I420,width=160,height=120,framerate=15/1 ! videoconvert "
      "! queue max-size-buffers=2 leaky=downstream ! vp8enc deadline=1 cpu-used=8 keyframe-max-dist=30 "
      "error-resilient=partitions ! rtpvp8pay pt=96 picture-id-mode=15-bit ssrc=" + video +
      " ! capsfilter caps=\"application/x-rtp,media=video,encoding-name=VP8,payload=96,clock-rate=90000,ssrc=(uint)" +
      video + "\" ! webrtc.";
  peer.pipeline = gst_parse_launch(description.c_str(), nullptr);
  peer.webrtc = gst_bin_get_by_name(GST_BIN(peer.pipeline), "webrtc");
  GObject* ice = nullptr;
  g_object_get(peer.webrtc, "ice-agent", &ice, nullptr);
  g_object_set(ice, "ice-tcp", FALSE, nullptr);
  NiceAgent* agent = nullptr;
  g_object_get(ice, "agent", &agent, nullptr);
  g_object_set(agent, "upnp", FALSE, nullptr);
  NiceAddress address;
  nice_address_init(&address);
  nice_address_set_from_string(&address, "127.0.0.1");
  nice_agent_add_local_address(agent, &address);
  g_object_unref(agent);
  g_object_unref(ice);
  // Signals are connected before the pipeline plays, so no early candidate or pad is missed. &peer
  // stays valid because directCall stops both pipelines before its DirectPeers go out of scope.
  g_signal_connect(peer.webrtc, "on-ice-candidate", G_CALLBACK(onCandidate), &peer);
  g_signal_connect(peer.webrtc, "pad-added", G_CALLBACK(onPad), &peer);
  gst_element_set_state(peer.pipeline, GST_STATE_PLAYING);
}

// Emits create-offer or create-answer and blocks on the promise. The reply field is the signal
// name minus its first seven characters, so "create-offer" reads "offer". The caller frees the
// returned description.
GstWebRTCSessionDescription* describe(GstElement* webrtc, const char* what) {
  GstPromise* promise = gst_promise_new();
  g_signal_emit_by_name(webrtc, what, nullptr, promise);
  gst_promise_wait(promise);
  GstWebRTCSessionDescription* description = nullptr;
  gst_structure_get(gst_promise_get_reply(promise), std::string(what).substr(7).c_str(),
                    GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &description, nullptr);
  gst_promise_unref(promise);
  return description;
}

// Blocks until webrtcbin has applied the description, so each step of the exchange in directCall
// starts only after the one before it.
void apply(GstElement* webrtc, const char* what, GstWebRTCSessionDescription* description) {
  GstPromise* promise = gst_promise_new();
  g_signal_emit_by_name(webrtc, what, description, promise);
  gst_promise_wait(promise);
  gst_promise_unref(promise);
}

// call only picks the SSRC range. The untimed warm-up passes 1000, which gives SSRCs around 5000,
// away from the 1000 to 1079 used by timed calls.
Measure directCall(unsigned call) {
  DirectPeer a;
  DirectPeer b;
  a.other = &b;
  b.other = &a;
  makeDirect(a, 1000 + call * 4);
  makeDirect(b, 1002 + call * 4);
  // The clock starts only after both pipelines are playing, matching frameworkCall, so
  // construction is not measured.
  const auto cpu = cpuSeconds();
  const auto start = Clock::now();
  // The offer and answer exchange runs on this thread in strict order. Candidates trickle between
  // the peers meanwhile through onCandidate.
  auto* offer = describe(a.webrtc, "create-offer");
  apply(a.webrtc, "set-local-description", offer);
  apply(b.webrtc, "set-remote-description", offer);
  auto* answer = describe(b.webrtc, "create-answer");
  apply(b.webrtc, "set-local-description", answer);
  apply(a.webrtc, "set-remote-description", answer);
  gst_webrtc_session_description_free(offer);
  gst_webrtc_session_description_free(answer);
  // Waits for the offering peer's first decoded remote frame, the same end point the framework's
  // measure uses.
  if (!testsupport::waitUntil([&] { return a.framed.load(); }, 20s, 1ms)) throw std::runtime_error("no direct frame");
  Measure measure{std::chrono::duration<double, std::milli>(a.first - start).count(), cpuSeconds() - cpu};
  // Each pipeline is stopped before its references are dropped and before the DirectPeers leave
  // scope, so no callback can still reach them.
  for (auto* peer : {&a, &b}) {
    gst_element_set_state(peer->pipeline, GST_STATE_NULL);
    gst_object_unref(peer->webrtc);
    gst_object_unref(peer->pipeline);
  }
  return measure;
}

// Runs once. gst_init comes first, then the framework's factory, and the code waits up to 10 s for
// its engine to report initialised before any call.
void CallSetUp(benchmark::State& state) {
  gst_init(nullptr, nullptr);
  platform::SerialExecutor kit("kit");
  auto factory = platform::RTCPeerConnectionFactory::make();
  testsupport::waitUntil([] { return platform::rtcMediaEngineCounts().initialised; }, 10s);
  // One untimed call each first: the first use of each element loads its plugin.
  frameworkCall(*factory, kit);
  directCall(1000);
  std::vector<double> framework;
  std::vector<double> direct;
  std::vector<double> ratios;
  std::vector<double> cpuRatios;
  for (auto _ : state) {
    for (int call = 0; call < kCalls; ++call) {
      // Interleaved, alternating which goes first.
      Measure ours{};
      Measure reference{};
      // Even-numbered calls run the framework first and odd ones the reference first, so warm
      // caches or passing load favour neither side throughout.
      if (call % 2 == 0) {
        ours = frameworkCall(*factory, kit);
        reference = directCall(static_cast<unsigned>(call));
      } else {
        reference = directCall(static_cast<unsigned>(call));
        ours = frameworkCall(*factory, kit);
      }
      framework.push_back(ours.milliseconds);
      direct.push_back(reference.milliseconds);
      // A ratio is taken per pair and the median is taken over those ratios, not the ratio of the
      // medians: a pair of 120 ms and 100 ms gives 1.2.
      ratios.push_back(ours.milliseconds / reference.milliseconds);
      // The reference's CPU time is floored at one microsecond so a zero reading cannot divide by
      // zero. 0.3 s against 0.2 s gives 1.5.
      cpuRatios.push_back(ours.cpu / std::max(reference.cpu, 1e-6));
    }
  }
  state.counters["framework_median_ms"] = median(framework);
  // The vectors hold kCalls entries from the single iteration, so max_element never sees an empty
  // range.
  state.counters["framework_max_ms"] = *std::max_element(framework.begin(), framework.end());
  state.counters["webrtcbin_median_ms"] = median(direct);
  state.counters["webrtcbin_max_ms"] = *std::max_element(direct.begin(), direct.end());
  state.counters["ratio_median"] = median(ratios);
  state.counters["cpu_ratio_median"] = median(cpuRatios);
}

// One iteration only, because the sample comes from the 20 interleaved calls inside it.
BENCHMARK(CallSetUp)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
