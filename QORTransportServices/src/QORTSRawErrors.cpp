/*
 * Maps each QORTSRawErrors value to a short name and a readable message through one constant table
 * of 18 entries, which is searched from start to end. describe and errorMessage look an error up
 * and return "unknown" for a value the table lacks. qortsRawErrorFromMessage goes the other way:
 * it turns an exact message text back into its error, or returns nullopt when no message matches.
 */
#include <QORTransportServices/QORTSRawErrors.h>

#include <array>

namespace QORTransportServices {
namespace {

struct ErrorText {
  QORTSRawErrors error;
  std::string_view name;
  std::string_view message;
};

// The order carries no meaning. Both lookups scan the whole table and stop at the first match, so
// an error or message listed twice would only ever yield its first entry.
constexpr std::array<ErrorText, 18> errorTexts{{
    {QORTSRawErrors::invalidScheme, "invalidScheme", "Your URL Scheme was invalid"},
    {QORTSRawErrors::elgNilError, "elgNilError", "Event Loop Group cannot be nil"},
    {QORTSRawErrors::alreadyShutdown, "alreadyShutdown", "Already Shutdown"},
    {QORTSRawErrors::groupManagerNilError, "groupManagerNilError", "The Group Manager is nil"},
    {QORTSRawErrors::nilTLSConfig, "nilTLSConfig",
     "The TLS configuration of the event loop connection is missing"},
    {QORTSRawErrors::asyncCompleteWithTaskFail, "asyncCompleteWithTaskFail",
     "Bridging between asynchronous tasks and the event loop failed"},
    {QORTSRawErrors::socketIsNil, "socketIsNil", "The websocket is nil"},
    {QORTSRawErrors::iteratorIsNil, "iteratorIsNil", "The async iterator has not been initialize"},
    {QORTSRawErrors::iteratorDequeMismatch, "iteratorDequeMismatch",
     "The frame of the async iterator is not the frame of the frame queue"},
    {QORTSRawErrors::handlerFailed, "handlerFailed", "Failed to create AsyncWebSocket"},
    {QORTSRawErrors::invalidURL, "invalidURL", "Your URL could not be parsed"},
    {QORTSRawErrors::invalidRequest, "invalidRequest",
     "The request target, a header or a cookie holds characters that cannot be sent"},
    {QORTSRawErrors::upgradeRefused, "upgradeRefused", "The server did not accept the WebSocket upgrade"},
    {QORTSRawErrors::connectionTimedOut, "connectionTimedOut", "The WebSocket connection timed out"},
    {QORTSRawErrors::alreadyConnected, "alreadyConnected", "The transport has already connected"},
    {QORTSRawErrors::connectionClosed, "connectionClosed", "The WebSocket connection is closed"},
    {QORTSRawErrors::invalidControlFrame, "invalidControlFrame", "A ping or pong carries at most 125 bytes"},
    {QORTSRawErrors::trustRootsUnreadable, "trustRootsUnreadable", "The trust-root certificate file cannot be read"},
}};

// Returns a pointer into the static table, which stays valid for the whole program, or nullptr for
// an enumerator that has no entry.
const ErrorText* find(QORTSRawErrors error) noexcept {
  for (const auto& text : errorTexts) {
    if (text.error == error) return &text;
  }
  return nullptr;
}

}  // namespace

std::string_view describe(QORTSRawErrors error) noexcept {
  const auto* text = find(error);
  return text ? text->name : "unknown";
}

std::string_view errorMessage(QORTSRawErrors error) noexcept {
  const auto* text = find(error);
  return text ? text->message : "unknown";
}

// Matching is exact and case-sensitive. A message with any added text, such as a prefix, yields
// nullopt.
std::optional<QORTSRawErrors> qortsRawErrorFromMessage(std::string_view message) noexcept {
  for (const auto& text : errorTexts) {
    if (text.message == message) return text.error;
  }
  return std::nullopt;
}

}  // namespace QORTransportServices
