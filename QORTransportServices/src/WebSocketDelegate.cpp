/*
 * Provides printable names for the module's enums and builds SocketFrameType values. Each describe
 * switch names every listed enumerator and falls back to a default for any other value. Each
 * factory fills only the field its kind uses.
 */
#include <QORTransportServices/WebSocketDelegate.h>

#include <QORTransportServices/TLSConfiguration.h>

namespace QORTransportServices {

// Any value other than client, including values outside the enum, reads as "server".
std::string_view describe(PeerType type) noexcept { return type == PeerType::client ? "client" : "server"; }

std::string describe(WebSocketErrorCode code) {
  switch (code) {
    case WebSocketErrorCode::normalClosure: return "normalClosure";
    case WebSocketErrorCode::goingAway: return "goingAway";
    case WebSocketErrorCode::protocolError: return "protocolError";
    case WebSocketErrorCode::unacceptableData: return "unacceptableData";
    case WebSocketErrorCode::noStatusReceived: return "noStatusReceived";
    case WebSocketErrorCode::abnormalClosure: return "abnormalClosure";
    case WebSocketErrorCode::dataInconsistentWithMessage: return "dataInconsistentWithMessage";
    case WebSocketErrorCode::policyViolation: return "policyViolation";
    case WebSocketErrorCode::messageTooLarge: return "messageTooLarge";
    case WebSocketErrorCode::missingExtension: return "missingExtension";
    case WebSocketErrorCode::unexpectedServerError: return "unexpectedServerError";
  }
  // A value outside the named codes, such as a raw 4000, is printed as "unknown(4000)" through
  // rawValue.
  return "unknown(" + std::to_string(rawValue(code)) + ")";
}

// Fields go in the order kind, text, bytes, open flag. Only connection sets the flag.
SocketFrameType SocketFrameType::text(std::string value) { return {Kind::text, std::move(value), {}, false}; }
SocketFrameType SocketFrameType::binary(Bytes value) { return {Kind::binary, {}, std::move(value), false}; }
SocketFrameType SocketFrameType::ping(Bytes value) { return {Kind::ping, {}, std::move(value), false}; }
SocketFrameType SocketFrameType::pong(Bytes value) { return {Kind::pong, {}, std::move(value), false}; }
SocketFrameType SocketFrameType::connection(bool open) { return {Kind::connection, {}, {}, open}; }

std::string_view describe(SocketFrameType::Kind kind) noexcept {
  switch (kind) {
    case SocketFrameType::Kind::text: return "text";
    case SocketFrameType::Kind::binary: return "binary";
    case SocketFrameType::Kind::ping: return "ping";
    case SocketFrameType::Kind::pong: return "pong";
    case SocketFrameType::Kind::connection: return "connection";
  }
  return "unknown";
}

std::string_view describe(TLSVersion version) noexcept {
  switch (version) {
    case TLSVersion::tlsv1: return "tlsv1";
    case TLSVersion::tlsv11: return "tlsv11";
    case TLSVersion::tlsv12: return "tlsv12";
    case TLSVersion::tlsv13: return "tlsv13";
  }
  return "unknown";
}

std::string_view describe(CertificateVerification verification) noexcept {
  switch (verification) {
    case CertificateVerification::none: return "none";
    case CertificateVerification::noHostnameVerification: return "noHostnameVerification";
    case CertificateVerification::fullVerification: return "fullVerification";
  }
  return "unknown";
}

}  // namespace QORTransportServices
