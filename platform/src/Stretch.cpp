#include "Stretch.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace platform::detail {

namespace {

constexpr float kWeightScale = 2048;  // weights in 2048ths

// A weight in 2048ths, rounded half to even as the filter rounds it.
std::int16_t weight(float share) {
  const long rounded = std::lrint(share * kWeightScale);
  return static_cast<std::int16_t>(
      std::clamp<long>(rounded, std::numeric_limits<std::int16_t>::min(), std::numeric_limits<std::int16_t>::max()));
}

// The target pixels' centres mapped into the source, in single precision as the filter does.
template <class Place>
StretchAxis axis(int source, int target, Place&& place) {
  StretchAxis made;
  made.first.resize(static_cast<std::size_t>(target));
  made.second.resize(static_cast<std::size_t>(target));
  made.firstWeight.resize(static_cast<std::size_t>(target));
  made.secondWeight.resize(static_cast<std::size_t>(target));
  const double scale = 1.0 / (static_cast<double>(target) / static_cast<double>(source));
  for (int d = 0; d < target; ++d) {
    float at = static_cast<float>((d + 0.5) * scale - 0.5);
    int index = static_cast<int>(std::floor(at));
    at -= static_cast<float>(index);
    place(index, at);
    const auto i = static_cast<std::size_t>(d);
    made.first[i] = std::clamp(index, 0, source - 1);
    made.second[i] = std::clamp(index + 1, 0, source - 1);
    made.firstWeight[i] = weight(1.0f - at);
    made.secondWeight[i] = weight(at);
  }
  return made;
}

}  // namespace

StretchAxis stretchAcross(int source, int target) {
  return axis(source, target, [source](int& index, float& at) {
    if (index < 0) index = 0, at = 0;
    if (index >= source - 1) index = source - 1, at = 0;
  });
}

StretchAxis stretchDown(int source, int target) {
  return axis(source, target, [](int&, float&) {});
}

Stretch::Stretch(const std::uint8_t* source, int sourceWidth, int sourceHeight, int toWidth, int toHeight)
    : pixels(source),
      width(sourceWidth),
      height(sourceHeight),
      targetWidth(toWidth),
      targetHeight(toHeight),
      across(stretchAcross(sourceWidth, toWidth)),
      down(stretchDown(sourceHeight, toHeight)) {}

StretchedRows::StretchedRows(const Stretch& stretch, int channel)
    : stretch_(stretch),
      channel_(channel),
      values_(static_cast<std::size_t>(stretch.targetWidth) * (channel < 0 ? 4 : 1)) {
  resized_[0].resize(values_);
  resized_[1].resize(values_);
  out_.resize(values_);
}

