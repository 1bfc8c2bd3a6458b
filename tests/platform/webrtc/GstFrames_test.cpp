#include "GstFrames.h"

#include <gtest/gtest.h>

#include <gst/gst.h>
#include <gst/video/video.h>

#include <string>

namespace {

using platform::RTCI420Buffer;
using platform::gst::gstBufferFromI420;
using platform::gst::i420FromSample;

constexpr std::uint8_t kColour[3] = {150, 60, 190};  // Y, U, V

struct Size {
  int width;
  int height;
};
// Widths and half widths off the 4-byte rows, odd heights, and both at once.
constexpr Size kSizes[] = {{320, 240}, {322, 240}, {320, 241}, {426, 240}, {854, 480}, {100, 76}, {240, 135}, {7, 5}};

std::string named(const Size& size) { return std::to_string(size.width) + "x" + std::to_string(size.height); }

GstVideoInfo i420Info(const Size& size) {
  gst_init(nullptr, nullptr);
  GstVideoInfo info;
  gst_video_info_set_format(&info, GST_VIDEO_FORMAT_I420, static_cast<guint>(size.width), static_cast<guint>(size.height));
  return info;
}

// Every sample of plane `plane` is `value`.
::testing::AssertionResult planeIs(const RTCI420Buffer& picture, int plane, std::uint8_t value) {
  const std::uint8_t* data[] = {picture.dataY(), picture.dataU(), picture.dataV()};
  const int width = plane == 0 ? picture.width() : picture.chromaWidth();
  const int height = plane == 0 ? picture.height() : (picture.height() + 1) / 2;
  const int stride = plane == 0 ? picture.strideY() : picture.strideU();
  for (int row = 0; row < height; ++row) {
    for (int column = 0; column < width; ++column) {
      if (data[plane][row * stride + column] != value) {
        return ::testing::AssertionFailure() << "plane " << plane << " (" << column << ", " << row << ") is "
                                             << int(data[plane][row * stride + column]) << ", not " << int(value);
      }
    }
  }
  return ::testing::AssertionSuccess();
}

// One colour written into a GStreamer buffer plane by plane, at the offsets and strides given.
GstSample* solidSample(const GstVideoInfo& info, const gsize offsets[3], const gint strides[3], gsize size,
                       bool withMeta) {
  GstBuffer* buffer = gst_buffer_new_allocate(nullptr, size, nullptr);
  GstMapInfo map;
  gst_buffer_map(buffer, &map, GST_MAP_WRITE);
  std::fill_n(map.data, map.size, std::uint8_t{0});
  for (int plane = 0; plane < 3; ++plane) {
    const int rows = GST_VIDEO_INFO_COMP_HEIGHT(&info, plane);
    const int width = GST_VIDEO_INFO_COMP_WIDTH(&info, plane);
    for (int row = 0; row < rows; ++row) std::fill_n(map.data + offsets[plane] + row * strides[plane], width, kColour[plane]);
  }
  gst_buffer_unmap(buffer, &map);
  if (withMeta) {
    gst_buffer_add_video_meta_full(buffer, GST_VIDEO_FRAME_FLAG_NONE, GST_VIDEO_FORMAT_I420, GST_VIDEO_INFO_WIDTH(&info),
                                   GST_VIDEO_INFO_HEIGHT(&info), 3, const_cast<gsize*>(offsets), const_cast<gint*>(strides));
  }
  GstCaps* caps = gst_video_info_to_caps(&info);
  GstSample* sample = gst_sample_new(buffer, caps, nullptr, nullptr);
  gst_caps_unref(caps);
  gst_buffer_unref(buffer);
  return sample;
}

// Pictures out of GStreamer keep every plane where GStreamer put it: in its own layout, and in
// a layout of wider rows that a video meta names.
TEST(GstFrames, ASampleOfAnySizeKeepsItsColours) {
  for (const auto& size : kSizes) {
    SCOPED_TRACE(named(size));
    const auto info = i420Info(size);
    for (bool withMeta : {false, true}) {
      SCOPED_TRACE(withMeta ? "video meta" : "GStreamer's layout");
      gsize offsets[3];
      gint strides[3];
      gsize total = GST_VIDEO_INFO_SIZE(&info);
      for (int plane = 0; plane < 3; ++plane) {
        offsets[plane] = GST_VIDEO_INFO_PLANE_OFFSET(&info, plane);
        strides[plane] = GST_VIDEO_INFO_PLANE_STRIDE(&info, plane);
      }
      if (withMeta) {
        // Rows of 64-byte multiples with a gap between the planes.
        total = 0;
        for (int plane = 0; plane < 3; ++plane) {
          strides[plane] = (GST_VIDEO_INFO_COMP_WIDTH(&info, plane) + 63) / 64 * 64;
          offsets[plane] = total;
          total += static_cast<gsize>(strides[plane]) * GST_VIDEO_INFO_COMP_HEIGHT(&info, plane) + 128;
        }
      }
      GstSample* sample = solidSample(info, offsets, strides, total, withMeta);
      const auto picture = i420FromSample(sample);
      gst_sample_unref(sample);
      ASSERT_TRUE(picture);
      EXPECT_EQ(picture->width(), size.width);
      EXPECT_EQ(picture->height(), size.height);
      for (int plane = 0; plane < 3; ++plane) EXPECT_TRUE(planeIs(*picture, plane, kColour[plane]));
    }
  }
}

// Pictures into GStreamer take GStreamer's layout for their size, which its own frame map reads
// back whole.
TEST(GstFrames, APictureOfAnySizeGoesIntoGStreamersLayout) {
  for (const auto& size : kSizes) {
    SCOPED_TRACE(named(size));
    auto info = i420Info(size);
    RTCI420Buffer picture(size.width, size.height);
    const auto chroma = static_cast<std::size_t>(picture.chromaWidth() * picture.chromaHeight());
    std::fill_n(picture.dataY(), static_cast<std::size_t>(size.width * size.height), kColour[0]);
    std::fill_n(picture.dataU(), chroma, kColour[1]);
    std::fill_n(picture.dataV(), chroma, kColour[2]);
    GstBuffer* buffer = gstBufferFromI420(picture, size.width, size.height);
    ASSERT_TRUE(buffer);
    EXPECT_EQ(gst_buffer_get_size(buffer), GST_VIDEO_INFO_SIZE(&info));
    GstVideoFrame frame;
    ASSERT_TRUE(gst_video_frame_map(&frame, &info, buffer, GST_MAP_READ));
    for (guint plane = 0; plane < 3; ++plane) {
      const auto* data = static_cast<const std::uint8_t*>(GST_VIDEO_FRAME_PLANE_DATA(&frame, plane));
      bool whole = true;
      for (int row = 0; row < GST_VIDEO_FRAME_COMP_HEIGHT(&frame, plane); ++row) {
        for (int column = 0; column < GST_VIDEO_FRAME_COMP_WIDTH(&frame, plane); ++column) {
          whole &= data[row * GST_VIDEO_FRAME_PLANE_STRIDE(&frame, plane) + column] == kColour[plane];
        }
      }
      EXPECT_TRUE(whole) << "plane " << plane;
    }
    gst_video_frame_unmap(&frame);
    gst_buffer_unref(buffer);
  }
}

}  // namespace
