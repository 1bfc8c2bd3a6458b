#include "video/QORVisionProcessor.h"

#include "runtime/SharedInstance.h"
#include "runtime/ZIVClientErrors.h"
#include "video/QORAccelerateProcessor.h"

#include <platform/CIFilter.h>

#include <cmath>
#include <mutex>

namespace KorveliOS {

namespace {

// Never destroyed: frames may still be drawn while the process exits.
SharedInstance<QORVisionProcessor>& sharedInstance() {
  static auto* const instance = new SharedInstance<QORVisionProcessor>();
  return *instance;
}

}  // namespace

std::shared_ptr<QORVisionProcessor> QORVisionProcessor::shared() { return sharedInstance().get(); }

void QORVisionProcessor::resetShared() { sharedInstance().reset(); }

QORVisionProcessor::QORVisionProcessor()
    : pixelAttributes_{{platform::kCVPixelBufferIOSurfacePropertiesKey,
                        {{platform::kCVPixelBufferCGImageCompatibilityKey, true},
                         {platform::kCVPixelBufferCGBitmapContextCompatibilityKey, true},
                         {platform::kCVPixelBufferMetalCompatibilityKey, true},
                         {platform::kCMSampleAttachmentKey_DisplayImmediately, true}}}} {}

std::shared_ptr<platform::VNPixelBufferObservation> QORVisionProcessor::personMask(
    const platform::CVPixelBufferRef& frame) const {
  platform::VNGeneratePersonSegmentationRequest request;
  request.setQualityLevel(platform::VNGeneratePersonSegmentationRequestQualityLevel::balanced);
  const platform::VNImageRequestHandler handler(frame, platform::CGImagePropertyOrientation::up, {});
  handler.perform({&request});
  const auto& results = request.results();
  if (!results || results->empty() || !results->front()) {
    throw ZIVClientError(ZIVClientErrors::cannotProcessBackgroundImage);
  }
  return results->front();
}

std::optional<BackgroundReplacement> QORVisionProcessor::replaceBackground(const platform::CVPixelBufferRef& frame,
                                                                           const platform::CVPixelBufferRef& background,
                                                                           const platform::CIContext& context) const {
  const auto mask = personMask(frame);
  return blend(frame, mask->pixelBuffer, background, context);
}

std::optional<BackgroundReplacement> QORVisionProcessor::blend(const platform::CVPixelBufferRef& frame,
                                                               const platform::CVPixelBufferRef& mask,
                                                               const platform::CVPixelBufferRef& background,
                                                               const platform::CIContext&) const {
  // The inputs are BGRA pixel buffers already, which the blend only reads: copying them first would
  // repeat their pixels and nothing more. One that holds no picture, of which no copy could be
  // made, gives none.
  const auto holdsPicture = [](const platform::CVPixelBufferRef& input) { return input && input->holdsPicture(); };
  if (!holdsPicture(frame) || !holdsPicture(mask) || !holdsPicture(background)) return std::nullopt;

  // Mask and background stretched to the frame's size, their aspect not kept (one already of that
  // size is used as it is: stretching it would copy it). One that is enlarged is sampled where the
  // blend reads it, so that no picture of the frame's size is drawn for it; one that shrinks is
  // scaled first, averaging the pixels that sampling would skip.
  const int width = frame->width;
  const int height = frame->height;
  const auto& accelerate = *QORAccelerateProcessor::shared();
  const auto stretched = [&](const platform::CVPixelBufferRef& input) {
    if (input->width == width && input->height == height) return platform::CIImage::make(input);
    if (input->width <= width && input->height <= height) {
      return platform::CIImage::stretched(platform::CIImage::make(input), width, height);
    }
    return platform::CIImage::make(accelerate.scaledImage(width, height, 0, *input, false, false));
  };
  const auto maskImage = stretched(mask);
  const auto backgroundImage = stretched(background);

  const auto filter = platform::CIFilter::blendWithMaskFilter();
  filter->setInputImage(platform::CIImage::make(frame));
  filter->setBackgroundImage(backgroundImage);
  filter->setMaskImage(maskImage);
  // The blend is written once, into the pixel buffer handed on; the picture shows that buffer.
  BackgroundReplacement replaced;
  replaced.pixelBuffer = filter->outputPixelBuffer(pixelAttributes_);
  if (replaced.pixelBuffer && !replaced.pixelBuffer->holdsPicture()) replaced.pixelBuffer.reset();
  replaced.image = platform::CIImage::make(std::shared_ptr<const platform::PixelBuffer>(replaced.pixelBuffer));
  return replaced;
}

platform::CVPixelBufferRef QORVisionProcessor::renderToPixelBuffer(const platform::CIImage& image,
                                                                   const platform::CIContext& context) const {
  const platform::Rect extent = image.extent();
  if (!std::isfinite(extent.width) || !std::isfinite(extent.height)) return nullptr;
  // The picture covers the whole new buffer: its memory is written once, by the copy.
  return context.createPixelBuffer(image, pixelAttributes_);
}

platform::CVPixelBufferRef QORVisionProcessor::makePixelBuffer(int width, int height,
                                                               const platform::CIContext& context) const {
  platform::CVPixelBufferRef buffer;
  platform::CVPixelBufferCreate(width, height, platform::kCVPixelFormatType_32BGRA, pixelAttributes_, buffer);
  if (!buffer) return nullptr;
  context.render(*platform::CIImage::make(buffer), *buffer);
  return buffer;
}

platform::CMSampleBufferRef QORVisionProcessor::makeSampleBuffer(const platform::CVPixelBufferRef& pixelBuffer,
                                                                 platform::CMTime presentationTime) const {
  platform::CMVideoFormatDescriptionRef format;
  if (platform::CMVideoFormatDescriptionCreateForImageBuffer(pixelBuffer, format) != platform::noErr) return nullptr;
  const platform::CMSampleTimingInfo timing{platform::kCMTimeInvalid, presentationTime, platform::kCMTimeInvalid};
  platform::CMSampleBufferRef sampleBuffer;
  if (platform::CMSampleBufferCreateForImageBuffer(pixelBuffer, true, format, timing, sampleBuffer) !=
      platform::noErr) {
    return nullptr;
  }
  return sampleBuffer;
}

}  // namespace KorveliOS
