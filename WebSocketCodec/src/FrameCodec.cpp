#include <WebSocketCodec/FrameCodec.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <stdexcept>

#include <openssl/rand.h>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace WebSocketCodec {

std::size_t frameHeaderSize(std::uint64_t payloadLength, bool masked) noexcept {
  std::size_t size = 2;
  if (payloadLength > 0xFFFF) {
    size += 8;
  } else if (payloadLength > 125) {
    size += 2;
  }
  return masked ? size + 4 : size;
}

namespace {

// Sixteen bytes as one vector register; GCC turns the XOR into one SIMD instruction.
using Block = std::uint64_t __attribute__((vector_size(16)));

// Thirty-two bytes: one AVX2 register where the processor has it, two SSE2 registers otherwise.
using WideBlock = std::uint64_t __attribute__((vector_size(32)));
constexpr std::uint64_t highBits = 0x8080808080808080ULL;

// Sixty-four bytes: one AVX-512 register, used where the processor has it (see below).
using FullBlock = std::uint64_t __attribute__((vector_size(64)));

// Four blocks one after the other, read from `source` or written to `target`.
template <class Vector>
__attribute__((always_inline)) inline void loadFour(const std::uint8_t* source, Vector& a, Vector& b, Vector& c,
                                                    Vector& d) noexcept {
  std::memcpy(&a, source, sizeof(Vector));
  std::memcpy(&b, source + sizeof(Vector), sizeof(Vector));
  std::memcpy(&c, source + 2 * sizeof(Vector), sizeof(Vector));
  std::memcpy(&d, source + 3 * sizeof(Vector), sizeof(Vector));
}

template <class Vector>
__attribute__((always_inline)) inline void storeFour(std::uint8_t* target, const Vector& a, const Vector& b,
                                                     const Vector& c, const Vector& d) noexcept {
  std::memcpy(target, &a, sizeof(Vector));
  std::memcpy(target + sizeof(Vector), &b, sizeof(Vector));
  std::memcpy(target + 2 * sizeof(Vector), &c, sizeof(Vector));
  std::memcpy(target + 3 * sizeof(Vector), &d, sizeof(Vector));
}

// XORs whole blocks (`Vector`: 16, 32 or 64 bytes) of `source` with the repeated key into
// `target`, four at a time while it can; returns the bytes done (a multiple of the block, so the
// key lines up with the next byte again). Used inline with 16-byte blocks for short payloads, and
// compiled below with wider blocks for each instruction set.
template <class Vector>
__attribute__((always_inline)) inline std::size_t maskBlocks(std::uint8_t* target, const std::uint8_t* source,
                                                              std::size_t size, std::uint64_t key64) noexcept {
  constexpr std::size_t width = sizeof(Vector);
  Vector mask;
  for (std::size_t k = 0; k < width / 8; ++k) mask[k] = key64;
  std::size_t i = 0;
  for (; i + 4 * width <= size; i += 4 * width) {
    Vector a, b, c, d;
    loadFour(source + i, a, b, c, d);
    a ^= mask;
    b ^= mask;
    c ^= mask;
    d ^= mask;
    storeFour(target + i, a, b, c, d);
  }
  for (; i + width <= size; i += width) {
    Vector a;
    std::memcpy(&a, source + i, width);
    a ^= mask;
    std::memcpy(target + i, &a, width);
  }
  return i;
}

// Not inlined: its 32-byte vectors in base registers would make every caller align its stack.
__attribute__((noinline)) std::size_t maskBlocksBase(std::uint8_t* target, const std::uint8_t* source,
                                                     std::size_t size, std::uint64_t key64) noexcept {
  return maskBlocks<WideBlock>(target, source, size, key64);
}

// Copies `size` bytes (at least one block) from `source` to `target` (not overlapping) in blocks of
// `Vector`, the last one overlapping the one before; returns whether all of them are ASCII. Short
// runs use 16-byte blocks inline; long ones 32-byte blocks, compiled twice below like maskBlocks.
template <class Vector>
__attribute__((always_inline)) inline bool copyAsciiBlocks(std::uint8_t* target, const std::uint8_t* source,
                                                           std::size_t size) noexcept {
  constexpr std::size_t width = sizeof(Vector);
  Vector any{};
  std::size_t i = 0;
  for (; i + 4 * width <= size; i += 4 * width) {
    Vector a, b, c, d;
    loadFour(source + i, a, b, c, d);
    storeFour(target + i, a, b, c, d);
    any |= (a | b) | (c | d);
  }
  for (; i + width <= size; i += width) {
    Vector a;
    std::memcpy(&a, source + i, width);
    std::memcpy(target + i, &a, width);
    any |= a;
  }
  if (i < size) {
    Vector a;
    std::memcpy(&a, source + size - width, width);
    std::memcpy(target + size - width, &a, width);
    any |= a;
  }
  any &= highBits;
  std::uint64_t lanes = 0;
  for (std::size_t k = 0; k < width / 8; ++k) lanes |= any[k];
  return lanes == 0;
}

__attribute__((noinline)) bool copyAsciiBlocksBase(std::uint8_t* target, const std::uint8_t* source,
                                                   std::size_t size) noexcept {
  return copyAsciiBlocks<WideBlock>(target, source, size);
}

// The last bytes (fewer than 32), the key starting at its first byte.
void maskTail(std::uint8_t* target, const std::uint8_t* source, std::size_t size, std::uint64_t key64) noexcept {
  std::size_t i = 0;
  if (i + 16 <= size) {
    const Block mask = {key64, key64};
    Block a;
    std::memcpy(&a, source, 16);
    a ^= mask;
    std::memcpy(target, &a, 16);
    i += 16;
  }
  if (i + 8 <= size) {
    std::uint64_t word = 0;
    std::memcpy(&word, source + i, 8);
    word ^= key64;
    std::memcpy(target + i, &word, 8);
    i += 8;
  }
  if (i + 4 <= size) {
    std::uint32_t word = 0;
    std::memcpy(&word, source + i, 4);
    word ^= static_cast<std::uint32_t>(key64);
    std::memcpy(target + i, &word, 4);
    i += 4;
  }
  for (; i < size; ++i) target[i] = source[i] ^ static_cast<std::uint8_t>(key64 >> (8 * (i % 4)));
}

#if defined(__x86_64__)
__attribute__((target("avx2"))) std::size_t maskBlocksAvx2(std::uint8_t* target, const std::uint8_t* source,
                                                           std::size_t size, std::uint64_t key64) noexcept {
  return maskBlocks<WideBlock>(target, source, size, key64);
}

// Whole 32-byte blocks, as the other sets do: 64-byte blocks, then at most one of 32.
__attribute__((target("avx512f"))) std::size_t maskBlocksAvx512(std::uint8_t* target, const std::uint8_t* source,
                                                                std::size_t size, std::uint64_t key64) noexcept {
  const std::size_t done = maskBlocks<FullBlock>(target, source, size, key64);
  return done + maskBlocks<WideBlock>(target + done, source + done, size - done, key64);
}

__attribute__((target("avx2"))) bool copyAsciiBlocksAvx2(std::uint8_t* target, const std::uint8_t* source,
                                                          std::size_t size) noexcept {
  return copyAsciiBlocks<WideBlock>(target, source, size);
}

// Whole blocks of ASCII at the start of `data`, in bytes: stops at the block holding the first
// byte with its high bit set.
__attribute__((target("avx2"))) std::size_t asciiBlocksAvx2(const std::uint8_t* data, std::size_t size) noexcept {
  const __m256i high = _mm256_set1_epi8(static_cast<char>(0x80));
  const auto* blocks = reinterpret_cast<const __m256i*>(data);
  std::size_t i = 0;
  for (; i + 128 <= size; i += 128) {
    const __m256i* p = blocks + i / 32;
    const __m256i any = _mm256_or_si256(_mm256_or_si256(_mm256_loadu_si256(p), _mm256_loadu_si256(p + 1)),
                                        _mm256_or_si256(_mm256_loadu_si256(p + 2), _mm256_loadu_si256(p + 3)));
    if (!_mm256_testz_si256(any, high)) break;
  }
  for (; i + 32 <= size; i += 32) {
    if (!_mm256_testz_si256(_mm256_loadu_si256(blocks + i / 32), high)) break;
  }
  return i;
}

std::size_t asciiBlocksSse2(const std::uint8_t* data, std::size_t size) noexcept {
  const auto load = [data](std::size_t at) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + at)); };
  std::size_t i = 0;
  for (; i + 64 <= size; i += 64) {
    const __m128i any = _mm_or_si128(_mm_or_si128(load(i), load(i + 16)), _mm_or_si128(load(i + 32), load(i + 48)));
    if (_mm_movemask_epi8(any) != 0) break;
  }
  for (; i + 16 <= size; i += 16) {
    if (_mm_movemask_epi8(load(i)) != 0) break;
  }
  return i;
}

