#include "video/QORVisionProcessor.h"

#include "runtime/SharedInstance.h"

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
