/*
 * Turns each remote video frame into a view-sized picture and shows it. renderFrame, on the
 * track's thread, posts a bounds refresh to the main actor, which may only apply to later frames.
 * A frame not backed by a pixel buffer goes through I420 into BGRA with the shared accelerate
 * processor. The frame is then scaled to the last recorded bounds and wrapped as a sample buffer.
 * The result is posted to the main actor, where show() draws it in the drawing view or, during
 * picture in picture, enqueues it on the view's display layer. Every posted task holds the
 * renderer weakly, and what the main actor sets is read under mutex_.
 */
#include "video/SampleBufferRenderer.h"

#include <exception>
#include <utility>

#include <asio/post.hpp>

#include <platform/Error.h>
#include <platform/Layer.h>
#include <platform/MainActor.h>
#include <platform/vImage.h>
#include <platform/webrtc/RTCCVPixelBuffer.h>

#include "runtime/ZIVClientErrors.h"
#include "video/BufferMetalView.h"
#include "video/QORVisionProcessor.h"
#include "video/SampleBufferView.h"

namespace KorveliOS {
namespace {

// A frame's time stamp is in nanoseconds.
constexpr std::int32_t kNanosecondsTimescale = 1'000'000'000;

// Runs `work` with the renderer on the main actor, in a task of its own that holds the renderer
// weakly: nothing happens when it is gone by then. An escaping error is logged.
template <class Work>
void onMainActorWeakly(std::weak_ptr<SampleBufferRenderer> weak, Work work) {
  // The weak pointer is locked only when the task runs, so a renderer released between posting and
  // running is skipped rather than kept alive by the queue.
  asio::post(platform::MainActor::shared().executor(), [weak = std::move(weak), work = std::move(work)]() mutable {
    const auto self = weak.lock();
    if (!self) return;
    try {
      work(*self);
    } catch (const std::exception& error) {
      self->logger().error(platform::describeError(error));
    }
  });
}

}  // namespace

SampleBufferRenderer::SampleBufferRenderer(const std::shared_ptr<SampleBufferView>& view)
    : logger_("SampleBufferRenderer - "), view_(view) {}

std::shared_ptr<SampleBufferRenderer> SampleBufferRenderer::make(const std::shared_ptr<SampleBufferView>& view) {
  // Plain new is needed because the constructor is private and make_shared could not reach it.
  auto renderer = std::shared_ptr<SampleBufferRenderer>(new SampleBufferRenderer(view));
  // Set-up is posted rather than run here, and until it runs ciContext() is null, so every frame
  // that arrives before then is dropped.
  onMainActorWeakly(renderer, [](SampleBufferRenderer& self) { self.setUp(); });
  // Asks the shared processor for the 4:2:2 to ARGB8888 conversion with the ITU-R 601 matrix and
  // kVideoRangeBT601; every make() asks again.
  QORAccelerateProcessor::shared()->generateConversion(
      *platform::kvImage_YpCbCrToARGBMatrix_ITU_R_601_4, kVideoRangeBT601, platform::kvImage422CbYpCrYp8,
      platform::kvImageARGB8888, platform::kvImageNoFlags);
  return renderer;
}

void SampleBufferRenderer::setUp() {
  std::shared_ptr<platform::CIContext> context;
  try {
    // The context is stored before the drawing view is made, so without a drawing device or view
    // frames are still converted but show() finds no drawing view and draws nothing.
    context = makeRenderContext(kSampleBufferContextName);
  } catch (const std::exception&) {
    return;  // no drawing device: every frame is dropped
  }
  {
    std::lock_guard lock(mutex_);
    ciContext_ = context;
  }
  const auto device = sharedMetalDevice();
  const auto queue = sharedMetalCommandQueue();
  const auto view = view_.lock();
  // A view gone by now ends set-up with the context kept and no drawing view.
  if (!device || !queue || !view) return;
  auto drawing = BufferMetalView::make(view, device, queue, std::move(context), false, false);
  std::lock_guard lock(mutex_);
  bufferMetalView_ = std::move(drawing);
}

std::shared_ptr<BufferMetalView> SampleBufferRenderer::bufferMetalView() const {
  std::lock_guard lock(mutex_);
  return bufferMetalView_;
}

std::shared_ptr<platform::CIContext> SampleBufferRenderer::ciContext() const {
  std::lock_guard lock(mutex_);
  return ciContext_;
}

platform::Rect SampleBufferRenderer::bounds() const {
  std::lock_guard lock(mutex_);
  return bounds_;
}

std::shared_ptr<platform::PictureInPictureController> SampleBufferRenderer::pipController() const {
  std::lock_guard lock(mutex_);
  return pipController_;
}

void SampleBufferRenderer::setPipController(std::shared_ptr<platform::PictureInPictureController> controller) {
  std::lock_guard lock(mutex_);
  pipController_ = std::move(controller);
}

void SampleBufferRenderer::refreshBounds() {
  // The view's bounds are read only on the main actor and copied under the lock for the streaming
  // thread to read.
  onMainActorWeakly(weak_from_this(), [](SampleBufferRenderer& self) {
    const auto view = self.view_.lock();
    if (!view) return;
    const auto bounds = view->bounds();
    std::lock_guard lock(self.mutex_);
    self.bounds_ = bounds;
  });
}

void SampleBufferRenderer::renderFrame(const platform::RTCVideoFrame& frame) {
  // Counted before any early return, so frames without a buffer, or that fail, still count.
  renderedFrames_.fetch_add(1);
  refreshBounds();
  const auto& buffer = frame.buffer();
  if (!buffer) return;
  // Example: a time stamp of 1 500 000 000 ns over the timescale of 1 000 000 000 gives a
  // presentation time of 1.5 s.
  const auto time = platform::CMTime::make(frame.timeStampNs(), kNanosecondsTimescale);
  try {
    // Frames already backed by a CVPixelBuffer skip the I420 step; any other buffer kind is turned
    // into I420 first.
    if (const auto* pixels = dynamic_cast<const platform::RTCCVPixelBuffer*>(buffer.get())) {
      renderPixelBufferFrame(pixels->pixelBuffer(), time);
    } else {
      const auto i420 = buffer->toI420();
      if (!i420) throw ZIVClientError(ZIVClientErrors::pixelBufferCreationError);
      renderI420Frame(*i420, time);
    }
  } catch (const std::exception& error) {
    logger_.error(platform::describeError(error));
  }
}

void SampleBufferRenderer::renderI420Frame(const platform::RTCI420Buffer& buffer, platform::CMTime time) {
  const auto context = ciContext();
  if (!context) return;
  // Both processors are held for the frame: a view removed meanwhile only drops the shared
  // references.
  const auto vision = QORVisionProcessor::shared();
  const auto accelerate = QORAccelerateProcessor::shared();
  // Describes the output format only.
  const auto templateBuffer = vision->makePixelBuffer(buffer.width(), buffer.height(), *context);
  if (!templateBuffer) throw ZIVClientError(ZIVClientErrors::pixelBufferCreationError);
  platform::CVPixelBufferRef converted;
  {
    // The work buffer belongs to this renderer alone, and the lock stops two frames arriving on
    // different threads from writing it at once.
    std::lock_guard lock(workBufferMutex_);
    converted = accelerate->convertI420(buffer, templateBuffer, *context, workBuffer_);
  }
  if (!converted) throw ZIVClientError(ZIVClientErrors::pixelBufferCreationError);
  renderPixelBufferFrame(converted, time);
}

void SampleBufferRenderer::renderPixelBufferFrame(const std::shared_ptr<const platform::PixelBuffer>& pixelBuffer,
                                                  platform::CMTime time) {
  const auto context = ciContext();
  // No context means set-up has not run yet or failed to make one; the frame is dropped silently.
  if (!context) return;
  if (!pixelBuffer) throw ZIVClientError(ZIVClientErrors::sampleBufferCreationError);
  // bounds() is read once, so one size is used for the whole frame even if the main actor records
  // new bounds meanwhile.
  const auto made = makeViewSizedSampleBuffer(bounds(), pixelBuffer, *context, time);
  if (!made) return;  // the view has not been measured yet
  const auto& sampleBuffer = *made;
  if (!sampleBuffer) throw ZIVClientError(ZIVClientErrors::sampleBufferCreationError);
  const auto imageBuffer = platform::CMSampleBufferGetImageBuffer(*sampleBuffer);
  // A sample buffer without an image buffer cannot be drawn, so it is dropped without an error.
  if (!imageBuffer) return;
  display(platform::CIImage::make(imageBuffer), sampleBuffer);
}

std::optional<platform::CMSampleBufferRef> SampleBufferRenderer::makeViewSizedSampleBuffer(
    platform::Rect bounds, const std::shared_ptr<const platform::PixelBuffer>& pixelBuffer,
    const platform::CIContext& context, platform::CMTime time) {
  const auto vision = QORVisionProcessor::shared();
  const auto accelerate = QORAccelerateProcessor::shared();
  // The frame is first rendered into a BGRA buffer of its own size, so the scaling always gets
  // BGRA input whatever the source format.
  const auto frame = vision->renderToPixelBuffer(*platform::CIImage::make(pixelBuffer), context);
  if (!frame) throw ZIVClientError(ZIVClientErrors::sampleBufferCreationError);
  if (bounds == platform::Rect{}) return std::nullopt;
  // Width over height, whatever the frame's orientation: a portrait frame keeps its shape.
  const double ratio = static_cast<double>(frame->width) / frame->height;
  const auto scaled = accelerate->scaledImage(bounds.width, bounds.height, ratio, *frame, true, true);
  // The scaled image is rendered once more so the sample buffer wraps a pixel buffer made with the
  // processor's pixel attributes.
  const auto sized = vision->renderToPixelBuffer(*platform::CIImage::make(scaled), context);
  if (!sized) throw ZIVClientError(ZIVClientErrors::sampleBufferCreationError);
  return vision->makeSampleBuffer(sized, time);
}

void SampleBufferRenderer::display(platform::CIImageRef image, platform::CMSampleBufferRef sampleBuffer) {
  // The picture and sample buffer are moved into the task, so they live until the main actor shows
  // them even though the streaming thread has moved on.
  onMainActorWeakly(weak_from_this(), [image = std::move(image), sampleBuffer = std::move(sampleBuffer)](
                                          SampleBufferRenderer& self) { self.show(image, sampleBuffer); });
}

void SampleBufferRenderer::show(const platform::CIImageRef& image, const platform::CMSampleBufferRef& sampleBuffer) {
  const auto drawing = bufferMetalView();
  if (!drawing) return;
  const auto& metalView = drawing->metalView();
  // Outside picture in picture the drawing view is unhidden and draws the picture; the sample
  // buffer goes unused.
  if (!pauseMetalRendering()) {
    if (metalView->isHidden()) metalView->setHidden(false);
    drawing->render(image);
    return;
  }
  // During picture in picture the drawing view is hidden so only the display layer shows the
  // frame; a view whose layer is not a display layer gets nothing.
  if (!metalView->isHidden()) metalView->setHidden(true);
  const auto view = view_.lock();
  if (const auto layer = view ? std::dynamic_pointer_cast<platform::SampleBufferDisplayLayer>(view->layer()) : nullptr) {
    layer->enqueue(sampleBuffer);
  }
}

}  // namespace KorveliOS