// The one choice of instruction set for the long loops, made once when the library loads: AVX-512
// for masking on processors that run it at full speed (those with its later byte instructions;
// the first ones slow their clock down for it), else AVX2 where the processor has it, else SSE2
// (the base of x86-64).
enum class VectorSet { base, avx2, avx512 };
const VectorSet vectorSet = [] {
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512vbmi2")) return VectorSet::avx512;
  return __builtin_cpu_supports("avx2") ? VectorSet::avx2 : VectorSet::base;
}();
#endif

// Below this many bytes the loops run inline in 16-byte registers of the base instruction set: a
// call to the wide loop and its register set-up cost more than they save on so few blocks.
constexpr std::size_t wideFrom = 256;

// Whole blocks masked (see maskBlocks): of 16 bytes for short payloads, of 32 with the
// instruction set chosen at load otherwise.
std::size_t maskWide(std::uint8_t* target, const std::uint8_t* source, std::size_t size, std::uint64_t key64) noexcept {
  if (size < wideFrom) return maskBlocks<Block>(target, source, size, key64);
#if defined(__x86_64__)
  if (vectorSet == VectorSet::avx512) return maskBlocksAvx512(target, source, size, key64);
  if (vectorSet == VectorSet::avx2) return maskBlocksAvx2(target, source, size, key64);
#endif
  return maskBlocksBase(target, source, size, key64);
}

