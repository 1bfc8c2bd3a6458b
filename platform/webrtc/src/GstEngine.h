// The media engine's process-wide parts: GStreamer's one-time set-up, the thread on which the
// engine drives its pipelines, and the counts of what it holds.
#pragma once

#include <atomic>
#include <functional>
#include <memory>

#include <platform/SerialExecutor.h>

typedef struct _GstElement GstElement;

namespace platform::gst {

// The engine's own thread ("WebRTC"): GStreamer's set-up, building, driving and releasing the
// pipelines run there, never on the kit's executors. Made on first use and never destroyed.
SerialExecutor& mediaExecutor();

// Runs gst_init once per process (on the calling thread, which is the media thread).
void ensureInitialized();
// Runs the set-up, then prepares for calls: the plugins a call loads, in steps on the media
// thread, and the DTLS certificate on a thread of its own; once per process, on the media thread.
void prepareForCalls();
// Runs `work` on the media thread once the set-up has run (starting it when it has not).
void whenInitialized(std::function<void()> work);
// Whether the process can still open `wanted` descriptors under its limit.
bool descriptorsToSpare(int wanted);
// Whether GStreamer has an element factory of that name (after the set-up).
bool hasElement(const char* name);

// Counts a pipeline and every element added into it until each is finalised.
void countPipeline(GstElement* pipeline);

// A connection's media is held from its creation until its release.
void connectionMediaCreated();
void connectionMediaReleased();

}  // namespace platform::gst
