// The blurred background of the virtual background's blur mode: each camera frame is shrunk to a
// quarter of its width and height, blurred with a 51 x 51 box and handed back at that size for
// the blend to stretch behind the person. One shared instance per process, made on first use.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include <KorveliOS/RawValue.h>
#include <platform/CGImage.h>
#include <platform/CIContext.h>
#include <platform/CIImage.h>
#include <platform/CVPixelBuffer.h>
#include <platform/vImage.h>

namespace KorveliOS {

class QORBlurProccessor {
 public:
  // The convolution the blur runs; only `box` is ever chosen, the others are kept for comparison.
  enum class ConvolutionModes : std::uint8_t {
    hann1D,  // a 51-point Hann window across and down, per colour plane; alpha is kept
    hann2D,  // the outer product of the Hann window with itself, over all four channels
    box,     // a 51 x 51 box
    tent,    // a 51 x 51 tent
    multi,   // four disks, one per channel, of radius 25, 12, 8 and 6
  };

  enum class BlurState : std::uint8_t { rerender = 0, once = 1 };

  // The frame a blur works from: its picture, that picture's format, and its copy at a quarter of
  // the width and height, which the object owns (move-only).
  class BlurObject {
   public:
    BlurObject(platform::CGImageRef image, platform::vImage_CGImageFormat format,
               platform::vImage_Buffer blurSourceBuffer) noexcept;
    ~BlurObject();
    BlurObject(BlurObject&& other) noexcept;
    BlurObject& operator=(BlurObject&& other) noexcept;
    BlurObject(const BlurObject&) = delete;
    BlurObject& operator=(const BlurObject&) = delete;

    const platform::CGImageRef& image() const noexcept { return image_; }
    const platform::vImage_CGImageFormat& format() const noexcept { return format_; }
    const platform::vImage_Buffer& blurSourceBuffer() const noexcept { return blurSourceBuffer_; }

   private:
    platform::CGImageRef image_;
    platform::vImage_CGImageFormat format_;
    platform::vImage_Buffer blurSourceBuffer_;
  };

  // The blurred background, a quarter of the frame's size each way, as a picture and as a BGRA
  // pixel buffer.
  struct BlurredImage {
    platform::CIImageRef image;
    platform::CVPixelBufferRef pixelBuffer;
  };

  static constexpr std::uint32_t kKernelSide = 51;

  // The shared instance, made on first use (exactly one when threads ask at once).
  static std::shared_ptr<QORBlurProccessor> shared();
  // Empties the shared reference: the next blur starts afresh; those that hold the instance keep it.
  static void resetShared();

  QORBlurProccessor();
  QORBlurProccessor(const QORBlurProccessor&) = delete;
  QORBlurProccessor& operator=(const QORBlurProccessor&) = delete;

  // The frame's background, blurred. A frame other than the one the blur object was made from gets
  // a blur object of its own, so the background follows the scene; the same frame again reuses it.
  // `rerender` makes no difference to that. Throws VImageException when the frame's picture or the
  // blurred picture cannot be made, ZIVClientError(cannotProcessBackgroundImage) when the frame
  // gives no blur source (smaller than 4 pixels either way) or the result cannot be rendered; a
  // failed blur leaves no blur object, and the next one tries again. Calls are serialised.
  BlurredImage blur(const platform::CVPixelBufferRef& frame, const platform::CIContext& context, bool rerender);

  // The steps of a blur, for those that drive them one by one; they are not serialised.

  // The blur object for `pixelBuffer`: the kept one when it was made from that pixel buffer,
  // otherwise a new one made from `image` (none when that fails).
  const BlurObject* prepareBlurObject(const platform::CGImageRef& image, const platform::CVPixelBufferRef& pixelBuffer,
                                      bool rerender);
  // Makes and keeps a blur object from `image`; none, with the earlier one dropped and the reason
  // written to standard output, when the image gives no quarter-size copy.
  const BlurObject* makeBlurObject(const platform::CGImageRef& image, const platform::CVPixelBufferRef& pixelBuffer);
  // Sets the mode, convolves `source` and renders the result. Throws as blur() does.
  BlurredImage blurredImage(ConvolutionModes mode, const platform::vImage_Buffer& source,
                            const platform::vImage_CGImageFormat& format, const platform::CIContext& context);
  // The picture of `source` under the current mode's convolution, in `format`. Throws
  // VImageException.
  platform::CGImageRef convolve(const platform::vImage_Buffer& source, const platform::vImage_CGImageFormat& format);

  ConvolutionModes mode() const noexcept { return mode_; }
  BlurState blurState() const noexcept { return blurState_; }
  const BlurObject* blurObject() const noexcept { return blurObject_ ? &*blurObject_ : nullptr; }
  const platform::CVPixelBufferRef& pixelBuffer() const noexcept { return pixelBuffer_; }
  // The 51-point Hann window (w(n) = (1 - cos(2 pi n / 51)) / 2, n = 0 to 50).
  const std::array<float, kKernelSide>& hannWindow() const noexcept { return hannWindow_; }

 private:
  void convolveHann1D(const platform::vImage_Buffer& source, const platform::vImage_CGImageFormat& format);
  void convolveHann2D(const platform::vImage_Buffer& source);
  void convolveMulti(const platform::vImage_Buffer& source);
  void printElapsed(std::string_view name, std::int64_t startTicks) const;
  const std::vector<float>& kernel1D();
  const std::vector<std::int16_t>& kernel2D();

  std::mutex blurMutex_;
  ConvolutionModes mode_ = ConvolutionModes::hann1D;
  double machToSeconds_;
  platform::vImage_Buffer destinationBuffer_;
  std::optional<BlurObject> blurObject_;
  platform::CVPixelBufferRef pixelBuffer_;
  BlurState blurState_ = BlurState::once;
  std::array<float, kKernelSide> hannWindow_;
  std::vector<float> kernel1D_;
  std::vector<std::int16_t> kernel2D_;
};

// The mode's text: "hann1D", "hann2D", "box", "tent", "multi".
std::string_view rawValue(QORBlurProccessor::ConvolutionModes mode) noexcept;

template <>
struct EnumCases<QORBlurProccessor::ConvolutionModes> {
  static constexpr std::array values{
      QORBlurProccessor::ConvolutionModes::hann1D, QORBlurProccessor::ConvolutionModes::hann2D,
      QORBlurProccessor::ConvolutionModes::box,    QORBlurProccessor::ConvolutionModes::tent,
      QORBlurProccessor::ConvolutionModes::multi,
  };
};

}  // namespace KorveliOS