// The length of the run of ASCII bytes `data` starts with.
std::size_t asciiPrefix(const std::uint8_t* data, std::size_t size) noexcept {
  std::size_t i = 0;
  if (size < wideFrom) {
    // 32 bytes at a time in two base registers, inline.
    for (; i + 32 <= size; i += 32) {
      Block a, b;
      std::memcpy(&a, data + i, 16);
      std::memcpy(&b, data + i + 16, 16);
      const Block any = (a | b) & highBits;
      if ((any[0] | any[1]) != 0) break;
    }
    // Fewer than 32 bytes left: the 16 after `i` and the last 16 (overlapping what was checked)
    // together, when all of them are ASCII; otherwise the exact length is found below.
    if (i + 32 > size && size >= 16) {
      Block a, b;
      std::memcpy(&a, data + std::min(i, size - 16), 16);
      std::memcpy(&b, data + size - 16, 16);
      const Block any = (a | b) & highBits;
      if ((any[0] | any[1]) == 0) return size;
    }
  } else {
#if defined(__x86_64__)
    i = vectorSet != VectorSet::base ? asciiBlocksAvx2(data, size) : asciiBlocksSse2(data, size);
#endif
  }
  for (; i + 8 <= size; i += 8) {
    std::uint64_t word = 0;
    std::memcpy(&word, data + i, 8);
    if ((word & highBits) != 0) break;
  }
  while (i < size && data[i] < 0x80) ++i;
  return i;
}

// Copies `size` bytes (one to two words) as the first and the last word; returns their bits ORed.
template <class Word>
std::uint64_t copyEnds(std::uint8_t* target, const std::uint8_t* source, std::size_t size) noexcept {
  Word first = 0;
  Word last = 0;
  std::memcpy(&first, source, sizeof(Word));
  std::memcpy(&last, source + size - sizeof(Word), sizeof(Word));
  std::memcpy(target, &first, sizeof(Word));
  std::memcpy(target + size - sizeof(Word), &last, sizeof(Word));
  return first | last;
}

