// The WebSocket frame codec, as the connection uses it.
#pragma once

#include "FrameCodec.h"

namespace platform {
namespace codec = QORTransportServices::detail;
}  // namespace platform
