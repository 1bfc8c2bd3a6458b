/*
 * Tests the queue that holds rendering views until a video track exists. processJobs drains it
 * newest first, handing each view to an awaitable job on the caller's serial executor. Views
 * queued during a drain are taken by that same drain, and a throwing job ends the drain with the
 * untaken views still queued. attachQueuedPreviewViews and attachQueuedRemoteViews drain the queue
 * to add each view's renderer to a track, dropping views without a renderer or, for remote views,
 * without a track. FakeView counts the frames its renderer receives, which shows which views were
 * attached.
 */
#include "video/RenderViewJobQueue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <platform/SerialExecutor.h>

#include "support/TestSupport.h"
#include "video/PreviewBufferView.h"
#include "video/SampleBufferView.h"

namespace KorveliOS {
namespace {

using platform::RTCVideoTrack;
using testsupport::runOn;
using Queue = RenderViewJobQueue;

// Only counts frames; the count shows whether this renderer was attached to the track.
class CountingRenderer final : public platform::RTCVideoRenderer {
 public:
  void renderFrame(const platform::RTCVideoFrame&) override { frames.fetch_add(1); }
  std::atomic<int> frames{0};
};

class FakeView final : public VideoRenderingView {
 public:
  // With withRenderer false, videoRenderer returns null, and the attach drains drop such a view.
  explicit FakeView(std::string viewName, bool withRenderer = true)
      : name(std::move(viewName)), renderer(withRenderer ? std::make_shared<CountingRenderer>() : nullptr) {}
  std::shared_ptr<platform::RTCVideoRenderer> videoRenderer() const override { return renderer; }
  int frames() const { return renderer ? renderer->frames.load() : 0; }
  std::string name;
  std::shared_ptr<CountingRenderer> renderer;
};

// Delivers one 2x2 I420 frame, at time 0, to the track's renderers.
void deliver(RTCVideoTrack& track) {
  track.deliverFrame(platform::RTCVideoFrame(std::make_shared<platform::RTCI420Buffer>(2, 2),
                                             platform::RTCVideoRotation::rotation0, 0));
}

// An awaitable that finishes at once, for jobs that only record.
asio::awaitable<void> done() { co_return; }

asio::awaitable<std::shared_ptr<RTCVideoTrack>> readTrack(std::shared_ptr<RTCVideoTrack> track) { co_return track; }

struct RenderViewJobQueueTest : ::testing::Test {
  platform::SerialExecutor caller{"caller"};
  Queue queue;
  std::shared_ptr<RTCVideoTrack> track = std::make_shared<RTCVideoTrack>(nullptr, "video");

