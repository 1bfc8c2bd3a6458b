#include <platform/CIImage.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <platform/CIFilter.h>
#include <platform/vImage.h>

namespace platform {
namespace {

std::shared_ptr<PixelBuffer> filled(int width, int height, std::uint8_t value) {
  auto pixels = std::make_shared<PixelBuffer>();
  pixels->width = width;
  pixels->height = height;
  pixels->bgra.assign(static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 4, value);
  return pixels;
}

std::shared_ptr<PixelBuffer> noise(int width, int height, unsigned seed) {
  auto pixels = filled(width, height, 0);
  std::mt19937 random(seed);
  for (auto& byte : pixels->bgra) byte = static_cast<std::uint8_t>(random());
  return pixels;
}

// The picture as vImageScale_ARGB8888 stretches it.
std::vector<std::uint8_t> scaled(const PixelBuffer& picture, int width, int height) {
  std::vector<std::uint8_t> out(static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 4);
  const vImage_Buffer source{const_cast<std::uint8_t*>(picture.bgra.data()),
                             static_cast<vImagePixelCount>(picture.height),
                             static_cast<vImagePixelCount>(picture.width), picture.bytesPerRow()};
  const vImage_Buffer target{out.data(), static_cast<vImagePixelCount>(height), static_cast<vImagePixelCount>(width),
                             static_cast<std::size_t>(width) * 4};
  EXPECT_EQ(vImageScale_ARGB8888(&source, &target, nullptr, kvImageHighQualityResampling), kvImageNoError);
  return out;
}

std::vector<std::uint8_t> blended(CIImageRef input, CIImageRef background, CIImageRef mask) {
  CIBlendWithMask filter;
  filter.setInputImage(std::move(input));
  filter.setBackgroundImage(std::move(background));
  filter.setMaskImage(std::move(mask));
  const CVPixelBufferRef out = filter.outputPixelBuffer({});
  return out ? out->bgra : std::vector<std::uint8_t>{};
}

// A stretched picture is sampled where the blend reads it, not drawn first: what the blend shows
// of it, as background and as mask, and the picture drawn whole, are all vImageScale's stretch to
// the last bit.
TEST(CIImage, AStretchedPictureIsTheScaledPictureWhereverItIsRead) {
  struct Case {
    int width, height, toWidth, toHeight;
  };
  const Case cases[] = {
      {256, 144, 1280, 720}, {320, 180, 1280, 720}, {256, 256, 640, 480}, {320, 240, 640, 480},
      {160, 120, 642, 483},  {7, 5, 33, 29},        {1, 1, 3, 2},         {5, 3, 5, 9},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height) + " to " + std::to_string(c.toWidth) + "x" +
                 std::to_string(c.toHeight));
    const auto picture = noise(c.width, c.height, static_cast<unsigned>(c.width * 31 + c.toHeight));
    const std::vector<std::uint8_t> expected = scaled(*picture, c.toWidth, c.toHeight);
    const CIImageRef stretched = CIImage::stretched(CIImage::make(picture), c.toWidth, c.toHeight);
    ASSERT_EQ(stretched->width(), c.toWidth);
    ASSERT_EQ(stretched->height(), c.toHeight);

    // As background behind a black mask: the background itself.
    const auto frame = CIImage::make(noise(c.toWidth, c.toHeight, 7));
    EXPECT_TRUE(blended(frame, stretched, CIImage::make(filled(c.toWidth, c.toHeight, 0))) == expected);

    // As mask between white and black: each pixel's weight (its green component) in all four bytes.
    std::vector<std::uint8_t> weights(expected.size());
    for (std::size_t i = 0; i < weights.size(); ++i) weights[i] = expected[i / 4 * 4 + 1];
    EXPECT_TRUE(blended(CIImage::make(filled(c.toWidth, c.toHeight, 255)),
                        CIImage::make(filled(c.toWidth, c.toHeight, 0)), stretched) == weights);

    // Drawn whole.
    ASSERT_NE(stretched->bgra(), nullptr);
    EXPECT_TRUE(std::vector<std::uint8_t>(stretched->bgra(), stretched->bgra() + expected.size()) == expected);
  }
  // Nothing to stretch, or nowhere to: an empty picture.
  EXPECT_EQ(CIImage::stretched(CIImage::make(std::make_shared<PixelBuffer>()), 4, 4)->width(), 0);
  EXPECT_EQ(CIImage::stretched(CIImage::make(filled(2, 2, 9)), 0, 4)->bgra(), nullptr);
}

}  // namespace
}  // namespace platform
