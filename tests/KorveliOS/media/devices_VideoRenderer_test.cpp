/*
 * Tests ZIVVideoRenderer. The renderer makes its render view in work queued on the main actor,
 * while addTrack, setAppView, detachTrack and removeFromTracks are awaited on a separate caller
 * executor. MainActorGate holds the main actor so tests can call these before the view exists.
 * settleMainActor then lets the queued work finish. The tests check that pending tracks and a host
 * are applied once the view is made, and that adding a track twice renders it once. They also
 * cover moving the view to a second host, and a tear-down that leaves the renderer ignoring later
 * calls, including when it comes before the view exists.
 */
#include "media/ZIVVideoRenderer.h"

#include <gtest/gtest.h>

#include <future>
#include <memory>

#include <platform/MainActor.h>
#include <platform/SerialExecutor.h>

#include "support/TestSupport.h"

namespace KorveliOS {
namespace {

using platform::LayoutAttribute;
using platform::RTCVideoTrack;
using platform::View;
using testsupport::runOn;

// The awaitable that settleMainActor runs. runOn returns after it completes, by which time work
// posted ahead of it on the main actor has run.
asio::awaitable<void> nothing() { co_return; }

// Holds the main actor until released, so that work queued there (the render view's creation)
// waits.
class MainActorGate {
 public:
  MainActorGate() {
    auto opened = open_.get_future().share();
    // Blocks the main actor on the shared future until release. A shared_future is captured
    // because it can be copied into the handler.
    asio::post(platform::MainActor::shared().executor(), [opened] { opened.wait(); });
  }
  // Opens the gate even when an assertion ends the test early, so later tests find the main actor
  // free.
  ~MainActorGate() { release(); }
  void release() {
    // Setting a promise's value twice throws std::future_error, so released_ makes a second
    // release do nothing.
    if (!released_) open_.set_value();
    released_ = true;
  }

