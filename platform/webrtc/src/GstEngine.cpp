#include "GstEngine.h"

#include <dirent.h>
#include <sys/resource.h>

#include <future>
#include <mutex>

#include <asio/post.hpp>

#include <gst/gst.h>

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
  asio::post(gst::mediaExecutor().executor(), [] { gst::ensureInitialized(); });
}

void RTCWhenInitialized(std::function<void()> work) { gst::whenInitialized(std::move(work)); }

RTCMediaEngineCounts rtcMediaEngineCounts() {
  return {gst::initialised.load(), gst::liveConnections.load(), gst::livePipelines.load(), gst::liveElements.load()};
}

}  // namespace platform
