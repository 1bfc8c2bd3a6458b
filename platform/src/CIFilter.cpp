#include <platform/CIFilter.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include <memory>
#include <vector>

#include <opencv2/core/utility.hpp>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "PixelMemory.h"
#include "Stretch.h"

namespace platform {

namespace {

// (a * m + b * (255 - m)) / 255 for each component of a pixel, rounded: exact for every input, so
// that a white mask gives `a` and a black one `b` unchanged. Two components per 16-bit lane pair of
// a 32-bit word (no lane can carry into the next: 255 * 255 + 128 + 254 < 65536).
inline std::uint32_t mixPixel(std::uint32_t a, std::uint32_t b, std::uint32_t m) noexcept {
  constexpr std::uint32_t kLanes = 0x00ff00ffu;
  const std::uint32_t n = 255 - m;
  std::uint32_t even = (a & kLanes) * m + (b & kLanes) * n + 0x00800080u;
  std::uint32_t odd = (a >> 8 & kLanes) * m + (b >> 8 & kLanes) * n + 0x00800080u;
  even = (even + (even >> 8 & kLanes)) >> 8 & kLanes;
  odd = (odd + (odd >> 8 & kLanes)) >> 8 & kLanes;
  return even | odd << 8;
}

// The same for four pixels at once (sixteen bytes of each picture, each pixel's weight in all four
// of its bytes), in 16-bit vector lanes: the same arithmetic, so the same results.
using Bytes16 = std::uint8_t __attribute__((vector_size(16)));
using Bytes8 = std::uint8_t __attribute__((vector_size(8)));
using Lanes8 = std::uint16_t __attribute__((vector_size(16)));
using Words4 = std::uint32_t __attribute__((vector_size(16)));

inline Lanes8 mixLanes(Lanes8 a, Lanes8 b, Lanes8 m) noexcept {
  const Lanes8 t = a * m + b * (255 - m) + 128;
  return (t + (t >> 8)) >> 8;
}

inline void mixFourPixels(const std::uint8_t* a, const std::uint8_t* b, Bytes16 m16, std::uint8_t* target) noexcept {
  Bytes16 a16;
  Bytes16 b16;
  std::memcpy(&a16, a, 16);
  std::memcpy(&b16, b, 16);
  const auto low = [](Bytes16 v) {
    return __builtin_convertvector(__builtin_shufflevector(v, v, 0, 1, 2, 3, 4, 5, 6, 7), Lanes8);
  };
  const auto high = [](Bytes16 v) {
    return __builtin_convertvector(__builtin_shufflevector(v, v, 8, 9, 10, 11, 12, 13, 14, 15), Lanes8);
  };
  const Bytes8 first = __builtin_convertvector(mixLanes(low(a16), low(b16), low(m16)), Bytes8);
  const Bytes8 second = __builtin_convertvector(mixLanes(high(a16), high(b16), high(m16)), Bytes8);
  const Bytes16 mixed =
      __builtin_shufflevector(first, second, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
  std::memcpy(target, &mixed, 16);
}

// A row of the mask's own pixels: each pixel's weight is its green byte.
struct PixelWeights {
  const std::uint8_t* row;
  std::uint32_t at(int x) const noexcept { return row[x * 4 + 1]; }
  Bytes16 four(int x) const noexcept {
    Words4 words;
    std::memcpy(&words, row + x * 4, 16);
    words = ((words >> 8) & 0xFF) * 0x01010101u;
    Bytes16 spread;
    std::memcpy(&spread, &words, 16);
    return spread;
  }
};

// A row of weights sampled from a stretched mask, one byte per pixel.
struct SampledWeights {
  const std::uint8_t* row;
  std::uint32_t at(int x) const noexcept { return row[x]; }
  Bytes16 four(int x) const noexcept {
    std::uint32_t bytes;
    std::memcpy(&bytes, row + x, 4);
    Bytes16 spread;
#if defined(__SSE2__)
    __m128i v = _mm_cvtsi32_si128(static_cast<int>(bytes));
    v = _mm_unpacklo_epi8(v, v);
    v = _mm_unpacklo_epi16(v, v);
    std::memcpy(&spread, &v, 16);
#else
    Words4 words{bytes & 0xFF, bytes >> 8 & 0xFF, bytes >> 16 & 0xFF, bytes >> 24};
    words *= 0x01010101u;
    std::memcpy(&spread, &words, 16);
#endif
    return spread;
  }
};

// One row of the blend: `back` (none beyond the background) for its first `backgroundWidth`
// pixels, `mask` (none beyond the mask) for its first `maskWidth`.
template <class Weights>
void blendRow(const std::uint8_t* source, const std::uint8_t* back, const Weights* mask, std::uint8_t* target,
              int width, int backgroundWidth, int maskWidth) noexcept {
  const int both = back && mask ? std::min(backgroundWidth, maskWidth) : 0;
  // The common case, background and mask both present: four pixels at a time, then one.
  int x = 0;
  // Where all four weights are black or all white (most of a mask), the mix is one picture's pixels
  // as they are.
  for (; x + 4 <= both; x += 4) {
    const Bytes16 weights = mask->four(x);
    std::uint64_t halves[2];
    std::memcpy(halves, &weights, 16);
    if ((halves[0] | halves[1]) == 0) {
      std::memcpy(target + x * 4, back + x * 4, 16);
    } else if ((halves[0] & halves[1]) == ~std::uint64_t{0}) {
      std::memcpy(target + x * 4, source + x * 4, 16);
    } else {
      mixFourPixels(source + x * 4, back + x * 4, weights, target + x * 4);
    }
  }
  for (; x < both; ++x) {
    std::uint32_t a;
    std::uint32_t b;
    std::memcpy(&a, source + x * 4, 4);
    std::memcpy(&b, back + x * 4, 4);
    const std::uint32_t mixed = mixPixel(a, b, mask->at(x));
    std::memcpy(target + x * 4, &mixed, 4);
  }
  for (x = both; x < width; ++x) {
    const std::uint32_t m = mask && x < maskWidth ? mask->at(x) : 0;
    std::uint32_t a;
    std::uint32_t b = 0;  // transparent black where the background does not reach
    std::memcpy(&a, source + x * 4, 4);
    if (back && x < backgroundWidth) std::memcpy(&b, back + x * 4, 4);
    const std::uint32_t mixed = mixPixel(a, b, m);
    std::memcpy(target + x * 4, &mixed, 4);
  }
}

// Rows of the background or the mask as the blend reads them, on one thread: the picture's own
// rows, or for a stretched picture rows sampled from the one it was stretched from (of a mask,
// only its green component, one byte per pixel).
class RowReader {
 public:
  RowReader(const CIImage* image, bool weights) : image_(image) {
    if (image_ == nullptr) return;
    if (const detail::Stretch* stretch = image_->stretch()) {
      sampled_ = std::make_unique<detail::StretchedRows>(*stretch, weights ? 1 : -1);
    }
  }
  RowReader(const RowReader&) = delete;
  RowReader& operator=(const RowReader&) = delete;

  bool sampled() const noexcept { return sampled_ != nullptr; }
  // Row `y`, inside the picture.
  const std::uint8_t* row(int y) {
    if (sampled_) return sampled_->row(y);
    return image_->bgra() + static_cast<std::size_t>(y) * static_cast<std::size_t>(image_->width()) * 4;
  }

 private:
  const CIImage* image_;
  std::unique_ptr<detail::StretchedRows> sampled_;
};

// Whether the picture has pixels to read (a stretched one has them in the picture it samples).
bool readable(const CIImageRef& image) { return image && (image->stretch() != nullptr || image->bgra() != nullptr); }

// Bands of rows of about this many, so that a stretched picture's source rows are resized across
// once per band rather than once per few rows.
constexpr int kBandRows = 32;

}  // namespace

CIImageRef CIBlendWithMask::outputImage() const {
  if (!input_) return nullptr;
  return CIImage::make(std::shared_ptr<const PixelBuffer>(outputPixelBuffer({})));
}

CVPixelBufferRef CIBlendWithMask::outputPixelBuffer(const PixelBufferAttributes& attributes) const {
  if (!input_) return nullptr;
  const int width = input_->width();
  const int height = input_->height();
  std::shared_ptr<PixelBuffer> out = detail::recycledPixelBuffer(width, height, false, attributes);
  const std::uint8_t* in = input_->bgra();
  const bool hasBackground = readable(background_);
  const bool hasMask = readable(mask_);
  const int backgroundWidth = hasBackground ? std::min(width, background_->width()) : 0;
  const int backgroundHeight = hasBackground ? std::min(height, background_->height()) : 0;
  const int maskWidth = hasMask ? std::min(width, mask_->width()) : 0;
  const int maskHeight = hasMask ? std::min(height, mask_->height()) : 0;
  // Rows are blended in bands on OpenCV's worker threads (as many as the application lets OpenCV
  // use).
  const int bands = std::max(1, height / kBandRows);
  cv::parallel_for_(
      cv::Range(0, height),
      [&](const cv::Range& rows) {
        RowReader backgrounds(hasBackground ? background_.get() : nullptr, false);
        RowReader masks(hasMask ? mask_.get() : nullptr, true);
        for (int y = rows.start; y < rows.end; ++y) {
          const std::size_t row = static_cast<std::size_t>(y) * static_cast<std::size_t>(width) * 4;
          const std::uint8_t* back = y < backgroundHeight ? backgrounds.row(y) : nullptr;
          const std::uint8_t* mask = y < maskHeight ? masks.row(y) : nullptr;
          std::uint8_t* target = out->bgra.data() + row;
          if (masks.sampled()) {
            const SampledWeights weights{mask};
            blendRow(in + row, back, mask ? &weights : nullptr, target, width, backgroundWidth, maskWidth);
          } else {
            const PixelWeights weights{mask};
            blendRow(in + row, back, mask ? &weights : nullptr, target, width, backgroundWidth, maskWidth);
          }
        }
      },
      bands);
  return out;
}

}  // namespace platform
