#include <platform/vImage.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace platform {
namespace {

// An I420 picture whose three planes are separate heap blocks of exactly their size, so that the
// sanitizer build reports any read outside them.
struct Planes {
  Planes(vImagePixelCount w, vImagePixelCount h)
      : width(w), height(h), y(w * h, 235), cb(chromaW() * chromaH(), 128), cr(chromaW() * chromaH(), 128) {}
  vImagePixelCount chromaW() const { return (width + 1) / 2; }
  vImagePixelCount chromaH() const { return (height + 1) / 2; }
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
  std::vector<std::uint8_t> out(641 * 481 * 4);
  const vImage_Buffer dest{out.data(), 481, 641, 641 * 4};
  const vImage_Buffer luma = planes.luma(), blue = planes.blue(), red = planes.red();
  const vImage_YpCbCrToARGB info = videoRange();
  ASSERT_EQ(vImageConvert_420Yp8_Cb8_Cr8ToARGB8888(&luma, &blue, &red, &dest, &info, nullptr, 255, kvImageNoFlags),
            kvImageNoError);
  const std::uint8_t* last = out.data() + out.size() - 4;
  EXPECT_EQ((std::vector<int>{last[0], last[1], last[2], last[3]}), (std::vector<int>{255, 0, 0, 255}));
  const std::uint8_t* beside = last - 4;  // white luma over the blue block's chroma
  EXPECT_GT(beside[0], 200);
  EXPECT_EQ(out[0], 255);  // white at the top left
}

TEST(vImage, ConversionsThatCannotBeDoneFailInsteadOfWriting) {
  Planes planes(5, 3);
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
  shortRows.rowBytes = 5 * 4 - 1;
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
    EXPECT_EQ(out, std::vector<std::uint8_t>(5 * 3 * 4, 9));
  }
}

}  // namespace
}  // namespace platform
