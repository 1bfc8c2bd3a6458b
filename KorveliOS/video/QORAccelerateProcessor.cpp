/*
 * Converts and scales camera pixels with the platform's vImage functions, through one process-wide
 * processor held by a holder that is never destroyed. The constructor generates a video-range
 * BT.601 YpCbCr-to-ARGB conversion and stores it under the mutex. convertI420 copies that
 * conversion for each call, converts an I420 frame into a reusable work buffer the caller owns,
 * and copies the result into a new pixel buffer shaped like a template buffer. scaledImage and
 * sharedImage build images in one shared RGBA format. Failures either throw or are logged and give
 * no buffer.
 */
#include "video/QORAccelerateProcessor.h"

#include "runtime/SharedInstance.h"

#include <algorithm>
#include <cmath>
#include <string>

#include "runtime/ZIVClientErrors.h"
#include "video/QORVisionProcessor.h"
#include "video/VImageBuffers.h"

namespace KorveliOS {

namespace {

// Never destroyed: frames may still be drawn while the process exits.
SharedInstance<QORAccelerateProcessor>& sharedInstance() {
  static auto* const instance = new SharedInstance<QORAccelerateProcessor>();
  return *instance;
}

// The format of the images scaledImage and sharedImage make.
const platform::vImage_CGImageFormat& scaledFormat() {
  static const platform::vImage_CGImageFormat format{8, 32, true, platform::kCGImageAlphaLast, 0,
                                                     platform::CGColorRenderingIntent::defaultIntent};
  return format;
}

// The pixel buffer's format, set to device RGB. Throws VImageException(invalidCVImageFormat) for a
// buffer that is not BGRA.
platform::vImageCVImageFormatRef readableFormat(const platform::PixelBuffer& pixelBuffer) {
  const platform::vImageCVImageFormatRef cvFormat = platform::vImageCVImageFormat_CreateWithCVPixelBuffer(pixelBuffer);
  if (!cvFormat) throw platform::VImageException(platform::VImageError::invalidCVImageFormat);
  platform::vImageCVImageFormat_SetColorSpace(cvFormat.get(), platform::CGColorSpace::deviceRGB);
  return cvFormat;
}

// A side in whole pixels: the fraction dropped, nothing negative or beyond any buffer.
platform::vImagePixelCount wholePixels(double side) {
  if (!std::isfinite(side) || side < 0) return 0;
  return static_cast<platform::vImagePixelCount>(std::min(side, 1.0e6));
}

}  // namespace

// The buffer is freed only here or when reserve replaces it, so a pointer returned by reserve
// stays valid until the next larger reserve.
I420WorkBuffer::~I420WorkBuffer() { platform::vImageBuffer_Free(&buffer_); }

// Reuses the current buffer when it is at least as wide and as tall as asked: a 1280x720 buffer
// serves a 640x480 frame. A 1920x1080 frame frees it and allocates at least the initial size. The
// init call takes height before width.
const platform::vImage_Buffer& I420WorkBuffer::reserve(std::size_t width, std::size_t height) {
  if (buffer_.data != nullptr && buffer_.width >= width && buffer_.height >= height) return buffer_;
  platform::vImageBuffer_Free(&buffer_);
  platform::vImageBuffer_Init(&buffer_, std::max(height, kInitialHeight), std::max(width, kInitialWidth),
                              QORAccelerateProcessor::cgImageFormat().bitsPerPixel, platform::kvImageNoFlags);
  return buffer_;
}

// shared() and resetShared() both go through the one holder, so a processor obtained before a
// reset keeps working for whoever still holds it.
std::shared_ptr<QORAccelerateProcessor> QORAccelerateProcessor::shared() { return sharedInstance().get(); }

void QORAccelerateProcessor::resetShared() { sharedInstance().reset(); }

QORAccelerateProcessor::QORAccelerateProcessor() : logger_("QORAccelerateProcessor") {
  // Only this conversion is ever generated here; convertI420 depends on infoYpCbCrToARGB_ having
  // been set first.
  generateConversion(*platform::kvImage_YpCbCrToARGBMatrix_ITU_R_601_4, kVideoRangeBT601,
                     platform::kvImage422CbYpCrYp8, platform::kvImageARGB8888, platform::kvImageNoFlags);
}

// The work buffer uses this format, with no alpha and the first byte skipped, and the copy into
// the output pixel buffer reads it with the same format.
const platform::vImage_CGImageFormat& QORAccelerateProcessor::cgImageFormat() noexcept {
  static const platform::vImage_CGImageFormat format{8, 32, false, platform::kCGImageAlphaNoneSkipFirst, 0,
                                                     platform::CGColorRenderingIntent::defaultIntent};
  return format;
}

void QORAccelerateProcessor::generateConversion(const platform::vImage_YpCbCrToARGBMatrix& matrix,
                                                const platform::vImage_YpCbCrPixelRange& pixelRange,
                                                platform::vImageYpCbCrType inType, platform::vImageARGBType outType,
                                                platform::vImage_Flags flags) {
  // The conversion is generated outside the lock, and only the store is guarded. When generation
  // fails, the stored conversion is left unchanged and nothing is logged.
  platform::vImage_YpCbCrToARGB generated;
  if (platform::vImageConvert_YpCbCrToARGB_GenerateConversion(&matrix, &pixelRange, &generated, inType, outType,
                                                              flags) != platform::kvImageNoError) {
    return;
  }
  std::lock_guard lock(mutex_);
  infoYpCbCrToARGB_ = generated;
}

platform::CVPixelBufferRef QORAccelerateProcessor::convertI420(const platform::RTCI420Buffer& frame,
                                                               const platform::CVPixelBufferRef& templateBuffer,
                                                               const platform::CIContext& context,
                                                               I420WorkBuffer& workBuffer) {
  const int width = frame.width();
  const int height = frame.height();
  // An empty or negative frame size gives no buffer at all, without logging anything.
  if (width <= 0 || height <= 0) return nullptr;
  const auto w = static_cast<platform::vImagePixelCount>(width);
  const auto h = static_cast<platform::vImagePixelCount>(height);
  const auto chromaWidth = static_cast<platform::vImagePixelCount>(frame.chromaWidth());
  const auto chromaHeight = static_cast<platform::vImagePixelCount>(frame.chromaHeight());
  // The chroma planes are half the picture's size, rounded up.
  const platform::vImage_Buffer yPlane{const_cast<std::uint8_t*>(frame.dataY()), h, w,
                                       static_cast<std::size_t>(frame.strideY())};
  const platform::vImage_Buffer cbPlane{const_cast<std::uint8_t*>(frame.dataU()), chromaHeight, chromaWidth,
                                        static_cast<std::size_t>(frame.strideU())};
  const platform::vImage_Buffer crPlane{const_cast<std::uint8_t*>(frame.dataV()), chromaHeight, chromaWidth,
                                        static_cast<std::size_t>(frame.strideV())};

  const platform::vImage_Buffer& work = workBuffer.reserve(w, h);
  if (work.data == nullptr) return nullptr;
  // The work buffer can be larger than the frame, so this view keeps the frame's width and height
  // but uses the work buffer's row length.
  const platform::vImage_Buffer converted{work.data, h, w, work.rowBytes};
  platform::vImage_YpCbCrToARGB info;
  {
    std::lock_guard lock(mutex_);
    // The conversion info is copied under the lock, so the slow conversion below runs without
    // holding the mutex.
    info = infoYpCbCrToARGB_;
  }
  const platform::vImage_Error conversion = platform::vImageConvert_420Yp8_Cb8_Cr8ToARGB8888(
      &yPlane, &cbPlane, &crPlane, &converted, &info, nullptr, 255, platform::kvImagePrintDiagnosticsToConsole);
  if (conversion != platform::kvImageNoError) {
    // A frame that was not converted is not passed on.
    determineVImageError(platform::vImageErrorFromCode(conversion).value_or(platform::VImageError::noError));
    return nullptr;
  }

  // A missing output buffer is thrown as cannotResizeImage instead of being logged. A missing
  // template throws too, after the output buffer has been made.
  platform::CVPixelBufferRef output = QORVisionProcessor::shared()->makePixelBuffer(width, height, context);
  if (!output) throw ZIVClientError(ZIVClientErrors::cannotResizeImage);
  const platform::vImageCVImageFormatRef cvFormat =
      templateBuffer ? platform::vImageCVImageFormat_CreateWithCVPixelBuffer(*templateBuffer) : nullptr;
  if (!cvFormat) throw platform::VImageException(platform::VImageError::invalidCVImageFormat);
  platform::vImageCVImageFormat_SetColorSpace(cvFormat.get(), platform::CGColorSpace::deviceRGB);

  const platform::vImage_Error copy = platform::vImageBuffer_CopyToCVPixelBuffer(
      &work, &cgImageFormat(), *output, cvFormat.get(), nullptr, platform::kvImageNoFlags);
  if (copy != platform::kvImageNoError) {
    determineVImageError(platform::vImageErrorFromCode(copy).value_or(platform::VImageError::noError));
    return nullptr;
  }
  return output;
}

platform::CGImageRef QORAccelerateProcessor::scaledImage(double width, double height, double ratio,
                                                         const platform::PixelBuffer& pixelBuffer, bool keepAspect,
                                                         bool centre) const {
  const platform::vImage_CGImageFormat& format = scaledFormat();
  const platform::vImageCVImageFormatRef cvFormat = readableFormat(pixelBuffer);

  // With keepAspect the width follows from the height: a height of 720 and a ratio of 16/9 give
  // 1280, and the width argument is ignored.
  const platform::vImagePixelCount targetWidth = wholePixels(keepAspect ? height * ratio : width);
  const platform::vImagePixelCount targetHeight = wholePixels(height);
  // At the picture's own size a scaling would only copy it: the image is a copy of the pixels.
  // Otherwise the scaling reads the pixel buffer's own pixels, with no copy first.
  const bool sameSize = pixelBuffer.width > 0 && pixelBuffer.height > 0 &&
                        targetWidth == static_cast<platform::vImagePixelCount>(pixelBuffer.width) &&
                        targetHeight == static_cast<platform::vImagePixelCount>(pixelBuffer.height);
  platform::vImage_Buffer source;
  const FreedOnExit freeSource(source);
  platform::vImage_Buffer view;
  if (sameSize) {
    throwIfFailed(platform::vImageBuffer_InitWithCVPixelBuffer(&source, &format, pixelBuffer, cvFormat.get(),
                                                               nullptr, platform::kvImageNoFlags));
  } else {
    // The scaling reads the bgra bytes in place, so the pixel buffer must actually hold a picture
    // or the call throws.
    if (!pixelBuffer.holdsPicture()) throwIfFailed(platform::kvImageInvalidImageObject);
    view = platform::vImage_Buffer{const_cast<std::uint8_t*>(pixelBuffer.bgra.data()),
                                   static_cast<platform::vImagePixelCount>(pixelBuffer.height),
                                   static_cast<platform::vImagePixelCount>(pixelBuffer.width),
                                   pixelBuffer.bytesPerRow()};
  }
  platform::vImage_Buffer scaled;
  const FreedOnExit freeScaled(scaled);
  if (!sameSize) {
    throwIfFailed(platform::vImageBuffer_Init(&scaled, targetHeight, targetWidth, format.bitsPerPixel,
                                              platform::kvImageNoFlags));
    throwIfFailed(platform::vImageScale_ARGB8888(&view, &scaled, nullptr,
                                                 platform::kvImageHighQualityResampling));
  }
  const platform::vImage_Buffer& sized = sameSize ? source : scaled;
  platform::vImage_Buffer canvas;
  const FreedOnExit freeCanvas(canvas);
  if (centre) {
    // The canvas has the requested width and height even when keepAspect made the picture
    // narrower. A 960x720 picture centred on a 1280x720 canvas shifts by tx 160 and ty 0, and the
    // uncovered sides are filled transparent black.
    throwIfFailed(platform::vImageBuffer_Init(&canvas, wholePixels(height), wholePixels(width),
                                              format.bitsPerPixel, platform::kvImageNoFlags));
    this->centre(sized, canvas);
  }
  // The image takes the last buffer's memory instead of a copy of it (freeing a buffer whose memory
  // was taken does nothing).
  platform::vImage_Error error = platform::kvImageNoError;
  platform::CGImageRef image = platform::vImageCreateCGImageFromBuffer(centre ? &canvas : &sized, &format,
                                                                       platform::kvImageNoAllocate, &error);
  throwIfFailed(error);
  return image;
}

platform::CGImageRef QORAccelerateProcessor::sharedImage(
    const std::shared_ptr<const platform::PixelBuffer>& pixelBuffer) const {
  // readableFormat is called here only for its BGRA check; its result is not used.
  if (!pixelBuffer) throw platform::VImageException(platform::VImageError::nullPointerArgument);
  readableFormat(*pixelBuffer);
  platform::CGImageRef image = platform::CGImage::make(pixelBuffer, scaledFormat());
  if (!image) throwIfFailed(platform::kvImageInvalidImageObject);
  return image;
}

void QORAccelerateProcessor::centre(const platform::vImage_Buffer& source,
                                    const platform::vImage_Buffer& destination) const {
  platform::vImage_CGAffineTransform transform;
  // These offsets are halves of the size difference and may be negative, in which case the source
  // is cropped evenly on both sides.
  transform.tx = static_cast<double>(destination.width) / 2 - static_cast<double>(source.width) / 2;
  transform.ty = static_cast<double>(destination.height) / 2 - static_cast<double>(source.height) / 2;
  const platform::Pixel_8888 background{0, 0, 0, 0};
  throwIfFailed(platform::vImageAffineWarpCG_ARGB8888(&source, &destination, nullptr, &transform, background,
                                                      platform::kvImageBackgroundColorFill));
}

void QORAccelerateProcessor::determineVImageError(platform::VImageError vImageError) const {
  const std::string_view name = platform::describe(vImageError);
  // An error that has no description is logged with a fixed text instead.
  logger_.error(name.empty() ? std::string_view("Unkown Error") : name);
}

}  // namespace KorveliOS
