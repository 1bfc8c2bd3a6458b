// The WebSocket frame codec: encoding with masking, and an incremental decoder that
// reassembles fragmented messages within a size limit.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include <QORTransportServices/WebSocketDelegate.h>

namespace QORTransportServices::detail {

enum class Opcode : std::uint8_t {
  continuation = 0x0,
  text = 0x1,
  binary = 0x2,
  close = 0x8,
  ping = 0x9,
  pong = 0xA,
};

using MaskingKey = std::array<std::uint8_t, 4>;

inline constexpr std::size_t maxControlPayload = 125;
inline constexpr std::size_t defaultMaxMessageSize = std::size_t{1} << 20;  // 1 MiB

constexpr bool isControl(Opcode opcode) noexcept { return (static_cast<std::uint8_t>(opcode) & 0x8) != 0; }

// Bytes of a frame header for a payload of `payloadLength` bytes.
std::size_t frameHeaderSize(std::uint64_t payloadLength, bool masked) noexcept;

// XORs `data` with the key, starting at key byte `keyOffset % 4`.
void applyMask(std::uint8_t* data, std::size_t size, const MaskingKey& key, std::size_t keyOffset = 0) noexcept;

// Appends one frame to `out`: reserved bits clear, the payload masked with `key` when given.
void encodeFrame(Bytes& out, Opcode opcode, bool fin, std::span<const std::uint8_t> payload,
                 const std::optional<MaskingKey>& key);

// The payload of a close frame carrying `code`.
Bytes closePayload(std::uint16_t code);

bool isValidUtf8(std::span<const std::uint8_t> data) noexcept;

// Whether a peer may send `code` in a close frame.
bool isValidReceivedCloseCode(std::uint16_t code) noexcept;

// Draws masking keys: four bytes, each uniform over 0 to 254, from the system's random
// generator (drawn in blocks).
class MaskingKeySource {
 public:
  MaskingKey next();
  std::uint8_t nextByte();

 private:
  std::array<std::uint8_t, 256> pool_{};
  std::size_t used_ = 256;
};

// A whole message (text or binary) or a control frame, unmasked.
struct DecodedFrame {
  Opcode opcode = Opcode::binary;
  Bytes payload;
};

// A violation of the protocol: the connection is to be closed with `closeCode`.
struct DecodeError {
  std::uint16_t closeCode = 1002;
  std::string reason;
};

class FrameDecoder {
 public:
  using Result = std::variant<std::monostate, DecodedFrame, DecodeError>;

  // `expectMasked`: frames must carry a masking key (the server side) or must not (the
  // client side). Messages (all their fragments together) longer than `maxMessageSize` are
  // refused with 1009.
  explicit FrameDecoder(bool expectMasked = false, std::size_t maxMessageSize = defaultMaxMessageSize);

  // Room for `size` more bytes at the end of the buffer; write into it, then commit.
  std::span<std::uint8_t> prepare(std::size_t size);
  void commit(std::size_t size) noexcept;
  void feed(std::span<const std::uint8_t> bytes);

  // The next whole message or control frame; monostate when more bytes are needed. After a
  // DecodeError the decoder stays failed and returns the same error.
  Result next();

  std::size_t bufferedBytes() const noexcept { return end_ - start_; }
  std::size_t bufferCapacity() const noexcept { return buffer_.size(); }
  bool failed() const noexcept { return failure_.has_value(); }

 private:
  DecodeError fail(std::uint16_t code, std::string reason);

  bool expectMasked_;
  std::size_t maxMessageSize_;
  std::vector<std::uint8_t> buffer_;
  std::size_t start_ = 0;
  std::size_t end_ = 0;
  bool inMessage_ = false;
  Opcode messageOpcode_ = Opcode::binary;
  Bytes message_;
  std::optional<DecodeError> failure_;
};

}  // namespace QORTransportServices::detail
