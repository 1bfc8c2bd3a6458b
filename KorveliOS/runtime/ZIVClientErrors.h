// The kit's internal error enumeration: what its components throw to each other. Each case has a
// fixed message (its raw value), by which a catcher writes its log line or recognises a failure;
// a log line that shows the error itself shows the case name.
#pragma once

#include <cstdint>
#include <string_view>

#include <KorveliOS/RawValue.h>
#include <platform/Error.h>

namespace KorveliOS {

enum class ZIVClientErrors : std::uint8_t {
  zeroPortSDPError,
  sessionDescriptionSDPNil,
  sessionDescriptionNil,
  nilCallID,
  nilCall,
  nilDelegate,
  terminatedCall,
  nilIceCandidate,
  nilRemoteAddress,
  nilZIVTopic,
  nilVideoSettings,
  nilSDP,
  nilTransportURL,
  cancelledWaitingForCallConfig,
  jsonDecoderError,
  peerConnectionIsNil,
  alreadyInCall,
  inOfferAnswerNegotiation,
  couldNotHandleMedia,
  couldNotCreateWebRTCHandler,
  nilWebSocket,
  notConnectedToSocket,
  callInterrupted,
  nilMessageToSend,
  nilEventLoopGroup,
  cannotProceedCall,
  exhaustedReconnectionAttempts,
  cannotProcessBackgroundImage,
  cannotResizeImage,
  cannotFindDevice,
  cannotFindFormat,
  cannotCreateFPS,
  captureSessionIsNil,
  camperaInputIsNil,
  camperaInputDeviceIsNil,
  camperaOutputIsNil,
  captureDevicePositionIsNil,
  strongSelfNil,
  pixelBufferCreationError,
  sampleBufferCreationError,
  metalDeviceNotFound,
};

// The case name, e.g. "notConnectedToSocket": what a log line shows for the error.
std::string_view describe(ZIVClientErrors error) noexcept;
// The fixed message, e.g. "We are not connected to the WebSocket".
std::string_view errorMessage(ZIVClientErrors error) noexcept;
// The raw value is the message; fromRawValue<ZIVClientErrors>(message) maps it back.
inline std::string_view rawValue(ZIVClientErrors error) noexcept { return errorMessage(error); }

template <>
struct EnumCases<ZIVClientErrors> {
  static constexpr std::array values{
      ZIVClientErrors::zeroPortSDPError,
      ZIVClientErrors::sessionDescriptionSDPNil,
      ZIVClientErrors::sessionDescriptionNil,
      ZIVClientErrors::nilCallID,
      ZIVClientErrors::nilCall,
      ZIVClientErrors::nilDelegate,
      ZIVClientErrors::terminatedCall,
      ZIVClientErrors::nilIceCandidate,
      ZIVClientErrors::nilRemoteAddress,
      ZIVClientErrors::nilZIVTopic,
      ZIVClientErrors::nilVideoSettings,
      ZIVClientErrors::nilSDP,
      ZIVClientErrors::nilTransportURL,
      ZIVClientErrors::cancelledWaitingForCallConfig,
      ZIVClientErrors::jsonDecoderError,
      ZIVClientErrors::peerConnectionIsNil,
      ZIVClientErrors::alreadyInCall,
      ZIVClientErrors::inOfferAnswerNegotiation,
      ZIVClientErrors::couldNotHandleMedia,
      ZIVClientErrors::couldNotCreateWebRTCHandler,
      ZIVClientErrors::nilWebSocket,
      ZIVClientErrors::notConnectedToSocket,
      ZIVClientErrors::callInterrupted,
      ZIVClientErrors::nilMessageToSend,
      ZIVClientErrors::nilEventLoopGroup,
      ZIVClientErrors::cannotProceedCall,
      ZIVClientErrors::exhaustedReconnectionAttempts,
      ZIVClientErrors::cannotProcessBackgroundImage,
      ZIVClientErrors::cannotResizeImage,
      ZIVClientErrors::cannotFindDevice,
      ZIVClientErrors::cannotFindFormat,
      ZIVClientErrors::cannotCreateFPS,
      ZIVClientErrors::captureSessionIsNil,
      ZIVClientErrors::camperaInputIsNil,
      ZIVClientErrors::camperaInputDeviceIsNil,
      ZIVClientErrors::camperaOutputIsNil,
      ZIVClientErrors::captureDevicePositionIsNil,
      ZIVClientErrors::strongSelfNil,
      ZIVClientErrors::pixelBufferCreationError,
      ZIVClientErrors::sampleBufferCreationError,
      ZIVClientErrors::metalDeviceNotFound,
  };
};

// The exception that carries a case: `throw ZIVClientError(ZIVClientErrors::nilCall);`
using ZIVClientError = platform::CodedError<ZIVClientErrors>;

}  // namespace KorveliOS
