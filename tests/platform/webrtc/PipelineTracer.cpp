#include "PipelineTracer.h"

#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <utility>

#include <gst/gst.h>
#include <gst/rtp/gstrtpbuffer.h>

namespace testsupport {
namespace {

struct TestTracer {
  GstTracer parent;
};
struct TestTracerClass {
  GstTracerClass parent;
};

// GLib's type macros cast in C's way.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wold-style-cast"
G_DEFINE_TYPE(TestTracer, test_tracer, GST_TYPE_TRACER)
#pragma GCC diagnostic pop
void test_tracer_class_init(TestTracerClass* /*klass*/) {}
void test_tracer_init(TestTracer* /*tracer*/) {}

// A push held on its way out of its branch.
struct Held {
  GstObject* branch;  // a reference, until the push goes on
  std::string name;
  bool released = false;
  bool byTakeOut = false;
};

// What the next `remaining` branches or sources that match push is for.
struct Rule {
  std::string match;  // a media kind (pushes out of branches) or a source's type
  int remaining = 0;
  std::chrono::milliseconds limit{0};
};

struct State {
  std::mutex mutex;
  std::condition_variable changed;
  int watchNext = 0;                // pipelines still to be watched once made
  // The watched pipelines, compared only, never followed. Each leaves the set when it is disposed
  // (a weak reference's notice), before its memory can be reused: an address found in the set is
  // a watched pipeline's as long as the object found at it is held. Guarded by a mutex of its own,
  // which is taken for nothing else: the notice comes from whichever thread lets the pipeline go,
  // which may hold `mutex`.
  std::mutex watchedMutex;
  std::set<GObject*> watched;
  std::vector<Rule> holds;
  std::vector<Rule> errorsToPost;
  std::set<GstObject*> seen;  // the branches and sources a rule has taken
  std::vector<std::shared_ptr<Held>> held;
  std::vector<std::string> errors;
  std::set<std::string> decoderTypes;
  std::map<std::string, int> pushesOut;  // by kind of media, out of the watched pipeline's branches
  std::map<std::uint32_t, std::vector<PipelineTracer::Packet>> received;  // by SSRC
  std::atomic<bool> active{false};
  std::atomic<bool> recording{false};
};

State& state() {
  static auto* shared = new State;  // GStreamer's threads reach it to the end of the process
  return *shared;
}

std::atomic<bool> dropping{false};

// A watched pipeline is disposed: it is watched no more.
void pipelineGone(gpointer /*data*/, GObject* pipeline) {
  std::lock_guard lock(state().watchedMutex);
  state().watched.erase(pipeline);
}

// Whether an object is a watched pipeline or in one: the object and its ancestors, each held
// while it is looked for among the watched, and let go only once the lock is released (the last
// reference to a pipeline may go with them).
bool inWatched(GstObject* object) {
  std::vector<GstObject*> ancestors{GST_OBJECT(gst_object_ref(object))};
  while (GstObject* above = gst_object_get_parent(ancestors.back())) ancestors.push_back(above);
  bool found = false;
  {
    std::lock_guard lock(state().watchedMutex);
    for (GstObject* ancestor : ancestors) found = found || state().watched.count(G_OBJECT(ancestor)) > 0;
  }
  for (GstObject* ancestor : ancestors) gst_object_unref(ancestor);
  return found;
}

Rule* take(std::vector<Rule>& rules, const std::string& match) {
  for (auto& rule : rules) {
    if (rule.remaining > 0 && rule.match == match) return &rule;
  }
  return nullptr;
}

// The branch a push leaves, with the kind of media it carries: a plain bin right inside a
// pipeline (webrtcbin's own bins are deeper, and webrtcbin is no plain bin) whose output the pad
// feeds. Null when the push stays inside a bin.
GstObject* branchLeft(GstPad* pad, std::string& media) {
  GstPad* peer = gst_pad_get_peer(pad);
  if (!peer) return nullptr;
  GstObject* branch = nullptr;
  if (GST_IS_PROXY_PAD(peer)) {
    GstObject* ghost = gst_object_get_parent(GST_OBJECT(peer));
    if (ghost && GST_IS_GHOST_PAD(ghost) && GST_PAD_IS_SRC(GST_PAD(ghost))) {
      GstObject* bin = gst_object_get_parent(ghost);
      GstObject* above = bin ? gst_object_get_parent(bin) : nullptr;
      if (bin && G_OBJECT_TYPE(bin) == GST_TYPE_BIN && above && GST_IS_PIPELINE(above)) branch = GST_OBJECT(gst_object_ref(bin));
      if (above) gst_object_unref(above);
      if (bin) gst_object_unref(bin);
    }
    if (ghost) gst_object_unref(ghost);
  }
  gst_object_unref(peer);
  if (!branch) return nullptr;
  GstCaps* caps = gst_pad_get_current_caps(pad);
  const GstStructure* structure = caps && gst_caps_get_size(caps) > 0 ? gst_caps_get_structure(caps, 0) : nullptr;
  const char* kind = structure ? gst_structure_get_string(structure, "media") : nullptr;
  media = kind ? kind : "";
  if (caps) gst_caps_unref(caps);
  return branch;
}

GstPadProbeReturn dropDecodedBuffers(GstPad* /*pad*/, GstPadProbeInfo* /*info*/, gpointer /*data*/) {
  return dropping.load() ? GST_PAD_PROBE_DROP : GST_PAD_PROBE_OK;
}

void elementNew(GObject* /*tracer*/, GstClockTime /*ts*/, GstElement* element) {
  auto& s = state();
  if (!s.active.load()) return;
  std::lock_guard lock(s.mutex);
  if (s.watchNext > 0 && GST_IS_PIPELINE(element)) {
    --s.watchNext;
    {
      std::lock_guard watching(s.watchedMutex);
      s.watched.insert(G_OBJECT(element));
    }
    g_object_weak_ref(G_OBJECT(element), pipelineGone, nullptr);
    s.changed.notify_all();
  }
  if (s.decoderTypes.count(G_OBJECT_TYPE_NAME(element))) {
    if (GstPad* output = gst_element_get_static_pad(element, "src")) {
      gst_pad_add_probe(output, GST_PAD_PROBE_TYPE_BUFFER, dropDecodedBuffers, nullptr, nullptr);
      gst_object_unref(output);
    }
  }
}

// Posts the rule's error from a source at its push.
void postError(GstPad* pad) {
  auto& s = state();
  GstObject* source = GST_OBJECT_PARENT(pad);
  if (!source || !GST_IS_ELEMENT(source)) return;
  {
    std::lock_guard lock(s.mutex);
    if (s.seen.count(source) || !take(s.errorsToPost, G_OBJECT_TYPE_NAME(source))) return;
  }
  if (!inWatched(source)) return;
  {
    std::lock_guard lock(s.mutex);
    Rule* rule = take(s.errorsToPost, G_OBJECT_TYPE_NAME(source));
    if (!rule || !s.seen.insert(source).second) return;
    --rule->remaining;
  }
  GError* error = g_error_new_literal(GST_STREAM_ERROR, GST_STREAM_ERROR_FAILED, "An error the test posts");
  gst_element_post_message(GST_ELEMENT(source), gst_message_new_error(source, error, nullptr));
  g_error_free(error);
}

// Counts a push out of a branch of the watched pipeline, and holds it when a rule takes it, until
// the branch is being taken out.
void pushOut(GstPad* pad) {
  auto& s = state();
  std::string media;
  GstObject* branch = branchLeft(pad, media);
  if (!branch) return;
  const bool watched = inWatched(branch);
  std::unique_lock lock(s.mutex);
  if (watched) {
    ++s.pushesOut[media];
    s.changed.notify_all();
  }
  Rule* rule = take(s.holds, media);
  if (!watched || !rule || !s.seen.insert(branch).second) {
    lock.unlock();
    return gst_object_unref(branch);
  }
  --rule->remaining;
  gchar* name = gst_object_get_name(branch);
  auto held = std::make_shared<Held>(Held{branch, name ? name : ""});
  g_free(name);
  s.held.push_back(held);
  s.changed.notify_all();
  s.changed.wait_for(lock, rule->limit, [&] { return held->released; });
  held->released = true;
  branch = std::exchange(held->branch, nullptr);
  lock.unlock();
  gst_object_unref(branch);
}

// A packet on its way into a jitter buffer: one that the receiving side's transport let in.
void recordReceived(GstPad* pad, GstBuffer* buffer) {
  GstPad* peer = gst_pad_get_peer(pad);
  if (!peer) return;
  GstElement* into = gst_pad_get_parent_element(peer);
  gst_object_unref(peer);
  const bool jitterBuffer = into && std::string(G_OBJECT_TYPE_NAME(into)) == "GstRtpJitterBuffer";
  if (into) gst_object_unref(into);
  GstRTPBuffer rtp = GST_RTP_BUFFER_INIT;
  if (!jitterBuffer || !gst_rtp_buffer_map(buffer, GST_MAP_READ, &rtp)) return;
  const PipelineTracer::Packet packet{gst_rtp_buffer_get_seq(&rtp), gst_rtp_buffer_get_timestamp(&rtp),
                                      gst_rtp_buffer_get_payload_type(&rtp)};
  const auto ssrc = gst_rtp_buffer_get_ssrc(&rtp);
  gst_rtp_buffer_unmap(&rtp);
  std::lock_guard lock(state().mutex);
  state().received[ssrc].push_back(packet);
}

void padPushListPre(GObject* /*tracer*/, GstClockTime /*ts*/, GstPad* pad, GstBufferList* list) {
  if (!state().recording.load()) return;
  for (guint i = 0; i < gst_buffer_list_length(list); ++i) recordReceived(pad, gst_buffer_list_get(list, i));
}

void padPushPre(GObject* /*tracer*/, GstClockTime /*ts*/, GstPad* pad, GstBuffer* buffer) {
  if (state().recording.load()) recordReceived(pad, buffer);
  if (!state().active.load()) return;
  postError(pad);
  pushOut(pad);
}

void padUnlinkPost(GObject* /*tracer*/, GstClockTime /*ts*/, GstPad* source, GstPad* /*sink*/, gboolean /*result*/) {
  auto& s = state();
  if (!s.active.load()) return;
  GstObject* parent = GST_OBJECT_PARENT(source);
  if (!parent) return;
  std::lock_guard lock(s.mutex);
  for (auto& held : s.held) {
    if (held->released || held->branch != parent) continue;
    held->released = true;
    held->byTakeOut = true;
  }
  s.changed.notify_all();
}

void changeStatePre(GObject* /*tracer*/, GstClockTime /*ts*/, GstElement* element, GstStateChange transition) {
  auto& s = state();
  if (!s.active.load() || GST_STATE_TRANSITION_NEXT(transition) >= GST_STATE_TRANSITION_CURRENT(transition)) return;
  std::lock_guard lock(s.mutex);
  for (auto& held : s.held) {
    if (held->released || !held->branch) continue;
    if (GST_OBJECT(element) == held->branch || gst_object_has_as_ancestor(held->branch, GST_OBJECT(element))) {
      held->released = true;
      held->byTakeOut = true;
    }
  }
  s.changed.notify_all();
}

void postMessagePre(GObject* /*tracer*/, GstClockTime /*ts*/, GstElement* element, GstMessage* message) {
  auto& s = state();
  // A message is posted again by each bin it passes: taken once, from the element that made it.
  if (!s.active.load() || GST_MESSAGE_TYPE(message) != GST_MESSAGE_ERROR ||
      GST_MESSAGE_SRC(message) != GST_OBJECT(element) || !inWatched(GST_OBJECT(element))) {
    return;
  }
  GError* error = nullptr;
  gst_message_parse_error(message, &error, nullptr);
  gchar* name = gst_object_get_name(GST_OBJECT(element));
  std::string text = std::string(name ? name : "?") + ": " + (error ? error->message : "?");
  g_free(name);
  if (error) g_error_free(error);
  std::lock_guard lock(s.mutex);
  s.errors.push_back(std::move(text));
}

}  // namespace

PipelineTracer::PipelineTracer() {
  gst_init(nullptr, nullptr);
  auto* tracer = static_cast<GstTracer*>(g_object_new(test_tracer_get_type(), nullptr));  // kept to the end
  gst_tracing_register_hook(tracer, "element-new", G_CALLBACK(elementNew));
  gst_tracing_register_hook(tracer, "pad-push-pre", G_CALLBACK(padPushPre));
  gst_tracing_register_hook(tracer, "pad-push-list-pre", G_CALLBACK(padPushListPre));
  gst_tracing_register_hook(tracer, "pad-unlink-post", G_CALLBACK(padUnlinkPost));
  gst_tracing_register_hook(tracer, "element-change-state-pre", G_CALLBACK(changeStatePre));
  gst_tracing_register_hook(tracer, "element-post-message-pre", G_CALLBACK(postMessagePre));
}

PipelineTracer& PipelineTracer::instance() {
  static auto* tracer = new PipelineTracer;
  return *tracer;
}

void PipelineTracer::watchNextPipelines(int count) {
  std::lock_guard lock(state().mutex);
  state().watchNext += count;
  state().active.store(true);
}

void PipelineTracer::holdNextPushesOut(const std::string& media, int count, std::chrono::milliseconds limit) {
  std::lock_guard lock(state().mutex);
  state().holds.push_back({media, count, limit});
}

bool PipelineTracer::waitForWatchedPipeline(std::chrono::milliseconds limit) {
  std::unique_lock lock(state().mutex);
  return state().changed.wait_for(lock, limit, [] { return state().watchNext == 0; });
}

bool PipelineTracer::waitForHolds(int count, std::chrono::milliseconds limit) {
  std::unique_lock lock(state().mutex);
  return state().changed.wait_for(lock, limit, [&] { return static_cast<int>(state().held.size()) >= count; });
}

bool PipelineTracer::waitForPushesOut(const std::string& media, int count, std::chrono::milliseconds limit) {
  std::unique_lock lock(state().mutex);
  return state().changed.wait_for(lock, limit, [&] {
    const auto found = state().pushesOut.find(media);
    return found != state().pushesOut.end() && found->second >= count;
  });
}

std::vector<PipelineTracer::Release> PipelineTracer::releases() const {
  std::lock_guard lock(state().mutex);
  std::vector<Release> released;
  for (const auto& held : state().held) {
    if (held->released) released.push_back({held->name, held->byTakeOut});
  }
  return released;
}

void PipelineTracer::recordReceivedPackets() { state().recording.store(true); }

std::vector<PipelineTracer::Packet> PipelineTracer::received(std::uint32_t ssrc) const {
  std::lock_guard lock(state().mutex);
  const auto found = state().received.find(ssrc);
  return found == state().received.end() ? std::vector<Packet>{} : found->second;
}

void PipelineTracer::postErrorAtNextPushes(const std::string& type, int count) {
  std::lock_guard lock(state().mutex);
  state().errorsToPost.push_back({type, count, {}});
}

void PipelineTracer::watchDecoders(const std::string& type) {
  std::lock_guard lock(state().mutex);
  state().decoderTypes.insert(type);
  state().active.store(true);
}

void PipelineTracer::dropDecoded(bool drop) { dropping.store(drop); }

std::vector<std::string> PipelineTracer::errors() const {
  std::lock_guard lock(state().mutex);
  return state().errors;
}

void PipelineTracer::reset() {
  auto& s = state();
  std::lock_guard lock(s.mutex);
  for (auto& held : s.held) held->released = true;
  s.changed.notify_all();
  s.active.store(false);
  s.watchNext = 0;
  {
    // A pipeline let go of here keeps its weak reference: its notice then finds nothing to remove.
    std::lock_guard watching(s.watchedMutex);
    s.watched.clear();
  }
  s.holds.clear();
  s.errorsToPost.clear();
  s.seen.clear();
  s.held.clear();
  s.errors.clear();
  s.decoderTypes.clear();
  s.pushesOut.clear();
  s.received.clear();
  s.recording.store(false);
  dropping.store(false);
}

}  // namespace testsupport
