/*
 * Checks BufferMetalView. Set-up makes a paused Metal view on the main actor and pins it to all
 * four edges of a host view. Pictures passed to render are drawn on the main actor: while the host
 * has empty bounds a picture is only stored, and once the host has a size each render is
 * presented, cut to the host bounds. The helpers onMain and picture run work on the main actor and
 * build pixels that can be read back, and settleMainActor and waitUntil wait for queued drawing
 * before the checks.
 */
#include "video/BufferMetalView.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <future>
#include <memory>

#include <asio/post.hpp>

#include <platform/MainActor.h>

#include "support/TestSupport.h"

namespace KorveliOS {
namespace {

using namespace std::chrono_literals;

// Runs `work` on the main actor and waits for it.
template <class F>
auto onMain(F work) {
  // Wraps the work in a coroutine that returns its result, then runs it on the main actor's
  // executor and blocks until it is done.
  return testsupport::runOn(platform::MainActor::shared().executor(),
                            [](F body) -> asio::awaitable<decltype(body())> { co_return body(); }(std::move(work)));
}

using testsupport::settleMainActor;

// A picture of `width` x `height` whose pixel (x, y) is B = x, G = y, R = tag, A = 255.
platform::CIImageRef picture(int width, int height, std::uint8_t tag) {
  // Each pixel packs A = 0xff, R = tag, G = low byte of y and B = low byte of x. For example,
  // picture(30, 15, 3) at (19, 9) reads as bytes 19, 9, 3, 255.
  return platform::CIImage::make(testsupport::pixelsOf(width, height, [tag](int x, int y) {
    return 0xff000000u | std::uint32_t{tag} << 16 | std::uint32_t{static_cast<std::uint8_t>(y)} << 8 |
           static_cast<std::uint8_t>(x);
  }));
}

class DrawingView : public ::testing::Test {
 protected:
  void SetUp() override {
    host = platform::View::make("host");
    // Made on the main actor because set-up adds the Metal view to the host and pins it there.
    drawing = onMain([this] {
      return BufferMetalView::make(host, sharedMetalDevice(), sharedMetalCommandQueue(),
                                   makeRenderContext("preview-buffer-view-queue"), false, false);
    });
  }

  // How many of the Metal view's constraints pin it to the host's edges.
  int edgeConstraints() const {
    int count = 0;
    for (const auto& constraint : drawing->metalView()->constraints()) {
      // Counts constraints whose second item is the host; a constraint without a second item adds
      // 0.
      count += constraint.second && constraint.second->view.lock() == host;
    }
    return count;
  }

  std::shared_ptr<platform::View> host;
  std::shared_ptr<BufferMetalView> drawing;
};

TEST_F(DrawingView, SetUpPinsAPausedMetalViewInTheHost) {
  const auto& metal = drawing->metalView();
  EXPECT_EQ(metal->superview(), host);
  EXPECT_EQ(edgeConstraints(), 4);
  EXPECT_FALSE(metal->translatesAutoresizingMaskIntoConstraints());
  EXPECT_TRUE(metal->isPaused());
  EXPECT_FALSE(metal->enableSetNeedsDisplay());
  EXPECT_FALSE(metal->framebufferOnly());
  EXPECT_EQ(metal->device(), sharedMetalDevice());
  EXPECT_EQ(metal->delegate(), drawing);
  EXPECT_EQ(drawing->ciContext()->name(), "preview-buffer-view-queue");
  EXPECT_FALSE(drawing->ciContext()->cacheIntermediates());
  // Each call returns the same shared queue.
  EXPECT_EQ(sharedMetalCommandQueue(), sharedMetalCommandQueue());
}

TEST_F(DrawingView, APictureForAnEmptyHostIsStoredAndTheNextOneIsDrawn) {
  const auto first = picture(40, 30, 1);
  // The host still has a zero frame, so the picture is stored and nothing is presented.
  drawing->render(first);
  settleMainActor();
  EXPECT_EQ(drawing->processedImage(), first);
  EXPECT_EQ(drawing->metalView()->presentedCount(), 0u);

  host->setFrame(platform::Rect{10, 20, 40, 30});
  const auto second = picture(40, 30, 2);
  // Three renders give three presentations: repeats of the same picture are not skipped.
  for (int frame = 0; frame < 3; ++frame) drawing->render(second);
  ASSERT_TRUE(testsupport::waitUntil([&] { return drawing->metalView()->presentedCount() == 3; }));
  const auto shown = drawing->metalView()->presentedTexture();
  ASSERT_TRUE(shown);
  EXPECT_EQ(shown->width(), 40);
  EXPECT_EQ(shown->height(), 30);
  // At the same size, the presented texture holds the source bytes unchanged.
  EXPECT_EQ(std::vector<std::uint8_t>(second->bgra(), second->bgra() + 40 * 30 * 4), shown->pixels().bgra);
  EXPECT_EQ(drawing->metalView()->frame(), host->bounds());
  // Laying out again did not add a second set of edge constraints.
  EXPECT_EQ(edgeConstraints(), 4);  // the pinning did not pile up
}

TEST_F(DrawingView, ThePictureIsDrawnWithinTheHostBounds) {
  host->setFrame(platform::Rect{0, 0, 20, 10});
  drawing->render(picture(30, 15, 3));  // larger than the view: cut off
  ASSERT_TRUE(testsupport::waitUntil([&] { return drawing->metalView()->presentedCount() == 1; }));
  const auto shown = drawing->metalView()->presentedTexture();
  ASSERT_EQ(shown->width(), 20);
  ASSERT_EQ(shown->height(), 10);
  // Byte offset of pixel (19, 9) in a 20-pixel-wide texture: (9 * 20 + 19) * 4 = 796.
  const std::uint8_t* last = shown->pixels().bgra.data() + (9 * 20 + 19) * 4;
  // The last visible pixel keeps the source's own values for (19, 9), so the picture is cut at the
  // host bounds, not scaled down.
  EXPECT_EQ((std::vector<int>{last[0], last[1], last[2], last[3]}), (std::vector<int>{19, 9, 3, 255}));
}

TEST_F(DrawingView, NothingIsPresentedWithoutAPictureOrADrawingView) {
  host->setFrame(platform::Rect{0, 0, 20, 10});
  onMain([this] {
    drawing->metalView()->setDrawableSize(platform::Size{20, 10});
    // The draw is called directly with no picture rendered, and nothing is presented.
    drawing->metalView()->draw();
    return 0;
  });
  settleMainActor();
  EXPECT_EQ(drawing->metalView()->presentedCount(), 0u);

  // A drawing view released before its task runs does nothing more.
  std::promise<void> release;
  // Holds the main actor until release is set, so the render task queues behind it and runs only
  // after the drawing view has been dropped.
  asio::post(platform::MainActor::shared().executor(), [held = release.get_future().share()] { held.wait(); });
  // A separate reference keeps the Metal view, so its count can still be read after the drawing
  // view is gone.
  const auto metal = drawing->metalView();
  drawing->render(picture(20, 10, 4));
  drawing.reset();
  release.set_value();
  settleMainActor();
  EXPECT_EQ(metal->presentedCount(), 0u);
}

}  // namespace
}  // namespace KorveliOS
