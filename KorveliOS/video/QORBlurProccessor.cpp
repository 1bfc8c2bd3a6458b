/*
 * Blurs a camera frame for the background. blur() holds the lock, then takes the frame's picture
 * on the frame's own memory from the shared accelerate processor. It then gets or makes a blur
 * object holding a quarter-size copy of that picture, box-convolves the copy, and renders the
 * result into a pixel buffer through the shared vision processor. The blur object and the pixel
 * buffer it was made from are kept between calls, so the same buffer again skips the scaling.
 * convolve allocates destinationBuffer_ on each call and hands its memory to the resulting image.
 * The Hann kernels are built on first use from the window computed in the constructor.
 */
#include "video/QORBlurProccessor.h"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <numbers>
#include <numeric>
#include <string>
#include <utility>

#include "runtime/SharedInstance.h"
#include "runtime/ZIVClientErrors.h"
#include "video/QORAccelerateProcessor.h"
#include "video/QORVisionProcessor.h"
#include "video/VImageBuffers.h"

namespace KorveliOS {

namespace {

using Modes = QORBlurProccessor::ConvolutionModes;
using Clock = std::chrono::steady_clock;

// Never destroyed: frames may still be drawn while the process exits.
SharedInstance<QORBlurProccessor>& sharedInstance() {
  // A function-local static is initialised once, even when several threads ask at the same moment.
  static auto* const instance = new SharedInstance<QORBlurProccessor>();
  return *instance;
}

// Four 8-bit planes of a picture's size, freed when the convolution ends.
struct Planes {
  std::array<platform::vImage_Buffer, 4> buffers{};
  Planes() = default;
  ~Planes() {
    for (auto& plane : buffers) platform::vImageBuffer_Free(&plane);
  }
  Planes(const Planes&) = delete;
  Planes& operator=(const Planes&) = delete;
  // Gives each plane one byte per pixel at the picture's size and stops at the first failure;
  // planes made before it are still freed by the destructor.
  bool make(const platform::vImage_Buffer& picture) {
    for (auto& plane : buffers) {
      if (platform::vImageBuffer_Init(&plane, picture.height, picture.width, 8, platform::kvImageNoFlags) !=
          platform::kvImageNoError) {
        return false;
      }
    }
    return true;
  }
};

// The index of the plane that holds alpha when a pixel of `format` is split into its four bytes,
// in memory order; none for pixels without alpha.
std::optional<std::size_t> alphaPlane(const platform::vImage_CGImageFormat& format) {
  // Alpha comes first or last in the 32-bit word, and a little-endian order reverses the bytes in
  // memory. Example: premultiplied-first with 32Little (BGRA in memory) puts alpha at byte 3, and
  // with the default order at byte 0.
  const std::uint32_t alpha = format.bitmapInfo & platform::kCGBitmapAlphaInfoMask;
  const std::uint32_t order = format.bitmapInfo & platform::kCGBitmapByteOrderMask;
  const bool littleEndian =
      order == platform::kCGBitmapByteOrder16Little || order == platform::kCGBitmapByteOrder32Little;
  switch (alpha) {
    case platform::kCGImageAlphaPremultipliedFirst:
    case platform::kCGImageAlphaFirst:
    case platform::kCGImageAlphaNoneSkipFirst:
      return littleEndian ? 3 : 0;
    case platform::kCGImageAlphaPremultipliedLast:
    case platform::kCGImageAlphaLast:
    case platform::kCGImageAlphaNoneSkipLast:
      return littleEndian ? 0 : 3;
    // No-alpha and alpha-only layouts land here, so hann1D convolves all four planes.
    default:
      return std::nullopt;
  }
}

// Written where the platform's own console would show it.
void printLine(const std::string& line) {
  std::fputs(line.c_str(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

}  // namespace

// A value outside the five cases (for example, one made by a cast) gives an empty view.
std::string_view rawValue(QORBlurProccessor::ConvolutionModes mode) noexcept {
  switch (mode) {
    case Modes::hann1D: return "hann1D";
    case Modes::hann2D: return "hann2D";
    case Modes::box: return "box";
    case Modes::tent: return "tent";
    case Modes::multi: return "multi";
  }
  return {};
}

// --- Blur object

QORBlurProccessor::BlurObject::BlurObject(platform::CGImageRef image, platform::vImage_CGImageFormat format,
                                          platform::vImage_Buffer blurSourceBuffer) noexcept
    : image_(std::move(image)), format_(format), blurSourceBuffer_(blurSourceBuffer) {}

// A moved-from object holds a zeroed buffer, so only the current owner frees the quarter copy.
QORBlurProccessor::BlurObject::~BlurObject() { platform::vImageBuffer_Free(&blurSourceBuffer_); }

QORBlurProccessor::BlurObject::BlurObject(BlurObject&& other) noexcept
    : image_(std::move(other.image_)),
      format_(other.format_),
      blurSourceBuffer_(std::exchange(other.blurSourceBuffer_, platform::vImage_Buffer{})) {}

// Without the self-check, the buffer would be freed first and then taken back from itself.
QORBlurProccessor::BlurObject& QORBlurProccessor::BlurObject::operator=(BlurObject&& other) noexcept {
  if (this != &other) {
    platform::vImageBuffer_Free(&blurSourceBuffer_);
    image_ = std::move(other.image_);
    format_ = other.format_;
    blurSourceBuffer_ = std::exchange(other.blurSourceBuffer_, platform::vImage_Buffer{});
  }
  return *this;
}

// --- Processor

std::shared_ptr<QORBlurProccessor> QORBlurProccessor::shared() { return sharedInstance().get(); }

void QORBlurProccessor::resetShared() { sharedInstance().reset(); }

// machToSeconds_ is seconds per steady_clock tick; with a nanosecond period it is 1e-9, so
// 2,000,000 ticks print as 0.002. The window divides by 51 rather than 50, so w(0) is 0 and w(n)
// equals w(51 - n); w(25) and w(26) are both about 0.999.
QORBlurProccessor::QORBlurProccessor()
    : machToSeconds_(static_cast<double>(Clock::period::num) / static_cast<double>(Clock::period::den)) {
  // The full, denormalised window.
  for (std::size_t n = 0; n < kKernelSide; ++n) {
    hannWindow_[n] = static_cast<float>(
        0.5 * (1.0 - std::cos(2.0 * std::numbers::pi * static_cast<double>(n) / static_cast<double>(kKernelSide))));
  }
}

QORBlurProccessor::BlurredImage QORBlurProccessor::blur(const platform::CVPixelBufferRef& frame,
                                                        const platform::CIContext& context, bool rerender) {
  // Only blur() takes this lock; the step methods it calls do not lock on their own.
  std::lock_guard lock(blurMutex_);
  // A null frame throws before any kept state is touched.
  if (!frame) throw platform::VImageException(platform::VImageError::nullPointerArgument);
  // The frame's picture on the frame's own memory: the blur only reads it, to make its quarter.
  const platform::CGImageRef image = QORAccelerateProcessor::shared()->sharedImage(frame);
  // The rerender flag is passed on, but prepareBlurObject ignores it.
  const BlurObject* object = prepareBlurObject(image, frame, rerender);
  if (object == nullptr) throw ZIVClientError(ZIVClientErrors::cannotProcessBackgroundImage);
  // blur() always uses box mode on the quarter copy, so the result is a quarter of the frame's
  // size each way.
  return blurredImage(ConvolutionModes::box, object->blurSourceBuffer(), object->format(), context);
}

const QORBlurProccessor::BlurObject* QORBlurProccessor::prepareBlurObject(const platform::CGImageRef& image,
                                                                          const platform::CVPixelBufferRef& pixelBuffer,
                                                                          bool) {
  // Every other frame gets a blur of its own, whatever the caller asks: a background kept from an
  // earlier frame would show a scene that is no longer there.
  if (blurObject_ && pixelBuffer_ == pixelBuffer) {
    // Same pixel buffer as the kept object's: nothing is rescaled.
    blurState_ = BlurState::once;
    return &*blurObject_;
  }
  // Stays rerender only when makeBlurObject fails, because success sets it back to once.
  blurState_ = BlurState::rerender;
  return makeBlurObject(image, pixelBuffer);
}

const QORBlurProccessor::BlurObject* QORBlurProccessor::makeBlurObject(const platform::CGImageRef& image,
                                                                       const platform::CVPixelBufferRef& pixelBuffer) {
  // Dropping both the kept object and its pixel buffer means the next call rebuilds, whichever
  // frame it brings.
  const auto fail = [this](const char* reason) -> const BlurObject* {
    blurObject_.reset();
    pixelBuffer_.reset();
    printLine(reason);
    return nullptr;
  };
  const std::optional<platform::vImage_CGImageFormat> format = platform::vImageCGImageFormat_CreateWithCGImage(image);
  if (!format) return fail("forma nil");
  // The image's own pixels (packed rows), only read: the quarter is scaled from them without a copy
  // first.
  if (image->width() <= 0 || image->height() <= 0 ||
      image->bgra().size() < static_cast<std::size_t>(image->width()) * static_cast<std::size_t>(image->height()) * 4) {
    // The picture must hold at least 4 bytes per pixel in packed rows; for example, 640 x 480
    // needs 1,228,800 bytes.
    return fail("Can't create source buffer.");
  }
  // vImage_Buffer takes a non-const pointer, but this buffer is only the scaling source. Row bytes
  // assume packed rows, as the size check above requires.
  const platform::vImage_Buffer source{const_cast<std::uint8_t*>(image->bgra().data()),
                                       static_cast<platform::vImagePixelCount>(image->height()),
                                       static_cast<platform::vImagePixelCount>(image->width()),
                                       static_cast<std::size_t>(image->width()) * 4};
  // Integer division: 640 x 480 gives 160 x 120, and a side under 4 pixels gives 0, which fails
  // here.
  platform::vImage_Buffer quarter;
  if (platform::vImageBuffer_Init(&quarter, source.height / 4, source.width / 4, format->bitsPerPixel,
                                  platform::kvImageNoFlags) != platform::kvImageNoError) {
    return fail("Can't create source buffer.");
  }
  // The scaling's result is not checked. The ARGB8888 scaler reads and writes 4 bytes per pixel.
  platform::vImageScale_ARGB8888(&source, &quarter, nullptr, platform::kvImageNoFlags);
  // Emplacing destroys the earlier object, which frees its quarter copy; the new object keeps the
  // image alive alongside the copy.
  blurObject_.emplace(image, *format, quarter);
  pixelBuffer_ = pixelBuffer;
  blurState_ = BlurState::once;
  return &*blurObject_;
}

QORBlurProccessor::BlurredImage QORBlurProccessor::blurredImage(ConvolutionModes mode,
                                                                const platform::vImage_Buffer& source,
                                                                const platform::vImage_CGImageFormat& format,
                                                                const platform::CIContext& context) {
  // mode_ is a member, so convolve reads whatever mode was set last.
  mode_ = mode;
  const platform::CGImageRef blurred = convolve(source, format);
  platform::CIImageRef image = platform::CIImage::make(blurred);
  platform::CVPixelBufferRef pixelBuffer = QORVisionProcessor::shared()->renderToPixelBuffer(*image, context);
  if (!pixelBuffer) throw ZIVClientError(ZIVClientErrors::cannotProcessBackgroundImage);
  return {std::move(image), std::move(pixelBuffer)};
}

platform::CGImageRef QORBlurProccessor::convolve(const platform::vImage_Buffer& source,
                                                 const platform::vImage_CGImageFormat& format) {
  // The destination takes the source's size and the format's bits per pixel, and is a fresh
  // allocation on each call.
  throwIfFailed(platform::vImageBuffer_Init(&destinationBuffer_, source.height, source.width, format.bitsPerPixel,
                                            platform::kvImageNoFlags));
  const FreedOnExit freeDestination(destinationBuffer_);
  // The convolution's own result is not checked: a failed one leaves the picture unblurred.
  switch (mode_) {
    case Modes::box:
      platform::vImageBoxConvolve_ARGB8888(&source, &destinationBuffer_, nullptr, 0, 0, kKernelSide, kKernelSide,
                                           nullptr, platform::kvImageEdgeExtend);
      break;
    case Modes::tent:
      platform::vImageTentConvolve_ARGB8888(&source, &destinationBuffer_, nullptr, 0, 0, kKernelSide, kKernelSide,
                                            nullptr, platform::kvImageEdgeExtend);
      break;
    case Modes::hann2D: convolveHann2D(source); break;
    case Modes::hann1D: convolveHann1D(source, format); break;
    case Modes::multi: convolveMulti(source); break;
  }
  // The image takes the buffer's memory instead of a copy of it (freeing a buffer whose memory was
  // taken does nothing).
  platform::vImage_Error error = platform::kvImageNoError;
  platform::CGImageRef image =
      platform::vImageCreateCGImageFromBuffer(&destinationBuffer_, &format, platform::kvImageNoAllocate, &error);
  // Throws only after the image call, when it reported an error.
  throwIfFailed(error);
  return image;
}

void QORBlurProccessor::convolveHann2D(const platform::vImage_Buffer& source) {
  // Only the difference between two readings matters, not the clock's epoch.
  const std::int64_t start = Clock::now().time_since_epoch().count();
  const std::vector<std::int16_t>& kernel = kernel2D();
  // Dividing by the sum of the weights keeps the average brightness unchanged.
  const std::int32_t divisor = std::accumulate(kernel.begin(), kernel.end(), std::int32_t{0});
  platform::vImageConvolve_ARGB8888(&source, &destinationBuffer_, nullptr, 0, 0, kernel.data(), kKernelSide,
                                    kKernelSide, divisor, nullptr, platform::kvImageEdgeExtend);
  printElapsed("hann2D", start);
}

void QORBlurProccessor::convolveHann1D(const platform::vImage_Buffer& source,
                                       const platform::vImage_CGImageFormat& format) {
  const std::int64_t start = Clock::now().time_since_epoch().count();
  const std::vector<float>& kernel = kernel1D();
  Planes planes;
  Planes blurred;
  // When either set of planes cannot be allocated, nothing is converted here.
  if (!planes.make(source) || !blurred.make(source)) return;
  auto& in = planes.buffers;
  auto& out = blurred.buffers;
  // The planes come out in memory byte order, the order alphaPlane's index uses.
  platform::vImageConvert_ARGB8888toPlanar8(&source, &in[0], &in[1], &in[2], &in[3], platform::kvImageNoFlags);
  const std::optional<std::size_t> alpha = alphaPlane(format);
  for (std::size_t i = 0; i < 4; ++i) {
    // A nullopt never equals i, so without alpha all four planes are convolved.
    if (alpha == i) {
      // The swap hands the plane over without a copy, and each Planes still frees exactly one
      // buffer per slot.
      std::swap(in[i], out[i]);  // alpha as it was
      continue;
    }
    // One normalised kernel serves both the horizontal and the vertical pass. It sums to 1, so no
    // divisor or bias is needed.
    platform::vImageSepConvolve_Planar8(&in[i], &out[i], nullptr, 0, 0, kernel.data(), kKernelSide, kernel.data(),
                                        kKernelSide, 0, 0, platform::kvImageEdgeExtend);
  }
  platform::vImageConvert_Planar8toARGB8888(&out[0], &out[1], &out[2], &out[3], &destinationBuffer_,
                                            platform::kvImageNoFlags);
  printElapsed("hann1D", start);
}

void QORBlurProccessor::convolveMulti(const platform::vImage_Buffer& source) {
  // kCentre is 25, and the integer division gives radii of 25, 12, 8 and 6 for k from 0 to 3.
  constexpr int kCentre = static_cast<int>(kKernelSide) / 2;
  std::array<std::vector<std::int16_t>, 4> kernels;
  std::array<const std::int16_t*, 4> kernelData{};
  std::array<std::int32_t, 4> divisors{};
  const std::array<std::int32_t, 4> biases{};
  for (int k = 0; k < 4; ++k) {
    const float radius = static_cast<float>(kCentre / (k + 1));
    auto& kernel = kernels[static_cast<std::size_t>(k)];
    kernel.resize(kKernelSide * kKernelSide);
    for (int row = 0; row < static_cast<int>(kKernelSide); ++row) {
      for (int column = 0; column < static_cast<int>(kKernelSide); ++column) {
        // The distance is measured from the centre cell, and only cells strictly closer than the
        // radius get weight 1. Kernel k applies to channel k in memory order.
        const float distance = std::hypot(static_cast<float>(row - kCentre), static_cast<float>(column - kCentre));
        kernel[static_cast<std::size_t>(row) * kKernelSide + static_cast<std::size_t>(column)] =
            distance < radius ? 1 : 0;
      }
    }
    kernelData[static_cast<std::size_t>(k)] = kernel.data();
    // Each divisor is the number of cells inside its disk, so every channel gets an unweighted
    // mean over that disk.
    divisors[static_cast<std::size_t>(k)] = std::accumulate(kernel.begin(), kernel.end(), std::int32_t{0});
  }
  platform::vImageConvolveMultiKernel_ARGB8888(&source, &destinationBuffer_, nullptr, 0, 0, kernelData.data(),
                                               kKernelSide, kKernelSide, divisors.data(), biases.data(), nullptr,
                                               platform::kvImageEdgeExtend);
}

void QORBlurProccessor::printElapsed(std::string_view name, std::int64_t startTicks) const {
  // Ticks elapsed since startTicks, printed in seconds after the mode's name.
  const std::int64_t ticks = Clock::now().time_since_epoch().count() - startTicks;
  printLine(std::string(name) + " " + std::to_string(static_cast<double>(ticks) * machToSeconds_));
}

const std::vector<float>& QORBlurProccessor::kernel1D() {
  // Built once. The full window sums to 25.5 (the cosine terms cancel over a whole period), so
  // each weight is w(n) / 25.5 and the kernel sums to 1.
  if (kernel1D_.empty()) {
    const float sum = std::accumulate(hannWindow_.begin(), hannWindow_.end(), 0.0f);
    for (const float value : hannWindow_) kernel1D_.push_back(value / sum);
  }
  return kernel1D_;
}

const std::vector<std::int16_t>& QORBlurProccessor::kernel2D() {
  if (kernel2D_.empty()) {
    // The window scaled so that its outer product with itself stays well inside 16 bits.
    std::array<std::int16_t, kKernelSide> window{};
    for (std::size_t i = 0; i < kKernelSide; ++i) {
      // For example, n = 25 gives 0.999 x 13.45424, which is about 13.44 and rounds to 13, so the
      // largest product is 13 x 13 = 169.
      window[i] = static_cast<std::int16_t>(std::lround(hannWindow_[i] * 13.45424f));
    }
    kernel2D_.reserve(kKernelSide * kKernelSide);
    // The outer product fills the kernel row by row: entry (r, c) is window[r] x window[c].
    for (const std::int16_t row : window) {
      for (const std::int16_t column : window) {
        kernel2D_.push_back(
            static_cast<std::int16_t>(std::lround(static_cast<float>(row) * static_cast<float>(column))));
      }
    }
  }
  return kernel2D_;
}

}  // namespace KorveliOS
