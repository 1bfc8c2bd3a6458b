// The file capturer over a GStreamer pipeline of its own: the bundle file, decoded, to an
// appsink whose pictures go to the capturer's delegate; built, looped and released on the
// engine's media thread.
#include <platform/webrtc/RTCFileVideoCapturer.h>

#include <chrono>
#include <mutex>
#include <utility>

#include <asio/post.hpp>
#include <gst/app/gstappsink.h>
#include <gst/gst.h>

#include <platform/Bundle.h>
#include <platform/Logger.h>

#include "GstEngine.h"
#include "GstFrames.h"

namespace platform {

// State shared between the capturer and the media thread, held by shared_ptr so that work still
// posted to the media thread can outlive the capturer. `mutex` guards only `capturer`, which
// deliver reads on GStreamer's streaming thread and the destructor clears.
struct RTCFileVideoCapturer::Player : std::enable_shared_from_this<RTCFileVideoCapturer::Player> {
  std::mutex mutex;
  RTCFileVideoCapturer* capturer = nullptr;  // none once the capturer is gone

  // Media thread only.
  GstElement* pipeline = nullptr;
  ErrorHandler onError;

  void deliver(GstSample* sample);
  void play(const std::string& file, ErrorHandler handler);
  // Each stop increments this, so the BusTarget of a pipeline remembers the value current while
  // that pipeline played. Any later EOS or error it reports compares unequal and is ignored by
  // rewind and fail.
  std::uint64_t generation = 0;  // of the pipeline playing now
  std::string name;               // of the file playing now

  void fail(std::uint64_t from, const std::string& text);
  void rewind(std::uint64_t from);
  void stop();
};

namespace {

using WeakPlayer = std::weak_ptr<RTCFileVideoCapturer::Player>;
// Releases the heap WeakPlayer handed to the appsink as callback data; the sink calls it when the
// callbacks are replaced or the sink goes.
void dropWeakPlayer(gpointer data) { delete static_cast<WeakPlayer*>(data); }

// Runs work on the media thread only if the player still exists when the posted task runs;
// otherwise the task does nothing.
void onMedia(const WeakPlayer& weak, std::function<void(RTCFileVideoCapturer::Player&)> work) {
  asio::post(gst::mediaExecutor().executor(), [weak, work = std::move(work)] {
    if (auto player = weak.lock()) work(*player);
  });
}

// The appsink calls this on its streaming thread for each decoded picture. The sample is pulled
// and released here whether or not a player is left to take it.
GstFlowReturn newSample(GstAppSink* sink, gpointer data) {
  GstSample* sample = gst_app_sink_pull_sample(sink);
  if (!sample) return GST_FLOW_OK;
  if (auto player = static_cast<WeakPlayer*>(data)->lock()) player->deliver(sample);
  gst_sample_unref(sample);
  return GST_FLOW_OK;
}

// What a pipeline's bus messages go to: the player and which of its pipelines sent them.
struct BusTarget {
  WeakPlayer player;
  std::uint64_t generation;
};
void dropBusTarget(gpointer data) { delete static_cast<BusTarget*>(data); }

// The end of the file plays it again; an error ends the capture. Every message is handled here.
GstBusSyncReply busMessage(GstBus* /*bus*/, GstMessage* message, gpointer data) {
  // Copied, because the heap BusTarget belongs to the bus and can be freed before the posted work
  // runs.
  const auto target = *static_cast<BusTarget*>(data);
  if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_EOS) {
    onMedia(target.player, [target](RTCFileVideoCapturer::Player& player) { player.rewind(target.generation); });
  } else if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_ERROR) {
    GError* error = nullptr;
    gst_message_parse_error(message, &error, nullptr);
    std::string text = error && error->message ? error->message : "unknown error";
    if (error) g_error_free(error);
    onMedia(target.player, [target, text](RTCFileVideoCapturer::Player& player) {
      player.fail(target.generation, "The file " + player.name + " cannot be played: " + text);
    });
  }
  gst_message_unref(message);
  // A sync handler that drops a message must release it itself, which the line above does;
  // returning DROP keeps every message of this pipeline off the bus.
  return GST_BUS_DROP;
}

// Frame timestamps come from the steady clock, in nanoseconds since its epoch, taken at delivery
// rather than from the file's own timing.
std::int64_t nowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

// Converts before taking the lock so the copy does not block the destructor. The capturer is read
// under the same mutex the destructor clears it with, so no delivery reaches a capturer once that
// clearing is done.
void RTCFileVideoCapturer::Player::deliver(GstSample* sample) {
  auto i420 = gst::i420FromSample(sample);
  if (!i420) return;
  std::lock_guard lock(mutex);
  if (!capturer) return;
  if (auto delegate = capturer->delegate()) {
    delegate->capturerDidCaptureVideoFrame(*capturer, RTCVideoFrame(i420, RTCVideoRotation::rotation0, nowNs()));
  }
}

