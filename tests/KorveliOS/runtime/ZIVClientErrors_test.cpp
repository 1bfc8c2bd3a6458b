/*
 * Checks ZIVClientErrors, an enumeration whose raw value is its message text. Every case's
 * position, name and message are checked against a table, messages must be distinct, and only an
 * exact message maps back. A thrown ZIVClientError must give the message from what() and the case
 * name from its description. The count is asserted against allCases, so every case needs a row
 * here in declaration order.
 */
#include "runtime/ZIVClientErrors.h"

#include <set>
#include <string>

#include <gtest/gtest.h>

namespace KorveliOS {
namespace {

struct ErrorCase {
  ZIVClientErrors error;
  // Case name as describe() gives it.
  std::string_view name;
  // Exact text that both errorMessage() and rawValue() return; for the cases from cannotFindDevice
  // on it equals the name.
  std::string_view message;
};

// Every case in declaration order, with its name and its exact message.
constexpr ErrorCase kCases[] = {
    {ZIVClientErrors::zeroPortSDPError, "zeroPortSDPError", "Zero Port SDP Error"},
    {ZIVClientErrors::sessionDescriptionSDPNil, "sessionDescriptionSDPNil",
     "The Session Descriptions SDP is nil"},
    {ZIVClientErrors::sessionDescriptionNil, "sessionDescriptionNil",
     "The Session Description is nil"},
    {ZIVClientErrors::nilCallID, "nilCallID", "The Call Id is nil"},
    {ZIVClientErrors::nilCall, "nilCall", "The ZIVClientCall is nil"},
    {ZIVClientErrors::nilDelegate, "nilDelegate", "The Delegate is nil"},
    {ZIVClientErrors::terminatedCall, "terminatedCall",
     "Call has been terminated so no need to set remote ICE candidate."},
    {ZIVClientErrors::nilIceCandidate, "nilIceCandidate", "The Ice Candiate is nil"},
    {ZIVClientErrors::nilRemoteAddress, "nilRemoteAddress", "The Remote Address is nil"},
    {ZIVClientErrors::nilZIVTopic, "nilZIVTopic", "ZIVTopic does not exist"},
    {ZIVClientErrors::nilVideoSettings, "nilVideoSettings", "The Video Settings are nil"},
    {ZIVClientErrors::nilSDP, "nilSDP", "SDP is nil"},
    {ZIVClientErrors::nilTransportURL, "nilTransportURL", "Your URL to open the Transport is nil"},
    {ZIVClientErrors::cancelledWaitingForCallConfig, "cancelledWaitingForCallConfig",
     "Call cancelled while eaiting for call config"},
    {ZIVClientErrors::jsonDecoderError, "jsonDecoderError",
     "There was an error decoding the message you received, probably because the model is "
     "not codable or the string data was nil or perhaps the property does not exist on the "
     "model"},
    {ZIVClientErrors::peerConnectionIsNil, "peerConnectionIsNil", "The Peer Connection is Nil"},
    {ZIVClientErrors::alreadyInCall, "alreadyInCall", "There is a call in progress already"},
    {ZIVClientErrors::inOfferAnswerNegotiation, "inOfferAnswerNegotiation",
     "Received SDP offer when already in OFFER-ANSWER negotiation: ending call"},
    {ZIVClientErrors::couldNotHandleMedia, "couldNotHandleMedia",
     "There was an error handling the Media"},
    {ZIVClientErrors::couldNotCreateWebRTCHandler, "couldNotCreateWebRTCHandler",
     "Could not create WebRTC Handler"},
    {ZIVClientErrors::nilWebSocket, "nilWebSocket", "WebSocket is nil"},
    {ZIVClientErrors::notConnectedToSocket, "notConnectedToSocket",
     "We are not connected to the WebSocket"},
    {ZIVClientErrors::callInterrupted, "callInterrupted", "Call was interrupted"},
    {ZIVClientErrors::nilMessageToSend, "nilMessageToSend", "Your Message to send is nil"},
    {ZIVClientErrors::nilEventLoopGroup, "nilEventLoopGroup", "EventLoopGroup is nil"},
    {ZIVClientErrors::cannotProceedCall, "cannotProceedCall", "Call cannot proceed"},
    {ZIVClientErrors::exhaustedReconnectionAttempts, "exhaustedReconnectionAttempts",
     "Exhausted Reconnection Attempts"},
    {ZIVClientErrors::cannotProcessBackgroundImage, "cannotProcessBackgroundImage",
     "There is a problem processing the virtual background image"},
    {ZIVClientErrors::cannotResizeImage, "cannotResizeImage",
     "There is a problem resizing the image"},
    {ZIVClientErrors::cannotFindDevice, "cannotFindDevice", "cannotFindDevice"},
    {ZIVClientErrors::cannotFindFormat, "cannotFindFormat", "cannotFindFormat"},
    {ZIVClientErrors::cannotCreateFPS, "cannotCreateFPS", "cannotCreateFPS"},
    {ZIVClientErrors::captureSessionIsNil, "captureSessionIsNil", "captureSessionIsNil"},
    {ZIVClientErrors::camperaInputIsNil, "camperaInputIsNil", "camperaInputIsNil"},
    {ZIVClientErrors::camperaInputDeviceIsNil, "camperaInputDeviceIsNil",
     "camperaInputDeviceIsNil"},
    {ZIVClientErrors::camperaOutputIsNil, "camperaOutputIsNil", "camperaOutputIsNil"},
    {ZIVClientErrors::captureDevicePositionIsNil, "captureDevicePositionIsNil",
     "captureDevicePositionIsNil"},
    {ZIVClientErrors::strongSelfNil, "strongSelfNil", "strongSelfNil"},
    {ZIVClientErrors::pixelBufferCreationError, "pixelBufferCreationError",
     "pixelBufferCreationError"},
    {ZIVClientErrors::sampleBufferCreationError, "sampleBufferCreationError",
     "sampleBufferCreationError"},
    {ZIVClientErrors::metalDeviceNotFound, "metalDeviceNotFound", "metalDeviceNotFound"},
};

TEST(ZIVClientErrors, EveryCaseHasItsNameAndMessageInDeclarationOrder) {
  // Asserted so a count mismatch stops the test before the loop reads past allCases.
  ASSERT_EQ(std::size(kCases), allCases<ZIVClientErrors>().size());
  for (std::size_t i = 0; i < std::size(kCases); ++i) {
    const auto& expected = kCases[i];
    SCOPED_TRACE(expected.name);
    EXPECT_EQ(allCases<ZIVClientErrors>()[i], expected.error);
    // Underlying value equals the row index, so the table must follow declaration order.
    EXPECT_EQ(static_cast<std::size_t>(expected.error), i);
    EXPECT_EQ(describe(expected.error), expected.name);
    EXPECT_EQ(errorMessage(expected.error), expected.message);
    // The raw value is the message itself, which is why messages must be distinct for fromRawValue
    // to pick one case.
    EXPECT_EQ(rawValue(expected.error), expected.message);
  }
}

TEST(ZIVClientErrors, MessagesAreDistinctAndMapBackToTheirCase) {
  std::set<std::string_view> messages;
  for (const auto& expected : kCases) {
    // insert reports false for a repeated message, and the failure names it.
    EXPECT_TRUE(messages.insert(expected.message).second) << expected.message;
    EXPECT_EQ(fromRawValue<ZIVClientErrors>(expected.message), expected.error);
  }
  // "SDP is nil" is also the tail of sessionDescriptionSDPNil's message yet maps only to nilSDP,
  // so matching is on the whole text.
  EXPECT_EQ(fromRawValue<ZIVClientErrors>("SDP is nil"), ZIVClientErrors::nilSDP);
  // Where message and name coincide, the name text maps back as well.
  EXPECT_EQ(fromRawValue<ZIVClientErrors>("cannotFindDevice"), ZIVClientErrors::cannotFindDevice);
}

TEST(ZIVClientErrors, OnlyTheExactMessageMapsBack) {
  // A trailing period, changed letter case, a trailing space, empty text, case names whose
  // messages differ and a one-word case change all map to nothing.
  for (std::string_view text : {"SDP is nil.", "sdp is nil", "SDP is nil ", "", "nilSDP",
                                "notConnectedToSocket", "We are not connected to the websocket"}) {
    EXPECT_FALSE(fromRawValue<ZIVClientErrors>(text).has_value()) << text;
  }
}

TEST(ZIVClientErrors, ThrownErrorCarriesTheCaseAndShowsItsName) {
  try {
    // The error is built from a case alone; its message and name both come from that case.
    throw ZIVClientError(ZIVClientErrors::notConnectedToSocket);
  } catch (const platform::DescribedError& error) {
    EXPECT_STREQ(error.what(), "We are not connected to the WebSocket");
    // description() gives the case name while what() gives the message.
    EXPECT_EQ(error.description(), "notConnectedToSocket");
    EXPECT_EQ(platform::describeError(error), "notConnectedToSocket");
    // The cast checks that the caught base reference still refers to a ZIVClientError carrying its
    // case.
    auto* coded = dynamic_cast<const ZIVClientError*>(&error);
    ASSERT_NE(coded, nullptr);
    EXPECT_EQ(coded->code(), ZIVClientErrors::notConnectedToSocket);
    // A different case, even another socket error, compares unequal.
    EXPECT_NE(coded->code(), ZIVClientErrors::nilWebSocket);
  }
}

}  // namespace
}  // namespace KorveliOS
