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
                                                               const platform::CIContext& context) const {
  const auto copyOf = [&](const platform::CVPixelBufferRef& input) -> platform::CVPixelBufferRef {
    return input ? renderToPixelBuffer(*platform::CIImage::make(input), context) : nullptr;
  };
  const auto frameCopy = copyOf(frame);
  const auto maskCopy = copyOf(mask);
  const auto backgroundCopy = copyOf(background);
  if (!frameCopy || !maskCopy || !backgroundCopy) return std::nullopt;

  // Mask and background stretched to the frame's size, their aspect not kept.
  const double width = frameCopy->width;
  const double height = frameCopy->height;
  const auto& accelerate = *QORAccelerateProcessor::shared();
  const auto maskImage = accelerate.scaledImage(width, height, 0, *maskCopy, false, false);
  const auto backgroundImage = accelerate.scaledImage(width, height, 0, *backgroundCopy, false, false);
  const auto frameImage = accelerate.scaledImage(width, height, 0, *frameCopy, false, false);

  const auto filter = platform::CIFilter::blendWithMaskFilter();
  filter->setInputImage(platform::CIImage::make(frameImage));
  filter->setBackgroundImage(platform::CIImage::make(backgroundImage));
  filter->setMaskImage(platform::CIImage::make(maskImage));
  BackgroundReplacement replaced;
  replaced.image = filter->outputImage();
  replaced.pixelBuffer = renderToPixelBuffer(*replaced.image, context);
  return replaced;
}

platform::CVPixelBufferRef QORVisionProcessor::renderToPixelBuffer(const platform::CIImage& image,
                                                                   const platform::CIContext& context) const {
  const platform::Rect extent = image.extent();
  if (!std::isfinite(extent.width) || !std::isfinite(extent.height)) return nullptr;
  platform::CVPixelBufferRef buffer;
  platform::CVPixelBufferCreate(static_cast<int>(extent.width), static_cast<int>(extent.height),
                                platform::kCVPixelFormatType_32BGRA, pixelAttributes_, buffer);
  if (!buffer) return nullptr;
  context.render(image, *buffer);
  return buffer;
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
