// The WebSocket frame codec of the WebSocketCodec module, under the names the transport module
// uses (every name of the codec, also those it gains later).
#pragma once

#include <WebSocketCodec/FrameCodec.h>

#include <QORTransportServices/WebSocketDelegate.h>

namespace QORTransportServices::detail {

using namespace WebSocketCodec;

}  // namespace QORTransportServices::detail
