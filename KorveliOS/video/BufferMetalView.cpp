/*
 * Draws Core Image pictures into a Metal view on the main actor, and provides the process-wide
 * Metal device, command queue and render contexts. A picture comes in through render from any
 * thread and is stored under the mutex. A main-actor task then sizes the drawable and calls draw
 * on the Metal view, which calls back drawInMTKView. That starts a second main-actor task, which
 * reads the stored picture back and encodes it on a new command buffer. The view is paused, so it
 * draws only on explicit requests like the one storeAndDraw makes.
 */
#include "video/BufferMetalView.h"

#include <platform/MainActor.h>
#include <platform/Task.h>
#include <platform/vImage.h>

#include "runtime/ZIVClientErrors.h"
#include "video/QORAccelerateProcessor.h"
#include "video/ViewLayout.h"

namespace KorveliOS {

namespace {

// A zero or negative side counts as empty, and so does NaN, because every comparison with NaN is
// false; a 0 by 300 rect is empty.
bool isEmpty(const platform::Rect& rect) { return !(rect.width > 0) || !(rect.height > 0); }

}  // namespace

std::shared_ptr<platform::MTLDevice> sharedMetalDevice() {
  // A function-local static, so the device is asked for once, thread-safely, on the first call; a
  // null result also stays for the life of the process.
  static const std::shared_ptr<platform::MTLDevice> device = platform::MTLCreateSystemDefaultDevice();
  return device;
}

std::shared_ptr<platform::MTLCommandQueue> sharedMetalCommandQueue() {
  // Without a device the queue stays null for good, and drawStored then returns before drawing
  // anything.
  static const std::shared_ptr<platform::MTLCommandQueue> queue = [] {
    const auto device = sharedMetalDevice();
    return device ? device->makeCommandQueue() : nullptr;
  }();
  return queue;
}

std::shared_ptr<platform::CIContext> makeRenderContext(const std::string& name) {
  auto device = sharedMetalDevice();
  if (!device) throw ZIVClientError(ZIVClientErrors::metalDeviceNotFound);
  return platform::CIContext::make(std::move(device), platform::CIContextOptions{false, name});
}

BufferMetalView::BufferMetalView(const std::shared_ptr<platform::View>& view,
                                 std::shared_ptr<platform::MTLDevice> metalDevice,
                                 std::shared_ptr<platform::MTLCommandQueue> metalCommandQueue,
                                 std::shared_ptr<platform::CIContext> ciContext, bool scale, bool translate)
    : view_(view),
      metalDevice_(std::move(metalDevice)),
      metalView_(platform::MTKView::make()),
      metalCommandQueue_(std::move(metalCommandQueue)),
      ciContext_(std::move(ciContext)),
      scale_(scale),
      translate_(translate),
      logger_("BufferMetalView") {}

std::shared_ptr<BufferMetalView> BufferMetalView::make(const std::shared_ptr<platform::View>& view,
                                                       std::shared_ptr<platform::MTLDevice> metalDevice,
                                                       std::shared_ptr<platform::MTLCommandQueue> metalCommandQueue,
                                                       std::shared_ptr<platform::CIContext> ciContext, bool scale,
                                                       bool translate) {
  // The constructor is private so that every instance is owned by a shared_ptr; render and
  // drawInMTKView depend on that through weak_from_this.
  std::shared_ptr<BufferMetalView> made(new BufferMetalView(view, std::move(metalDevice), std::move(metalCommandQueue),
                                                            std::move(ciContext), scale, translate));
  // The Metal view must be added before pinMetalView, which does nothing unless the host is the
  // Metal view's superview.
  if (view) view->addSubview(made->metalView_);
  made->pinMetalView();
  const platform::Rect frame = made->metalView_->frame();
  // The frame was just set to the host's bounds by pinMetalView; with no host it stays at the
  // Metal view's own frame.
  made->metalView_->setDrawableSize(platform::Size{frame.width, frame.height});
  made->metalView_->setDevice(made->metalDevice_);
  // Paused, with setNeedsDisplay disabled, the view draws only when draw() is called, so frames
  // follow the pictures handed in.
  made->metalView_->setPaused(true);
  made->metalView_->setEnableSetNeedsDisplay(false);
  // Core Image writes into the drawable's texture, which a framebuffer-only texture does not
  // allow.
  made->metalView_->setFramebufferOnly(false);
  made->metalView_->setDelegate(made);
  return made;
}

platform::CIImageRef BufferMetalView::processedImage() const {
  std::lock_guard lock(mutex_);
  return processedImage_;
}

void BufferMetalView::setProcessedImage(platform::CIImageRef image) {
  std::lock_guard lock(mutex_);
  processedImage_ = std::move(image);
}

void BufferMetalView::pinMetalView() {
  const auto host = view_.lock();
  // Returns when the host is gone or the Metal view has been moved out of it, so constraints are
  // never made against another view.
  if (!host || metalView_->superview() != host) return;
  // The four edge constraints made once stay; they are made again only when the Metal view lost
  // them (it left its host), so they never pile up.
  int pinned = 0;
  for (const auto& constraint : metalView_->constraints()) {
    // An edge counts when it is tied to the same attribute of the host with zero offset; with 3
    // such constraints found, all four anchors are made again.
    if (constraint.second && constraint.second->view.lock() == host && constraint.constant == 0 &&
        constraint.first.attribute == constraint.second->attribute) {
      ++pinned;
    }
  }
  if (pinned < 4) {
    anchors(*metalView_, host->topAnchor(), host->leadingAnchor(), host->bottomAnchor(), host->trailingAnchor());
  }
  // Stands for the layout pass: a view pinned to its host's four edges fills the host's bounds.
  metalView_->setFrame(host->bounds());
}

void BufferMetalView::render(platform::CIImageRef image) {
  platform::startTask(
      platform::MainActor::shared().executor(),
      [](std::weak_ptr<BufferMetalView> weak, platform::CIImageRef picture) -> asio::awaitable<void> {
        // The weak reference lets a view released before the task runs skip the draw without being
        // kept alive.
        if (const auto self = weak.lock()) self->storeAndDraw(std::move(picture));
        co_return;
      }(weak_from_this(), std::move(image)),
      logger_, "BufferMetalView render");
}

void BufferMetalView::storeAndDraw(platform::CIImageRef image) {
  // Stored before any check, so a picture that arrives while the host has no size is still drawn
  // on the next draw request.
  setProcessedImage(std::move(image));
  const auto host = view_.lock();
  if (!host || isEmpty(host->frame())) return;
  pinMetalView();
  if (isEmpty(metalView_->frame())) return;
  const platform::Rect bounds = metalView_->bounds();
  // Resized on every picture, so the drawable follows changes to the host's size.
  metalView_->setDrawableSize(platform::Size{bounds.width, bounds.height});
  // Only requests the draw: the actual encoding happens in drawInMTKView's task, which reads the
  // picture stored above.
  metalView_->draw();
}

void BufferMetalView::drawInMTKView(platform::MTKView& view) {
  platform::startTask(
      platform::MainActor::shared().executor(),
      [](std::weak_ptr<BufferMetalView> weak, std::shared_ptr<platform::MTKView> target) -> asio::awaitable<void> {
        if (const auto self = weak.lock()) self->drawStored(target);
        co_return;
      }(weak_from_this(), std::static_pointer_cast<platform::MTKView>(view.shared_from_this())),
      logger_, "BufferMetalView draw");
}

void BufferMetalView::drawStored(const std::shared_ptr<platform::MTKView>& metalView) {
  // Each check returns without committing, so a missing queue, picture, drawable or host leaves
  // the previous frame on screen.
  const auto commandBuffer = metalCommandQueue_ ? metalCommandQueue_->makeCommandBuffer() : nullptr;
  if (!commandBuffer) return;
  const platform::CIImageRef image = processedImage();
  if (!image) return;
  const auto drawable = metalView->currentDrawable();
  if (!drawable) return;
  const auto host = view_.lock();
  if (!host) return;
  startTask(image, host->bounds(), metalView->drawableSize(), drawable, *metalView, commandBuffer, scale_, translate_);
  // Presenting is scheduled before the commit so that it runs once the buffer's rendering
  // completes.
  commandBuffer->present(drawable);
  commandBuffer->commit();
}

void BufferMetalView::startTask(const platform::CIImageRef& image, platform::Rect bounds, platform::Size,
                                const std::shared_ptr<platform::CAMetalDrawable>& currentDrawable,
                                platform::MTKView&, const std::shared_ptr<platform::MTLCommandBuffer>& commandBuffer,
                                bool, bool) {
  if (!image || !currentDrawable) return;
  // Renders the picture into the drawable's texture within the host's bounds, in device RGB, on
  // the given command buffer.
  ciContext_->render(*image, *currentDrawable->texture(), commandBuffer.get(), bounds,
                     platform::CGColorSpace::deviceRGB);
  try {
    ciContext_->startTask(*image, platform::CIRenderDestination{currentDrawable->texture(), commandBuffer});
  } catch (const platform::VImageException& error) {
    QORAccelerateProcessor::shared()->determineVImageError(error.code());
  } catch (const std::exception& error) {
    logger_.error(platform::describeError(error));
  }
}

}  // namespace KorveliOS
