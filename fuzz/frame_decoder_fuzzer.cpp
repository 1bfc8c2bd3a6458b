// Feeds arbitrary bytes to the WebSocket frame decoder, in pieces whose size the input
// chooses, and checks what comes out: control frames within 125 bytes, messages within the
// limit, text that is valid UTF-8, a failure that stays, a buffer that stays bounded, and
// frames that encode and decode back to themselves.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <span>

#include <WebSocketCodec/FrameCodec.h>

namespace {

using namespace WebSocketCodec;

constexpr std::size_t limit = 4096;

void check(bool condition) {
  if (!condition) std::abort();
}

void roundTrip(const DecodedFrame& frame, bool masked) {
  Bytes wire;
  std::optional<MaskingKey> key;
  if (masked) key = MaskingKey{0x37, 0xFA, 0x21, 0x3D};
  encodeFrame(wire, frame.opcode, true, frame.payload, key);
  FrameDecoder decoder(masked, limit);
  decoder.feed(wire);
  auto again = decoder.next();
  const auto* decoded = std::get_if<DecodedFrame>(&again);
  check(decoded != nullptr);
  check(decoded->opcode == frame.opcode && decoded->payload == frame.payload);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const bool masked = (data[0] & 0x80) != 0;
  const std::size_t step = (data[0] & 0x7F) + 1;
  std::span<const std::uint8_t> input(data + 1, size - 1);

  FrameDecoder decoder(masked, limit);
  bool failed = false;
  for (std::size_t at = 0; at < input.size() && !failed; at += step) {
    const auto piece = input.subspan(at, std::min(step, input.size() - at));
    auto room = decoder.prepare(piece.size());
    std::copy(piece.begin(), piece.end(), room.begin());
    decoder.commit(piece.size());
    for (;;) {
      auto result = decoder.next();
      if (std::holds_alternative<std::monostate>(result)) break;
      if (const auto* error = std::get_if<DecodeError>(&result)) {
        check(error->closeCode == 1002 || error->closeCode == 1007 || error->closeCode == 1009);
        check(decoder.failed());
        check(std::holds_alternative<DecodeError>(decoder.next()));
        failed = true;
        break;
      }
      const auto& frame = std::get<DecodedFrame>(result);
      if (isControl(frame.opcode)) {
        check(frame.payload.size() <= maxControlPayload);
      } else {
        check(frame.opcode == Opcode::text || frame.opcode == Opcode::binary);
        check(frame.payload.size() <= limit);
        if (frame.opcode == Opcode::text) check(isValidUtf8(frame.payload));
      }
      roundTrip(frame, masked);
    }
    // One frame of at most the limit, its header and one piece.
    check(decoder.bufferCapacity() <= limit + 14 + step + 2 * step);
  }
  return 0;
}
