// The kit's operations on pixel buffers and sample buffers: render a picture into a new BGRA
// pixel buffer, make a new BGRA pixel buffer of a size, wrap a pixel buffer as a sample buffer.
// One shared instance per process, made on first use. Every operation returns none instead of
// failing and leaves the decision to its caller.
#pragma once

#include <memory>

#include <platform/CIContext.h>
#include <platform/CIImage.h>
#include <platform/CVPixelBuffer.h>
#include <platform/SampleBuffer.h>

namespace KorveliOS {

class QORVisionProcessor {
 public:
  // The shared instance, made on first use (exactly one when threads ask at once).
  static std::shared_ptr<QORVisionProcessor> shared();
  // Empties the shared reference; those that hold the instance keep it.
  static void resetShared();

  QORVisionProcessor();
  QORVisionProcessor(const QORVisionProcessor&) = delete;
  QORVisionProcessor& operator=(const QORVisionProcessor&) = delete;

  // What every pixel buffer made here carries: one IOSurface-properties entry whose dictionary
  // holds the four compatibility and display flags, all true.
  const platform::PixelBufferAttributes& pixelAttributes() const noexcept { return pixelAttributes_; }

  // A new BGRA pixel buffer of the picture's size (fractions dropped) holding it.
  platform::CVPixelBufferRef renderToPixelBuffer(const platform::CIImage& image, const platform::CIContext& context) const;
  // A new BGRA pixel buffer of `width` x `height`.
  platform::CVPixelBufferRef makePixelBuffer(int width, int height, const platform::CIContext& context) const;
  // A sample buffer holding the pixel buffer, presented at `presentationTime`, with no duration
  // and no decode time.
  platform::CMSampleBufferRef makeSampleBuffer(const platform::CVPixelBufferRef& pixelBuffer,
                                               platform::CMTime presentationTime) const;

 private:
  platform::PixelBufferAttributes pixelAttributes_;
};

}  // namespace KorveliOS
