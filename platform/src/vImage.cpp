/*
 * Implements part of the vImage API over OpenCV: buffer allocation, 4:2:0 YpCbCr to ARGB
 * conversion, copies to and from pixel buffers and CGImages, scaling, affine warps, convolutions
 * and planar splitting. Operations check their buffers before touching pixels: non-null data, each
 * side from 1 to 16384, and row bytes at least width times pixel size. They return a vImage error
 * code, printed to stderr when kvImagePrintDiagnosticsToConsole is set. A cv::Mat wraps a buffer's
 * memory without copying, and buffers allocated here come from detail::takePixelBlock and go back
 * through vImageBuffer_Free.
 */
#include <platform/vImage.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <bit>
#include <cstring>
#include <optional>
#include <type_traits>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/core/utility.hpp>
#include <opencv2/imgproc.hpp>

#include "PixelMemory.h"

namespace platform {

// Pixel words are packed and unpacked with memcpy, so the alpha byte shifted to bits 24–31 lands
// at byte 3 only on a little-endian machine.
static_assert(std::endian::native == std::endian::little, "32-bit pixel words are little-endian here");

namespace {

// Sides above this are refused with kvImageInvalidParameter. The limit also keeps each side within
// int for the casts into OpenCV.
constexpr vImagePixelCount kMaxSide = 16384;

struct ErrorName {
  VImageError error;
  std::string_view name;
};

// describe and vImageErrorFromCode search this table linearly; a value not in it gives an empty
// name or nullopt.
constexpr std::array<ErrorName, 20> kErrorNames{{
    {VImageError::noError, "noError"},
    {VImageError::roiLargerThanInputBuffer, "roiLargerThanInputBuffer"},
    {VImageError::invalidKernelSize, "invalidKernelSize"},
    {VImageError::invalidEdgeStyle, "invalidEdgeStyle"},
    {VImageError::invalidOffset_X, "invalidOffset_X"},
    {VImageError::invalidOffset_Y, "invalidOffset_Y"},
    {VImageError::memoryAllocationError, "memoryAllocationError"},
    {VImageError::nullPointerArgument, "nullPointerArgument"},
    {VImageError::invalidParameter, "invalidParameter"},
    {VImageError::bufferSizeMismatch, "bufferSizeMismatch"},
    {VImageError::unknownFlagsBit, "unknownFlagsBit"},
    {VImageError::internalError, "internalError"},
    {VImageError::invalidRowBytes, "invalidRowBytes"},
    {VImageError::invalidImageFormat, "invalidImageFormat"},
    {VImageError::colorSyncIsAbsent, "colorSyncIsAbsent"},
    {VImageError::outOfPlaceOperationRequired, "outOfPlaceOperationRequired"},
    {VImageError::invalidImageObject, "invalidImageObject"},
    {VImageError::invalidCVImageFormat, "invalidCVImageFormat"},
    {VImageError::unsupportedConversion, "unsupportedConversion"},
    {VImageError::coreVideoIsAbsent, "coreVideoIsAbsent"},
}};

// Reports `error` on the console when the caller asked for diagnostics.
vImage_Error diagnose(vImage_Error error, vImage_Flags flags, const char* function) {
  // Only real errors are printed. The code is returned unchanged, so callers can write `return
  // diagnose(...)`.
  if (error != kvImageNoError && (flags & kvImagePrintDiagnosticsToConsole) != 0) {
    std::fprintf(stderr, "%s: %s\n", function, std::string(describe(static_cast<VImageError>(error))).c_str());
  }
  return error;
}

// Checks a buffer of pixels of `bytesPerPixel`; nothing is read or written outside width x height
// of it.
vImage_Error checkBuffer(const vImage_Buffer* buffer, std::size_t bytesPerPixel) {
  // A null buffer or null data is a null-pointer error, while zero or oversized sides are an
  // invalid parameter.
  if (buffer == nullptr || buffer->data == nullptr) return kvImageNullPointerArgument;
  if (buffer->width == 0 || buffer->height == 0 || buffer->width > kMaxSide || buffer->height > kMaxSide) {
    return kvImageInvalidParameter;
  }
  // Padding at row ends is allowed; rows shorter than their pixels are not.
  if (buffer->rowBytes < buffer->width * bytesPerPixel) return kvImageInvalidRowBytes;
  return kvImageNoError;
}

vImage_Error check32(const vImage_Buffer* buffer) { return checkBuffer(buffer, 4); }

cv::Mat matOf(const vImage_Buffer& buffer, int type = CV_8UC4) {
  // The Mat does not own the memory and uses rowBytes as its step, so the buffer must outlive
  // every Mat made from it.
  return cv::Mat(static_cast<int>(buffer.height), static_cast<int>(buffer.width), type, buffer.data, buffer.rowBytes);
}

bool is32Bit(const vImage_CGImageFormat* format) {
  // Only these two fields are looked at; the alpha and byte-order bits of bitmapInfo are not.
  return format != nullptr && format->bitsPerComponent == 8 && format->bitsPerPixel == 32;
}

bool skipsAlpha(const vImage_CGImageFormat& format) {
  // With these two formats the alpha byte is ignored, so CopyToCVPixelBuffer writes 255 there.
  return format.bitmapInfo == kCGImageAlphaNone || format.bitmapInfo == kCGImageAlphaNoneSkipFirst;
}

// 16 fractional bits, rounded to nearest. Example: 1.402 becomes lround(91881.47) = 91881.
std::int32_t fixed(double value) { return static_cast<std::int32_t>(std::lround(value * 65536.0)); }

std::uint8_t clampByte(std::int32_t value) {
  return static_cast<std::uint8_t>(value < 0 ? 0 : (value > 255 ? 255 : value));
}

}  // namespace

std::optional<VImageError> vImageErrorFromCode(vImage_Error code) noexcept {
  for (const auto& entry : kErrorNames) {
    if (static_cast<vImage_Error>(entry.error) == code) return entry.error;
  }
  return std::nullopt;
}

std::string_view describe(VImageError error) noexcept {
  for (const auto& entry : kErrorNames) {
    if (entry.error == error) return entry.name;
  }
  return {};
}

std::string_view errorMessage(VImageError error) noexcept { return describe(error); }

vImage_Error vImageBuffer_Init(vImage_Buffer* buffer, vImagePixelCount height, vImagePixelCount width,
                               std::uint32_t bitsPerPixel, vImage_Flags) {
  // The buffer is reset before any other check, so a failed call leaves it empty.
  if (buffer == nullptr) return kvImageNullPointerArgument;
  *buffer = vImage_Buffer{};
  if ((bitsPerPixel != 32 && bitsPerPixel != 8) || width == 0 || height == 0 || width > kMaxSide ||
      height > kMaxSide) {
    return kvImageInvalidParameter;
  }
  // Rows are packed, without padding. The largest buffer, 16384 × 16384 × 4 bytes, is 1 GiB.
  const std::size_t rowBytes = width * (bitsPerPixel / 8);
  void* data = detail::takePixelBlock(rowBytes * height);
  if (data == nullptr) return kvImageMemoryAllocationError;
  *buffer = vImage_Buffer{data, height, width, rowBytes};
  return kvImageNoError;
}

void vImageBuffer_Free(vImage_Buffer* buffer) noexcept {
  if (buffer == nullptr) return;
  // The buffer is reset after its block is handed back, so its old pointer is not kept.
  detail::givePixelBlock(buffer->data);
  *buffer = vImage_Buffer{};
}

namespace {

// The ITU-R BT.601 conversion coefficients.
constexpr vImage_YpCbCrToARGBMatrix kITU_R_601_4{1.0f, 1.402f, -0.7141363f, -0.3441363f, 1.772f};

}  // namespace

const vImage_YpCbCrToARGBMatrix* const kvImage_YpCbCrToARGBMatrix_ITU_R_601_4 = &kITU_R_601_4;

vImage_Error vImageConvert_YpCbCrToARGB_GenerateConversion(const vImage_YpCbCrToARGBMatrix* matrix,
                                                            const vImage_YpCbCrPixelRange* range,
                                                            vImage_YpCbCrToARGB* outInfo, vImageYpCbCrType inType,
                                                            vImageARGBType outType, vImage_Flags flags) {
  if (matrix == nullptr || range == nullptr || outInfo == nullptr) return kvImageNullPointerArgument;
  // Any flag except the diagnostics bit is refused.
  if ((flags & ~kvImagePrintDiagnosticsToConsole) != 0) return diagnose(kvImageUnknownFlagsBit, flags, __func__);
  // Range maxima must exceed their biases so the scales below are positive and finite, and minima
  // must not exceed maxima so the clamps in the conversion are well formed.
  if (inType != kvImage422CbYpCrYp8 || outType != kvImageARGB8888 || range->YpRangeMax <= range->Yp_bias ||
      range->CbCrRangeMax <= range->CbCr_bias || range->YpMin > range->YpMax || range->CbCrMin > range->CbCrMax) {
    return diagnose(kvImageInvalidParameter, flags, __func__);
  }
  // Example with video range: Yp_bias 16 and YpRangeMax 235 give 255/219 ≈ 1.1644, so yScale =
  // fixed(1.1644) = 76309.
  const double lumaScale = 255.0 / (range->YpRangeMax - range->Yp_bias);
  // Chroma spans both sides of its bias, hence the factor 2. Example: CbCr_bias 128 and
  // CbCrRangeMax 240 give 255/224 ≈ 1.1384.
  const double chromaScale = 255.0 / (2.0 * (range->CbCrRangeMax - range->CbCr_bias));
  vImage_YpCbCrToARGB info;
  info.generated = true;
  info.yScale = fixed(matrix->Yp * lumaScale);
  info.yBias = range->Yp_bias;
  info.yMin = range->YpMin;
  info.yMax = range->YpMax;
  info.cBias = range->CbCr_bias;
  info.cMin = range->CbCrMin;
  info.cMax = range->CbCrMax;
  info.crR = fixed(matrix->Cr_R * chromaScale);
  info.crG = fixed(matrix->Cr_G * chromaScale);
  info.cbG = fixed(matrix->Cb_G * chromaScale);
  info.cbB = fixed(matrix->Cb_B * chromaScale);
  *outInfo = info;
  return kvImageNoError;
}

vImage_Error vImageConvert_420Yp8_Cb8_Cr8ToARGB8888(const vImage_Buffer* srcYp, const vImage_Buffer* srcCb,
                                                     const vImage_Buffer* srcCr, const vImage_Buffer* dest,
                                                     const vImage_YpCbCrToARGB* info, const std::uint8_t* permuteMap,
                                                     std::uint8_t alpha, vImage_Flags flags) {
  constexpr const char* function = "vImageConvert_420Yp8_Cb8_Cr8ToARGB8888";
  if (srcYp == nullptr || srcCb == nullptr || srcCr == nullptr || info == nullptr || srcYp->data == nullptr ||
      srcCb->data == nullptr || srcCr->data == nullptr) {
    return diagnose(kvImageNullPointerArgument, flags, function);
  }
  if ((flags & ~kvImagePrintDiagnosticsToConsole) != 0) return diagnose(kvImageUnknownFlagsBit, flags, function);
  if (const vImage_Error error = check32(dest); error != kvImageNoError) return diagnose(error, flags, function);
  // Only the pixel word's own order; no conversion without a generated description.
  if (permuteMap != nullptr || !info->generated) return diagnose(kvImageInvalidParameter, flags, function);
  const vImagePixelCount width = dest->width;
  const vImagePixelCount height = dest->height;
  // The chroma planes are half size, rounded up. Example: a 5-pixel-wide picture needs 3 chroma
  // columns, the last one used by column 4 alone.
  const vImagePixelCount chromaWidth = (width + 1) / 2;
  const vImagePixelCount chromaHeight = (height + 1) / 2;
  // The target's size decides what is read. Larger source planes are allowed, and their extra
  // pixels are ignored.
  if (srcYp->width < width || srcYp->height < height || srcCb->width < chromaWidth || srcCb->height < chromaHeight ||
      srcCr->width < chromaWidth || srcCr->height < chromaHeight) {
    return diagnose(kvImageRoiLargerThanInputBuffer, flags, function);
  }
  if (srcYp->rowBytes < srcYp->width || srcCb->rowBytes < srcCb->width || srcCr->rowBytes < srcCr->width) {
    return diagnose(kvImageInvalidRowBytes, flags, function);
  }

  // Per-sample contributions, fixed point with 16 fractional bits and the rounding half in luma.
  std::array<std::int32_t, 256> luma{}, crR{}, crG{}, cbG{}, cbB{};
  // Per-value tables turn each pixel's work into lookups and additions. A sample outside its min
  // and max is treated as the nearer limit before the bias is subtracted.
  for (int v = 0; v < 256; ++v) {
    const int y = std::clamp(v, info->yMin, info->yMax) - info->yBias;
    const int c = std::clamp(v, info->cMin, info->cMax) - info->cBias;
    // Example with the video range: Y 235 gives 76309 × 219 + 32768 = 16744439, and >>16 gives
    // 255. Y 16 gives 32768 >> 16 = 0. With chroma at its bias, both are pure white and pure
    // black.
    luma[v] = info->yScale * y + 32768;
    crR[v] = info->crR * c;
    crG[v] = info->crG * c;
    cbG[v] = info->cbG * c;
    cbB[v] = info->cbB * c;
  }
  const auto* yPlane = static_cast<const std::uint8_t*>(srcYp->data);
  const auto* cbPlane = static_cast<const std::uint8_t*>(srcCb->data);
  const auto* crPlane = static_cast<const std::uint8_t*>(srcCr->data);
  const std::uint32_t alphaByte = static_cast<std::uint32_t>(alpha) << 24;
  // Packs A<<24 | R<<16 | G<<8 | B, which the little-endian store lays out as B, G, R, A. Each
  // channel is clamped after the shift, so negative and overflowing sums become 0 and 255.
  const auto pixel = [alphaByte](std::int32_t l, std::int32_t b, std::int32_t g, std::int32_t r) {
    return alphaByte | static_cast<std::uint32_t>(clampByte((l + r) >> 16)) << 16 |
           static_cast<std::uint32_t>(clampByte((l + g) >> 16)) << 8 | clampByte((l + b) >> 16);
  };
  for (vImagePixelCount row = 0; row < height; ++row) {
    const std::uint8_t* y = yPlane + row * srcYp->rowBytes;
    // Each chroma row serves two luma rows: rows 2k and 2k+1 read chroma row k.
    const std::uint8_t* cb = cbPlane + (row / 2) * srcCb->rowBytes;
    const std::uint8_t* cr = crPlane + (row / 2) * srcCr->rowBytes;
    std::uint8_t* out = static_cast<std::uint8_t*>(dest->data) + row * dest->rowBytes;
    // Two pixels share one chroma sample; an odd last column has one of its own.
    for (vImagePixelCount x = 0; x < width; x += 2) {
      const std::uint8_t u = cb[x / 2];
      const std::uint8_t v = cr[x / 2];
      const std::int32_t blue = cbB[u];
      const std::int32_t green = cbG[u] + crG[v];
      const std::int32_t red = crR[v];
      const std::uint32_t first = pixel(luma[y[x]], blue, green, red);
      std::memcpy(out + 4 * x, &first, 4);
      if (x + 1 < width) {
        const std::uint32_t second = pixel(luma[y[x + 1]], blue, green, red);
        std::memcpy(out + 4 * x + 4, &second, 4);
      }
    }
  }
  return kvImageNoError;
}

vImageCVImageFormatRef vImageCVImageFormat_CreateWithCVPixelBuffer(const PixelBuffer& pixelBuffer) {
  // Only 32-bit BGRA pixel buffers get a format; any other format gives null.
  if (pixelBuffer.pixelFormat != kCVPixelFormatType_32BGRA) return nullptr;
  return std::make_shared<vImageCVImageFormat>(vImageCVImageFormat{pixelBuffer.pixelFormat, false});
}

vImage_Error vImageCVImageFormat_SetColorSpace(vImageCVImageFormat* format, CGColorSpace) {
  if (format == nullptr) return kvImageNullPointerArgument;
  // Only the fact that a colour space was set is recorded; the colour space itself is not kept.
  format->hasColorSpace = true;
  return kvImageNoError;
}

namespace {

// Whether the pixel buffer holds its width x height BGRA pixels, as described by `cvFormat`.
vImage_Error checkPixelBuffer(const PixelBuffer& pixelBuffer, const vImageCVImageFormat* cvFormat) {
  if (cvFormat == nullptr) return kvImageNullPointerArgument;
  // The format must be the one recorded for this same pixel format, and it must be 32-bit BGRA.
  if (cvFormat->pixelFormat != pixelBuffer.pixelFormat || pixelBuffer.pixelFormat != kCVPixelFormatType_32BGRA) {
    return kvImageInvalidCVImageFormat;
  }
  if (!pixelBuffer.holdsPicture()) return kvImageInvalidImageObject;
  return kvImageNoError;
}

}  // namespace

vImage_Error vImageBuffer_InitWithCVPixelBuffer(vImage_Buffer* buffer, const vImage_CGImageFormat* format,
                                                const PixelBuffer& pixelBuffer, const vImageCVImageFormat* cvFormat,
                                                const float*, vImage_Flags flags) {
  if (buffer == nullptr || format == nullptr) return kvImageNullPointerArgument;
  *buffer = vImage_Buffer{};
  // The format is checked only for 8-bit components and 32-bit pixels. The background colour
  // argument is not used.
  if (!is32Bit(format)) return diagnose(kvImageInvalidImageFormat, flags, __func__);
  if (const vImage_Error error = checkPixelBuffer(pixelBuffer, cvFormat); error != kvImageNoError) {
    return diagnose(error, flags, __func__);
  }
  vImage_Buffer made;
  // A fresh packed buffer of the pixel buffer's size, which the caller releases with
  // vImageBuffer_Free.
  if (const vImage_Error error = vImageBuffer_Init(&made, static_cast<vImagePixelCount>(pixelBuffer.height),
                                                   static_cast<vImagePixelCount>(pixelBuffer.width), 32, flags);
      error != kvImageNoError) {
    return diagnose(error, flags, __func__);
  }
  std::memcpy(made.data, pixelBuffer.bgra.data(), made.rowBytes * made.height);
  *buffer = made;
  return kvImageNoError;
}

vImage_Error vImageBuffer_CopyToCVPixelBuffer(const vImage_Buffer* buffer, const vImage_CGImageFormat* format,
                                              PixelBuffer& pixelBuffer, const vImageCVImageFormat* cvFormat,
                                              const float*, vImage_Flags flags) {
  if (format == nullptr) return kvImageNullPointerArgument;
  if (const vImage_Error error = check32(buffer); error != kvImageNoError) return diagnose(error, flags, __func__);
  if (!is32Bit(format)) return diagnose(kvImageInvalidImageFormat, flags, __func__);
  if (const vImage_Error error = checkPixelBuffer(pixelBuffer, cvFormat); error != kvImageNoError) {
    return diagnose(error, flags, __func__);
  }
  const auto width = static_cast<vImagePixelCount>(pixelBuffer.width);
  const auto height = static_cast<vImagePixelCount>(pixelBuffer.height);
  // Only the pixel buffer's size is copied; any extra pixels in a larger source buffer are
  // ignored.
  if (buffer->width < width || buffer->height < height) return diagnose(kvImageRoiLargerThanInputBuffer, flags, __func__);
  const bool opaque = skipsAlpha(*format);
  for (vImagePixelCount row = 0; row < height; ++row) {
    const auto* from = static_cast<const std::uint8_t*>(buffer->data) + row * buffer->rowBytes;
    std::uint8_t* to = pixelBuffer.bgra.data() + row * pixelBuffer.bytesPerRow();
    // Formats with alpha copy each row as it is; formats that skip alpha force the alpha byte to
    // 255.
    if (!opaque) {
      std::memcpy(to, from, width * 4);
      continue;
    }
    // Little-endian words: the alpha byte is the top one.
    for (vImagePixelCount x = 0; x < width * 4; x += 4) {
      std::uint32_t word;
      std::memcpy(&word, from + x, 4);
      word |= 0xFF000000u;
      std::memcpy(to + x, &word, 4);
    }
  }
  return kvImageNoError;
}

namespace {

// The target rows `first` to `last` (excluded) of averageBlocks, each from its `down` x `across`
// blocks. The sizes are plain values here, not read through references: stores of bytes may alias
// anything, and would make the compiler read them again on every step of every loop.
void averageBand(const cv::Mat& source, cv::Mat& target, int first, int last, int across, int down,
                 std::uint64_t inverse) {
  // Example: a 2 × 2 block has area 4, so shift is 2, and each total, which includes area/2 = 2,
  // is rounded as (sum + 2) >> 2.
  const unsigned area = static_cast<unsigned>(across * down);
  // An area of a power of two divides by a shift (the same whole part).
  const int shift = (area & (area - 1)) == 0 ? std::countr_zero(area) : -1;
  const std::size_t values = static_cast<std::size_t>(source.cols) * 4;
  const std::size_t targetColumns = static_cast<std::size_t>(target.cols);
  const std::size_t targetValues = targetColumns * 4;
  // These buffers are local to each band, so the parallel bands share nothing but the read-only
  // source and their own target rows.
  std::vector<std::uint16_t> columns(values);
  std::vector<std::uint32_t> blocks(targetValues);
  std::uint16_t* const sums = columns.data();
  std::uint32_t* const totals = blocks.data();
  // Block sums across (plus half the area, for rounding) of one row of column sums; `width` is the
  // block's width, a constant for the common ones so that the compiler vectorises them.
  const auto sumAcross = [sums, totals, targetColumns, area](auto width) {
    // integral_constant converts to int here; for a plain int argument this is just `across`.
    const auto wide = static_cast<std::size_t>(static_cast<int>(width));
    for (std::size_t x = 0; x < targetColumns; ++x) {
      // Block x starts x × width pixels into the row, at four values per pixel.
      const std::uint16_t* block = sums + x * wide * 4;
      for (std::size_t channel = 0; channel < 4; ++channel) {
        std::uint32_t total = area / 2;
        for (std::size_t j = 0; j < wide; ++j) total += block[j * 4 + channel];
        totals[x * 4 + channel] = total;
      }
    }
  };
  for (int y = first; y < last; ++y) {
    // Column sums over the block's rows: the first row written, the others added.
    const std::uint8_t* top = source.ptr<std::uint8_t>(y * down);
    // The first row is assigned rather than added, so no pass to clear the sums is needed.
    for (std::size_t i = 0; i < values; ++i) sums[i] = top[i];
    for (int row = 1; row < down; ++row) {
      const std::uint8_t* from = source.ptr<std::uint8_t>(y * down + row);
      for (std::size_t i = 0; i < values; ++i) sums[i] = static_cast<std::uint16_t>(sums[i] + from[i]);
    }
    // The widths 2 and 4 are passed as compile-time constants, so those inner loops have a fixed
    // length.
    if (across == 2) {
      sumAcross(std::integral_constant<int, 2>{});
    } else if (across == 4) {
      sumAcross(std::integral_constant<int, 4>{});
    } else {
      sumAcross(across);
    }
    std::uint8_t* to = target.ptr<std::uint8_t>(y);
    if (shift >= 0) {
      for (std::size_t i = 0; i < targetValues; ++i) to[i] = static_cast<std::uint8_t>(totals[i] >> shift);
    } else {
      // The 32-bit total times the 64-bit inverse is computed in 64 bits. Example for 3 × 3: the
      // inverse is 477218589, and a total of 9 × 255 + 4 = 2299 gives 2299 × 477218589 >> 32 =
      // 255.
      for (std::size_t i = 0; i < targetValues; ++i) to[i] = static_cast<std::uint8_t>((totals[i] * inverse) >> 32);
    }
  }
}

// Shrinks by whole factors (each side of `source` a multiple of the target's, together more
// than one) by averaging each block of source pixels, rounded; false, with nothing written, for
// other sizes. OpenCV's area resampling gives the same averages, but for blocks larger than 2 x 2
// it takes about five times as long, and its fast 2 x 2 path spreads over threads whose waiting
// costs more than the work.
bool averageBlocks(const cv::Mat& source, cv::Mat& target) {
  // A target with a zero side is refused before the remainder is taken, which would otherwise
  // divide by zero.
  if (target.cols == 0 || target.rows == 0 || source.cols % target.cols != 0 || source.rows % target.rows != 0) {
    return false;
  }
  const int across = source.cols / target.cols;
  const int down = source.rows / target.rows;
  // Blocks of fewer than 4096 pixels: column sums of bytes fit 16 bits, and the quotient below is
  // exact.
  if (across * down == 1 || across * down >= 4096) return false;
  const unsigned area = static_cast<unsigned>(across * down);
  // n / area without a division per value: n * (2^32 / area + 1) / 2^32 overshoots n / area by
  // less than n / 2^32, under 1 / area for every n up to 256 * area, so its whole part is exact.
  const std::uint64_t inverse = (std::uint64_t{1} << 32) / area + 1;
  // Bands of target rows on OpenCV's worker threads, each with sums of its own.
  cv::parallel_for_(cv::Range(0, target.rows), [&](const cv::Range& band) {
    averageBand(source, target, band.start, band.end, across, down, inverse);
  });
  return true;
}

}  // namespace

// Whole-factor shrinks go to averageBlocks. Other shrinks to less than half on either side use
// area resampling, and everything else is bilinear. Example: 1000 × 800 to 250 × 200 averages 4 ×
// 4 blocks, 1000 to 300 wide uses area resampling, and 1000 to 600 is bilinear. The
// temporary-buffer argument is not used.
vImage_Error vImageScale_ARGB8888(const vImage_Buffer* src, const vImage_Buffer* dest, void*, vImage_Flags flags) {
  if (const vImage_Error error = check32(src); error != kvImageNoError) return diagnose(error, flags, __func__);
  if (const vImage_Error error = check32(dest); error != kvImageNoError) return diagnose(error, flags, __func__);
  // Pixel-area averaging where a side shrinks to less than half (where bilinear sampling would
  // skip source pixels): as good as the platform's own filters there.
  const bool halving = dest->width * 2 < src->width || dest->height * 2 < src->height;
  const int interpolation = halving ? cv::INTER_AREA : cv::INTER_LINEAR;
  try {
    cv::Mat target = matOf(*dest);
    const cv::Mat source = matOf(*src);
    if (averageBlocks(source, target)) return kvImageNoError;
    // target already has dest's size and type, so OpenCV writes into dest's own memory.
    cv::resize(source, target, target.size(), 0, 0, interpolation);
  } catch (const cv::Exception&) {
    return diagnose(kvImageInternalError, flags, __func__);
  }
  return kvImageNoError;
}

// The transform follows the bottom-left-origin convention: a source point (u, v) goes to (a·u +
// c·v + tx, b·u + d·v + ty). Substituting v = sourceHeight − row and flipping the target's rows
// gives the row-down matrix below.
vImage_Error vImageAffineWarpCG_ARGB8888(const vImage_Buffer* src, const vImage_Buffer* dest, void*,
                                         const vImage_CGAffineTransform* transform, const Pixel_8888 backColor,
                                         vImage_Flags flags) {
  if (transform == nullptr) return kvImageNullPointerArgument;
  if (const vImage_Error error = check32(src); error != kvImageNoError) return diagnose(error, flags, __func__);
  if (const vImage_Error error = check32(dest); error != kvImageNoError) return diagnose(error, flags, __func__);
  const vImage_CGAffineTransform& t = *transform;
  if (!std::isfinite(t.a) || !std::isfinite(t.b) || !std::isfinite(t.c) || !std::isfinite(t.d) ||
      !std::isfinite(t.tx) || !std::isfinite(t.ty)) {
    return diagnose(kvImageInvalidParameter, flags, __func__);
  }
  // The transform works upwards from the bottom-left corner; rows here go downwards.
  const double sourceHeight = static_cast<double>(src->height);
  const double destHeight = static_cast<double>(dest->height);
  const double shiftX = t.c * sourceHeight + t.tx;
  // Example: the identity with ty = 10 between pictures of equal height gives shiftY = −10, so
  // content moves up ten rows.
  const double shiftY = destHeight - t.d * sourceHeight - t.ty;
  const bool fill = (flags & kvImageBackgroundColorFill) != 0;
  // Pixel words are A, R, G, B; memory holds B, G, R, A.
  const cv::Scalar background(backColor[3], backColor[2], backColor[1], backColor[0]);
  cv::Mat source = matOf(*src);
  cv::Mat target = matOf(*dest);
  try {
    // An exact translation by whole pixels under a million is copied without interpolation, and
    // the bound keeps the int casts in range. Without the fill flag, target pixels outside the
    // moved source keep their values, as with BORDER_TRANSPARENT below.
    const bool translation = t.a == 1 && t.b == 0 && t.c == 0 && t.d == 1;
    if (translation && shiftX == std::floor(shiftX) && shiftY == std::floor(shiftY) && std::abs(shiftX) < 1e6 &&
        std::abs(shiftY) < 1e6) {
      // A whole-pixel move: copy the overlap, fill the rest.
      if (fill) target.setTo(background);
      const int dx = static_cast<int>(shiftX);
      const int dy = static_cast<int>(shiftY);
      // The moved source rectangle is clipped to the target, and shifting the result back gives
      // the matching source pixels. Example: dx = −10 copies source columns from 10 onwards into
      // target columns from 0.
      const cv::Rect into = cv::Rect(dx, dy, source.cols, source.rows) & cv::Rect(0, 0, target.cols, target.rows);
      if (into.area() > 0) source(into - cv::Point(dx, dy)).copyTo(target(into));
      return kvImageNoError;
    }
    // Given without WARP_INVERSE_MAP, warpAffine treats this as the forward map and inverts it
    // itself.
    const cv::Matx23d map(t.a, -t.c, shiftX, -t.b, t.d, shiftY);
    cv::warpAffine(source, target, map, target.size(), cv::INTER_LINEAR,
                   fill ? cv::BORDER_CONSTANT : cv::BORDER_TRANSPARENT, background);
  } catch (const cv::Exception&) {
    return diagnose(kvImageInternalError, flags, __func__);
  }
  return kvImageNoError;
}

CGImageRef vImageCreateCGImageFromBuffer(const vImage_Buffer* buffer, const vImage_CGImageFormat* format,
                                         vImage_Flags flags, vImage_Error* error) {
  vImage_Error result = check32(buffer);
  if (result == kvImageNoError && !is32Bit(format)) result = kvImageInvalidImageFormat;
  // When `error` is given it always receives the result, including kvImageNoError.
  if (error != nullptr) *error = diagnose(result, flags, __func__);
  if (result != kvImageNoError) return nullptr;
  const std::size_t rowBytes = buffer->width * 4;
  // Ownership can be taken only of packed rows; padded rows are always copied.
  if ((flags & kvImageNoAllocate) != 0 && buffer->rowBytes == rowBytes) {
    // A buffer whose memory is not a whole block of its own is copied.
    std::vector<std::uint8_t> taken = detail::adoptPixelBlock(buffer->data, rowBytes * buffer->height);
    if (!taken.empty()) {
      return CGImage::make(static_cast<int>(buffer->width), static_cast<int>(buffer->height), std::move(taken),
                           *format);
    }
  }
  // Copied row by row, which drops any padding at row ends.
  std::vector<std::uint8_t> pixels = detail::takePixelMemory(rowBytes * buffer->height, false);
  for (vImagePixelCount row = 0; row < buffer->height; ++row) {
    std::memcpy(pixels.data() + row * rowBytes, static_cast<const std::uint8_t*>(buffer->data) + row * buffer->rowBytes,
                rowBytes);
  }
  return CGImage::make(static_cast<int>(buffer->width), static_cast<int>(buffer->height), std::move(pixels), *format);
}

std::optional<vImage_CGImageFormat> vImageCGImageFormat_CreateWithCGImage(const CGImageRef& image) {
  // Gives nullopt for a null image and for formats other than 8 bits per component and 32 bits per
  // pixel.
  if (!image || !is32Bit(&image->format())) return std::nullopt;
  return image->format();
}

vImage_Error vImageBuffer_InitWithCGImage(vImage_Buffer* buffer, const vImage_CGImageFormat* format, const float*,
                                          const CGImageRef& image, vImage_Flags flags) {
  if (buffer == nullptr || format == nullptr) return kvImageNullPointerArgument;
  *buffer = vImage_Buffer{};
  if (!is32Bit(format)) return diagnose(kvImageInvalidImageFormat, flags, __func__);
  // The image must hold at least width × height × 4 bytes for the single block copy below.
  if (!image || image->width() <= 0 || image->height() <= 0 ||
      image->bgra().size() < static_cast<std::size_t>(image->width()) * static_cast<std::size_t>(image->height()) * 4) {
    return diagnose(kvImageInvalidImageObject, flags, __func__);
  }
  vImage_Buffer made;
  if (const vImage_Error error = vImageBuffer_Init(&made, static_cast<vImagePixelCount>(image->height()),
                                                   static_cast<vImagePixelCount>(image->width()), 32, flags);
      error != kvImageNoError) {
    return diagnose(error, flags, __func__);
  }
  // Both are packed rows of the same width.
  std::memcpy(made.data, image->bgra().data(), made.rowBytes * made.height);
  *buffer = made;
  return kvImageNoError;
}

namespace {

// Edge-style flag bits used only here. Exactly one edge style must be set, and it must be
// kvImageEdgeExtend.
constexpr vImage_Flags kvImageCopyInPlace = 2;
constexpr vImage_Flags kvImageTruncateKernel = 16;
constexpr vImage_Flags kEdgeStyles = kvImageCopyInPlace | kvImageBackgroundColorFill | kvImageEdgeExtend |
                                     kvImageTruncateKernel;
// The largest odd side whose radius does not exceed kMaxSide.
constexpr std::uint32_t kMaxKernelSide = 2 * kMaxSide + 1;

// Checks a convolution's buffers, flags and kernel size, and gives the region of the source that
// it reads (inside the whole source, so that the kernel sees the pixels around it) and the target.
vImage_Error prepareConvolution(const vImage_Buffer* src, const vImage_Buffer* dest, vImagePixelCount offsetX,
                                vImagePixelCount offsetY, std::uint32_t kernelHeight, std::uint32_t kernelWidth,
                                vImage_Flags flags, int type, cv::Mat& source, cv::Mat& target) {
  const std::size_t bytesPerPixel = type == CV_8UC4 ? 4 : 1;
  if (const vImage_Error error = checkBuffer(src, bytesPerPixel); error != kvImageNoError) return error;
  if (const vImage_Error error = checkBuffer(dest, bytesPerPixel); error != kvImageNoError) return error;
  if ((flags & ~(kEdgeStyles | kvImagePrintDiagnosticsToConsole)) != 0) return kvImageUnknownFlagsBit;
  // Both no edge style and any other or extra edge style are refused, since every filter here
  // repeats the edge pixels with BORDER_REPLICATE.
  if ((flags & kEdgeStyles) != kvImageEdgeExtend) return kvImageInvalidEdgeStyle;
  // Only odd sides are accepted, so each kernel has a centre pixel, which is where OpenCV's anchor
  // (-1, -1) places it.
  if (kernelHeight % 2 == 0 || kernelWidth % 2 == 0 || kernelHeight > kMaxKernelSide || kernelWidth > kMaxKernelSide) {
    return kvImageInvalidKernelSize;
  }
  // Offsets are compared before the subtraction, so the unsigned difference cannot wrap. Example:
  // a source 100 wide with offset 30 allows a target at most 70 wide.
  if (offsetX > src->width || offsetY > src->height || dest->width > src->width - offsetX ||
      dest->height > src->height - offsetY) {
    return kvImageRoiLargerThanInputBuffer;
  }
  source = matOf(*src, type)(cv::Rect(static_cast<int>(offsetX), static_cast<int>(offsetY),
                                      static_cast<int>(dest->width), static_cast<int>(dest->height)));
  target = matOf(*dest, type);
  return kvImageNoError;
}

// Runs `filter` from the source region into `dest` once the buffers and then the caller's own
// arguments (`argumentError`) are found sound. OpenCV writes the target in place (its size and
// type already fit) and reads the source's surroundings up to its edges, which it repeats.
template <class Filter>
vImage_Error convolveWith(const vImage_Buffer* src, const vImage_Buffer* dest, vImagePixelCount offsetX,
                          vImagePixelCount offsetY, std::uint32_t kernelHeight, std::uint32_t kernelWidth,
                          vImage_Flags flags, int type, vImage_Error argumentError, const char* function,
                          Filter&& filter) {
  cv::Mat source;
  cv::Mat target;
  vImage_Error error =
      prepareConvolution(src, dest, offsetX, offsetY, kernelHeight, kernelWidth, flags, type, source, target);
  // Buffer, flag and size errors are reported before the caller's own argument error.
  if (error == kvImageNoError) error = argumentError;
  if (error != kvImageNoError) return diagnose(error, flags, function);
  try {
    const std::uint8_t* const into = target.data;
    filter(source, target);
    // If OpenCV had reallocated the target, the result would not have reached dest, so that case
    // counts as an internal error.
    if (target.data != into) return diagnose(kvImageInternalError, flags, function);
  } catch (const cv::Exception&) {
    return diagnose(kvImageInternalError, flags, function);
  }
  return kvImageNoError;
}

// A kernel of 16-bit values as floating point, divided by `divisor`.
cv::Mat scaledKernel(const std::int16_t* kernel, std::uint32_t height, std::uint32_t width, std::int32_t divisor) {
  cv::Mat result(static_cast<int>(height), static_cast<int>(width), CV_32F);
  for (std::uint32_t i = 0; i < height * width; ++i) {
    result.at<float>(static_cast<int>(i)) = static_cast<float>(kernel[i]) / static_cast<float>(divisor);
  }
  return result;
}

// Weights falling linearly from the centre: 1, 2, ..., r + 1, ..., 2, 1, summing to one.
cv::Mat tent(std::uint32_t side) {
  // Example: side 5 gives radius 2 and weights 1, 2, 3, 2, 1 over (2+1)² = 9. Side 1 gives the
  // single weight 1.
  const int radius = static_cast<int>(side / 2);
  cv::Mat weights(static_cast<int>(side), 1, CV_32F);
  const float sum = static_cast<float>(radius + 1) * static_cast<float>(radius + 1);
  for (int i = 0; i < static_cast<int>(side); ++i) {
    weights.at<float>(i) = static_cast<float>(radius + 1 - std::abs(i - radius)) / sum;
  }
  return weights;
}

}  // namespace

vImage_Error vImageBoxConvolve_ARGB8888(const vImage_Buffer* src, const vImage_Buffer* dest, void*,
                                        vImagePixelCount srcOffsetToROI_X, vImagePixelCount srcOffsetToROI_Y,
                                        std::uint32_t kernel_height, std::uint32_t kernel_width, const Pixel_8888*,
                                        vImage_Flags flags) {
  // cv::blur takes the plain average over kernel_width × kernel_height. The background colour
  // argument is not used, since only edge extension is accepted.
  return convolveWith(src, dest, srcOffsetToROI_X, srcOffsetToROI_Y, kernel_height, kernel_width, flags, CV_8UC4,
                      kvImageNoError, __func__, [&](const cv::Mat& from, cv::Mat& to) {
                        cv::blur(from, to, cv::Size(static_cast<int>(kernel_width), static_cast<int>(kernel_height)),
                                 cv::Point(-1, -1), cv::BORDER_REPLICATE);
                      });
}

vImage_Error vImageTentConvolve_ARGB8888(const vImage_Buffer* src, const vImage_Buffer* dest, void*,
                                         vImagePixelCount srcOffsetToROI_X, vImagePixelCount srcOffsetToROI_Y,
                                         std::uint32_t kernel_height, std::uint32_t kernel_width, const Pixel_8888*,
                                         vImage_Flags flags) {
  // Tent weights are applied across and then down as two one-dimensional passes.
  return convolveWith(src, dest, srcOffsetToROI_X, srcOffsetToROI_Y, kernel_height, kernel_width, flags, CV_8UC4,
                      kvImageNoError, __func__, [&](const cv::Mat& from, cv::Mat& to) {
                        cv::sepFilter2D(from, to, -1, tent(kernel_width), tent(kernel_height), cv::Point(-1, -1), 0,
                                        cv::BORDER_REPLICATE);
                      });
}

vImage_Error vImageConvolve_ARGB8888(const vImage_Buffer* src, const vImage_Buffer* dest, void*,
                                     vImagePixelCount srcOffsetToROI_X, vImagePixelCount srcOffsetToROI_Y,
                                     const std::int16_t* kernel, std::uint32_t kernel_height,
                                     std::uint32_t kernel_width, std::int32_t divisor, const Pixel_8888*,
                                     vImage_Flags flags) {
  const vImage_Error argumentError =
      kernel == nullptr ? kvImageNullPointerArgument : (divisor == 0 ? kvImageInvalidParameter : kvImageNoError);
  return convolveWith(src, dest, srcOffsetToROI_X, srcOffsetToROI_Y, kernel_height, kernel_width, flags, CV_8UC4,
                      argumentError, __func__, [&](const cv::Mat& from, cv::Mat& to) {
                        // filter2D correlates without flipping the kernel: element (0, 0) weighs
                        // the top-left neighbour.
                        cv::filter2D(from, to, -1, scaledKernel(kernel, kernel_height, kernel_width, divisor),
                                     cv::Point(-1, -1), 0, cv::BORDER_REPLICATE);
                      });
}

vImage_Error vImageSepConvolve_Planar8(const vImage_Buffer* src, const vImage_Buffer* dest, void*,
                                       vImagePixelCount srcOffsetToROI_X, vImagePixelCount srcOffsetToROI_Y,
                                       const float* kernelX, std::uint32_t kernelX_width, const float* kernelY,
                                       std::uint32_t kernelY_height, float bias, Pixel_16U, vImage_Flags flags) {
  const vImage_Error argumentError =
      kernelX == nullptr || kernelY == nullptr ? kvImageNullPointerArgument : kvImageNoError;
  return convolveWith(src, dest, srcOffsetToROI_X, srcOffsetToROI_Y, kernelY_height, kernelX_width, flags, CV_8UC1,
                      argumentError, __func__, [&](const cv::Mat& from, cv::Mat& to) {
                        // The caller's kernels are wrapped without copying; the cast is only for
                        // cv::Mat's constructor, and the kernels are only read.
                        const cv::Mat across(1, static_cast<int>(kernelX_width), CV_32F, const_cast<float*>(kernelX));
                        const cv::Mat down(static_cast<int>(kernelY_height), 1, CV_32F, const_cast<float*>(kernelY));
                        // `bias` is added to every filtered value before rounding and saturation
                        // to a byte. The Pixel_16U argument is not used.
                        cv::sepFilter2D(from, to, -1, across, down, cv::Point(-1, -1), bias, cv::BORDER_REPLICATE);
                      });
}

vImage_Error vImageConvolveMultiKernel_ARGB8888(const vImage_Buffer* src, const vImage_Buffer* dest, void*,
                                                vImagePixelCount srcOffsetToROI_X, vImagePixelCount srcOffsetToROI_Y,
                                                const std::int16_t* const kernels[4], std::uint32_t kernel_height,
                                                std::uint32_t kernel_width, const std::int32_t divisors[4],
                                                const std::int32_t biases[4], const Pixel_8888*, vImage_Flags flags) {
  vImage_Error argumentError = kvImageNoError;
  // The array pointers are checked first, and each kernel and divisor is checked only while no
  // error has been found.
  if (kernels == nullptr || divisors == nullptr || biases == nullptr) argumentError = kvImageNullPointerArgument;
  for (int k = 0; argumentError == kvImageNoError && k < 4; ++k) {
    if (kernels[k] == nullptr) argumentError = kvImageNullPointerArgument;
    else if (divisors[k] == 0) argumentError = kvImageInvalidParameter;
  }
  return convolveWith(src, dest, srcOffsetToROI_X, srcOffsetToROI_Y, kernel_height, kernel_width, flags, CV_8UC4,
                      argumentError, __func__, [&](const cv::Mat& from, cv::Mat& to) {
                        // Each channel of the whole source, so that the kernels see the region's
                        // surroundings.
                        std::vector<cv::Mat> channels;
                        cv::split(matOf(*src), channels);
                        const cv::Rect region(static_cast<int>(srcOffsetToROI_X), static_cast<int>(srcOffsetToROI_Y),
                                              from.cols, from.rows);
                        std::vector<cv::Mat> filtered(4);
                        for (std::size_t k = 0; k < 4; ++k) {
                          // kernels[k] filters byte k of each pixel in memory order. The bias is
                          // divided by the divisor, so each value is (Σ weight·pixel + bias) /
                          // divisor.
                          cv::filter2D(channels[k](region), filtered[k], -1,
                                       scaledKernel(kernels[k], kernel_height, kernel_width, divisors[k]),
                                       cv::Point(-1, -1), static_cast<double>(biases[k]) / divisors[k],
                                       cv::BORDER_REPLICATE);
                        }
                        // The target's size and type already match, so merge writes into dest's
                        // memory.
                        cv::merge(filtered, to);
                      });
}

namespace {

// Checks a 32-bit buffer and four planes of its size.
vImage_Error checkPlanes(const vImage_Buffer* pixels, const std::array<const vImage_Buffer*, 4>& planes) {
  if (const vImage_Error error = check32(pixels); error != kvImageNoError) return error;
  for (const vImage_Buffer* plane : planes) {
    if (const vImage_Error error = checkBuffer(plane, 1); error != kvImageNoError) return error;
    if (plane->width != pixels->width || plane->height != pixels->height) return kvImageBufferSizeMismatch;
  }
  return kvImageNoError;
}

// (source channel, target channel) pairs for mixChannels: byte k of each pixel pairs with plane k,
// in argument order, in both directions.
constexpr std::array<int, 8> kBytesToPlanes{0, 0, 1, 1, 2, 2, 3, 3};

}  // namespace

vImage_Error vImageConvert_ARGB8888toPlanar8(const vImage_Buffer* srcARGB, const vImage_Buffer* destA,
                                             const vImage_Buffer* destR, const vImage_Buffer* destG,
                                             const vImage_Buffer* destB, vImage_Flags flags) {
  if (const vImage_Error error = checkPlanes(srcARGB, {destA, destR, destG, destB}); error != kvImageNoError) {
    return diagnose(error, flags, __func__);
  }
  const cv::Mat pixels = matOf(*srcARGB);
  cv::Mat planes[4] = {matOf(*destA, CV_8UC1), matOf(*destR, CV_8UC1), matOf(*destG, CV_8UC1),
                       matOf(*destB, CV_8UC1)};
  // Planes are passed in argument order, so the first plane receives byte 0 of each pixel in
  // memory.
  cv::mixChannels(&pixels, 1, planes, 4, kBytesToPlanes.data(), 4);
  return kvImageNoError;
}

vImage_Error vImageConvert_Planar8toARGB8888(const vImage_Buffer* srcA, const vImage_Buffer* srcR,
                                             const vImage_Buffer* srcG, const vImage_Buffer* srcB,
                                             const vImage_Buffer* dest, vImage_Flags flags) {
  if (const vImage_Error error = checkPlanes(dest, {srcA, srcR, srcG, srcB}); error != kvImageNoError) {
    return diagnose(error, flags, __func__);
  }
  const cv::Mat planes[4] = {matOf(*srcA, CV_8UC1), matOf(*srcR, CV_8UC1), matOf(*srcG, CV_8UC1),
                             matOf(*srcB, CV_8UC1)};
  cv::Mat pixels = matOf(*dest);
  // The reverse pairing: plane k fills byte k of each pixel.
  cv::mixChannels(planes, 4, &pixels, 1, kBytesToPlanes.data(), 4);
  return kvImageNoError;
}

}  // namespace platform