const std::int16_t* StretchedRows::across(int sourceRow) {
  for (int slot = 0; slot < 2; ++slot) {
    if (resizedRow_[slot] == sourceRow) return resized_[slot].data();
  }
  // Rows are asked for in order: the slot filled longer ago is the one no longer needed.
  const int slot = nextSlot_;
  nextSlot_ = 1 - nextSlot_;
  resizedRow_[slot] = sourceRow;
  std::int16_t* to = resized_[slot].data();
  const std::uint8_t* from = stretch_.pixels + static_cast<std::size_t>(sourceRow) * stretch_.width * 4;
  const StretchAxis& axis = stretch_.across;
  const auto columns = static_cast<std::size_t>(stretch_.targetWidth);
  // The sum in 2048ths, kept to 16 bits (a sixteenth dropped) as the filter keeps it.
  if (channel_ >= 0) {
    const auto c = static_cast<std::size_t>(channel_);
    for (std::size_t x = 0; x < columns; ++x) {
      const int sum = from[static_cast<std::size_t>(axis.first[x]) * 4 + c] * axis.firstWeight[x] +
                      from[static_cast<std::size_t>(axis.second[x]) * 4 + c] * axis.secondWeight[x];
      to[x] = static_cast<std::int16_t>(sum >> 4);
    }
  } else {
    std::size_t x = 0;
#if defined(__SSE2__)
    // Two pixels at a time: each pixel's four components beside those of its neighbour, in 16-bit
    // lanes, multiplied by the two weights and summed in pairs.
    const __m128i zero = _mm_setzero_si128();
    const auto pixel = [&](std::size_t column) {
      std::int32_t p;
      std::int32_t q;
      std::memcpy(&p, from + static_cast<std::size_t>(axis.first[column]) * 4, 4);
      std::memcpy(&q, from + static_cast<std::size_t>(axis.second[column]) * 4, 4);
      const __m128i pairs = _mm_unpacklo_epi8(_mm_unpacklo_epi8(_mm_cvtsi32_si128(p), _mm_cvtsi32_si128(q)), zero);
      const std::int32_t weights = static_cast<std::uint16_t>(axis.firstWeight[column]) |
                                   static_cast<std::int32_t>(static_cast<std::uint16_t>(axis.secondWeight[column])) << 16;
      return _mm_srai_epi32(_mm_madd_epi16(pairs, _mm_set1_epi32(weights)), 4);
    };
    for (; x + 2 <= columns; x += 2) {
      _mm_storeu_si128(reinterpret_cast<__m128i*>(to + x * 4), _mm_packs_epi32(pixel(x), pixel(x + 1)));
    }
#endif
    for (; x < columns; ++x) {
      const std::uint8_t* p = from + static_cast<std::size_t>(axis.first[x]) * 4;
      const std::uint8_t* q = from + static_cast<std::size_t>(axis.second[x]) * 4;
      const int a = axis.firstWeight[x];
      const int b = axis.secondWeight[x];
      for (std::size_t c = 0; c < 4; ++c) to[x * 4 + c] = static_cast<std::int16_t>((p[c] * a + q[c] * b) >> 4);
    }
  }
  return to;
}

const std::uint8_t* StretchedRows::row(int y) {
  const auto i = static_cast<std::size_t>(y);
  const int firstRow = stretch_.down.first[i];
  const int secondRow = stretch_.down.second[i];
  // Both source rows resized across before either is read (the second may replace a slot).
  const std::int16_t* top = across(firstRow);
  const std::int16_t* bottom = across(secondRow);
  if (resizedRow_[0] != firstRow && resizedRow_[1] != firstRow) top = across(firstRow);
  const std::int32_t a = stretch_.down.firstWeight[i];
  const std::int32_t b = stretch_.down.secondWeight[i];
  std::uint8_t* out = out_.data();
  // The high halves of the 16-bit products, added, then rounded away two bits: the filter's own
  // steps.
  std::size_t k = 0;
#if defined(__SSE2__)
  const __m128i first = _mm_set1_epi16(static_cast<std::int16_t>(a));
  const __m128i second = _mm_set1_epi16(static_cast<std::int16_t>(b));
  const __m128i half = _mm_set1_epi16(2);
  const auto eight = [&](std::size_t at) {
    const __m128i upper = _mm_loadu_si128(reinterpret_cast<const __m128i*>(top + at));
    const __m128i lower = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bottom + at));
    const __m128i sum = _mm_add_epi16(_mm_mulhi_epi16(upper, first), _mm_mulhi_epi16(lower, second));
    return _mm_srai_epi16(_mm_add_epi16(sum, half), 2);
  };
  for (; k + 16 <= values_; k += 16) {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + k), _mm_packus_epi16(eight(k), eight(k + 8)));
  }
#endif
  for (; k < values_; ++k) {
    const std::int32_t value = (((top[k] * a) >> 16) + ((bottom[k] * b) >> 16) + 2) >> 2;
    out[k] = static_cast<std::uint8_t>(std::clamp(value, 0, 255));
  }
  return out;
}

}  // namespace platform::detail
