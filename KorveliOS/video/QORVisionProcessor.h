// The virtual background's person segmentation and blend, and the kit's operations on pixel
// buffers and sample buffers: render a picture into a new BGRA pixel buffer, make a new BGRA pixel
// buffer of a size, wrap a pixel buffer as a sample buffer. One shared instance per process, made
// on first use. The buffer operations return none instead of failing and leave the decision to
// their callers. Nothing here is locked: every operation works on buffers of its own.
#pragma once

#include <memory>
#include <optional>

#include <platform/CIContext.h>
#include <platform/CIImage.h>
#include <platform/CVPixelBuffer.h>
#include <platform/SampleBuffer.h>
#include <platform/Vision.h>

namespace KorveliOS {

// A frame with its background replaced: the composite as a BGRA pixel buffer (none when it could
// not be rendered) and as a picture.
struct BackgroundReplacement {
  platform::CVPixelBufferRef pixelBuffer;
  platform::CIImageRef image;
};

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

  // The person mask of a camera frame, segmented anew at the balanced quality level. Throws the
  // segmentation's own error, or ZIVClientError(cannotProcessBackgroundImage) when it finds nothing.
  std::shared_ptr<platform::VNPixelBufferObservation> personMask(const platform::CVPixelBufferRef& frame) const;
  // The frame with the person kept and the rest replaced by `background`, stretched to the frame's
  // size; none when a copy of an input cannot be made. Throws as personMask() and blend().
  std::optional<BackgroundReplacement> replaceBackground(const platform::CVPixelBufferRef& frame,
                                                         const platform::CVPixelBufferRef& background,
                                                         const platform::CIContext& context) const;
  // The frame where the mask is white, the background where it is black, the two mixed on grey;
  // mask and background are stretched to the frame's size (their aspect is not kept). None when a
  // copy of an input cannot be made; throws the scaling's VImageException.
  std::optional<BackgroundReplacement> blend(const platform::CVPixelBufferRef& frame,
                                             const platform::CVPixelBufferRef& mask,
                                             const platform::CVPixelBufferRef& background,
                                             const platform::CIContext& context) const;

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
