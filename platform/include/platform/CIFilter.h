// Stands for the platform's Core Image filters as the kit uses them: the blend-with-mask filter,
// which shows its input image where the mask is white, its background image where the mask is
// black, and mixes the two in proportion on grey (the mask's green component is read). The output
// covers the input image's extent; where the background or the mask does not reach, the mask counts
// as black and the background as transparent black. The output is made in one pass when it is asked
// for; a stretched background or mask is sampled in that pass, not drawn first.
#pragma once

#include <memory>

#include <platform/CIImage.h>
#include <platform/CVPixelBuffer.h>

namespace platform {

class CIBlendWithMask {
 public:
  void setInputImage(CIImageRef image) { input_ = std::move(image); }
  void setBackgroundImage(CIImageRef image) { background_ = std::move(image); }
  void setMaskImage(CIImageRef image) { mask_ = std::move(image); }
  // None while the input image is not set.
  CIImageRef outputImage() const;
  // The output written straight into a new pixel buffer with `attributes`: what rendering the
  // output image into a new pixel buffer gives, without the picture in between. None while the
  // input image is not set.
  CVPixelBufferRef outputPixelBuffer(const PixelBufferAttributes& attributes) const;

 private:
  CIImageRef input_;
  CIImageRef background_;
  CIImageRef mask_;
};

struct CIFilter {
  static std::shared_ptr<CIBlendWithMask> blendWithMaskFilter() { return std::make_shared<CIBlendWithMask>(); }
};

}  // namespace platform
