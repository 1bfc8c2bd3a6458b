#include "video/PreviewBufferView.h"

#include <cmath>
#include <exception>
#include <future>
#include <optional>
#include <utility>

#include <asio/post.hpp>

#include <platform/Device.h>
#include <platform/Layer.h>
#include <platform/MainActor.h>
#include <platform/SerialExecutor.h>
#include <platform/Task.h>

#include "runtime/OnMainActor.h"
#include "runtime/WaitOnClock.h"
#include "runtime/ZIVClientErrors.h"
#include "video/QORAccelerateProcessor.h"
#include "video/QORBlurProccessor.h"
#include "video/QORVisionProcessor.h"

namespace KorveliOS {

namespace {

constexpr const char* kRenderContextName = "preview-buffer-view-queue";
constexpr int kMinimumSystemMajorVersion = 15;
constexpr const char* kTooOldSystemMessage =
    "This is not allowed on your operating system. Please use previewView located on the phone object instead.";

// Where a frame's blur runs beside its segmentation. Never destroyed: frames may still be drawn
// while the process exits.
platform::SerialExecutor& blurExecutor() {
  static platform::SerialExecutor& executor =
      platform::SerialExecutor::forProcess(new platform::SerialExecutor("preview-blur"));
  return executor;
}

// The longer side over the shorter: at least 1 whatever the orientation.
double longerOverShorter(const platform::PixelBuffer& buffer) {
  const double width = buffer.width;
  const double height = buffer.height;
  return height < width ? width / height : height / width;
}

struct ViewSized {
  platform::CMSampleBufferRef sampleBuffer;  // may be none
  platform::CVPixelBufferRef pixelBuffer;
  platform::CIImageRef image;
};

// `copy` stretched to the bounds' width and height (fractions dropped, one pixel per point), as a
// picture. Throws the scaling's vImage error when it fails.
platform::CIImageRef viewSizedImage(platform::Rect bounds, const platform::CVPixelBufferRef& copy) {
  return platform::CIImage::make(QORAccelerateProcessor::shared()->scaledImage(
      std::trunc(bounds.width), std::trunc(bounds.height), longerOverShorter(*copy), *copy, false, false));
}

// `copy` (the frame's full-size copy, not copied again: a frame is copied once at full size)
// stretched to the bounds' size as above, as a new pixel buffer, its picture and a sample buffer
// presented at `time`. Throws ZIVClientError(sampleBufferCreationError) when a pixel buffer cannot
// be made and the scaling's vImage error when it fails.
ViewSized makeViewSizedSampleBuffer(platform::Rect bounds, const platform::CVPixelBufferRef& copy,
                                    const platform::CIContext& context, platform::CMTime time) {
  const auto vision = QORVisionProcessor::shared();
  ViewSized made;
  made.image = viewSizedImage(bounds, copy);
  made.pixelBuffer = vision->renderToPixelBuffer(*made.image, context);
  if (!made.pixelBuffer) throw ZIVClientError(ZIVClientErrors::sampleBufferCreationError);
  made.sampleBuffer = vision->makeSampleBuffer(made.pixelBuffer, time);
  return made;
}

// The frame's full-size copy, the one copy a frame gets. Throws
// ZIVClientError(sampleBufferCreationError) when none can be made.
platform::CVPixelBufferRef copyOfFrame(const platform::CVPixelBufferRef& imageBuffer,
                                       const platform::CIContext& context) {
  auto copy = QORVisionProcessor::shared()->renderToPixelBuffer(*platform::CIImage::make(imageBuffer), context);
  if (!copy) throw ZIVClientError(ZIVClientErrors::sampleBufferCreationError);
  return copy;
}

}  // namespace

// --- View

PreviewBufferView::PreviewBufferView(platform::Rect frame)
    : View("PreviewBufferView", frame, std::make_shared<platform::CaptureVideoPreviewLayer>()) {}

std::shared_ptr<PreviewBufferView> PreviewBufferView::make(platform::Rect frame) {
  std::shared_ptr<PreviewBufferView> view(new PreviewBufferView(frame));
  view->setRenderer(PreviewBufferRenderer::make(view));
  return view;
}

// --- Renderer: creation and set-up

PreviewBufferRenderer::PreviewBufferRenderer(const std::shared_ptr<PreviewBufferView>& view)
    : view_(view),
      videoDataOutput_(std::make_shared<platform::CaptureVideoDataOutput>()),
      videoQueue_("video"),
      logger_("PreviewBufferView"),
      captureSession_(platform::CaptureSession::make()) {}

std::shared_ptr<PreviewBufferRenderer> PreviewBufferRenderer::make(const std::shared_ptr<PreviewBufferView>& view) {
  std::shared_ptr<PreviewBufferRenderer> renderer(new PreviewBufferRenderer(view));
  platform::startTask(
      platform::MainActor::shared().executor(),
      [](std::weak_ptr<PreviewBufferRenderer> weak) -> asio::awaitable<void> {
        if (const auto self = weak.lock()) self->setUp();
        co_return;
      }(renderer),
      renderer->logger_, "PreviewBufferView set-up");
  return renderer;
}

void PreviewBufferRenderer::setUp() {
  std::shared_ptr<platform::CIContext> context;
  try {
    context = makeRenderContext(kRenderContextName);
  } catch (const ZIVClientError&) {
    return;  // no Metal device: no context, no drawing view, frames are dropped
  }
  {
    std::lock_guard lock(mutex_);
    ciContext_ = context;
  }
  const auto device = sharedMetalDevice();
  const auto queue = sharedMetalCommandQueue();
  if (!device || !queue) return;
  auto drawing = BufferMetalView::make(view(), device, queue, context, false, false);
  {
    std::lock_guard lock(mutex_);
    bufferMetalView_ = std::move(drawing);
  }
  try {
    configureSession();
  } catch (const ZIVClientError&) {
    // A view without a preview layer session: nothing to configure.
  }
}

void PreviewBufferRenderer::configureSession() {
  auto layerSession = previewLayerSession();
  {
    std::lock_guard lock(mutex_);
    session_ = layerSession;
  }
  if (!layerSession) throw ZIVClientError(ZIVClientErrors::captureSessionIsNil);
  layerSession->setSessionPreset(sessionPreset_);
}

std::shared_ptr<platform::CaptureSession> PreviewBufferRenderer::previewLayerSession() {
  const auto host = view();
  const auto layer = host ? std::dynamic_pointer_cast<platform::CaptureVideoPreviewLayer>(host->layer()) : nullptr;
  if (!layer) return nullptr;
  layer->setSession(captureSession_);
  return layer->session();
}

// --- Frames

void PreviewBufferRenderer::captureOutput(const platform::CaptureOutput&, const platform::SampleBuffer& sampleBuffer,
                                          platform::CaptureConnection& connection) {
  if (!platform::Device::current().isOperatingSystemAtLeast(kMinimumSystemMajorVersion)) {
    if (!tooOldSystemLogged_.exchange(true)) logger_.critical(kTooOldSystemMessage);
    return;
  }
  if (pauseMetalRendering()) {
    processBlankFrame(sampleBuffer, connection);
    return;
  }
  refreshBounds();
  platform::CVPixelBufferRef pixels;
  VirtualBackgroundMode mode;
  {
    std::lock_guard lock(mutex_);
    pixels = virtualBackgroundPixels_;
    mode = virtualBackgroundMode_;
  }
  try {
    // Blur, once chosen, shows the blur even when an image was fed before it; then a fed image;
    // otherwise the frame as it is.
    if (mode == VirtualBackgroundMode::blur) {
      processBackgroundFrame(sampleBuffer, nullptr, connection, true);
    } else if (pixels) {
      processBackgroundFrame(sampleBuffer, pixels, connection, false);
    } else {
      processPlainFrame(sampleBuffer, connection);
    }
  } catch (const std::exception& error) {
    logger_.error(platform::describeError(error));
  }
}

void PreviewBufferRenderer::refreshBounds() {
  platform::startTask(
      platform::MainActor::shared().executor(),
      [](std::weak_ptr<PreviewBufferRenderer> weak) -> asio::awaitable<void> {
        const auto self = weak.lock();
        const auto host = self ? self->view() : nullptr;
        if (host) {
          const platform::Rect bounds = host->bounds();
          std::lock_guard lock(self->mutex_);
          self->bounds_ = bounds;
        }
        co_return;
      }(weak_from_this()),
      logger_, "PreviewBufferView bounds");
}

void PreviewBufferRenderer::processBlankFrame(const platform::SampleBuffer& sampleBuffer,
                                              platform::CaptureConnection& connection) {
  const platform::CVPixelBufferRef imageBuffer = platform::CMSampleBufferGetImageBuffer(sampleBuffer);
  if (!imageBuffer) return;
  const auto context = ciContext();
  if (!context) return;
  const auto vision = QORVisionProcessor::shared();
  const auto blank = vision->makePixelBuffer(imageBuffer->width, imageBuffer->height, *context);
  if (!blank) return;
  const auto blankSample = vision->makeSampleBuffer(blank, sampleBuffer.timing.presentationTimeStamp);
  if (!blankSample) return;
  try {
    processPlainFrame(*blankSample, connection);
  } catch (const std::exception& error) {
    logger_.error(platform::describeError(error));
  }
}

void PreviewBufferRenderer::processPlainFrame(const platform::SampleBuffer& sampleBuffer,
                                              platform::CaptureConnection& connection) {
  const auto context = ciContext();
  const platform::CVPixelBufferRef imageBuffer = platform::CMSampleBufferGetImageBuffer(sampleBuffer);
  if (!context || !imageBuffer) return;
  const auto copy = copyOfFrame(imageBuffer, *context);
  const ViewSized viewSized =
      makeViewSizedSampleBuffer(bounds(), copy, *context, sampleBuffer.timing.presentationTimeStamp);
  if (!viewSized.sampleBuffer) throw ZIVClientError(ZIVClientErrors::sampleBufferCreationError);
  const platform::CVPixelBufferRef scaled = platform::CMSampleBufferGetImageBuffer(*viewSized.sampleBuffer);
  if (!scaled) return;
  // The picture is drawn up whatever the device's orientation.
  applyOrientation(connection);
  const auto drawing = bufferMetalView();
  if (!drawing) return;
  drawing->render(platform::CIImage::make(scaled));
  if (const auto capturer = delegate()) capturer->captureOutput(copy, captureSession_, &sampleBuffer, connection);
}

void PreviewBufferRenderer::processBackgroundFrame(const platform::SampleBuffer& sampleBuffer,
                                                   const platform::CVPixelBufferRef& backgroundPixels,
                                                   platform::CaptureConnection& connection, bool blur) {
  const auto context = ciContext();
  const platform::CVPixelBufferRef imageBuffer = platform::CMSampleBufferGetImageBuffer(sampleBuffer);
  if (!context || !imageBuffer) return;
  const auto copy = copyOfFrame(imageBuffer, *context);
  const auto vision = QORVisionProcessor::shared();
  platform::CVPixelBufferRef background;
  // The blur reads only the frame's copy, so it runs on a thread of its own beside the
  // segmentation; its outcome is taken first, as if it had run before it.
  std::future<platform::CVPixelBufferRef> blurred;
  if (blur) {
    std::packaged_task<platform::CVPixelBufferRef()> blurring(
        [&copy, &context] { return QORBlurProccessor::shared()->blur(copy, *context, false).pixelBuffer; });
    blurred = blurring.get_future();
    asio::post(blurExecutor().executor(), std::move(blurring));
  } else {
    background = backgroundAtSize(backgroundPixels, copy->width, copy->height, *context);
    if (!background) return;
  }
  std::shared_ptr<platform::VNPixelBufferObservation> mask;
  std::exception_ptr segmentationError;
  try {
    mask = vision->personMask(copy);
  } catch (...) {
    segmentationError = std::current_exception();  // the blur still reads the copy
  }
  if (blur) {
    background = blurred.get();
    if (!background) return;
  }

  // A segmentation that keeps failing drops every frame but is logged once, until a frame gets
  // through again.
  std::optional<BackgroundReplacement> replaced;
  try {
    if (segmentationError) std::rethrow_exception(segmentationError);
    replaced = vision->blend(copy, mask->pixelBuffer, background, *context);
  } catch (const std::exception& error) {
    if (!segmentationFailing_.exchange(true)) logger_.error(platform::describeError(error));
    return;
  }
  segmentationFailing_.store(false);
  if (!replaced) throw ZIVClientError(ZIVClientErrors::cannotProcessBackgroundImage);
  if (!replaced->pixelBuffer) return;

  // Only the view's picture is drawn: no pixel buffer or sample buffer is made for it.
  const platform::CIImageRef viewSized = viewSizedImage(bounds(), replaced->pixelBuffer);
  if (!viewSized) throw ZIVClientError(ZIVClientErrors::sampleBufferCreationError);
  applyOrientation(connection);
  const auto drawing = bufferMetalView();
  if (!drawing) return;
  drawing->render(viewSized);
  if (const auto capturer = delegate()) {
    capturer->captureOutput(replaced->pixelBuffer, captureSession_, &sampleBuffer, connection);
  }
}

platform::CVPixelBufferRef PreviewBufferRenderer::backgroundAtSize(const platform::CVPixelBufferRef& picture,
                                                                   int width, int height,
                                                                   const platform::CIContext& context) {
  if (!picture || !picture->holdsPicture() || (picture->width == width && picture->height == height)) return picture;
  {
    std::lock_guard lock(mutex_);
    const auto& kept = sizedBackground_;
    if (kept.picture == picture && kept.sized && kept.sized->width == width && kept.sized->height == height) {
      return kept.sized;
    }
  }
  const platform::CGImageRef scaled =
      QORAccelerateProcessor::shared()->scaledImage(width, height, 0, *picture, false, false);
  platform::CVPixelBufferRef sized =
      QORVisionProcessor::shared()->renderToPixelBuffer(*platform::CIImage::make(scaled), context);
  if (!sized) return picture;  // the blend stretches it itself
  std::lock_guard lock(mutex_);
  sizedBackground_ = SizedBackground{picture, sized};
  return sized;
}

ImageOrientation PreviewBufferRenderer::applyOrientation(platform::CaptureConnection& connection) {
  using Device = platform::DeviceOrientation;
  using Video = platform::CaptureVideoOrientation;
  const auto& device = platform::Device::current();
  switch (device.orientation()) {
    case Device::portrait: connection.videoOrientation = Video::portrait; break;
    case Device::portraitUpsideDown: connection.videoOrientation = Video::portraitUpsideDown; break;
    case Device::landscapeLeft: connection.videoOrientation = Video::landscapeRight; break;
    case Device::landscapeRight: connection.videoOrientation = Video::landscapeLeft; break;
    case Device::unknown:
      if (device.userInterfaceIdiom() == platform::UserInterfaceIdiom::pad) {
        connection.videoOrientation = Video::landscapeRight;
      } else if (device.userInterfaceIdiom() == platform::UserInterfaceIdiom::phone) {
        connection.videoOrientation = Video::portrait;
      }
      break;
    default: break;  // face up, face down: as it was
  }
  return ImageOrientation::up;
}

// --- Stopping

asio::awaitable<void> PreviewBufferRenderer::stopPreview() {
  auto stopping = platform::hop(platform::MainActor::shared().executor(), stopOnMainActor());
  co_await std::move(stopping);
}

asio::awaitable<void> PreviewBufferRenderer::stopOnMainActor() {
  auto self = shared_from_this();
  if (const auto running = session()) {
    // A session that does not report running in time is stopped all the same. (The awaitable is
    // made in a statement of its own: g++ 12 destroys a capturing lambda made inside a co_await
    // expression twice.)
    auto waiting =
        waitOnClock([running] { return running->isRunning(); }, kStopPreviewRunningWait, kStopPreviewRunningPoll);
    co_await std::move(waiting);
    running->stopRunning();
    running->commitConfiguration();
  }
  {
    std::lock_guard lock(mutex_);
    session_.reset();
  }
  auto layerSession = previewLayerSession();
  {
    std::lock_guard lock(mutex_);
    session_ = std::move(layerSession);
  }
  if (const auto drawing = bufferMetalView()) drawing->setProcessedImage(nullptr);
  QORVisionProcessor::resetShared();
  QORBlurProccessor::resetShared();
}

// --- Background

asio::awaitable<void> PreviewBufferRenderer::feedBackgroundImage(std::shared_ptr<platform::Image> image,
                                                                 VirtualBackgroundMode mode) {
  auto self = shared_from_this();
  {
    std::lock_guard lock(mutex_);
    virtualBackgroundMode_ = mode;
    if (!image) {
      virtualBackgroundPixels_.reset();
      sizedBackground_ = {};
    }
  }
  // Blur with an image leaves earlier pixels in place.
  if (!image || mode != VirtualBackgroundMode::image) co_return;
  auto pixels = co_await backgroundPixelsOf(std::move(image));
  if (!pixels) co_return;
  std::lock_guard lock(mutex_);
  virtualBackgroundPixels_ = std::move(pixels);
  sizedBackground_ = {};
}

asio::awaitable<platform::CVPixelBufferRef> PreviewBufferRenderer::backgroundPixelsOf(
    std::shared_ptr<platform::Image> image) {
  const platform::PixelBuffer& bitmap = image->pixels();
  if (!bitmap.holdsPicture()) co_return nullptr;
  // Converted through the drawing view's context, read on the main actor: without a drawing view
  // nothing is converted.
  auto reading = onMainActor([weak = weak_from_this()]() -> std::shared_ptr<platform::CIContext> {
    const auto self = weak.lock();
    const auto drawing = self ? self->bufferMetalView() : nullptr;
    return drawing ? drawing->ciContext() : nullptr;
  });
  const auto context = co_await std::move(reading);
  if (!context) co_return nullptr;
  const auto vision = QORVisionProcessor::shared();
  const auto picture = platform::CIImage::make(std::shared_ptr<const platform::PixelBuffer>(image, &bitmap));
  if (bitmap.width == kVirtualBackgroundWidth && bitmap.height == kVirtualBackgroundHeight) {
    co_return vision->renderToPixelBuffer(*picture, *context);
  }
  const auto copy = vision->renderToPixelBuffer(*picture, *context);
  if (!copy) co_return nullptr;
  // 720 high, as wide as the ratio of the longer side to the shorter makes it.
  platform::CGImageRef scaled;
  try {
    scaled = QORAccelerateProcessor::shared()->scaledImage(kVirtualBackgroundWidth, kVirtualBackgroundHeight,
                                                           longerOverShorter(*copy), *copy, true, false);
  } catch (const std::exception& error) {
    logger_.error(platform::describeError(error));
    co_return nullptr;
  }
  co_return vision->renderToPixelBuffer(*platform::CIImage::make(scaled), *context);
}

asio::awaitable<void> PreviewBufferRenderer::removeBackgroundImage() {
  std::lock_guard lock(mutex_);
  virtualBackgroundPixels_.reset();
  sizedBackground_ = {};
  virtualBackgroundMode_ = VirtualBackgroundMode::image;
  co_return;
}

// --- Guarded state

std::shared_ptr<platform::CaptureSession> PreviewBufferRenderer::session() const {
  std::lock_guard lock(mutex_);
  return session_;
}

std::shared_ptr<BufferMetalView> PreviewBufferRenderer::bufferMetalView() const {
  std::lock_guard lock(mutex_);
  return bufferMetalView_;
}

std::shared_ptr<platform::CIContext> PreviewBufferRenderer::ciContext() const {
  std::lock_guard lock(mutex_);
  return ciContext_;
}

platform::CVPixelBufferRef PreviewBufferRenderer::backgroundPixels() const {
  std::lock_guard lock(mutex_);
  return virtualBackgroundPixels_;
}

VirtualBackgroundMode PreviewBufferRenderer::backgroundMode() const {
  std::lock_guard lock(mutex_);
  return virtualBackgroundMode_;
}

platform::Rect PreviewBufferRenderer::bounds() const {
  std::lock_guard lock(mutex_);
  return bounds_;
}

std::shared_ptr<QORCapturerDelegate> PreviewBufferRenderer::delegate() const {
  std::lock_guard lock(mutex_);
  return delegate_.lock();
}

void PreviewBufferRenderer::setDelegate(std::weak_ptr<QORCapturerDelegate> delegate) {
  std::lock_guard lock(mutex_);
  delegate_ = std::move(delegate);
}

}  // namespace KorveliOS
