// The WebSocket frame codec, as the client uses it.
#pragma once

#include <WebSocketCodec/FrameCodec.h>

namespace Brisoll {
namespace codec = WebSocketCodec;
}  // namespace Brisoll
