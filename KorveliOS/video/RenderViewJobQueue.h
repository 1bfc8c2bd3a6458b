// The queues in which views wait for their video track: a view asked for before its track
// exists is queued, and the media handler's video-track set-up works the queue off once the
// track is made. The queue hands out the most recently added job first.
//
// Access to a queue is serialised by a small lock, held only while the jobs are touched, never
// across a job's work: an enqueue that happens before a drain looks at the queue is seen by it.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include <asio/awaitable.hpp>

#include <platform/webrtc/RTCMediaStreamTrack.h>

namespace KorveliOS {

template <class Job>
class QORQueue {
 public:
  enum class JobState : std::uint8_t { hasJobs = 0, finished = 1 };
  using Work = std::function<asio::awaitable<void>(Job)>;

  // Appends `job`; starts nothing and wakes nobody.
  void enqueue(Job job) {
    std::lock_guard lock(mutex_);
    jobDeque_.push_back(std::move(job));
  }

  // Takes every queued job out, the newest first, and awaits `work` for each before taking the
  // next; jobs added meanwhile are taken too. A failing job ends the drain with its failure: that
  // job is gone, the others stay queued.
  asio::awaitable<void> processJobs(Work work) {
    while (auto job = take()) co_await work(std::move(*job));
  }

  // Takes `job` out of the queue without running it; whether it was queued.
  bool remove(const Job& job) {
    std::lock_guard lock(mutex_);
    for (auto it = jobDeque_.begin(); it != jobDeque_.end(); ++it) {
      if (*it == job) {
        jobDeque_.erase(it);
        return true;
      }
    }
    return false;
  }

  std::size_t count() const {
    std::lock_guard lock(mutex_);
    return jobDeque_.size();
  }
  // Whether the last drain step found work.
  JobState jobState() const {
    std::lock_guard lock(mutex_);
    return jobState_;
  }

 private:
  std::optional<Job> take() {
    std::lock_guard lock(mutex_);
    if (jobDeque_.empty()) {
      jobState_ = JobState::finished;
      return std::nullopt;
    }
    jobState_ = JobState::hasJobs;
    Job job = std::move(jobDeque_.back());
    jobDeque_.pop_back();
    return job;
  }

  mutable std::mutex mutex_;
  std::deque<Job> jobDeque_;
  JobState jobState_ = JobState::finished;
};

// A view whose renderer shows a video track: what the render-view queues hold. Kit-made views
// implement it.
class VideoRenderingView {
 public:
  virtual ~VideoRenderingView() = default;
  // The renderer to add to the track; none when the view has none. Read on the main actor.
  virtual std::shared_ptr<platform::RTCVideoRenderer> videoRenderer() const = 0;
};

using RenderViewJobQueue = QORQueue<std::shared_ptr<VideoRenderingView>>;

// Works `queue` off onto the local video track: each view's renderer, read on the main actor, is
// added to `track`; a view without one is dropped.
asio::awaitable<void> attachQueuedPreviewViews(RenderViewJobQueue& queue,
                                               std::shared_ptr<platform::RTCVideoTrack> track);

// Reads the media handler's current remote video track (on its executor). The awaitable it
// returns must not refer to the function object (no lambda coroutine with captures).
using RemoteVideoTrackReader = std::function<asio::awaitable<std::shared_ptr<platform::RTCVideoTrack>>()>;

// Works `queue` off onto the remote video track: each view's renderer is read on the main actor
// and the current remote track through `remoteVideoTrack`; a view without a renderer, or finding
// no remote track, is dropped.
asio::awaitable<void> attachQueuedRemoteViews(RenderViewJobQueue& queue, RemoteVideoTrackReader remoteVideoTrack);

}  // namespace KorveliOS