// Copies `size` bytes from `source` to `target` (not overlapping); returns whether all of them are
// ASCII. Short runs are copied inline in base registers, the last block overlapping the one
// before.
bool copyAscii(std::uint8_t* target, const std::uint8_t* source, std::size_t size) noexcept {
  if (size >= wideFrom) {
#if defined(__x86_64__)
    // AVX2 also where AVX-512 is chosen: wider blocks do not copy faster here.
    if (vectorSet != VectorSet::base) return copyAsciiBlocksAvx2(target, source, size);
#endif
    return copyAsciiBlocksBase(target, source, size);
  }
  if (size >= 16) return copyAsciiBlocks<Block>(target, source, size);
  std::uint64_t any = 0;
  if (size >= 8) {
    any = copyEnds<std::uint64_t>(target, source, size);
  } else if (size >= 4) {
    any = copyEnds<std::uint32_t>(target, source, size);
  } else {
    for (std::size_t i = 0; i < size; ++i) {
      target[i] = source[i];
      any |= source[i];
    }
  }
  return (any & highBits) == 0;
}

// The payload length and mask bit of a frame header, written at `p`; returns the end.
std::uint8_t* writeHeader(std::uint8_t* p, Opcode opcode, bool fin, std::uint64_t length, bool masked) noexcept {
  *p++ = static_cast<std::uint8_t>((fin ? 0x80 : 0x00) | static_cast<std::uint8_t>(opcode));
  const std::uint8_t maskBit = masked ? 0x80 : 0x00;
  if (length > 0xFFFF) {
    *p++ = maskBit | 127;
    for (int shift = 56; shift >= 0; shift -= 8) *p++ = static_cast<std::uint8_t>(length >> shift);
  } else if (length > 125) {
    *p++ = maskBit | 126;
    *p++ = static_cast<std::uint8_t>(length >> 8);
    *p++ = static_cast<std::uint8_t>(length);
  } else {
    *p++ = static_cast<std::uint8_t>(maskBit | length);
  }
  return p;
}

// Writes the whole frame at `out`, which has room for it.
void writeFrame(std::uint8_t* out, Opcode opcode, bool fin, std::span<const std::uint8_t> payload,
                const std::optional<MaskingKey>& key) noexcept {
  std::uint8_t* p = writeHeader(out, opcode, fin, payload.size(), key.has_value());
  if (key) {
    std::memcpy(p, key->data(), 4);
    p += 4;
    if (!payload.empty()) maskCopy(p, payload.data(), payload.size(), *key);
  } else if (!payload.empty()) {
    std::memcpy(p, payload.data(), payload.size());
  }
}

}  // namespace

void maskCopy(std::uint8_t* target, const std::uint8_t* source, std::size_t size, const MaskingKey& key) noexcept {
  // The key repeated over a register, built in registers (byte stores read back as a vector
  // would stall the loads).
  std::uint32_t key32 = 0;
  std::memcpy(&key32, key.data(), 4);
  const std::uint64_t key64 = key32 * 0x0000000100000001ULL;
  std::size_t done = maskWide(target, source, size, key64);
  if (done < size && size >= 16 && target != source) {
    // The last bytes in at most two 16-byte blocks, the last one overlapping bytes already written
    // (which it writes again the same), with the key turned to start at its first byte.
    if (size - done > 16) {
      maskTail(target + done, source + done, 16, key64);
      done += 16;
    }
    const std::size_t last = size - 16;
    maskTail(target + last, source + last, 16, std::rotr(key64, static_cast<int>(8 * (last % 4))));
    return;
  }
  maskTail(target + done, source + done, size - done, key64);
}

void applyMask(std::uint8_t* data, std::size_t size, const MaskingKey& key, std::size_t keyOffset) noexcept {
  const MaskingKey rotated{key[keyOffset % 4], key[(keyOffset + 1) % 4], key[(keyOffset + 2) % 4],
                           key[(keyOffset + 3) % 4]};
  maskCopy(data, data, size, rotated);
}

namespace {

// Storage of frames already written, kept by the thread for its next frames: a few buffers, each
// and all together bounded, so that an occasional large send does not pin its memory. Plain data
// without a destructor, so that a frame finds its thread's pool with one look-up and no guard;
// the buffers it keeps are freed when the thread ends (see `end`).
class FrameStoragePool {
 public:
  static constexpr std::size_t slotCount = 4;
  static constexpr std::size_t maxRetainedBytes = std::size_t{4} << 20;

