#include "PixelMemory.h"

#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>

namespace platform::detail {

namespace {

// Blocks smaller than this come and go through the allocator as usual.
constexpr std::size_t kSmallestKept = 64 * 1024;
// The preview path holds about ten pictures of a frame's size at once at its busiest.
constexpr std::size_t kKeptPerSize = 12;
constexpr std::size_t kMostKeptBytes = std::size_t{192} << 20;

struct Pool {
  std::mutex mutex;
  std::map<std::size_t, std::vector<std::vector<std::uint8_t>>> kept;
  std::size_t keptBytes = 0;
  std::unordered_map<const void*, std::vector<std::uint8_t>> lent;  // raw blocks by address
};

Pool& pool() {
  static Pool* const shared = new Pool();  // never destroyed: pictures may go after static destruction
  return *shared;
}

}  // namespace

std::vector<std::uint8_t> takePixelMemory(std::size_t size, bool zeroed) {
  std::vector<std::uint8_t> block;
  if (size >= kSmallestKept) {
    Pool& p = pool();
    std::lock_guard lock(p.mutex);
    const auto found = p.kept.find(size);
    if (found != p.kept.end() && !found->second.empty()) {
      block = std::move(found->second.back());
      found->second.pop_back();
      p.keptBytes -= size;
    }
  }
  if (block.size() != size) {
    block.clear();
    block.resize(size);  // cleared by the allocation
    return block;
  }
  if (zeroed) std::memset(block.data(), 0, size);
  return block;
}

void givePixelMemory(std::vector<std::uint8_t>&& block) noexcept {
  const std::size_t size = block.size();
  if (size < kSmallestKept || block.capacity() != size) return;
  Pool& p = pool();
  std::lock_guard lock(p.mutex);
  auto& blocks = p.kept[size];
  if (blocks.size() >= kKeptPerSize || p.keptBytes + size > kMostKeptBytes) return;
  try {
    blocks.push_back(std::move(block));
    p.keptBytes += size;
  } catch (...) {
    // Not kept: freed with `block`.
  }
}

void* takePixelBlock(std::size_t size) {
  try {
    std::vector<std::uint8_t> block = takePixelMemory(size, false);
    void* data = block.data();
    Pool& p = pool();
    std::lock_guard lock(p.mutex);
    p.lent.emplace(data, std::move(block));
    return data;
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

namespace {

// The block lent at `data`, no longer lent; empty when none is, or when `size` is given and the
// block has another.
std::vector<std::uint8_t> takeBackLent(void* data, std::optional<std::size_t> size) noexcept {
  std::vector<std::uint8_t> block;
  if (data == nullptr) return block;
  Pool& p = pool();
  std::lock_guard lock(p.mutex);
  const auto found = p.lent.find(data);
  if (found == p.lent.end() || (size && found->second.size() != *size)) return block;
  block = std::move(found->second);
  p.lent.erase(found);
  return block;
}

}  // namespace

std::vector<std::uint8_t> adoptPixelBlock(void* data, std::size_t size) noexcept { return takeBackLent(data, size); }

void givePixelBlock(void* data) noexcept { givePixelMemory(takeBackLent(data, std::nullopt)); }

}  // namespace platform::detail

namespace platform::detail {

std::shared_ptr<PixelBuffer> recycledPixelBuffer(int width, int height, bool zeroed,
                                                 const PixelBufferAttributes& attributes) {
  auto pixels = takePixelMemory(static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 4, zeroed);
  return std::shared_ptr<PixelBuffer>(
      new PixelBuffer{width, height, std::move(pixels), kCVPixelFormatType_32BGRA, attributes},
      [](PixelBuffer* done) {
        givePixelMemory(std::move(done->bgra));
        delete done;
      });
}

}  // namespace platform::detail
