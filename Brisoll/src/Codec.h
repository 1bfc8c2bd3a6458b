// The WebSocket frame codec, as the client uses it.
#pragma once

#include "FrameCodec.h"

namespace Brisoll {
namespace codec = QORTransportServices::detail;
}  // namespace Brisoll