 private:
  std::promise<void> open_;
  bool released_ = false;
};

void settleMainActor() { runOn(platform::MainActor::shared().executor(), nothing()); }

std::shared_ptr<RTCVideoTrack> makeTrack(const char* id) { return std::make_shared<RTCVideoTrack>(nullptr, id); }

// Delivers one 4x2 I420 frame with rotation 0 and timestamp 0, which each attached view counts
// once.
void deliver(RTCVideoTrack& track) {
  track.deliverFrame(platform::RTCVideoFrame(std::make_shared<platform::RTCI420Buffer>(4, 2),
                                             platform::RTCVideoRotation::rotation0, 0));
}

// Whether `view` is pinned with four zero-padding edge constraints to `host`, and to nothing else.
bool pinnedTo(const View& view, const std::shared_ptr<View>& host) {
  const auto constraints = view.constraints();
  // Exactly four constraints in the order top, leading, bottom, trailing. Each must tie to the
  // same edge of the host with constant 0.
  if (constraints.size() != 4) return false;
  const LayoutAttribute edges[] = {LayoutAttribute::top, LayoutAttribute::leading, LayoutAttribute::bottom,
                                   LayoutAttribute::trailing};
  for (int i = 0; i < 4; ++i) {
    const auto& c = constraints[i];
    // A null second item means the constraint relates to no view, so it cannot pin to the host.
    if (c.first.attribute != edges[i] || !c.second || c.second->view.lock() != host ||
        c.second->attribute != edges[i] || c.constant != 0) {
      return false;
    }
  }
  return true;
}

struct VideoRendererTest : ::testing::Test {
  // The coroutines run here rather than on the main actor, so a closed MainActorGate does not
  // block them.
  platform::SerialExecutor caller{"caller"};
  template <class T>
  T run(asio::awaitable<T> work) {
    return runOn(caller.executor(), std::move(work));
  }
};

TEST_F(VideoRendererTest, ATrackAndHostGivenBeforeTheRenderViewExistsAreAttachedWhenItIsMade) {
  MainActorGate gate;
  const auto renderer = ZIVVideoRenderer::make();
  const auto host = View::make("host", {0, 0, 320, 240});
  const auto track = makeTrack("early");
  run(renderer->addTrack(track));
  run(renderer->setAppView(host));
  // Until the gate opens there is no view, and the track is not yet listed, although addTrack has
  // returned.
  EXPECT_EQ(renderer->renderView(), nullptr);
  EXPECT_TRUE(renderer->tracks().empty());
  gate.release();
  settleMainActor();

  const auto view = renderer->renderView();
  ASSERT_NE(view, nullptr);
  // Once made, the view takes the host's frame, 320x240, and fills it while keeping its aspect.
  EXPECT_EQ(view->frame(), (platform::Rect{0, 0, 320, 240}));
  EXPECT_EQ(view->videoContentMode(), platform::ViewContentMode::scaleAspectFill);
  EXPECT_EQ(view->superview(), host);
  EXPECT_TRUE(pinnedTo(*view, host));
  EXPECT_EQ(renderer->tracks(), (std::vector<std::shared_ptr<RTCVideoTrack>>{track}));
  deliver(*track);
  // One delivered frame rendered shows that the pending track was attached to the new view.
  EXPECT_EQ(view->renderedFrameCount(), 1u);
}

TEST_F(VideoRendererTest, TracksAreRenderedUntilDetached) {
  const auto renderer = ZIVVideoRenderer::make();
  settleMainActor();
  const auto view = renderer->renderView();
  ASSERT_NE(view, nullptr);
  // With no host the view's frame is an empty Rect.
  EXPECT_EQ(view->frame(), platform::Rect{}) << "no host: an empty frame";
  const auto twice = makeTrack("twice");
  const auto other = makeTrack("other");
  const auto stranger = makeTrack("stranger");
  run(renderer->addTrack(twice));
  run(renderer->addTrack(other));
  run(renderer->addTrack(twice));
  deliver(*twice);
  deliver(*other);
  // The track "twice" was added twice, yet two deliveries give 2 frames, not 3, so a duplicate add
  // is attached once.
  EXPECT_EQ(view->renderedFrameCount(), 2u);

  run(renderer->detachTrack(twice));
  EXPECT_EQ(renderer->tracks(), (std::vector<std::shared_ptr<RTCVideoTrack>>{other}));
  // Detaching a track that was never added leaves the list unchanged.
  run(renderer->detachTrack(stranger));
  EXPECT_EQ(renderer->tracks(), (std::vector<std::shared_ptr<RTCVideoTrack>>{other}));
  deliver(*twice);
  // "twice" no longer renders after one detach, which shows its duplicate add left no second
  // attachment.
  EXPECT_EQ(view->renderedFrameCount(), 2u);
  deliver(*other);
  EXPECT_EQ(view->renderedFrameCount(), 3u);
}

TEST_F(VideoRendererTest, ASecondHostTakesTheRenderView) {
  const auto renderer = ZIVVideoRenderer::make();
  settleMainActor();
  const auto first = View::make("first");
  const auto second = View::make("second");
  run(renderer->setAppView(first));
  // The second host takes the view from the first, so the first is left with no subviews.
  run(renderer->setAppView(second));
  const auto view = renderer->renderView();
  EXPECT_TRUE(first->subviews().empty());
  EXPECT_EQ(second->subviews(), (std::vector<std::shared_ptr<View>>{view}));
  EXPECT_TRUE(pinnedTo(*view, second));
  EXPECT_EQ(renderer->appView(), second);
}

TEST_F(VideoRendererTest, TearDownDetachesEverythingAndLeavesTheRendererSpent) {
  const auto renderer = ZIVVideoRenderer::make();
  settleMainActor();
  const auto host = View::make("host");
  const auto track = makeTrack("t");
  run(renderer->setAppView(host));
  run(renderer->addTrack(track));
  const auto view = renderer->renderView();
  // Tear-down detaches the tracks, removes the view from its host and clears the view and the
  // host.
  run(renderer->removeFromTracks());
  EXPECT_TRUE(renderer->tracks().empty());
  EXPECT_EQ(renderer->renderView(), nullptr);
  EXPECT_EQ(renderer->appView(), nullptr);
  EXPECT_TRUE(host->subviews().empty());
  EXPECT_EQ(view->superview(), nullptr);
  deliver(*track);
  EXPECT_EQ(view->renderedFrameCount(), 0u);

  // A spent renderer ignores new tracks and hosts, even after the main actor has settled.
  run(renderer->addTrack(track));
  run(renderer->setAppView(host));
  settleMainActor();
  EXPECT_TRUE(renderer->tracks().empty());
  EXPECT_TRUE(host->subviews().empty());
  EXPECT_EQ(renderer->renderView(), nullptr);
}

TEST_F(VideoRendererTest, TearDownBeforeTheRenderViewExistsCancelsWhatWasWaiting) {
  MainActorGate gate;
  const auto renderer = ZIVVideoRenderer::make();
  const auto host = View::make("host");
  const auto track = makeTrack("t");
  run(renderer->setAppView(host));
  run(renderer->addTrack(track));
  // Tear-down while the gate is closed cancels the pending creation, so no view appears after it
  // opens. The host set earlier is still reported.
  run(renderer->removeFromTracks());
  EXPECT_EQ(renderer->appView(), host) << "a host set earlier stays set";
  gate.release();
  settleMainActor();
  EXPECT_EQ(renderer->renderView(), nullptr);
  EXPECT_TRUE(renderer->tracks().empty());
  EXPECT_TRUE(host->subviews().empty());
}

TEST_F(VideoRendererTest, ARendererReleasedBeforeItsCreationMakesNothing) {
  MainActorGate gate;
  // Only a weak reference is kept, so the renderer is gone before the main actor runs its queued
  // creation. Expiry shows that the queued work did not hold it.
  std::weak_ptr<ZIVVideoRenderer> weak = ZIVVideoRenderer::make();
  gate.release();
  settleMainActor();
  EXPECT_TRUE(weak.expired());
}

}  // namespace
}  // namespace KorveliOS
