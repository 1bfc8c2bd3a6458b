// Pictures between the framework's buffers and GStreamer's: a sample of I420 video as the
// framework's buffer, and the framework's buffer as a GStreamer buffer of I420 video. GStreamer
// pads rows and planes (4-byte rows, a chroma plane that starts after an even number of luma
// rows) or names its own layout in a video meta; the framework's buffer is packed.
#pragma once

#include <memory>

#include <platform/webrtc/RTCVideoFrame.h>

typedef struct _GstBuffer GstBuffer;
typedef struct _GstSample GstSample;

namespace platform::gst {

// The picture of a "video/x-raw,format=I420" sample, or none when it has no such picture.
std::shared_ptr<RTCI420Buffer> i420FromSample(GstSample* sample);

// A new buffer holding the top left `width` x `height` of `picture` (at most its size) in
// GStreamer's layout for I420 of that size, or none when no buffer can be made.
GstBuffer* gstBufferFromI420(const RTCI420Buffer& picture, int width, int height);

}  // namespace platform::gst
