// The kit's image conversion: remote I420 frames to BGRA pixel buffers, pixel buffers to pictures
// of a requested size (optionally keeping an aspect ratio and centred on a canvas), and vImage
// failures written to the log by name. One shared instance per process, made on first use.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>

#include <platform/CGImage.h>
#include <platform/CIContext.h>
#include <platform/CVPixelBuffer.h>
#include <platform/Logger.h>
#include <platform/vImage.h>
#include <platform/webrtc/RTCVideoFrame.h>

namespace KorveliOS {

// The buffer an I420 frame is converted into before it is copied out: allocated at 1920 x 1080 on
// first use and grown to the frame's size for larger frames. Each renderer owns one, so that
// frames of different tracks, which come on different threads, never share it. Not thread-safe.
class I420WorkBuffer {
 public:
  static constexpr std::size_t kInitialWidth = 1920;
  static constexpr std::size_t kInitialHeight = 1080;

  I420WorkBuffer() = default;
  ~I420WorkBuffer();
  I420WorkBuffer(const I420WorkBuffer&) = delete;
  I420WorkBuffer& operator=(const I420WorkBuffer&) = delete;

  // The buffer, holding at least `width` x `height` pixels; none (no data) when it cannot be
  // allocated.
  const platform::vImage_Buffer& reserve(std::size_t width, std::size_t height);
  const platform::vImage_Buffer& buffer() const noexcept { return buffer_; }

 private:
  platform::vImage_Buffer buffer_;
};

class QORAccelerateProcessor {
 public:
  // The shared instance, made on first use (exactly one when threads ask at once).
  static std::shared_ptr<QORAccelerateProcessor> shared();
  // Empties the shared reference; those that hold the instance keep it.
  static void resetShared();

  // Generates the BT.601 video-range conversion.
  QORAccelerateProcessor();
  QORAccelerateProcessor(const QORAccelerateProcessor&) = delete;
  QORAccelerateProcessor& operator=(const QORAccelerateProcessor&) = delete;

  // Generates the YpCbCr-to-ARGB conversion anew (the remote renderer does on creation); the
  // result is ignored. Safe while frames are converted.
  void generateConversion(const platform::vImage_YpCbCrToARGBMatrix& matrix,
                          const platform::vImage_YpCbCrPixelRange& pixelRange, platform::vImageYpCbCrType inType,
                          platform::vImageARGBType outType, platform::vImage_Flags flags);

  // A new BGRA pixel buffer of the frame's size holding the converted frame, or none (logged by
  // the vImage error's name when the copy fails, silently when the work buffer cannot be had).
  // `templateBuffer` only describes the output format. Throws ZIVClientError(cannotResizeImage)
  // when no output pixel buffer is made, VImageException(invalidCVImageFormat) when the template's
  // format is unreadable.
  platform::CVPixelBufferRef convertI420(const platform::RTCI420Buffer& frame,
                                         const platform::CVPixelBufferRef& templateBuffer,
                                         const platform::CIContext& context, I420WorkBuffer& workBuffer);

  // The pixel buffer scaled to `height` high and `width` wide (`height * ratio` wide when
  // `keepAspect`), and with `centre` placed in the middle of a `width` x `height` canvas (cut off
  // on both sides, or bordered with transparent black). Sizes drop their fractions. Throws
  // VImageException.
  platform::CGImageRef scaledImage(double width, double height, double ratio, const platform::PixelBuffer& pixelBuffer,
                                   bool keepAspect, bool centre) const;
  // The pixel buffer's picture at its own size, as scaledImage gives it but on the buffer's own
  // memory instead of a copy: for a buffer that is not written again while the image lives (a
  // frame's copy). Throws VImageException as scaledImage does for a buffer without a picture.
  platform::CGImageRef sharedImage(const std::shared_ptr<const platform::PixelBuffer>& pixelBuffer) const;

  // Draws `source` centred into `destination`; the border is transparent black. Throws
  // VImageException.
  void centre(const platform::vImage_Buffer& source, const platform::vImage_Buffer& destination) const;

  // Writes the error's name to the log at error level ("Unkown Error" for a value that is no case).
  void determineVImageError(platform::VImageError vImageError) const;

  // The work-buffer format: 8 bits per component, 32 per pixel, no colour space, alpha skipped.
  static const platform::vImage_CGImageFormat& cgImageFormat() noexcept;

 private:
  platform::Logger logger_;
  mutable std::mutex mutex_;
  platform::vImage_YpCbCrToARGB infoYpCbCrToARGB_;
};

// The BT.601 video-range pixel range the kit converts with.
inline constexpr platform::vImage_YpCbCrPixelRange kVideoRangeBT601{16, 128, 235, 240, 235, 16, 240, 16};

}  // namespace KorveliOS
