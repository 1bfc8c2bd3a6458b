/*
 * Exercises the WebSocket frame codec directly: the encoder's header and length forms, masking at
 * every key offset, and the masking-key source. It also covers the incremental decoder, along with
 * its UTF-8 and close-code checks. Frames are built with encodeFrame and run back through
 * decodeAll, which feeds them to a FrameDecoder in chunks of a chosen size. That shows the results
 * do not depend on where the bytes are split. Failure cases are judged by the close code carried
 * in the decoder's DecodeError.
 */
#include "FrameCodec.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

namespace {

using namespace QORTransportServices::detail;
using QORTransportServices::Bytes;

Bytes bytesOf(std::string_view text) { return Bytes(text.begin(), text.end()); }

// The lowercase alphabet repeated. This gives plain ASCII, so the payload is also valid UTF-8
// text.
Bytes pattern(std::size_t size) {
  Bytes bytes(size);
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>('a' + i % 26);
  return bytes;
}

// Appends one frame to an empty buffer through the appending encodeFrame overload. With a key, the
// frame is masked.
Bytes encoded(Opcode opcode, const Bytes& payload, bool fin = true, std::optional<MaskingKey> key = std::nullopt) {
  Bytes out;
  encodeFrame(out, opcode, fin, payload, key);
  return out;
}

// Decodes everything in `wire`, fed in pieces of `step` bytes.
std::vector<FrameDecoder::Result> decodeAll(const Bytes& wire, std::size_t step, bool expectMasked = false,
                                            std::size_t limit = defaultMaxMessageSize) {
  // The decoder is given whether it expects masked frames and its message-size limit.
  FrameDecoder decoder(expectMasked, limit);
  std::vector<FrameDecoder::Result> results;
  // Feeds `step` bytes at a time; the last piece may be shorter, e.g. 10 bytes in steps of 4 give
  // pieces of 4, 4 and 2.
  for (std::size_t at = 0; at < wire.size(); at += step) {
    const std::size_t count = std::min(step, wire.size() - at);
    decoder.feed(std::span<const std::uint8_t>(wire.data() + at, count));
    // Drains every complete result after each piece. A monostate means more bytes are needed.
    for (;;) {
      auto result = decoder.next();
      if (std::holds_alternative<std::monostate>(result)) break;
      const bool failed = std::holds_alternative<DecodeError>(result);
      results.push_back(std::move(result));
      // Decoding stops at the first error, so a failing input's error is always its last result.
      if (failed) return results;
    }
  }
  return results;
}

TEST(FrameCodec, HeaderAndLengthEncodingFollowTheSizeBoundaries) {
  struct Case {
    std::size_t size;
    std::uint8_t lengthByte;
    std::size_t header;
  };
  // Each case is a boundary of the length forms. Up to 125 bytes fit in the 7-bit field, so the
  // header is 2 bytes. Marker 126 adds a 16-bit length (header 4, up to 65535). Marker 127 adds a
  // 64-bit length (header 10).
  for (const Case& c : {Case{0, 0, 2}, Case{125, 125, 2}, Case{126, 126, 4}, Case{65535, 126, 4},
                        Case{65536, 127, 10}}) {
    SCOPED_TRACE(c.size);
    const Bytes payload = pattern(c.size);
    const Bytes plain = encoded(Opcode::binary, payload);
    ASSERT_EQ(plain.size(), c.header + c.size);
    // The first byte carries the FIN bit 0x80 plus the opcode, here 2 for binary.
    EXPECT_EQ(plain[0], 0x82);
    EXPECT_EQ(plain[1], c.lengthByte);
    EXPECT_EQ(frameHeaderSize(c.size, false), c.header);

    const MaskingKey key{0x12, 0x34, 0x56, 0x78};
    const Bytes masked = encoded(Opcode::text, payload, true, key);
    ASSERT_EQ(masked.size(), c.header + 4 + c.size);
    EXPECT_EQ(masked[0], 0x81);
    // Masking sets the second byte's top bit. The 4 key bytes then sit right after the header, and
    // payload byte i is XORed with `key[i % 4]`.
    EXPECT_EQ(masked[1], 0x80 | c.lengthByte);
    EXPECT_TRUE(std::equal(key.begin(), key.end(), masked.begin() + static_cast<std::ptrdiff_t>(c.header)));
    for (std::size_t i = 0; i < c.size; ++i) {
      ASSERT_EQ(masked[c.header + 4 + i], payload[i] ^ key[i % 4]) << i;
    }
  }
  // The extended lengths are big-endian.
  const Bytes medium = encoded(Opcode::binary, pattern(300));
  // 300 is 0x012C, so the 16-bit length is written 0x01 then 0x2C.
  EXPECT_EQ(medium[2], 0x01);
  EXPECT_EQ(medium[3], 0x2C);
}

TEST(FrameCodec, MaskingAtAnyOffsetMatchesTheBytewiseRule) {
  const MaskingKey key{1, 2, 3, 4};
  // Sizes 0 to 40 plus sizes either side of 64, 128 and 160, so the masking routine is compared
  // with the bytewise rule at many lengths.
  std::vector<std::size_t> sizes{63, 64, 65, 127, 128, 129, 130, 159, 160, 161, 300};
  for (std::size_t size = 0; size <= 40; ++size) sizes.push_back(size);
  for (std::size_t offset = 0; offset < 4; ++offset) {
    for (std::size_t size : sizes) {
      Bytes data = pattern(size);
      const Bytes original = data;
      applyMask(data.data(), data.size(), key, offset);
      // The offset shifts which key byte starts. For example, with offset 2 byte 0 uses `key[2]`,
      // which is 3, and byte 2 uses `key[0]`.
      for (std::size_t i = 0; i < size; ++i) ASSERT_EQ(data[i], original[i] ^ key[(offset + i) % 4]);
    }
  }
}

TEST(FrameCodec, AFrameInItsOwnBufferEqualsTheAppendedOne) {
  // Frames are dropped and made again (their storage reused, also for smaller frames) while
  // others stay alive (moved into a list): each keeps its own bytes.
  const MaskingKey key{0xA1, 0x02, 0xF3, 0x44};
  std::vector<std::pair<FrameBuffer, Bytes>> alive;
  for (std::size_t size : {0u, 5u, 125u, 126u, 4099u, 65536u, 300u, 4099u, 200u}) {
    const Bytes payload = pattern(size);
    for (const auto& mask : {std::optional<MaskingKey>(key), std::optional<MaskingKey>()}) {
      FrameBuffer frame = encodeFrame(Opcode::text, true, payload, mask);
      const Bytes appended = encoded(Opcode::text, payload, true, mask);
      ASSERT_EQ(Bytes(frame.data(), frame.data() + frame.size()), appended) << size;
      // Only the masked frames are kept alive. The unmasked ones are dropped straight away, so
      // later frames can reuse their storage.
      if (mask) alive.emplace_back(std::move(frame), appended);
    }
  }
  for (const auto& [frame, expected] : alive) {
    ASSERT_EQ(Bytes(frame.data(), frame.data() + frame.size()), expected) << expected.size();
  }
}

TEST(FrameCodec, MaskingKeysNeverHoldTheByte255AndDiffer) {
  MaskingKeySource source;
  std::set<MaskingKey> keys;
  for (int i = 0; i < 5000; ++i) {
    const MaskingKey key = source.next();
    for (std::uint8_t byte : key) ASSERT_NE(byte, 255);
    keys.insert(key);
  }
  // Of the 5000 keys, more than 4900 must be distinct.
  EXPECT_GT(keys.size(), 4900u);
}

TEST(FrameCodec, DecodesWhatItEncodesWhateverTheFeedingSteps) {
  for (std::size_t size : {0u, 125u, 126u, 65535u, 65536u}) {
    const Bytes payload = pattern(size);
    Bytes wire = encoded(Opcode::text, payload);
    const Bytes second = encoded(Opcode::binary, bytesOf("tail"));
    wire.insert(wire.end(), second.begin(), second.end());
    // Step 4096 cuts the 65535- and 65536-byte frames in the middle, and `wire.size()` feeds
    // everything at once. Step 1 is used only for payloads of 200 bytes or less.
    for (std::size_t step : {std::size_t{1}, std::size_t{3}, std::size_t{4096}, wire.size()}) {
      if (step == 1 && size > 200) continue;
      SCOPED_TRACE(std::to_string(size) + " bytes in steps of " + std::to_string(step));
      const auto results = decodeAll(wire, step);
      // The second, short frame must come out whole after the large one, so no bytes may leak
      // between frames.
      ASSERT_EQ(results.size(), 2u);
      const auto& first = std::get<DecodedFrame>(results[0]);
      EXPECT_EQ(first.opcode, Opcode::text);
      EXPECT_EQ(first.payload, payload);
      EXPECT_EQ(std::get<DecodedFrame>(results[1]).payload, bytesOf("tail"));
    }
  }
}

TEST(FrameCodec, ReassemblesFragmentsWithControlFramesBetweenThem) {
  Bytes wire;
  // A text message in three fragments with a ping between the first two.
  for (const Bytes& frame : {encoded(Opcode::text, bytesOf("Hello, "), false), encoded(Opcode::ping, bytesOf("p")),
                             encoded(Opcode::continuation, bytesOf("frag"), false),
                             encoded(Opcode::continuation, bytesOf("mented"), true)}) {
    wire.insert(wire.end(), frame.begin(), frame.end());
  }
  for (std::size_t step : {std::size_t{1}, wire.size()}) {
    const auto results = decodeAll(wire, step);
    // The ping comes out first, before the message it arrived inside. Then comes one message whose
    // opcode is the first fragment's text, holding all three payloads in order.
    ASSERT_EQ(results.size(), 2u);
    EXPECT_EQ(std::get<DecodedFrame>(results[0]).opcode, Opcode::ping);
    const auto& message = std::get<DecodedFrame>(results[1]);
    EXPECT_EQ(message.opcode, Opcode::text);
    EXPECT_EQ(message.payload, bytesOf("Hello, fragmented"));
  }
}

TEST(FrameCodec, UnmasksClientFramesOnTheServerSide) {
  const MaskingKey key{9, 8, 7, 6};
  // With expectMasked set, a masked frame is accepted and unmasked, here fed 100 bytes at a time.
  const auto results = decodeAll(encoded(Opcode::binary, pattern(1000), true, key), 100, true);
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(std::get<DecodedFrame>(results[0]).payload, pattern(1000));
}

TEST(FrameCodec, RefusesWhatBreaksTheProtocol) {
  auto raw = [](std::initializer_list<std::uint8_t> bytes) { return Bytes(bytes); };
  auto join = [](Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  Bytes invalidUtf8 = encoded(Opcode::text, Bytes{0x61, 0xC3, 0x28});
  Bytes surrogate = encoded(Opcode::text, Bytes{0xED, 0xA0, 0x80});
  Bytes overlong = encoded(Opcode::text, Bytes{0xC0, 0xAF});
  struct Case {
    const char* name;
    Bytes wire;
    std::uint16_t code;
  };
  // Breaking the framing gives 1002, too much data gives 1009, and invalid text gives 1007. A
  // 64-bit length with its top bit set is forbidden by the protocol. The 600000-byte fragment pair
  // trips 1009 only on the combined size.
  const std::vector<Case> cases{
      {"reserved bit", raw({0xC1, 0x00}), 1002},
      {"reserved opcode", raw({0x83, 0x00}), 1002},
      {"masked frame from the server", encoded(Opcode::text, bytesOf("x"), true, MaskingKey{1, 2, 3, 4}), 1002},
      {"fragmented ping", encoded(Opcode::ping, bytesOf("x"), false), 1002},
      {"control frame over 125 bytes", encoded(Opcode::pong, pattern(126)), 1002},
      {"continuation without a message", encoded(Opcode::continuation, bytesOf("x")), 1002},
      {"new message inside a fragmented one",
       join(encoded(Opcode::text, bytesOf("a"), false), encoded(Opcode::binary, bytesOf("b"))), 1002},
      {"length with its top bit set", raw({0x82, 0x7F, 0x80, 0, 0, 0, 0, 0, 0, 0}), 1002},
      {"one frame over the limit", raw({0x82, 0x7F, 0, 0, 0, 0, 0, 0x10, 0, 0x01}), 1009},
      {"fragments over the limit together",
       join(encoded(Opcode::binary, pattern(600000), false), encoded(Opcode::continuation, pattern(600000))), 1009},
      {"text that is not UTF-8", invalidUtf8, 1007},
      {"UTF-8 surrogate", surrogate, 1007},
      {"overlong UTF-8", overlong, 1007},
      {"text cut inside a character",
       join(encoded(Opcode::text, Bytes{0xE2, 0x82}, false), encoded(Opcode::continuation, Bytes{})), 1007},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto results = decodeAll(c.wire, c.wire.size());
    ASSERT_FALSE(results.empty());
    const auto* error = std::get_if<DecodeError>(&results.back());
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(error->closeCode, c.code);
  }
}

TEST(FrameCodec, RefusesAnOversizedFrameFromItsHeaderWithoutBufferingIt) {
  FrameDecoder decoder(false, 1024);
  // 0x7E announces a 16-bit length; 0x0401 is 1025, one byte over the 1024 limit.
  decoder.feed(Bytes{0x82, 0x7E, 0x04, 0x01});  // 1025 bytes announced
  const auto result = decoder.next();
  ASSERT_TRUE(std::holds_alternative<DecodeError>(result));
  EXPECT_EQ(std::get<DecodeError>(result).closeCode, 1009);
  // The decoder stays failed, and every later `next()` returns an error again.
  EXPECT_TRUE(decoder.failed());
  EXPECT_TRUE(std::holds_alternative<DecodeError>(decoder.next()));
}

TEST(FrameCodec, AcceptsValidUtf8OfEveryLength) {
  // Holds one character each of 1, 2, 3 and 4 bytes, followed by enough ASCII for a longer run.
  const std::string text = "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80 plain ASCII long enough for the fast path";
  EXPECT_TRUE(isValidUtf8(bytesOf(text)));
  EXPECT_FALSE(isValidUtf8(Bytes{0xF4, 0x90, 0x80, 0x80}));  // above U+10FFFF
  EXPECT_FALSE(isValidUtf8(Bytes{0xF0, 0x9F, 0x98}));        // cut short
}

TEST(FrameCodec, FindsABadByteWhereverItStandsInAText) {
  // Long enough for every width of block the ASCII scan takes, and its tail.
  const Bytes text = pattern(300);
  ASSERT_TRUE(isValidUtf8(text));
  // At each position, three variants are checked. A 0xFF byte, which never appears in UTF-8, must
  // fail. A lone lead byte 0xC3 followed by ASCII must fail. The valid pair 0xC3 0xA9 must pass.
  for (std::size_t at = 0; at < text.size(); ++at) {
    Bytes bad = text;
    bad[at] = 0xFF;
    ASSERT_FALSE(isValidUtf8(bad)) << at;
    Bytes cut = text;
    cut[at] = 0xC3;  // a lead byte followed by ASCII
    ASSERT_FALSE(isValidUtf8(cut)) << at;
    if (at + 1 < text.size()) {
      Bytes good = text;
      good[at] = 0xC3;
      good[at + 1] = 0xA9;
      ASSERT_TRUE(isValidUtf8(good)) << at;
    }
  }
}

TEST(FrameCodec, ChecksASequenceSplitAcrossFragmentsAsAWhole) {
  const Bytes euro{0xE2, 0x82, 0xAC};
  for (std::size_t prefix : {std::size_t{0}, std::size_t{5}, std::size_t{200}}) {
    // Splits the three-byte euro sign after its first or second byte. The rest goes in the closing
    // continuation frame, behind a prefix of 0, 5 or 200 ASCII bytes.
    for (std::size_t split = 1; split < euro.size(); ++split) {
      Bytes first = pattern(prefix);
      first.insert(first.end(), euro.begin(), euro.begin() + static_cast<std::ptrdiff_t>(split));
      Bytes rest(euro.begin() + static_cast<std::ptrdiff_t>(split), euro.end());
      // The sequence's last byte replaced by one that cannot continue it.
      Bytes badRest = rest;
      // 0x41 is ASCII `A`, which cannot be a continuation byte, so the joined sequence is invalid.
      if (!badRest.empty()) badRest.back() = 0x41;
      for (const auto& [second, valid] : {std::pair{rest, true}, std::pair{badRest, false}}) {
        Bytes wire = encoded(Opcode::text, first, false);
        const Bytes last = encoded(Opcode::continuation, second);
        wire.insert(wire.end(), last.begin(), last.end());
        const auto results = decodeAll(wire, wire.size());
        ASSERT_EQ(results.size(), 1u);
        if (valid) {
          ASSERT_TRUE(std::holds_alternative<DecodedFrame>(results[0])) << prefix << " " << split;
          EXPECT_EQ(std::get<DecodedFrame>(results[0]).payload.size(), prefix + euro.size());
        } else {
          ASSERT_TRUE(std::holds_alternative<DecodeError>(results[0])) << prefix << " " << split;
          EXPECT_EQ(std::get<DecodeError>(results[0]).closeCode, 1007);
        }
      }
    }
  }
}

TEST(FrameCodec, ReceivedCloseCodes) {
  // Codes 1000 to 1011 that may be sent, and the range 3000 to 4999, are accepted.
  for (std::uint16_t code : {1000, 1001, 1002, 1003, 1007, 1008, 1009, 1010, 1011, 3000, 4999}) {
    EXPECT_TRUE(isValidReceivedCloseCode(code)) << code;
  }
  // Rejected: codes below 1000, the reserved 1004, 1005, 1006 and 1015, the unassigned range
  // through 2999, and anything from 5000 up.
  for (std::uint16_t code : {0, 999, 1004, 1005, 1006, 1015, 1016, 2999, 5000, 65535}) {
    EXPECT_FALSE(isValidReceivedCloseCode(code)) << code;
  }
}

}  // namespace
