#include "GstFrames.h"

#include <cstring>

#include <gst/gst.h>

namespace platform::gst {

std::shared_ptr<RTCI420Buffer> i420FromSample(GstSample* sample) {
  GstCaps* caps = gst_sample_get_caps(sample);
  GstBuffer* buffer = gst_sample_get_buffer(sample);
  int width = 0;
  int height = 0;
  if (caps && buffer) {
    auto* structure = gst_caps_get_structure(caps, 0);
    gst_structure_get_int(structure, "width", &width);
    gst_structure_get_int(structure, "height", &height);
  }
  if (width <= 0 || height <= 0) return nullptr;
  auto i420 = std::make_shared<RTCI420Buffer>(width, height);
  GstMapInfo map;
  if (!gst_buffer_map(buffer, &map, GST_MAP_READ)) return nullptr;
  // videoconvert gives I420 with rows padded to 4 bytes: copy plane by plane.
  const int strideY = (width + 3) & ~3;
  const int strideC = (i420->chromaWidth() + 3) & ~3;
  const std::size_t needed = static_cast<std::size_t>(strideY) * static_cast<std::size_t>(height) +
                             2 * static_cast<std::size_t>(strideC) * static_cast<std::size_t>(i420->chromaHeight());
  if (map.size < needed) {
    gst_buffer_unmap(buffer, &map);
    return nullptr;
  }
  const guint8* in = map.data;
  for (int row = 0; row < height; ++row) {
    std::memcpy(i420->dataY() + row * width, in + row * strideY, static_cast<std::size_t>(width));
  }
  in += static_cast<std::size_t>(strideY) * static_cast<std::size_t>(height);
  for (auto* plane : {i420->dataU(), i420->dataV()}) {
    for (int row = 0; row < i420->chromaHeight(); ++row) {
      std::memcpy(plane + row * i420->chromaWidth(), in + row * strideC, static_cast<std::size_t>(i420->chromaWidth()));
    }
    in += static_cast<std::size_t>(strideC) * static_cast<std::size_t>(i420->chromaHeight());
  }
  gst_buffer_unmap(buffer, &map);
  return i420;
}

}  // namespace platform::gst
