#include "GstEngine.h"

#include <dirent.h>
#include <sys/resource.h>

#include <cstdlib>
#include <future>
#include <iterator>
#include <mutex>
#include <thread>

#include <asio/post.hpp>

#include <gst/gst.h>
#include <openssl/crypto.h>

#include <platform/webrtc/RTCPeerConnectionFactory.h>

namespace platform::gst {
namespace {

std::atomic<bool> initialised{false};
std::atomic<int> liveConnections{0};
std::atomic<int> livePipelines{0};
std::atomic<int> liveElements{0};

void elementFinalised(gpointer /*data*/, GObject* /*element*/) { liveElements.fetch_sub(1); }
void pipelineFinalised(gpointer /*data*/, GObject* /*pipeline*/) { livePipelines.fetch_sub(1); }

void countElement(GstElement* element) {
  liveElements.fetch_add(1);
  g_object_weak_ref(G_OBJECT(element), elementFinalised, nullptr);
}

void deepElementAdded(GstBin* /*bin*/, GstBin* /*subBin*/, GstElement* element, gpointer /*data*/) {
  countElement(element);
}

}  // namespace

SerialExecutor& mediaExecutor() {
  // The kit's executors and GStreamer's threads post here until the process ends.
  static SerialExecutor& executor = SerialExecutor::forProcess(new SerialExecutor("WebRTC"));
  return executor;
}

bool hasElement(const char* name) {
  GstElementFactory* factory = gst_element_factory_find(name);
  if (!factory) return false;
  gst_object_unref(factory);
  return true;
}

void ensureInitialized() {
  static std::once_flag once;
  std::call_once(once, [] {
    gst_init(nullptr, nullptr);
    // The system clock starts its thread at the first timer a pipeline sets and keeps it for the
    // process: start it now, with GStreamer, rather than during the first call.
    GstClock* clock = gst_system_clock_obtain();
    GstClockID id = gst_clock_new_single_shot_id(clock, gst_clock_get_time(clock) + GST_MSECOND);
    gst_clock_id_wait_async(id, [](GstClock*, GstClockTime, GstClockID, gpointer) -> gboolean { return TRUE; }, nullptr, nullptr);
    gst_clock_id_unschedule(id);
    gst_clock_id_unref(id);
    gst_object_unref(clock);
    initialised.store(true);
  });
}

void countPipeline(GstElement* pipeline) {
  livePipelines.fetch_add(1);
  g_object_weak_ref(G_OBJECT(pipeline), pipelineFinalised, nullptr);
  g_signal_connect(pipeline, "deep-element-added", G_CALLBACK(deepElementAdded), nullptr);
}

void connectionMediaCreated() { liveConnections.fetch_add(1); }

// GStreamer's task pool and GLib's thread pools are the process's, shared with the application's
// own pipelines: the engine stops only what it started, and GLib lets its idle threads go.
void connectionMediaReleased() { liveConnections.fetch_sub(1); }

namespace {

// What a call's pipelines are made of, in the order a first call needs them: webrtcbin and the
// secure transport it adds for the first offer or answer (on its own thread, while this one
// builds the sending branches), the sending and receiving branches of every codec the engine
// offers, and the file capturer's player. Elements not installed are left out.
constexpr const char* kCallElements[] = {
    "webrtcbin",    "rtpbin",       "dtlssrtpenc",     "dtlssrtpdec",  "srtpenc",      "srtpdec",
    "nicesrc",      "nicesink",     "rtpjitterbuffer", "rtpfunnel",    "appsrc",       "videoconvert",
    "valve",        "queue",        "capsfilter",      "capssetter",   "audiotestsrc", "volume",
    "level",        "audioconvert", "audioresample",   "opusenc",      "rtpopuspay",   "vp8enc",
    "rtpvp8pay",    "vp9enc",       "rtpvp9pay",       "openh264enc",  "h264parse",    "rtph264pay",
    "rtpopusdepay", "opusdec",      "rtpvp8depay",     "vp8dec",       "rtpvp9depay",  "vp9dec",
    "rtph264depay", "openh264dec",  "appsink",         "fakesink",     "filesrc",      "decodebin",
    "qtdemux"};

// Loads an element's plugin and makes its class.
void loadElement(const char* name) {
  GstElementFactory* factory = gst_element_factory_find(name);
  if (!factory) return;
  if (GstPluginFeature* loaded = gst_plugin_feature_load(GST_PLUGIN_FEATURE(factory))) {
    const GType type = gst_element_factory_get_element_type(GST_ELEMENT_FACTORY(loaded));
    if (type != G_TYPE_INVALID) g_type_class_unref(g_type_class_ref(type));
    gst_object_unref(loaded);
  }
  gst_object_unref(factory);
}

// One element per step, the next step posted behind whatever else waits for the engine's
// thread: a call that starts meanwhile is built between two steps, not after all of them.
void prepareStep(std::size_t index) {
  if (index == std::size(kCallElements)) {
    // The typefinders the file capturer's player runs over its file.
    if (GstPlugin* plugin = gst_plugin_load_by_name("typefindfunctions")) gst_object_unref(plugin);
    return;
  }
  loadElement(kCallElements[index]);
  asio::post(mediaExecutor().executor(), [index] { prepareStep(index + 1); });
}

}  // namespace

void prepareForCalls() {
  static std::once_flag once;
  std::call_once(once, [] {
    ensureInitialized();
    // The process's DTLS certificate, beside the engine's thread: made with the first DTLS
    // decoder and kept by GStreamer for the process (every connection presents it), it takes
    // from a few dozen to a few hundred milliseconds, which would otherwise fall on the first
    // offer or answer. The thread uses nothing of the kit. It uses OpenSSL, whose exit handler
    // frees its locks: OpenSSL is set up here first, so that the handler that waits for the
    // thread (registered after it) runs before it at exit.
    OPENSSL_init_crypto(0, nullptr);
    static auto* maker = new std::thread([] {
      if (GstElement* decoder = gst_element_factory_make("dtlsdec", nullptr)) {
        gst_object_ref_sink(decoder);
        gst_object_unref(decoder);
      }
    });
    std::atexit([] {
      if (maker->joinable() && maker->get_id() != std::this_thread::get_id()) maker->join();
    });
    prepareStep(0);
  });
}

void whenInitialized(std::function<void()> work) {
  asio::post(mediaExecutor().executor(), [work = std::move(work)] {
    ensureInitialized();
    work();
  });
}

bool descriptorsToSpare(int wanted) {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return true;
  DIR* directory = opendir("/proc/self/fd");
  if (!directory) return false;  // not even one descriptor left for the listing
  long open = 0;
  while (readdir(directory)) ++open;
  closedir(directory);
  open -= 3;  // ".", ".." and the listing's own
  return static_cast<long>(limit.rlim_cur) - open >= wanted;
}

}  // namespace platform::gst

namespace platform {

void RTCInitializeSSL() {
  asio::post(gst::mediaExecutor().executor(), [] { gst::prepareForCalls(); });
}

void RTCWhenInitialized(std::function<void()> work) { gst::whenInitialized(std::move(work)); }

RTCMediaEngineCounts rtcMediaEngineCounts() {
  return {gst::initialised.load(), gst::liveConnections.load(), gst::livePipelines.load(), gst::liveElements.load()};
}

}  // namespace platform
