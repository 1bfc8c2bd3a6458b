// Case names and fixed messages of the kit's internal errors.
#include "runtime/ZIVClientErrors.h"

namespace KorveliOS {

// Returns each case's enumerator name, character for character, for log lines. The view points
// into a string literal, so a caller may keep it for the life of the process.
std::string_view describe(ZIVClientErrors error) noexcept {
  switch (error) {
    // Each name matches the enumerator's text exactly, so a log line can be matched to its
    // enumerator by a plain search.
    case ZIVClientErrors::zeroPortSDPError: return "zeroPortSDPError";
    case ZIVClientErrors::sessionDescriptionSDPNil: return "sessionDescriptionSDPNil";
    case ZIVClientErrors::sessionDescriptionNil: return "sessionDescriptionNil";
    case ZIVClientErrors::nilCallID: return "nilCallID";
    case ZIVClientErrors::nilCall: return "nilCall";
    case ZIVClientErrors::nilDelegate: return "nilDelegate";
    case ZIVClientErrors::terminatedCall: return "terminatedCall";
    case ZIVClientErrors::nilIceCandidate: return "nilIceCandidate";
    case ZIVClientErrors::nilRemoteAddress: return "nilRemoteAddress";
    case ZIVClientErrors::nilZIVTopic: return "nilZIVTopic";
    case ZIVClientErrors::nilVideoSettings: return "nilVideoSettings";
    case ZIVClientErrors::nilSDP: return "nilSDP";
    case ZIVClientErrors::nilTransportURL: return "nilTransportURL";
    case ZIVClientErrors::cancelledWaitingForCallConfig: return "cancelledWaitingForCallConfig";
    case ZIVClientErrors::jsonDecoderError: return "jsonDecoderError";
    case ZIVClientErrors::peerConnectionIsNil: return "peerConnectionIsNil";
    case ZIVClientErrors::alreadyInCall: return "alreadyInCall";
    case ZIVClientErrors::inOfferAnswerNegotiation: return "inOfferAnswerNegotiation";
    case ZIVClientErrors::couldNotHandleMedia: return "couldNotHandleMedia";
    case ZIVClientErrors::couldNotCreateWebRTCHandler: return "couldNotCreateWebRTCHandler";
    case ZIVClientErrors::nilWebSocket: return "nilWebSocket";
    case ZIVClientErrors::notConnectedToSocket: return "notConnectedToSocket";
    case ZIVClientErrors::callInterrupted: return "callInterrupted";
    case ZIVClientErrors::nilMessageToSend: return "nilMessageToSend";
    case ZIVClientErrors::nilEventLoopGroup: return "nilEventLoopGroup";
    case ZIVClientErrors::cannotProceedCall: return "cannotProceedCall";
    case ZIVClientErrors::exhaustedReconnectionAttempts: return "exhaustedReconnectionAttempts";
    case ZIVClientErrors::cannotProcessBackgroundImage: return "cannotProcessBackgroundImage";
    case ZIVClientErrors::cannotResizeImage: return "cannotResizeImage";
    case ZIVClientErrors::cannotFindDevice: return "cannotFindDevice";
    case ZIVClientErrors::cannotFindFormat: return "cannotFindFormat";
    case ZIVClientErrors::cannotCreateFPS: return "cannotCreateFPS";
    case ZIVClientErrors::captureSessionIsNil: return "captureSessionIsNil";
    case ZIVClientErrors::camperaInputIsNil: return "camperaInputIsNil";
    case ZIVClientErrors::camperaInputDeviceIsNil: return "camperaInputDeviceIsNil";
    case ZIVClientErrors::camperaOutputIsNil: return "camperaOutputIsNil";
    case ZIVClientErrors::captureDevicePositionIsNil: return "captureDevicePositionIsNil";
    case ZIVClientErrors::strongSelfNil: return "strongSelfNil";
    case ZIVClientErrors::pixelBufferCreationError: return "pixelBufferCreationError";
    case ZIVClientErrors::sampleBufferCreationError: return "sampleBufferCreationError";
    case ZIVClientErrors::metalDeviceNotFound: return "metalDeviceNotFound";
  }
  // Reached when the value matches none of the cases, such as an integer cast into the enum. With
  // no default label, a compiler's unhandled-enumerator warning can still point out a case added
  // to the enum.
  return "unknown";
}

// Gives a fixed sentence for each error. Like describe, it returns views of string literals, so
// nothing is allocated and the text outlives any caller.
std::string_view errorMessage(ZIVClientErrors error) noexcept {
  switch (error) {
    // A case added to the enum needs a line both here and in describe, or it falls through to
    // "unknown".
    case ZIVClientErrors::zeroPortSDPError: return "Zero Port SDP Error";
    case ZIVClientErrors::sessionDescriptionSDPNil: return "The Session Descriptions SDP is nil";
    case ZIVClientErrors::sessionDescriptionNil: return "The Session Description is nil";
    case ZIVClientErrors::nilCallID: return "The Call Id is nil";
    case ZIVClientErrors::nilCall: return "The ZIVClientCall is nil";
    case ZIVClientErrors::nilDelegate: return "The Delegate is nil";
    // Messages are returned exactly as written, so changing one changes every place that shows it.
    case ZIVClientErrors::terminatedCall:
      return "Call has been terminated so no need to set remote ICE candidate.";
    // A message does not always repeat the case name: nilIceCandidate maps to a sentence, so logs
    // are best searched by describe's name.
    case ZIVClientErrors::nilIceCandidate: return "The Ice Candiate is nil";
    case ZIVClientErrors::nilRemoteAddress: return "The Remote Address is nil";
    case ZIVClientErrors::nilZIVTopic: return "ZIVTopic does not exist";
    case ZIVClientErrors::nilVideoSettings: return "The Video Settings are nil";
    case ZIVClientErrors::nilSDP: return "SDP is nil";
    case ZIVClientErrors::nilTransportURL: return "Your URL to open the Transport is nil";
    case ZIVClientErrors::cancelledWaitingForCallConfig:
      return "Call cancelled while eaiting for call config";
    // Adjacent string literals join at compile time into one literal, so the returned view covers
    // the whole sentence.
    case ZIVClientErrors::jsonDecoderError:
      return "There was an error decoding the message you received, probably because the "
             "model is not codable or the string data was nil or perhaps the property does "
             "not exist on the model";
    case ZIVClientErrors::peerConnectionIsNil: return "The Peer Connection is Nil";
    case ZIVClientErrors::alreadyInCall: return "There is a call in progress already";
    // The text says the call ends, but this function only returns it and takes no action.
    case ZIVClientErrors::inOfferAnswerNegotiation:
      return "Received SDP offer when already in OFFER-ANSWER negotiation: ending call";
    case ZIVClientErrors::couldNotHandleMedia: return "There was an error handling the Media";
    case ZIVClientErrors::couldNotCreateWebRTCHandler: return "Could not create WebRTC Handler";
    case ZIVClientErrors::nilWebSocket: return "WebSocket is nil";
    case ZIVClientErrors::notConnectedToSocket: return "We are not connected to the WebSocket";
    case ZIVClientErrors::callInterrupted: return "Call was interrupted";
    case ZIVClientErrors::nilMessageToSend: return "Your Message to send is nil";
    case ZIVClientErrors::nilEventLoopGroup: return "EventLoopGroup is nil";
    case ZIVClientErrors::cannotProceedCall: return "Call cannot proceed";
    case ZIVClientErrors::exhaustedReconnectionAttempts: return "Exhausted Reconnection Attempts";
    case ZIVClientErrors::cannotProcessBackgroundImage:
      return "There is a problem processing the virtual background image";
    case ZIVClientErrors::cannotResizeImage: return "There is a problem resizing the image";
    // From here on each message is the case name itself, the same text describe returns.
    case ZIVClientErrors::cannotFindDevice: return "cannotFindDevice";
    case ZIVClientErrors::cannotFindFormat: return "cannotFindFormat";
    case ZIVClientErrors::cannotCreateFPS: return "cannotCreateFPS";
    case ZIVClientErrors::captureSessionIsNil: return "captureSessionIsNil";
    case ZIVClientErrors::camperaInputIsNil: return "camperaInputIsNil";
    case ZIVClientErrors::camperaInputDeviceIsNil: return "camperaInputDeviceIsNil";
    case ZIVClientErrors::camperaOutputIsNil: return "camperaOutputIsNil";
    case ZIVClientErrors::captureDevicePositionIsNil: return "captureDevicePositionIsNil";
    case ZIVClientErrors::strongSelfNil: return "strongSelfNil";
    case ZIVClientErrors::pixelBufferCreationError: return "pixelBufferCreationError";
    case ZIVClientErrors::sampleBufferCreationError: return "sampleBufferCreationError";
    case ZIVClientErrors::metalDeviceNotFound: return "metalDeviceNotFound";
  }
  // Same fallback as describe, so an unmatched value gives the same word from both functions.
  return "unknown";
}

}  // namespace KorveliOS