  // Storage of at least `size` bytes: a kept buffer that is large enough, or a new one.
  std::unique_ptr<std::uint8_t[]> take(std::size_t size, std::size_t& capacity) {
    std::size_t best = count_;
    for (std::size_t k = 0; k < count_; ++k) {
      if (slots_[k].capacity >= size && (best == count_ || slots_[k].capacity < slots_[best].capacity)) best = k;
    }
    if (best == count_) {
      capacity = size;
      return std::make_unique_for_overwrite<std::uint8_t[]>(size);
    }
    std::unique_ptr<std::uint8_t[]> storage(slots_[best].storage);
    capacity = slots_[best].capacity;
    retained_ -= capacity;
    slots_[best] = slots_[--count_];
    return storage;
  }

  void give(std::unique_ptr<std::uint8_t[]> storage, std::size_t capacity) noexcept {
    if (ended_ || count_ == slotCount || retained_ + capacity > maxRetainedBytes) return;  // freed here
    if (!endArranged_) arrangeEnd();
    slots_[count_++] = Slot{storage.release(), capacity};
    retained_ += capacity;
  }

  // The thread ends: the kept buffers are freed, and so is the storage of frames dropped later.
  void end() noexcept {
    for (std::size_t k = 0; k < count_; ++k) delete[] slots_[k].storage;
    count_ = retained_ = 0;
    ended_ = true;
  }

 private:
  void arrangeEnd() noexcept;

  struct Slot {
    std::uint8_t* storage = nullptr;  // owned
    std::size_t capacity = 0;
  };
  std::array<Slot, slotCount> slots_{};
  std::size_t count_ = 0;
  std::size_t retained_ = 0;
  bool endArranged_ = false;
  bool ended_ = false;
};

thread_local FrameStoragePool framePool;

// Ends the thread's pool when the thread ends.
struct FrameStoragePoolEnd {
  ~FrameStoragePoolEnd() { framePool.end(); }
};

void FrameStoragePool::arrangeEnd() noexcept {
  // Registered with the thread's end when first passed.
  [[maybe_unused]] thread_local FrameStoragePoolEnd poolEnd;
  endArranged_ = true;
}

}  // namespace

void FrameBuffer::takeStorage() { heap_ = framePool.take(size_, capacity_); }

FrameBuffer& FrameBuffer::operator=(FrameBuffer&& other) noexcept {
  if (this != &other) {
    release();
    size_ = other.size_;
    capacity_ = other.capacity_;
    heap_ = std::move(other.heap_);
    if (!heap_) std::copy_n(other.inline_, size_, inline_);
    other.size_ = other.capacity_ = 0;
  }
  return *this;
}

void FrameBuffer::release() noexcept {
  if (heap_) framePool.give(std::move(heap_), capacity_);
  capacity_ = 0;
}

FrameBuffer encodeFrame(Opcode opcode, bool fin, std::span<const std::uint8_t> payload,
                        const std::optional<MaskingKey>& key) {
  FrameBuffer frame(frameHeaderSize(payload.size(), key.has_value()) + payload.size());
  writeFrame(frame.data(), opcode, fin, payload, key);
  return frame;
}

void encodeFrame(Bytes& out, Opcode opcode, bool fin, std::span<const std::uint8_t> payload,
                 const std::optional<MaskingKey>& key) {
  const std::size_t start = out.size();
  out.resize(start + frameHeaderSize(payload.size(), key.has_value()) + payload.size());
  writeFrame(out.data() + start, opcode, fin, payload, key);
}

Bytes closePayload(std::uint16_t code) {
  return Bytes{static_cast<std::uint8_t>(code >> 8), static_cast<std::uint8_t>(code & 0xFF)};
}

