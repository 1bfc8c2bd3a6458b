/*
 * Wraps a pixel buffer in a format description, and in a sample buffer that also carries its
 * timing and its ready flag. Both functions clear `out` first and fill it only on success. A
 * sample buffer is made only when the given description matches the buffer's own pixel format,
 * width and height.
 */
#include <platform/SampleBuffer.h>

namespace platform {

OSStatus CMVideoFormatDescriptionCreateForImageBuffer(const CVPixelBufferRef& imageBuffer,
                                                      CMVideoFormatDescriptionRef& out) {
  out.reset();
  if (!imageBuffer) return kCMFormatDescriptionError_InvalidParameter;
  out = std::make_shared<const CMVideoFormatDescription>(
      CMVideoFormatDescription{imageBuffer->pixelFormat, imageBuffer->width, imageBuffer->height});
  return noErr;
}

OSStatus CMSampleBufferCreateForImageBuffer(const CVPixelBufferRef& imageBuffer, bool dataReady,
                                            const CMVideoFormatDescriptionRef& formatDescription,
                                            const CMSampleTimingInfo& timing, CMSampleBufferRef& out) {
  out.reset();
  if (!imageBuffer || !formatDescription) return kCMSampleBufferError_RequiredParameterMissing;
  // The description must equal one built afresh from this buffer. A description made for another
  // buffer of another size or format returns InvalidMediaFormat.
  if (*formatDescription !=
      CMVideoFormatDescription{imageBuffer->pixelFormat, imageBuffer->width, imageBuffer->height}) {
    return kCMSampleBufferError_InvalidMediaFormat;
  }
  auto sampleBuffer = std::make_shared<SampleBuffer>();
  sampleBuffer->imageBuffer = imageBuffer;
  sampleBuffer->formatDescription = formatDescription;
  sampleBuffer->timing = timing;
  sampleBuffer->dataReady = dataReady;
  out = std::move(sampleBuffer);
  return noErr;
}

}  // namespace platform
