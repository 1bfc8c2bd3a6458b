// The WebSocket frame codec (RFC 6455): encoding with masking, and an incremental decoder that
// reassembles fragmented messages within a size limit. Shared by the kit's WebSocket clients.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

namespace WebSocketCodec {

using Bytes = std::vector<std::uint8_t>;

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

// Writes `size` bytes of `source`, XORed with the key (starting at key byte 0), to `target` in one
// pass. `target` may equal `source`; otherwise they must not overlap.
void maskCopy(std::uint8_t* target, const std::uint8_t* source, std::size_t size, const MaskingKey& key) noexcept;

// One encoded frame in memory that was never zero-filled: the header and the payload are
// written into it once. A small frame (a signalling record) lives inside the object itself; a
// larger one takes its storage from a small pool the thread keeps, and gives it back when the
// frame has been written and dropped, so that a connection sending frames one after another
// reuses the same memory instead of asking the system for it each time.
class FrameBuffer {
 public:
  static constexpr std::size_t inlineCapacity = 192;

  explicit FrameBuffer(std::size_t size = 0) : size_(size) {
    if (size > inlineCapacity) takeStorage();
  }
  FrameBuffer(FrameBuffer&& other) noexcept
      : size_(other.size_), capacity_(other.capacity_), heap_(std::move(other.heap_)) {
    if (!heap_) std::copy_n(other.inline_, size_, inline_);
    other.size_ = other.capacity_ = 0;
  }
  FrameBuffer& operator=(FrameBuffer&& other) noexcept;
  FrameBuffer(const FrameBuffer&) = delete;
  FrameBuffer& operator=(const FrameBuffer&) = delete;
  ~FrameBuffer() {
    if (heap_) release();
  }

  std::uint8_t* data() noexcept { return heap_ ? heap_.get() : inline_; }
  const std::uint8_t* data() const noexcept { return heap_ ? heap_.get() : inline_; }
  std::size_t size() const noexcept { return size_; }

 private:
  void takeStorage();
  void release() noexcept;

  std::size_t size_;
  std::size_t capacity_ = 0;  // of `heap_`
  std::unique_ptr<std::uint8_t[]> heap_;
  std::uint8_t inline_[inlineCapacity];  // uninitialised until written
};

// One frame: reserved bits clear, the payload masked with `key` when given (copied and masked in
// one pass).
FrameBuffer encodeFrame(Opcode opcode, bool fin, std::span<const std::uint8_t> payload,
                        const std::optional<MaskingKey>& key);
// The same frame appended to `out`.
void encodeFrame(Bytes& out, Opcode opcode, bool fin, std::span<const std::uint8_t> payload,
                 const std::optional<MaskingKey>& key);

// The payload of a close frame carrying `code`.
Bytes closePayload(std::uint16_t code);

// Well-formed UTF-8; runs of ASCII are passed over in wide blocks.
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
  // Drawn 4 KiB at a time: the generator's cost is per call.
  std::array<std::uint8_t, 4096> pool_{};
  std::size_t used_ = 4096;
};

// The payload of a decoded frame, held in the form a text message is handed on in, so that a
// received text reaches the delegate without another copy.
class FramePayload {
 public:
  FramePayload() = default;
  FramePayload(const std::uint8_t* data, std::size_t size) : text_(reinterpret_cast<const char*>(data), size) {}

  std::size_t size() const noexcept { return text_.size(); }
  bool empty() const noexcept { return text_.empty(); }
  const std::uint8_t* data() const noexcept { return reinterpret_cast<const std::uint8_t*>(text_.data()); }
  std::uint8_t operator[](std::size_t index) const noexcept { return data()[index]; }
  operator std::span<const std::uint8_t>() const noexcept { return {data(), size()}; }  // NOLINT

  // Replaces the payload with the `size` bytes at `data` if they are well-formed UTF-8 (checked
  // as they are copied); otherwise returns false and the payload is left empty.
  bool assignText(const std::uint8_t* data, std::size_t size);

  void append(const std::uint8_t* data, std::size_t size) { text_.append(reinterpret_cast<const char*>(data), size); }
  std::uint8_t* mutableData() noexcept { return reinterpret_cast<std::uint8_t*>(text_.data()); }

  // The payload as text, moved out.
  std::string takeText() noexcept { return std::move(text_); }
  Bytes bytes() const { return Bytes(data(), data() + size()); }

  friend bool operator==(const FramePayload&, const FramePayload&) = default;
  friend bool operator==(const FramePayload& payload, const Bytes& bytes) noexcept {
    return payload.size() == bytes.size() && std::equal(bytes.begin(), bytes.end(), payload.data());
  }

 private:
  std::string text_;
};

// A whole message (text or binary) or a control frame, unmasked.
struct DecodedFrame {
  Opcode opcode = Opcode::binary;
  FramePayload payload;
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
  // next(), into the caller's result (left monostate when more bytes are needed).
  void decodeNext(Result& result);

  bool expectMasked_;
  std::size_t maxMessageSize_;
  std::vector<std::uint8_t> buffer_;
  std::size_t start_ = 0;
  std::size_t end_ = 0;
  bool inMessage_ = false;
  Opcode messageOpcode_ = Opcode::binary;
  FramePayload message_;
  std::optional<DecodeError> failure_;
};

}  // namespace WebSocketCodec