bool isValidUtf8(std::span<const std::uint8_t> data) noexcept {
  const std::size_t n = data.size();
  // Most texts are all ASCII: passed over in wide blocks, the exact check only from the first
  // byte that is not.
  std::size_t i = asciiPrefix(data.data(), n);
  while (i < n) {
    // Skip ASCII 64 bytes (four vector registers ORed together), then eight bytes, at a time.
    if (i + 64 <= n) {
      Block a, b, c, d;
      std::memcpy(&a, data.data() + i, 16);
      std::memcpy(&b, data.data() + i + 16, 16);
      std::memcpy(&c, data.data() + i + 32, 16);
      std::memcpy(&d, data.data() + i + 48, 16);
      const Block any = (a | b | c | d) & 0x8080808080808080ULL;
      if ((any[0] | any[1]) == 0) {
        i += 64;
        continue;
      }
    }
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
    if (i + extra >= n) return false;
    const std::uint8_t second = data[i + 1];
    if (second < low || second > high) return false;
    for (std::size_t k = 2; k <= extra; ++k) {
      if ((data[i + k] & 0xC0) != 0x80) return false;
    }
    i += extra + 1;
  }
  return true;
}

namespace {

// Texts longer than this are checked and copied a block at a time.
constexpr std::size_t textBlock = std::size_t{16} << 10;

// Copies `size` bytes of text from `data` to `target` (not overlapping); returns whether they are
// well-formed UTF-8. ASCII is checked as it is copied, a block at a time; from the first block
// that holds another byte, the rest is copied and checked exactly, starting while that block is
// still in the processor's nearest cache.
bool copyValidText(std::uint8_t* target, const std::uint8_t* data, std::size_t size) noexcept {
  for (std::size_t done = 0; done < size;) {
    const std::size_t block = std::min(textBlock, size - done);
    if (!copyAscii(target + done, data + done, block)) {
      // The block starts a character, as everything before it was ASCII.
      std::memcpy(target + done + block, data + done + block, size - done - block);
      return isValidUtf8({target + done, size - done});
    }
    done += block;
  }
  return true;
}

}  // namespace

bool isValidReceivedCloseCode(std::uint16_t code) noexcept {
  if (code >= 3000 && code <= 4999) return true;
  switch (code) {
    case 1000: case 1001: case 1002: case 1003: case 1007: case 1008: case 1009: case 1010:
    case 1011: case 1012: case 1013: case 1014:
      return true;
    default:
      return false;
  }
}

bool FramePayload::assignText(const std::uint8_t* data, std::size_t size) {
  text_.clear();
#if defined(__cpp_lib_string_resize_and_overwrite)
  // Copied straight into the text's storage, which is not filled first.
  bool valid = false;
  text_.resize_and_overwrite(size, [&](char* target, std::size_t) noexcept {
    valid = copyValidText(reinterpret_cast<std::uint8_t*>(target), data, size);
    return valid ? size : 0;
  });
  return valid;
#else
  text_.resize(size);  // filled first where the standard library cannot leave it unfilled
  if (copyValidText(reinterpret_cast<std::uint8_t*>(text_.data()), data, size)) return true;
  text_.clear();
  return false;
#endif
}

