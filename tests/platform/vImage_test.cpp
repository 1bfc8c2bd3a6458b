/*
 * Checks the vImage conversion and filtering calls: I420 to ARGB conversion, box, tent and kernel
 * convolutions over rows of 32-bit pixels, splitting into planes and joining them again, and
 * shrinking by whole factors. Each test describes memory it owns in std::vector through
 * vImage_Buffer values (data, height, width, rowBytes), calls the function and compares bytes. The
 * failure tests also check that the destination is untouched whenever an error code comes back.
 * Planes, Impulse and channel build the inputs and read one byte of each pixel back.
 */
#include <platform/vImage.h>

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace platform {
namespace {

// An I420 picture whose three planes are separate heap blocks of exactly their size, so that the
// sanitizer build reports any read outside them.
struct Planes {
  // Luma starts at 235 and both chroma planes at 128, the values the tests treat as white; each
  // chroma side is half the luma side rounded up, so 641 by 481 gets 321 by 241.
  Planes(vImagePixelCount w, vImagePixelCount h)
      : width(w), height(h), y(w * h, 235), cb(chromaW() * chromaH(), 128), cr(chromaW() * chromaH(), 128) {}
  vImagePixelCount chromaW() const { return (width + 1) / 2; }
  vImagePixelCount chromaH() const { return (height + 1) / 2; }
  // rowBytes equals width, so the rows are packed and the plane ends exactly at its last sample.
  vImage_Buffer luma() { return {y.data(), height, width, width}; }
  vImage_Buffer blue() { return {cb.data(), chromaH(), chromaW(), chromaW()}; }
  vImage_Buffer red() { return {cr.data(), chromaH(), chromaW(), chromaW()}; }

  vImagePixelCount width, height;
  std::vector<std::uint8_t> y, cb, cr;
};

vImage_YpCbCrToARGB videoRange() {
  const vImage_YpCbCrPixelRange range{16, 128, 235, 240, 235, 16, 240, 16};
  vImage_YpCbCrToARGB info;
  EXPECT_EQ(vImageConvert_YpCbCrToARGB_GenerateConversion(kvImage_YpCbCrToARGBMatrix_ITU_R_601_4, &range, &info,
                                                          kvImage422CbYpCrYp8, kvImageARGB8888, kvImageNoFlags),
            kvImageNoError);
  return info;
}

TEST(vImage, OddPicturesReadTheLastChromaSampleOfEachPlaneAndNothingBeyond) {
  Planes planes(641, 481);
  // The last chroma sample (its own block of one column and one row) is pure blue.
  planes.y.back() = 41;
  planes.cb.back() = 240;
  planes.cr.back() = 110;
  // Packed ARGB destination: four bytes per pixel, rowBytes 641 * 4.
  std::vector<std::uint8_t> out(641 * 481 * 4);
  const vImage_Buffer dest{out.data(), 481, 641, 641 * 4};
  const vImage_Buffer luma = planes.luma(), blue = planes.blue(), red = planes.red();
  const vImage_YpCbCrToARGB info = videoRange();
  ASSERT_EQ(vImageConvert_420Yp8_Cb8_Cr8ToARGB8888(&luma, &blue, &red, &dest, &info, nullptr, 255, kvImageNoFlags),
            kvImageNoError);
  // The bottom-right pixel: with width 641 and height 481, chroma column 320 and row 240 each
  // cover only luma column 640 and row 480, so this pixel alone uses the last chroma sample.
  const std::uint8_t* last = out.data() + out.size() - 4;
  // The bytes are in ARGB order: alpha takes the 255 passed in, red and green are 0, blue is full.
  EXPECT_EQ((std::vector<int>{last[0], last[1], last[2], last[3]}), (std::vector<int>{255, 0, 0, 255}));
  const std::uint8_t* beside = last - 4;  // white luma over the blue block's chroma
  EXPECT_GT(beside[0], 200);
  EXPECT_EQ(out[0], 255);  // white at the top left
}

TEST(vImage, ConversionsThatCannotBeDoneFailInsteadOfWriting) {
  Planes planes(5, 3);
  // Filled with 9 so a byte written by any failing call shows up in that case's comparison.
  std::vector<std::uint8_t> out(5 * 3 * 4, 9);
  const vImage_Buffer dest{out.data(), 3, 5, 5 * 4};
  const vImage_YpCbCrToARGB generated = videoRange();
  const vImage_YpCbCrToARGB notGenerated;
  struct Case {
    const char* name;
    vImage_Buffer luma, blue, red, dest;
    const vImage_YpCbCrToARGB* info;
    vImage_Error expected;
  };
  vImage_Buffer narrowBlue = planes.blue();
  narrowBlue.width = 2;  // 5 wide needs 3 chroma samples
  vImage_Buffer shortRows = dest;
  // One byte short of a row of five four-byte pixels.
  shortRows.rowBytes = 5 * 4 - 1;
  // Each case spoils one input and names the error code expected for it; all cases share one
  // destination.
  const Case cases[] = {
      {"chroma plane of half size rounded down", planes.luma(), narrowBlue, planes.red(), dest, &generated,
       kvImageRoiLargerThanInputBuffer},
      {"no conversion generated", planes.luma(), planes.blue(), planes.red(), dest, &notGenerated,
       kvImageInvalidParameter},
      {"no luma", vImage_Buffer{}, planes.blue(), planes.red(), dest, &generated, kvImageNullPointerArgument},
      {"destination rows too short", planes.luma(), planes.blue(), planes.red(), shortRows, &generated,
       kvImageInvalidRowBytes},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(vImageConvert_420Yp8_Cb8_Cr8ToARGB8888(&c.luma, &c.blue, &c.red, &c.dest, c.info, nullptr, 255,
                                                      kvImageNoFlags),
              c.expected);
    // Checked inside the loop, so a stray write is traced to the case that made it.
    EXPECT_EQ(out, std::vector<std::uint8_t>(5 * 3 * 4, 9));
  }
}

// A row of 32-bit pixels (nine plus a margin of `margin` on each side), all zero but for the
// middle one, whose four bytes are 90.
struct Impulse {
  // Pixel margin + 4 is the middle of the nine, pixel 4 with no margin; all four of its bytes are
  // set to 90.
  explicit Impulse(vImagePixelCount around = 0) : margin(around), pixels((9 + 2 * around) * 4, 0) {
    for (int k = 0; k < 4; ++k) pixels[(margin + 4) * 4 + k] = 90;
  }
  // One row, nine pixels plus both margins wide, packed with no padding.
  vImage_Buffer buffer() { return {pixels.data(), 1, 9 + 2 * margin, (9 + 2 * margin) * 4}; }
  vImagePixelCount margin;
  std::vector<std::uint8_t> pixels;
};

// Byte k of each of the nine pixels.
std::vector<int> channel(const std::vector<std::uint8_t>& pixels, int k) {
  std::vector<int> values;
  // Walks every pixel of the vector, so it gives nine values only for a nine-pixel buffer.
  for (std::size_t x = 0; x < pixels.size() / 4; ++x) values.push_back(pixels[x * 4 + static_cast<std::size_t>(k)]);
  return values;
}

// Each convolution's weights, read off its answer to a single bright pixel: the kernels are five
// wide and one high, and each is normalised so that the nine pixels' sum is kept.
TEST(vImage, ConvolutionsSpreadABrightPixelByTheirWeights) {
  // Expected rows for the impulse: a five-wide box gives 90 / 5 = 18 to five pixels, the 1-2-3-2-1
  // tent over 9 gives 10, 20, 30, 20, 10, and the middle-only kernel leaves the row as it was.
  const std::vector<int> box{0, 0, 18, 18, 18, 18, 18, 0, 0};
  const std::vector<int> tent{0, 0, 10, 20, 30, 20, 10, 0, 0};
  const std::vector<int> same{0, 0, 0, 0, 90, 0, 0, 0, 0};
  const std::array<std::int16_t, 5> tentWeights{1, 2, 3, 2, 1};
  const std::array<std::int16_t, 5> boxWeights{1, 1, 1, 1, 1};
  const std::array<std::int16_t, 5> middle{0, 0, 1, 0, 0};
  // The same tent as floats already divided by 9, used across with `one` as a one-high vertical
  // kernel, so the row's sum is kept.
  const std::array<float, 5> tentFloats{1 / 9.f, 2 / 9.f, 3 / 9.f, 2 / 9.f, 1 / 9.f};
  const float one = 1;
  struct Case {
    const char* name;
    std::function<vImage_Error(const vImage_Buffer&, const vImage_Buffer&)> convolve;
    std::array<std::vector<int>, 4> expected;  // per byte
  };
  const Case cases[] = {
      {"box",
       [](const vImage_Buffer& src, const vImage_Buffer& dest) {
         // The kernel is one high and five wide; the bright pixel is four pixels from each end, so
         // edge extension only ever brings in zeros.
         return vImageBoxConvolve_ARGB8888(&src, &dest, nullptr, 0, 0, 1, 5, nullptr, kvImageEdgeExtend);
       },
       {box, box, box, box}},
      {"tent",
       [](const vImage_Buffer& src, const vImage_Buffer& dest) {
         return vImageTentConvolve_ARGB8888(&src, &dest, nullptr, 0, 0, 1, 5, nullptr, kvImageEdgeExtend);
       },
       {tent, tent, tent, tent}},
      {"kernel and divisor",
       [&](const vImage_Buffer& src, const vImage_Buffer& dest) {
         // The integer weights sum to 9, which is passed as the divisor, so this case matches the
         // tent case.
         return vImageConvolve_ARGB8888(&src, &dest, nullptr, 0, 0, tentWeights.data(), 1, 5, 9, nullptr,
                                        kvImageEdgeExtend);
       },
       {tent, tent, tent, tent}},
      {"a kernel per byte, with a bias",
       [&](const vImage_Buffer& src, const vImage_Buffer& dest) {
         const std::int16_t* kernels[4] = {middle.data(), boxWeights.data(), tentWeights.data(), middle.data()};
         const std::int32_t divisors[4] = {1, 5, 9, 2};
         // The bias is added before dividing: for byte 3 the middle pixel gives (90 + 10) / 2 = 50
         // and each zero pixel gives (0 + 10) / 2 = 5.
         const std::int32_t biases[4] = {0, 0, 0, 10};
         return vImageConvolveMultiKernel_ARGB8888(&src, &dest, nullptr, 0, 0, kernels, 1, 5, divisors, biases,
                                                   nullptr, kvImageEdgeExtend);
       },
       {same, box, tent, {5, 5, 5, 5, 50, 5, 5, 5, 5}}},
      {"planes split, one convolved across, joined again",
       [&](const vImage_Buffer& src, const vImage_Buffer& dest) {
         std::array<std::vector<std::uint8_t>, 4> planes;
         std::array<vImage_Buffer, 4> buffers;
         for (std::size_t k = 0; k < 4; ++k) {
           // Planes start at 7, so a plane the split left unwritten would not match the expected
           // zeros.
           planes[k].assign(src.width, 7);
           buffers[k] = {planes[k].data(), 1, src.width, src.width};
         }
         vImage_Error error =
             vImageConvert_ARGB8888toPlanar8(&src, &buffers[0], &buffers[1], &buffers[2], &buffers[3], kvImageNoFlags);
         std::vector<std::uint8_t> convolved(src.width);
         const vImage_Buffer out{convolved.data(), 1, src.width, src.width};
         if (error == kvImageNoError) {
           // Only plane 2 is convolved, with zero bias and background.
           error = vImageSepConvolve_Planar8(&buffers[2], &out, nullptr, 0, 0, tentFloats.data(), 5, &one, 1, 0, 0,
                                             kvImageEdgeExtend);
         }
         if (error == kvImageNoError) {
           // The convolved row takes plane 2's place in the join, so only byte 2 of the result
           // differs from the source.
           error = vImageConvert_Planar8toARGB8888(&buffers[0], &buffers[1], &out, &buffers[3], &dest, kvImageNoFlags);
         }
         return error;
       },
       {same, same, tent, same}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Impulse impulse;
    // The destination starts at 1, so each expected zero shows the call wrote that byte.
    std::vector<std::uint8_t> out(9 * 4, 1);
    ASSERT_EQ(c.convolve(impulse.buffer(), vImage_Buffer{out.data(), 1, 9, 9 * 4}), kvImageNoError);
    for (int k = 0; k < 4; ++k) EXPECT_EQ(channel(out, k), c.expected[static_cast<std::size_t>(k)]) << "byte " << k;
  }
}

// A region inside a larger picture is convolved with the pixels around it; only the picture's own
// edge is extended.
TEST(vImage, ConvolvingARegionReadsAroundItAndExtendsOnlyThePictureEdge) {
  std::vector<std::uint8_t> row(12 * 4);
  for (std::size_t x = 0; x < 12; ++x) {
    for (std::size_t k = 0; k < 4; ++k) row[x * 4 + k] = static_cast<std::uint8_t>(30 * (x % 3));  // 0, 30, 60, ...
  }
  // Twelve pixels in one packed row; the region is picked by the x offset given to each call.
  const vImage_Buffer src{row.data(), 1, 12, 12 * 4};
  struct Case {
    vImagePixelCount offset;
    std::vector<int> expected;  // byte 0 of the three pixels
  };
  const Case cases[] = {
      {0, {10, 30, 30}},   // (0 + 0 + 30) / 3 at the left edge
      {4, {30, 30, 30}},   // inside: every window holds 0, 30 and 60
      {9, {30, 30, 50}},   // (30 + 60 + 60) / 3 at the right edge
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.offset);
    std::vector<std::uint8_t> out(3 * 4);
    const vImage_Buffer dest{out.data(), 1, 3, 3 * 4};
    // The three-wide kernel reads one pixel beyond each side of the region; at offset 9 it needs a
    // pixel past 11, which edge extension fills from pixel 11, giving (30 + 60 + 60) / 3 = 50.
    ASSERT_EQ(vImageBoxConvolve_ARGB8888(&src, &dest, nullptr, c.offset, 0, 1, 3, nullptr, kvImageEdgeExtend),
              kvImageNoError);
    EXPECT_EQ(channel(out, 0), c.expected);
  }
}

TEST(vImage, ConvolutionsThatCannotBeDoneFailInsteadOfWriting) {
  Impulse impulse;
  std::vector<std::uint8_t> out(9 * 4, 1);
  const vImage_Buffer src = impulse.buffer();
  const vImage_Buffer dest{out.data(), 1, 9, 9 * 4};
  const std::array<std::int16_t, 3> kernel{1, 1, 1};
  struct Case {
    const char* name;
    vImage_Error result;
    vImage_Error expected;
  };
  // Every call runs while this table is built, each against the same src and dest; the region case
  // asks for a nine-wide region starting at x 1, which needs source pixel 9, past the nine-pixel
  // impulse.
  const Case cases[] = {
      {"even kernel", vImageBoxConvolve_ARGB8888(&src, &dest, nullptr, 0, 0, 1, 4, nullptr, kvImageEdgeExtend),
       kvImageInvalidKernelSize},
      {"no edge style", vImageTentConvolve_ARGB8888(&src, &dest, nullptr, 0, 0, 1, 3, nullptr, kvImageNoFlags),
       kvImageInvalidEdgeStyle},
      {"two edge styles",
       vImageBoxConvolve_ARGB8888(&src, &dest, nullptr, 0, 0, 1, 3, nullptr,
                                  kvImageEdgeExtend | kvImageBackgroundColorFill),
       kvImageInvalidEdgeStyle},
      {"region beyond the source",
       vImageBoxConvolve_ARGB8888(&src, &dest, nullptr, 1, 0, 1, 3, nullptr, kvImageEdgeExtend),
       kvImageRoiLargerThanInputBuffer},
      {"zero divisor",
       vImageConvolve_ARGB8888(&src, &dest, nullptr, 0, 0, kernel.data(), 1, 3, 0, nullptr, kvImageEdgeExtend),
       kvImageInvalidParameter},
      {"no kernel", vImageConvolve_ARGB8888(&src, &dest, nullptr, 0, 0, nullptr, 1, 3, 3, nullptr, kvImageEdgeExtend),
       kvImageNullPointerArgument},
      {"planes of another size",
       [&] {
         std::vector<std::uint8_t> plane(8);
         const vImage_Buffer narrow{plane.data(), 1, 8, 8};
         // The planes are eight wide against a nine-pixel source.
         return vImageConvert_ARGB8888toPlanar8(&src, &narrow, &narrow, &narrow, &narrow, kvImageNoFlags);
       }(),
       kvImageBufferSizeMismatch},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.result, c.expected);
  }
  // A single comparison after all the cases shows none of them wrote to dest.
  EXPECT_EQ(out, std::vector<std::uint8_t>(9 * 4, 1));
}

// Shrinking by whole factors averages each block of pixels, rounded to the nearest value, with
// or without the high-quality flag: a one-pixel checkerboard becomes an even grey, not a sample
// of its squares.
TEST(vImage, ShrinkingAveragesThePixelsItCovers) {
  struct Case {
    const char* name;
    vImagePixelCount width, height, toWidth, toHeight;
    std::function<std::uint8_t(std::size_t x, std::size_t y)> value;
    std::vector<int> expected;  // every byte of each destination pixel
  };
  // The checkerboard averages 4x4 blocks of eight 0s and eight 255s, 2040 / 16 = 127.5, which
  // rounds to 128; in the last case (10 + 21) / 2 = 15.5 rounds to 16.
  const Case cases[] = {
      {"quarter of a checkerboard", 8, 8, 2, 2,
       [](std::size_t x, std::size_t y) -> std::uint8_t { return (x + y) % 2 == 0 ? 0 : 255; }, {128, 128, 128, 128}},
      {"thirds: 100 4/9 rounds down, 100 5/9 up", 6, 3, 2, 1,
       [](std::size_t x, std::size_t y) -> std::uint8_t {
         return x == 1 && y == 1 ? 104 : (x == 4 && y == 1 ? 105 : 100);
       },
       {100, 101}},
      {"white stays white", 1280, 720, 20, 12, [](std::size_t, std::size_t) -> std::uint8_t { return 255; },
       std::vector<int>(240, 255)},
      {"one side only", 4, 1, 2, 1, [](std::size_t x, std::size_t) -> std::uint8_t { return x % 2 == 0 ? 10 : 21; },
       {16, 16}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::uint8_t> pixels(c.width * c.height * 4);
    // Pixel i / 4 gives x as the remainder by width and y as the quotient; all four bytes of a
    // pixel get the same value.
    for (std::size_t i = 0; i < pixels.size(); ++i) pixels[i] = c.value(i / 4 % c.width, i / 4 / c.width);
    const vImage_Buffer src{pixels.data(), c.height, c.width, c.width * 4};
    // Each case runs without and with the high-quality flag, and both must give the same averages.
    for (const vImage_Flags flags : {kvImageNoFlags, kvImageHighQualityResampling}) {
      std::vector<std::uint8_t> out(c.toWidth * c.toHeight * 4);
      const vImage_Buffer dest{out.data(), c.toHeight, c.toWidth, c.toWidth * 4};
      ASSERT_EQ(vImageScale_ARGB8888(&src, &dest, nullptr, flags), kvImageNoError);
      for (int k = 0; k < 4; ++k) EXPECT_EQ(channel(out, k), c.expected) << "byte " << k << ", flags " << flags;
    }
  }
}

}  // namespace
}  // namespace platform
