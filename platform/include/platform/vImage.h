// Stands for the image functions of the platform's Accelerate framework (vImage) that the kit's
// image conversion uses, as thin adapters over OpenCV. A 32-bit "ARGB8888" pixel here is an ARGB
// word in little-endian byte order, that is B, G, R, A in memory: the BGRA layout of the kit's
// pixel buffers. Buffers own no memory unless made by vImageBuffer_Init,
// vImageBuffer_InitWithCVPixelBuffer or vImageBuffer_InitWithCGImage, whose memory
// vImageBuffer_Free gives back.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include <platform/CGImage.h>
#include <platform/Error.h>
#include <platform/Image.h>

namespace platform {

using vImage_Error = long;
using vImage_Flags = std::uint32_t;
using vImagePixelCount = unsigned long;
using Pixel_8888 = std::array<std::uint8_t, 4>;
using Pixel_16U = std::uint16_t;

inline constexpr vImage_Error kvImageNoError = 0;
inline constexpr vImage_Error kvImageRoiLargerThanInputBuffer = -21766;
inline constexpr vImage_Error kvImageInvalidKernelSize = -21767;
inline constexpr vImage_Error kvImageInvalidEdgeStyle = -21768;
inline constexpr vImage_Error kvImageInvalidOffset_X = -21769;
inline constexpr vImage_Error kvImageInvalidOffset_Y = -21770;
inline constexpr vImage_Error kvImageMemoryAllocationError = -21771;
inline constexpr vImage_Error kvImageNullPointerArgument = -21772;
inline constexpr vImage_Error kvImageInvalidParameter = -21773;
inline constexpr vImage_Error kvImageBufferSizeMismatch = -21774;
inline constexpr vImage_Error kvImageUnknownFlagsBit = -21775;
inline constexpr vImage_Error kvImageInternalError = -21776;
inline constexpr vImage_Error kvImageInvalidRowBytes = -21777;
inline constexpr vImage_Error kvImageInvalidImageFormat = -21778;
inline constexpr vImage_Error kvImageColorSyncIsAbsent = -21779;
inline constexpr vImage_Error kvImageOutOfPlaceOperationRequired = -21780;
inline constexpr vImage_Error kvImageInvalidImageObject = -21781;
inline constexpr vImage_Error kvImageInvalidCVImageFormat = -21782;
inline constexpr vImage_Error kvImageUnsupportedConversion = -21783;
inline constexpr vImage_Error kvImageCoreVideoIsAbsent = -21784;

inline constexpr vImage_Flags kvImageNoFlags = 0;
inline constexpr vImage_Flags kvImageBackgroundColorFill = 4;
inline constexpr vImage_Flags kvImageEdgeExtend = 8;
inline constexpr vImage_Flags kvImageHighQualityResampling = 32;
inline constexpr vImage_Flags kvImagePrintDiagnosticsToConsole = 256;
inline constexpr vImage_Flags kvImageNoAllocate = 512;

// The error values of the framework's higher-level interface, by their codes.
enum class VImageError : long {
  noError = kvImageNoError,
  roiLargerThanInputBuffer = kvImageRoiLargerThanInputBuffer,
  invalidKernelSize = kvImageInvalidKernelSize,
  invalidEdgeStyle = kvImageInvalidEdgeStyle,
  invalidOffset_X = kvImageInvalidOffset_X,
  invalidOffset_Y = kvImageInvalidOffset_Y,
  memoryAllocationError = kvImageMemoryAllocationError,
  nullPointerArgument = kvImageNullPointerArgument,
  invalidParameter = kvImageInvalidParameter,
  bufferSizeMismatch = kvImageBufferSizeMismatch,
  unknownFlagsBit = kvImageUnknownFlagsBit,
  internalError = kvImageInternalError,
  invalidRowBytes = kvImageInvalidRowBytes,
  invalidImageFormat = kvImageInvalidImageFormat,
  colorSyncIsAbsent = kvImageColorSyncIsAbsent,
  outOfPlaceOperationRequired = kvImageOutOfPlaceOperationRequired,
  invalidImageObject = kvImageInvalidImageObject,
  invalidCVImageFormat = kvImageInvalidCVImageFormat,
  unsupportedConversion = kvImageUnsupportedConversion,
  coreVideoIsAbsent = kvImageCoreVideoIsAbsent,
};

// The error value of `code`; none for a code that names no error.
std::optional<VImageError> vImageErrorFromCode(vImage_Error code) noexcept;
// The case name; empty for a value that is no case.
std::string_view describe(VImageError error) noexcept;
std::string_view errorMessage(VImageError error) noexcept;
using VImageException = CodedError<VImageError>;

struct vImage_Buffer {
  void* data = nullptr;
  vImagePixelCount height = 0;
  vImagePixelCount width = 0;
  std::size_t rowBytes = 0;
};

using vImage_CGImageFormat = CGImageFormat;

struct vImage_CGAffineTransform {
  double a = 1, b = 0, c = 0, d = 1, tx = 0, ty = 0;
};

// Allocates `buffer` for `width` x `height` pixels of `bitsPerPixel` (32, or 8 for a plane). A
// zero side or a side above 16384 is an invalid parameter.
vImage_Error vImageBuffer_Init(vImage_Buffer* buffer, vImagePixelCount height, vImagePixelCount width,
                               std::uint32_t bitsPerPixel, vImage_Flags flags);
// Frees memory allocated by vImageBuffer_Init or vImageBuffer_InitWithCVPixelBuffer (and no other)
// and empties the buffer.
void vImageBuffer_Free(vImage_Buffer* buffer) noexcept;

// Colour conversion from 8-bit YpCbCr to ARGB.
struct vImage_YpCbCrToARGBMatrix {
  float Yp, Cr_R, Cr_G, Cb_G, Cb_B;
};
extern const vImage_YpCbCrToARGBMatrix* const kvImage_YpCbCrToARGBMatrix_ITU_R_601_4;

struct vImage_YpCbCrPixelRange {
  std::int32_t Yp_bias, CbCr_bias, YpRangeMax, CbCrRangeMax, YpMax, YpMin, CbCrMax, CbCrMin;
};

enum vImageYpCbCrType : int { kvImage422CbYpCrYp8 = 0 };
enum vImageARGBType : int { kvImageARGB8888 = 0 };

// A generated conversion; all zero (no conversion) until generated.
struct vImage_YpCbCrToARGB {
  bool generated = false;
  std::int32_t yScale = 0, yBias = 0, yMin = 0, yMax = 0;  // fixed point, 16 fractional bits
  std::int32_t cBias = 0, cMin = 0, cMax = 0;
  std::int32_t crR = 0, crG = 0, cbG = 0, cbB = 0;
};

vImage_Error vImageConvert_YpCbCrToARGB_GenerateConversion(const vImage_YpCbCrToARGBMatrix* matrix,
                                                            const vImage_YpCbCrPixelRange* pixelRange,
                                                            vImage_YpCbCrToARGB* outInfo, vImageYpCbCrType inType,
                                                            vImageARGBType outType, vImage_Flags flags);

// Planar 4:2:0: `dest` gives the picture's size; the chroma planes must hold (width + 1) / 2 x
// (height + 1) / 2 samples and the luma plane width x height. Nothing is read or written outside
// the buffers as described. `permuteMap` (none: 0, 1, 2, 3) orders A, R, G, B in the pixel word.
vImage_Error vImageConvert_420Yp8_Cb8_Cr8ToARGB8888(const vImage_Buffer* srcYp, const vImage_Buffer* srcCb,
                                                     const vImage_Buffer* srcCr, const vImage_Buffer* dest,
                                                     const vImage_YpCbCrToARGB* info, const std::uint8_t* permuteMap,
                                                     std::uint8_t alpha, vImage_Flags flags);

// A pixel buffer's format as the framework reads it: BGRA pixel buffers only.
struct vImageCVImageFormat {
  std::uint32_t pixelFormat = 0;
  bool hasColorSpace = false;
};
using vImageCVImageFormatRef = std::shared_ptr<vImageCVImageFormat>;
// None for a pixel buffer whose format is not BGRA.
vImageCVImageFormatRef vImageCVImageFormat_CreateWithCVPixelBuffer(const PixelBuffer& pixelBuffer);
vImage_Error vImageCVImageFormat_SetColorSpace(vImageCVImageFormat* format, CGColorSpace colorSpace);

// Allocates `buffer` at the pixel buffer's size and copies its pixels in.
vImage_Error vImageBuffer_InitWithCVPixelBuffer(vImage_Buffer* buffer, const vImage_CGImageFormat* format,
                                                const PixelBuffer& pixelBuffer, const vImageCVImageFormat* cvFormat,
                                                const float* backgroundColor, vImage_Flags flags);
// Copies the top-left region of `buffer` of the pixel buffer's size into it; `buffer` must be at
// least as large. A source format that skips alpha gives opaque pixels.
vImage_Error vImageBuffer_CopyToCVPixelBuffer(const vImage_Buffer* buffer, const vImage_CGImageFormat* format,
                                              PixelBuffer& pixelBuffer, const vImageCVImageFormat* cvFormat,
                                              const float* backgroundColor, vImage_Flags flags);

// Resamples `src` to the size of `dest`: a side that shrinks to less than half is averaged over
// each destination pixel's area, whatever the flags; otherwise the resampling is bilinear.
vImage_Error vImageScale_ARGB8888(const vImage_Buffer* src, const vImage_Buffer* dest, void* tempBuffer,
                                  vImage_Flags flags);
// Maps `src` into `dest` through `transform`; with kvImageBackgroundColorFill what `src` does not
// cover is `backColor`.
vImage_Error vImageAffineWarpCG_ARGB8888(const vImage_Buffer* src, const vImage_Buffer* dest, void* tempBuffer,
                                         const vImage_CGAffineTransform* transform, const Pixel_8888 backColor,
                                         vImage_Flags flags);

// A Core Graphics image of the buffer's pixels (a copy), or none with `error` set. With
// kvImageNoAllocate the image takes the memory of a buffer made by vImageBuffer_Init (or
// vImageBuffer_InitWithCVPixelBuffer or vImageBuffer_InitWithCGImage) whose rows are packed,
// instead of copying it: the buffer is not to be used after that (freeing it does nothing).
CGImageRef vImageCreateCGImageFromBuffer(const vImage_Buffer* buffer, const vImage_CGImageFormat* format,
                                         vImage_Flags flags, vImage_Error* error);

// The format of the image's pixels; none without an image or for one that is not 8 bits per
// component and 32 per pixel.
std::optional<vImage_CGImageFormat> vImageCGImageFormat_CreateWithCGImage(const CGImageRef& image);
// Allocates `buffer` at the image's size and copies its pixels in; `format` must describe 32-bit
// pixels.
vImage_Error vImageBuffer_InitWithCGImage(vImage_Buffer* buffer, const vImage_CGImageFormat* format,
                                          const float* backgroundColor, const CGImageRef& image, vImage_Flags flags);

// Convolutions. Each writes `dest` from the region of `src` that starts at the offsets and has
// the size of `dest`; the kernel reads the pixels around that region where there are some and
// repeats the picture's outermost pixels beyond it. Edge extension (kvImageEdgeExtend) is the
// only edge style here: without it, or with another, a convolution fails with
// kvImageInvalidEdgeStyle, and the background colours are not used. Kernel sides must be odd.
// Results are rounded to the nearest value and saturated.

// The mean of the `kernel_width` x `kernel_height` pixels around each pixel.
vImage_Error vImageBoxConvolve_ARGB8888(const vImage_Buffer* src, const vImage_Buffer* dest, void* tempBuffer,
                                        vImagePixelCount srcOffsetToROI_X, vImagePixelCount srcOffsetToROI_Y,
                                        std::uint32_t kernel_height, std::uint32_t kernel_width,
                                        const Pixel_8888* backgroundColor, vImage_Flags flags);
// The weighted mean under a tent: weights that fall linearly from the centre to the kernel's
// edges in each direction (the product of the two directions' weights).
vImage_Error vImageTentConvolve_ARGB8888(const vImage_Buffer* src, const vImage_Buffer* dest, void* tempBuffer,
                                         vImagePixelCount srcOffsetToROI_X, vImagePixelCount srcOffsetToROI_Y,
                                         std::uint32_t kernel_height, std::uint32_t kernel_width,
                                         const Pixel_8888* backgroundColor, vImage_Flags flags);
// Every channel under `kernel` (rows of `kernel_width` values, laid over the pixels as they
// are), the weighted sum divided by `divisor` (not zero).
vImage_Error vImageConvolve_ARGB8888(const vImage_Buffer* src, const vImage_Buffer* dest, void* tempBuffer,
                                     vImagePixelCount srcOffsetToROI_X, vImagePixelCount srcOffsetToROI_Y,
                                     const std::int16_t* kernel, std::uint32_t kernel_height,
                                     std::uint32_t kernel_width, std::int32_t divisor,
                                     const Pixel_8888* backgroundColor, vImage_Flags flags);
// One 8-bit plane under `kernelX` across and `kernelY` down, plus `bias`.
vImage_Error vImageSepConvolve_Planar8(const vImage_Buffer* src, const vImage_Buffer* dest, void* tempBuffer,
                                       vImagePixelCount srcOffsetToROI_X, vImagePixelCount srcOffsetToROI_Y,
                                       const float* kernelX, std::uint32_t kernelX_width, const float* kernelY,
                                       std::uint32_t kernelY_height, float bias, Pixel_16U backgroundColor,
                                       vImage_Flags flags);
// Channel k (the k-th byte of each pixel in memory: B, G, R, A here) under kernels[k], plus
// biases[k], divided by divisors[k] (none zero).
vImage_Error vImageConvolveMultiKernel_ARGB8888(const vImage_Buffer* src, const vImage_Buffer* dest, void* tempBuffer,
                                                vImagePixelCount srcOffsetToROI_X, vImagePixelCount srcOffsetToROI_Y,
                                                const std::int16_t* const kernels[4], std::uint32_t kernel_height,
                                                std::uint32_t kernel_width, const std::int32_t divisors[4],
                                                const std::int32_t biases[4], const Pixel_8888* backgroundColor,
                                                vImage_Flags flags);

// Splits 32-bit pixels into four 8-bit planes and joins them again. The planes follow the bytes'
// order in memory, as the platform's do: the first plane (named A) takes each pixel's first byte,
// which is blue here, and the last (named B) its last, alpha here. All five buffers have the same
// size.
vImage_Error vImageConvert_ARGB8888toPlanar8(const vImage_Buffer* srcARGB, const vImage_Buffer* destA,
                                             const vImage_Buffer* destR, const vImage_Buffer* destG,
                                             const vImage_Buffer* destB, vImage_Flags flags);
vImage_Error vImageConvert_Planar8toARGB8888(const vImage_Buffer* srcA, const vImage_Buffer* srcR,
                                             const vImage_Buffer* srcG, const vImage_Buffer* srcB,
                                             const vImage_Buffer* dest, vImage_Flags flags);

}  // namespace platform
