// Stands for the network framework's WebSocket protocol: its options, the opcodes and close
// codes, and the metadata that goes with each message.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <asio/any_io_executor.hpp>

#include <platform/NWError.h>

namespace platform {

using Data = std::vector<std::uint8_t>;

struct NWProtocolWebSocket {
  enum class Opcode : std::uint8_t { cont = 0x0, text = 0x1, binary = 0x2, close = 0x8, ping = 0x9, pong = 0xA };

  // A close code: one of the protocol's codes, or any application or private code.
  enum class CloseCode : std::uint16_t {
    normalClosure = 1000,
    goingAway = 1001,
    protocolError = 1002,
    unsupportedData = 1003,
    noStatusReceived = 1005,
    abnormalClosure = 1006,
    invalidFramePayloadData = 1007,
    policyViolation = 1008,
    messageTooBig = 1009,
    mandatoryExtension = 1010,
    internalServerError = 1011,
  };

  struct Options {
    int version = 13;
    bool autoReplyPing = false;
    // Largest message (all its fragments together) accepted; 0: no limit of its own.
    std::size_t maximumMessageSize = 0;
    std::vector<std::pair<std::string, std::string>> additionalHeaders;

    void setAdditionalHeaders(std::vector<std::pair<std::string, std::string>> headers) {
      additionalHeaders = std::move(headers);
    }
  };

  struct Metadata {
    explicit Metadata(Opcode kind) : opcode(kind) {}

    // Called once, on `queue`, when the pong that answers this ping arrives (no error) or when
    // the ping cannot be answered any more (an error).
    void setPongHandler(asio::any_io_executor queue, std::function<void(std::optional<NWError>)> handler) {
      pongQueue = std::move(queue);
      pongHandler = std::move(handler);
    }

    Opcode opcode;
    CloseCode closeCode = CloseCode::normalClosure;
    std::optional<asio::any_io_executor> pongQueue;
    std::function<void(std::optional<NWError>)> pongHandler;
  };
};

constexpr std::uint16_t rawValue(NWProtocolWebSocket::CloseCode code) noexcept {
  return static_cast<std::uint16_t>(code);
}

}  // namespace platform
