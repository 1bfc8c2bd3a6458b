/*
 * Implements WebSocket framing: frame encoding into a byte vector, XOR masking, UTF-8 and
 * close-code checks, random masking keys, and an incremental decoder. FrameDecoder keeps unread
 * bytes in buffer_ between start_ and end_, filled by copy (feed) or in place (prepare, then
 * commit). next() parses frames one by one, hands out control frames and whole messages, and joins
 * fragments in message_. The first protocol violation is stored, and every later call returns it.
 */
#include "FrameCodec.h"

#include <cstring>
#include <stdexcept>

#include <openssl/rand.h>

namespace QORTransportServices::detail {

// For example, length 125 gives 2 bytes, 126 gives 4, 70000 gives 10; a mask adds 4.
std::size_t frameHeaderSize(std::uint64_t payloadLength, bool masked) noexcept {
  std::size_t size = 2;
  if (payloadLength > 0xFFFF) {
    size += 8;
  } else if (payloadLength > 125) {
    size += 2;
  }
  return masked ? size + 4 : size;
}

// keyOffset picks the key byte for data[0]; with offset 1 the word starts key[1], key[2], key[3],
// key[0]. Eight is a multiple of four, so one rotated word fits every step, and the tail loop
// keeps the same phase.
void applyMask(std::uint8_t* data, std::size_t size, const MaskingKey& key, std::size_t keyOffset) noexcept {
  std::size_t i = 0;
  // Align the key to the start of the data, then XOR eight bytes at a time.
  std::array<std::uint8_t, 8> rotated{};
  for (std::size_t k = 0; k < 8; ++k) rotated[k] = key[(keyOffset + k) % 4];
  std::uint64_t wide = 0;
  std::memcpy(&wide, rotated.data(), sizeof wide);
  for (; i + 8 <= size; i += 8) {
    std::uint64_t word = 0;
    std::memcpy(&word, data + i, sizeof word);
    word ^= wide;
    std::memcpy(data + i, &word, sizeof word);
  }
  for (; i < size; ++i) data[i] ^= key[(keyOffset + i) % 4];
}

void encodeFrame(Bytes& out, Opcode opcode, bool fin, std::span<const std::uint8_t> payload,
                 const std::optional<MaskingKey>& key) {
  const std::uint64_t length = payload.size();
  const std::size_t headerStart = out.size();
  // Grown once to the final size and appended after what out already holds, so several frames can
  // be built in one buffer.
  out.resize(headerStart + frameHeaderSize(length, key.has_value()) + payload.size());
  std::uint8_t* p = out.data() + headerStart;
  *p++ = static_cast<std::uint8_t>((fin ? 0x80 : 0x00) | static_cast<std::uint8_t>(opcode));
  const std::uint8_t maskBit = key ? 0x80 : 0x00;
  if (length > 0xFFFF) {
    *p++ = maskBit | 127;
    // Most significant byte first: 70000 is written as 00 00 00 00 00 01 11 70.
    for (int shift = 56; shift >= 0; shift -= 8) *p++ = static_cast<std::uint8_t>(length >> shift);
  } else if (length > 125) {
    *p++ = maskBit | 126;
    *p++ = static_cast<std::uint8_t>(length >> 8);
    *p++ = static_cast<std::uint8_t>(length);
  } else {
    *p++ = static_cast<std::uint8_t>(maskBit | length);
  }
  if (key) {
    std::memcpy(p, key->data(), 4);
    p += 4;
  }
  if (!payload.empty()) {
    std::memcpy(p, payload.data(), payload.size());
    // Masked in place in out; the caller's payload is left as it was.
    if (key) applyMask(p, payload.size(), *key);
  }
}

Bytes closePayload(std::uint16_t code) {
  // Big-endian: 1000 becomes 0x03 0xE8.
  return Bytes{static_cast<std::uint8_t>(code >> 8), static_cast<std::uint8_t>(code & 0xFF)};
}

bool isValidUtf8(std::span<const std::uint8_t> data) noexcept {
  std::size_t i = 0;
  const std::size_t n = data.size();
  while (i < n) {
    // Skip ASCII eight bytes at a time.
    if (i + 8 <= n) {
      std::uint64_t word = 0;
      std::memcpy(&word, data.data() + i, sizeof word);
      if ((word & 0x8080808080808080ULL) == 0) {
        i += 8;
        continue;
      }
    }
    const std::uint8_t c = data[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t extra = 0;
    std::uint8_t low = 0x80;
    std::uint8_t high = 0xBF;
    // Lead bytes 0xC0 and 0xC1 could only start overlong forms, so they fall through to the
    // rejecting else, as do stray continuation bytes and 0xF5 and above.
    if (c >= 0xC2 && c <= 0xDF) {
      extra = 1;
    } else if (c >= 0xE0 && c <= 0xEF) {
      extra = 2;
      if (c == 0xE0) low = 0xA0;   // no overlong forms
      if (c == 0xED) high = 0x9F;  // no surrogates
    } else if (c >= 0xF0 && c <= 0xF4) {
      extra = 3;
      if (c == 0xF0) low = 0x90;   // no overlong forms
      if (c == 0xF4) high = 0x8F;  // nothing above U+10FFFF
    } else {
      return false;
    }
    // A truncated sequence fails: with n = 2 and a lead 0xE2 at i = 0 (extra 2), 2 >= 2 returns
    // false.
    if (i + extra >= n) return false;
    // Only the second byte has a narrowed range; later bytes need just the 10xxxxxx form.
    const std::uint8_t second = data[i + 1];
    if (second < low || second > high) return false;
    for (std::size_t k = 2; k <= extra; ++k) {
      if ((data[i + k] & 0xC0) != 0x80) return false;
    }
    i += extra + 1;
  }
  return true;
}

bool isValidReceivedCloseCode(std::uint16_t code) noexcept {
  // Besides 3000 to 4999, only the listed codes pass; 1004, 1005 and 1006 are refused.
  if (code >= 3000 && code <= 4999) return true;
  switch (code) {
    case 1000: case 1001: case 1002: case 1003: case 1007: case 1008: case 1009: case 1010:
    case 1011: case 1012: case 1013: case 1014:
      return true;
    default:
      return false;
  }
}

std::uint8_t MaskingKeySource::nextByte() {
  for (;;) {
    if (used_ == pool_.size()) {
      // On failure used_ stays at the pool's end, so the next call tries to refill again.
      if (RAND_bytes(pool_.data(), static_cast<int>(pool_.size())) != 1) {
        throw std::runtime_error("The system's random number generator failed");
      }
      used_ = 0;
    }
    const std::uint8_t byte = pool_[used_++];
    if (byte != 255) return byte;  // uniform over 0 to 254
  }
}

MaskingKey MaskingKeySource::next() {
  // Each byte is drawn on its own, so no key byte is ever 255.
  MaskingKey key{};
  for (auto& byte : key) byte = nextByte();
  return key;
}

FrameDecoder::FrameDecoder(bool expectMasked, std::size_t maxMessageSize)
    : expectMasked_(expectMasked), maxMessageSize_(maxMessageSize) {}

// Short of room after end_, unread bytes are first moved to the front; growth happens only if that
// is not enough. With size 100, start_ 60, end_ 90 and a request of 30, the 30 unread bytes move
// to 0 and 70 bytes are free. A later prepare or feed may move the buffer and void an earlier
// span.
std::span<std::uint8_t> FrameDecoder::prepare(std::size_t size) {
  if (buffer_.size() - end_ < size) {
    if (start_ > 0) {
      std::memmove(buffer_.data(), buffer_.data() + start_, end_ - start_);
      end_ -= start_;
      start_ = 0;
    }
    if (buffer_.size() - end_ < size) buffer_.resize(end_ + size);
  }
  return {buffer_.data() + end_, size};
}

// Clamped to the room after end_, so an oversized commit cannot pass the buffer's end.
void FrameDecoder::commit(std::size_t size) noexcept { end_ += std::min(size, buffer_.size() - end_); }

void FrameDecoder::feed(std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) return;
  auto room = prepare(bytes.size());
  std::memcpy(room.data(), bytes.data(), bytes.size());
  commit(bytes.size());
}

DecodeError FrameDecoder::fail(std::uint16_t code, std::string reason) {
  failure_ = DecodeError{code, std::move(reason)};
  // The partial message is released, since no frame follows a failure.
  message_.clear();
  message_.shrink_to_fit();
  return *failure_;
}

FrameDecoder::Result FrameDecoder::next() {
  if (failure_) return *failure_;
  // Loops only after a non-final fragment, so one call can take in several buffered fragments.
  for (;;) {
    const std::size_t available = end_ - start_;
    // Nothing is consumed; the call is repeated after more bytes arrive.
    if (available < 2) return std::monostate{};
    const std::uint8_t* p = buffer_.data() + start_;
    const bool fin = (p[0] & 0x80) != 0;
    const std::uint8_t reserved = p[0] & 0x70;
    const std::uint8_t rawOpcode = p[0] & 0x0F;
    const bool masked = (p[1] & 0x80) != 0;
    const std::uint8_t length7 = p[1] & 0x7F;

    // These checks need only the first two bytes, so a bad frame is refused before its length is
    // known.
    if (reserved != 0) return fail(1002, "A frame has reserved bits set");
    switch (rawOpcode) {
      case 0x0: case 0x1: case 0x2: case 0x8: case 0x9: case 0xA:
        break;
      default:
        return fail(1002, "A frame has a reserved opcode");
    }
    const auto opcode = static_cast<Opcode>(rawOpcode);
    if (masked != expectMasked_) {
      return fail(1002, expectMasked_ ? "A frame from the client is not masked" : "A frame from the server is masked");
    }
    std::size_t header = 2;
    if (length7 == 126) header += 2;
    if (length7 == 127) header += 8;
    if (masked) header += 4;
    if (available < header) return std::monostate{};

    std::uint64_t length = length7;
    if (length7 == 126) {
      length = (std::uint64_t{p[2]} << 8) | p[3];
    } else if (length7 == 127) {
      length = 0;
      for (int k = 0; k < 8; ++k) length = (length << 8) | p[2 + k];
      // The standard requires the top bit of a 64-bit length to be zero.
      if ((length >> 63) != 0) return fail(1002, "A frame length has its most significant bit set");
    }

    if (isControl(opcode)) {
      if (!fin) return fail(1002, "A control frame is fragmented");
      if (length > maxControlPayload) return fail(1002, "A control frame carries more than 125 bytes");
    } else if (opcode == Opcode::continuation) {
      if (!inMessage_) return fail(1002, "A continuation frame has no message to continue");
    } else if (inMessage_) {
      return fail(1002, "A new message began inside a fragmented message");
    }
    if (!isControl(opcode)) {
      const std::uint64_t already = inMessage_ ? message_.size() : 0;
      // Testing length alone first keeps already + length from overflowing, since both terms are
      // then at most the limit.
      if (length > maxMessageSize_ || already + length > maxMessageSize_) {
        return fail(1009, "A message is larger than the limit");
      }
    }
    // Size rules are checked before the payload has arrived, so an oversized message is refused
    // without buffering it.
    if (available - header < length) return std::monostate{};

    MaskingKey key{};
    if (masked) std::memcpy(key.data(), p + header - 4, 4);
    const std::uint8_t* payload = p + header;
    const auto size = static_cast<std::size_t>(length);
    start_ += header + size;
    // The payload pointer stays valid; this resets only indices, so the next bytes land at the
    // front without a move.
    if (start_ == end_) start_ = end_ = 0;

    // Control frames may come between fragments because they leave inMessage_ and message_
    // untouched; unfragmented data frames skip message_ as well.
    if (isControl(opcode) || (fin && opcode != Opcode::continuation)) {
      DecodedFrame frame{opcode, Bytes(payload, payload + size)};
      if (masked) applyMask(frame.payload.data(), size, key);
      if (opcode == Opcode::text && !isValidUtf8(frame.payload)) {
        return fail(1007, "A text message is not valid UTF-8");
      }
      return frame;
    }
    if (opcode != Opcode::continuation) {
      inMessage_ = true;
      messageOpcode_ = opcode;
      message_.clear();
    }
    const std::size_t offset = message_.size();
    message_.insert(message_.end(), payload, payload + size);
    // Each frame carries its own key, applied from offset 0 of that frame's payload.
    if (masked) applyMask(message_.data() + offset, size, key);
    if (fin) {
      inMessage_ = false;
      DecodedFrame frame{messageOpcode_, std::move(message_)};
      message_ = Bytes{};
      // Checked over the whole joined message, so a character split across fragments is accepted.
      if (frame.opcode == Opcode::text && !isValidUtf8(frame.payload)) {
        return fail(1007, "A text message is not valid UTF-8");
      }
      return frame;
    }
  }
}

}  // namespace QORTransportServices::detail
