// The WebSocket frame codec of the WebSocketCodec module, under the names the transport module
// uses.
#pragma once

#include <WebSocketCodec/FrameCodec.h>

#include <QORTransportServices/WebSocketDelegate.h>

namespace QORTransportServices::detail {

using WebSocketCodec::applyMask;
using WebSocketCodec::closePayload;
using WebSocketCodec::DecodedFrame;
using WebSocketCodec::DecodeError;
using WebSocketCodec::defaultMaxMessageSize;
using WebSocketCodec::encodeFrame;
using WebSocketCodec::FrameBuffer;
using WebSocketCodec::FrameDecoder;
using WebSocketCodec::frameHeaderSize;
using WebSocketCodec::FramePayload;
using WebSocketCodec::isControl;
using WebSocketCodec::isValidReceivedCloseCode;
using WebSocketCodec::isValidUtf8;
using WebSocketCodec::maskCopy;
using WebSocketCodec::MaskingKey;
using WebSocketCodec::MaskingKeySource;
using WebSocketCodec::maxControlPayload;
using WebSocketCodec::Opcode;

}  // namespace QORTransportServices::detail