std::uint8_t MaskingKeySource::nextByte() {
  for (;;) {
    if (used_ == pool_.size()) {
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
  MaskingKey key{};
  if (pool_.size() - used_ >= key.size()) {
    // Four bytes at once unless one of them is 255 (drawn again, byte by byte).
    std::uint32_t word = 0;
    std::memcpy(&word, pool_.data() + used_, key.size());
    const std::uint32_t inverted = ~word;  // a byte of 255 becomes a byte of 0
    if (((inverted - 0x01010101u) & ~inverted & 0x80808080u) == 0) {
      std::memcpy(key.data(), &word, key.size());
      used_ += key.size();
      return key;
    }
  }
  for (auto& byte : key) byte = nextByte();
  return key;
}

FrameDecoder::FrameDecoder(bool expectMasked, std::size_t maxMessageSize)
    : expectMasked_(expectMasked), maxMessageSize_(maxMessageSize) {}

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

void FrameDecoder::commit(std::size_t size) noexcept { end_ += std::min(size, buffer_.size() - end_); }

void FrameDecoder::feed(std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) return;
  auto room = prepare(bytes.size());
  std::memcpy(room.data(), bytes.data(), bytes.size());
  commit(bytes.size());
}

DecodeError FrameDecoder::fail(std::uint16_t code, std::string reason) {
  failure_ = DecodeError{code, std::move(reason)};
  message_ = FramePayload{};
  return *failure_;
}

FrameDecoder::Result FrameDecoder::next() {
  // Built where the caller receives it: a text is copied once, into its final place.
  Result result;
  decodeNext(result);
  return result;
}

void FrameDecoder::decodeNext(Result& result) {
  if (failure_) {
    result = *failure_;
    return;
  }
  for (;;) {
    const std::size_t available = end_ - start_;
    if (available < 2) return;
    const std::uint8_t* p = buffer_.data() + start_;
    const bool fin = (p[0] & 0x80) != 0;
    const std::uint8_t reserved = p[0] & 0x70;
    const std::uint8_t rawOpcode = p[0] & 0x0F;
    const bool masked = (p[1] & 0x80) != 0;
    const std::uint8_t length7 = p[1] & 0x7F;

    if (reserved != 0) {
      result = fail(1002, "A frame has reserved bits set");
      return;
    }
    switch (rawOpcode) {
      case 0x0: case 0x1: case 0x2: case 0x8: case 0x9: case 0xA:
        break;
      default:
        result = fail(1002, "A frame has a reserved opcode");
        return;
    }
    const auto opcode = static_cast<Opcode>(rawOpcode);
    if (masked != expectMasked_) {
      result = fail(1002,
                    expectMasked_ ? "A frame from the client is not masked" : "A frame from the server is masked");
      return;
    }
    std::size_t header = 2;
    if (length7 == 126) header += 2;
    if (length7 == 127) header += 8;
    if (masked) header += 4;
    if (available < header) return;

    std::uint64_t length = length7;
    if (length7 == 126) {
      length = (std::uint64_t{p[2]} << 8) | p[3];
    } else if (length7 == 127) {
      length = 0;
      for (int k = 0; k < 8; ++k) length = (length << 8) | p[2 + k];
      if ((length >> 63) != 0) {
        result = fail(1002, "A frame length has its most significant bit set");
        return;
      }
    }

    if (isControl(opcode)) {
      if (!fin) {
        result = fail(1002, "A control frame is fragmented");
        return;
      }
      if (length > maxControlPayload) {
        result = fail(1002, "A control frame carries more than 125 bytes");
        return;
      }
    } else if (opcode == Opcode::continuation) {
      if (!inMessage_) {
        result = fail(1002, "A continuation frame has no message to continue");
        return;
      }
    } else if (inMessage_) {
      result = fail(1002, "A new message began inside a fragmented message");
      return;
    }
    if (!isControl(opcode)) {
      const std::uint64_t already = inMessage_ ? message_.size() : 0;
      if (length > maxMessageSize_ || already + length > maxMessageSize_) {
        result = fail(1009, "A message is larger than the limit");
        return;
      }
    }
    if (available - header < length) return;

    MaskingKey key{};
    if (masked) std::memcpy(key.data(), p + header - 4, 4);
    // Unmasked and checked where it lies in the buffer; copied out once, into its final form.
    std::uint8_t* payload = buffer_.data() + start_ + header;
    const auto size = static_cast<std::size_t>(length);
    if (masked) applyMask(payload, size, key);
    start_ += header + size;
    if (start_ == end_) start_ = end_ = 0;

    if (isControl(opcode) || (fin && opcode != Opcode::continuation)) {
      auto& frame = result.emplace<DecodedFrame>();
      frame.opcode = opcode;
      if (opcode != Opcode::text) {
        frame.payload = FramePayload(payload, size);
      } else if (!frame.payload.assignText(payload, size)) {
        result = fail(1007, "A text message is not valid UTF-8");
      }
      return;
    }
    if (opcode != Opcode::continuation) {
      inMessage_ = true;
      messageOpcode_ = opcode;
      message_ = FramePayload{};
    }
    message_.append(payload, size);
    if (fin) {
      inMessage_ = false;
      if (messageOpcode_ == Opcode::text && !isValidUtf8(message_)) {
        result = fail(1007, "A text message is not valid UTF-8");
        return;
      }
      auto& frame = result.emplace<DecodedFrame>();
      frame.opcode = messageOpcode_;
      frame.payload = std::move(message_);
      message_ = FramePayload{};
      return;
    }
  }
}

}  // namespace WebSocketCodec