  // runOn waits for the coroutine on the caller's executor and gives back its result; a thrown
  // exception reaches the test, as the failing-job test relies on.
  template <class T>
  T run(asio::awaitable<T> work) {
    return runOn(caller.executor(), std::move(work));
  }
  // A drain that records the names of the views in the order it takes them.
  void drainRecording(std::vector<std::string>& order, const std::function<void(const FakeView&)>& during = {}) {
    // The job is not itself a coroutine. It records at once and returns an already finished
    // awaitable, so its captures by reference are used only while run waits.
    run(queue.processJobs([&order, during](std::shared_ptr<VideoRenderingView> job) -> asio::awaitable<void> {
      // Only FakeViews are queued in these tests, so the downcast holds.
      const auto& view = static_cast<const FakeView&>(*job);
      order.push_back(view.name);
      if (during) during(view);
      return done();
    }));
  }
};

TEST_F(RenderViewJobQueueTest, AnEmptyDrainCompletesAtOnce) {
  run(attachQueuedPreviewViews(queue, track));
  EXPECT_EQ(queue.jobState(), Queue::JobState::finished);
  EXPECT_EQ(queue.count(), 0u);
}

TEST_F(RenderViewJobQueueTest, OneDrainHandsOutEveryViewNewestFirstIncludingViewsQueuedMeanwhile) {
  for (const char* name : {"A", "B", "C"}) queue.enqueue(std::make_shared<FakeView>(name));
  std::vector<std::string> order;
  bool added = false;
  // D is queued while B is handled, and the same drain takes it next, before A, because the newest
  // queued view goes first. The order is therefore C, B, D, A.
  drainRecording(order, [&](const FakeView& view) {
    if (view.name == "B" && !added) {
      added = true;
      queue.enqueue(std::make_shared<FakeView>("D"));
      EXPECT_EQ(queue.jobState(), Queue::JobState::hasJobs);
    }
  });
  EXPECT_EQ(order, (std::vector<std::string>{"C", "B", "D", "A"}));
  EXPECT_EQ(queue.jobState(), Queue::JobState::finished);
}

TEST_F(RenderViewJobQueueTest, PreviewViewsAreAttachedToTheLocalTrackAndViewsWithoutRendererAreDropped) {
  const auto a = std::make_shared<FakeView>("A");
  const auto b = std::make_shared<FakeView>("B");
  const auto bare = std::make_shared<FakeView>("bare", false);
  // bare sits between a and b; dropping it must not stop b from being attached.
  for (const auto& view : {a, bare, b}) queue.enqueue(view);
  run(attachQueuedPreviewViews(queue, track));
  EXPECT_EQ(queue.count(), 0u);
  deliver(*track);
  EXPECT_EQ(a->frames(), 1);
  EXPECT_EQ(b->frames(), 1);

  // A view queued after the drain waits for the next one.
  const auto late = std::make_shared<FakeView>("late");
  queue.enqueue(late);
  deliver(*track);
  // late is not attached until another drain runs; until then it stays in the queue.
  EXPECT_EQ(late->frames(), 0);
  EXPECT_EQ(queue.count(), 1u);
  run(attachQueuedPreviewViews(queue, track));
  deliver(*track);
  EXPECT_EQ(late->frames(), 1);
}

TEST_F(RenderViewJobQueueTest, RemoteViewsFindingNoRemoteTrackAreDropped) {
  const auto early = std::make_shared<FakeView>("early");
  queue.enqueue(early);
  // A null track drops the queued view for good: it is never attached by the later drain.
  run(attachQueuedRemoteViews(queue, [] { return readTrack(nullptr); }));
  EXPECT_EQ(queue.count(), 0u);

  const auto view = std::make_shared<FakeView>("view");
  queue.enqueue(view);
  run(attachQueuedRemoteViews(queue, [track = track] { return readTrack(track); }));
  deliver(*track);
  EXPECT_EQ(view->frames(), 1);
  EXPECT_EQ(early->frames(), 0);
}

TEST_F(RenderViewJobQueueTest, AFailingJobEndsTheDrainAndLeavesTheOthersQueued) {
  for (const char* name : {"A", "B", "C"}) queue.enqueue(std::make_shared<FakeView>(name));
  EXPECT_THROW(run(queue.processJobs([](std::shared_ptr<VideoRenderingView>) -> asio::awaitable<void> {
                 throw std::runtime_error("no track");
                 co_return;
               })),
               std::runtime_error);
  // C is taken first and throws, leaving A and B queued and the state at hasJobs.
  EXPECT_EQ(queue.count(), 2u);
  EXPECT_EQ(queue.jobState(), Queue::JobState::hasJobs);
}

TEST_F(RenderViewJobQueueTest, ARemovedViewLeavesItsQueueAndAReleasedQueueReleasesItsViews) {
  auto removed = std::make_shared<FakeView>("removed");
  auto kept = std::make_shared<FakeView>("kept");
  queue.enqueue(removed);
  queue.enqueue(kept);
  EXPECT_TRUE(queue.remove(removed));
  // remove reports whether the view was queued, so a second removal finds nothing.
  EXPECT_FALSE(queue.remove(removed));
  run(attachQueuedPreviewViews(queue, track));
  deliver(*track);
  EXPECT_EQ(removed->frames(), 0);
  EXPECT_EQ(kept->frames(), 1);

  std::weak_ptr<FakeView> weak;
  {
    Queue other;
    auto view = std::make_shared<FakeView>("other");
    weak = view;
    other.enqueue(std::move(view));
  }
  // The expired weak pointer shows that the queue held the view's last owner and released it when
  // destroyed.
  EXPECT_TRUE(weak.expired());
}

TEST_F(RenderViewJobQueueTest, ThreePreviewViewsQueuedBeforeTheTrackAreAttachedNewestFirstByOneDrain) {
  const std::vector<std::shared_ptr<PreviewBufferView>> views{PreviewBufferView::make(), PreviewBufferView::make(),
                                                              PreviewBufferView::make()};
  const auto stopped = PreviewBufferView::make();
  // A preview view whose renderer is cleared is dropped instead of attached.
  stopped->setRenderer(nullptr);
  queue.enqueue(stopped);
  for (const auto& view : views) queue.enqueue(view);
  run(attachQueuedPreviewViews(queue, track));
  EXPECT_EQ(queue.count(), 0u);
  // Renderers are added newest first, so the renderer of the last queued view comes first on the
  // track.
  EXPECT_EQ(track->renderers(), (std::vector<std::shared_ptr<platform::RTCVideoRenderer>>{
                                    views[2]->renderer(), views[1]->renderer(), views[0]->renderer()}));

  // The remote views' renderers are attached to the remote track the same way.
  const auto remote = SampleBufferView::make();
  Queue remoteQueue;
  remoteQueue.enqueue(remote);
  const auto remoteTrack = std::make_shared<RTCVideoTrack>(nullptr, "remote");
  run(attachQueuedRemoteViews(remoteQueue, [remoteTrack] { return readTrack(remoteTrack); }));
  EXPECT_EQ(remoteTrack->renderers(),
            (std::vector<std::shared_ptr<platform::RTCVideoRenderer>>{remote->renderer()}));
}

}  // namespace
}  // namespace KorveliOS
