// Pictures out of GStreamer: a sample of I420 video as the framework's buffer.
#pragma once

#include <memory>

#include <platform/webrtc/RTCVideoFrame.h>

typedef struct _GstSample GstSample;

namespace platform::gst {

// The picture of a "video/x-raw,format=I420" sample, or none when it has no such picture.
std::shared_ptr<RTCI420Buffer> i420FromSample(GstSample* sample);

}  // namespace platform::gst