void RTCFileVideoCapturer::Player::play(const std::string& file, ErrorHandler handler) {
  gst::ensureInitialized();
  // Releases any pipeline playing now and increments the generation; the generation this new
  // pipeline is tagged with is therefore one no earlier pipeline had.
  stop();
  name = file;
  onError = std::move(handler);
  // Splits at the last dot: "clip.mp4" looks up ("clip", "mp4"), "a.b.mp4" looks up ("a.b",
  // "mp4"), and "clip" looks up ("clip", "") with an empty extension.
  const auto dot = name.rfind('.');
  const auto path = dot == std::string::npos ? Bundle::main().pathForResource(name, "")
                                             : Bundle::main().pathForResource(name.substr(0, dot), name.substr(dot + 1));
  // Returns with the handler called through fail, because the generation passed matches the
  // current one.
  if (path.empty()) return fail(generation, "The file " + name + " is not in the bundle");
  GError* error = nullptr;
  // sync=true paces pictures by their timestamps. max-buffers=2 with drop=false holds upstream
  // back rather than discarding pictures.
  GstElement* made = gst_parse_launch(
      "filesrc name=file ! decodebin ! videoconvert ! video/x-raw,format=I420 "
      "! appsink name=sink sync=true max-buffers=2 drop=false",
      &error);
  if (!made || error) {
    std::string text = error ? error->message : "no pipeline";
    if (error) g_error_free(error);
    if (made) gst_object_unref(made);
    return fail(generation, "The file " + name + " cannot be played: " + text);
  }
  pipeline = made;
  gst::connectionMediaCreated();
  gst::countPipeline(pipeline);
  // The path goes to the element as a property, never into the pipeline's text.
  if (GstElement* source = gst_bin_get_by_name(GST_BIN(pipeline), "file")) {
    g_object_set(source, "location", path.c_str(), nullptr);
    gst_object_unref(source);
  }
  if (GstElement* sink = gst_bin_get_by_name(GST_BIN(pipeline), "sink")) {
    GstAppSinkCallbacks callbacks{};
    callbacks.new_sample = newSample;
    // The appsink owns this WeakPlayer and frees it with dropWeakPlayer. The weak reference lets
    // newSample run after the player is gone without touching it.
    gst_app_sink_set_callbacks(GST_APP_SINK(sink), &callbacks, new WeakPlayer(weak_from_this()), dropWeakPlayer);
    gst_object_unref(sink);
  }
  GstBus* bus = gst_pipeline_get_bus(GST_PIPELINE(pipeline));
  // The bus owns the BusTarget and frees it with dropBusTarget when the pipeline and its bus go.
  gst_bus_set_sync_handler(bus, busMessage, new BusTarget{weak_from_this(), generation}, dropBusTarget);
  gst_object_unref(bus);
  // A refused state change releases the pipeline and reports through fail; errors found later
  // arrive as bus messages instead.
  if (gst_element_set_state(pipeline, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
    fail(generation, "The file " + name + " cannot be played");
  }
}

// Called on the media thread after end of stream. A flushing seek to time 0, snapped to a key
// unit, starts the file again, and the file repeats this way until stopped.
void RTCFileVideoCapturer::Player::rewind(std::uint64_t from) {
  if (!pipeline || from != generation) return;
  gst_element_seek_simple(pipeline, GST_FORMAT_TIME,
                          static_cast<GstSeekFlags>(GST_SEEK_FLAG_FLUSH | GST_SEEK_FLAG_KEY_UNIT), 0);
}

// The handler is swapped out before the call, so each play reports at most one error. A stale
// generation returns before logging anything.
void RTCFileVideoCapturer::Player::fail(std::uint64_t from, const std::string& text) {
  if (from != generation) return;  // a pipeline already replaced
  static const auto* const logger = new Logger("RTCFileVideoCapturer");  // used to the end of the process
  logger->warning(text);
  stop();
  if (auto handler = std::exchange(onError, nullptr)) handler(RTCError(text));
}

void RTCFileVideoCapturer::Player::stop() {
  // The increment comes before the null check, so a play that failed before making its pipeline
  // still retires its generation.
  ++generation;  // what the stopped pipeline still reports is not heard
  if (!pipeline) return;
  gst_element_set_state(pipeline, GST_STATE_NULL);
  gst_object_unref(std::exchange(pipeline, nullptr));
  gst::connectionMediaReleased();
}

RTCFileVideoCapturer::RTCFileVideoCapturer(std::weak_ptr<RTCVideoCapturerDelegate> delegate)
    : RTCVideoCapturer(std::move(delegate)), player_(std::make_shared<Player>()) {
  player_->capturer = this;
}

// Clears the back pointer under the mutex first, so no further frames reach this object. The
// posted task holds its own reference to the player, so the pipeline is stopped and released on
// the media thread after the capturer is gone.
RTCFileVideoCapturer::~RTCFileVideoCapturer() {
  {
    std::lock_guard lock(player_->mutex);
    player_->capturer = nullptr;
  }
  asio::post(gst::mediaExecutor().executor(), [player = player_] { player->stop(); });
}

// Each start is posted to the media thread, so starts and stops run in the order they were called,
// and a new start replaces whatever is playing.
void RTCFileVideoCapturer::startCapturingFromFileNamed(const std::string& name, ErrorHandler onError) {
  asio::post(gst::mediaExecutor().executor(), [player = player_, name, onError = std::move(onError)]() mutable {
    player->play(name, std::move(onError));
  });
}

void RTCFileVideoCapturer::stopCapture() {
  asio::post(gst::mediaExecutor().executor(), [player = player_] { player->stop(); });
}

}  // namespace platform
