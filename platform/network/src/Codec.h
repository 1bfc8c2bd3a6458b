// The WebSocket frame codec, as the connection uses it.
#pragma once

#include <WebSocketCodec/FrameCodec.h>
#include <WebSocketCodec/Handshake.h>

namespace platform {
namespace codec = WebSocketCodec;
}  // namespace platform
