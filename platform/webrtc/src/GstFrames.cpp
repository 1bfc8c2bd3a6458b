/*
 * Converts pictures between GStreamer buffers of I420 video and the framework's RTCI420Buffer by
 * copying each of the three planes row by row. GStreamer's side is mapped as a GstVideoFrame,
 * which supplies each plane's address, stride and size. The framework's side is described by
 * planesOf. i420FromSample reads a sample into a new packed buffer; gstBufferFromI420 writes a
 * picture into a new GStreamer buffer. Neither keeps any state between calls.
 */
#include "GstFrames.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include <gst/gst.h>
#include <gst/video/video.h>

namespace platform::gst {
namespace {

// One plane as the copy sees it: a pointer to its first byte, the byte distance between rows, and
// its size in pixels (one byte each in I420).
template <class Pointer>
struct Plane {
  Pointer data;
  int stride;
  int width;
  int height;
};

// The framework's three planes, Y, U and V.
template <class Picture>
auto planesOf(Picture& picture) {
  using P = Plane<decltype(picture.dataY())>;
  // The Pointer type follows the picture's constness, so a const picture yields read-only planes
  // for gstBufferFromI420 and a mutable one yields writable planes for i420FromSample.
  return std::array<P, 3>{P{picture.dataY(), picture.strideY(), picture.width(), picture.height()},
                          P{picture.dataU(), picture.strideU(), picture.chromaWidth(), picture.chromaHeight()},
                          P{picture.dataV(), picture.strideV(), picture.chromaWidth(), picture.chromaHeight()}};
}

// Copies only `width` bytes of each row, so padding at the end of a row on either side is neither
// read nor written. For example, a 642-pixel luma row is read from a 644-byte GStreamer row into a
// packed row.
void copyRows(const std::uint8_t* from, int fromStride, std::uint8_t* to, int toStride, int width, int height) {
  for (int row = 0; row < height; ++row) {
    std::memcpy(to + static_cast<std::ptrdiff_t>(row) * toStride, from + static_cast<std::ptrdiff_t>(row) * fromStride,
                static_cast<std::size_t>(width));
  }
}

}  // namespace

// Returns null when the sample has no caps or buffer, is not I420, has a zero size, or cannot be
// mapped for reading. The result is a new buffer the caller shares.
std::shared_ptr<RTCI420Buffer> i420FromSample(GstSample* sample) {
  GstCaps* caps = gst_sample_get_caps(sample);
  GstBuffer* buffer = gst_sample_get_buffer(sample);
  GstVideoInfo info;
  if (!caps || !buffer || !gst_video_info_from_caps(&info, caps) || GST_VIDEO_INFO_FORMAT(&info) != GST_VIDEO_FORMAT_I420 ||
      GST_VIDEO_INFO_WIDTH(&info) <= 0 || GST_VIDEO_INFO_HEIGHT(&info) <= 0) {
    return nullptr;
  }
  // The frame map reads the layout from the buffer's video meta where it has one, otherwise
  // from the caps; it fails on a buffer too small for that layout.
  GstVideoFrame frame;
  if (!gst_video_frame_map(&frame, &info, buffer, GST_MAP_READ)) return nullptr;
  auto i420 = std::make_shared<RTCI420Buffer>(GST_VIDEO_INFO_WIDTH(&info), GST_VIDEO_INFO_HEIGHT(&info));
  const auto planes = planesOf(*i420);
  // Plane i of the mapped frame is Y, U, V in that order, matching the order planesOf returns. The
  // copy uses the framework plane's width and height, read from the destination.
  for (guint i = 0; i < planes.size(); ++i) {
    const auto& plane = planes[i];
    copyRows(static_cast<const std::uint8_t*>(GST_VIDEO_FRAME_PLANE_DATA(&frame, i)), GST_VIDEO_FRAME_PLANE_STRIDE(&frame, i),
             plane.data, plane.stride, plane.width, plane.height);
  }
  gst_video_frame_unmap(&frame);
  return i420;
}

// The caller owns the returned buffer (one reference). The sizes must be positive and no larger
// than the picture, so only its top-left region is copied.
GstBuffer* gstBufferFromI420(const RTCI420Buffer& picture, int width, int height) {
  GstVideoInfo info;
  if (width <= 0 || height <= 0 || width > picture.width() || height > picture.height() ||
      !gst_video_info_set_format(&info, GST_VIDEO_FORMAT_I420, static_cast<guint>(width), static_cast<guint>(height))) {
    return nullptr;
  }
  GstBuffer* buffer = gst_buffer_new_allocate(nullptr, GST_VIDEO_INFO_SIZE(&info), nullptr);
  if (!buffer) return nullptr;
  GstVideoFrame frame;
  if (!gst_video_frame_map(&frame, &info, buffer, GST_MAP_WRITE)) {
    gst_buffer_unref(buffer);
    return nullptr;
  }
  const auto planes = planesOf(picture);
  // Here the row width and count come from GStreamer's frame for the requested size. The source
  // planes are the picture's, so a smaller width takes the left part of each of its rows.
  for (guint i = 0; i < planes.size(); ++i) {
    copyRows(planes[i].data, planes[i].stride, static_cast<std::uint8_t*>(GST_VIDEO_FRAME_PLANE_DATA(&frame, i)),
             GST_VIDEO_FRAME_PLANE_STRIDE(&frame, i), GST_VIDEO_FRAME_COMP_WIDTH(&frame, i),
             GST_VIDEO_FRAME_COMP_HEIGHT(&frame, i));
  }
  gst_video_frame_unmap(&frame);
  return buffer;
}

}  // namespace platform::gst
