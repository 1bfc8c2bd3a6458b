// The memory of pictures (pixel buffers, vImage buffers, images, textures) is recycled, as the
// platform recycles the surfaces behind its pixel buffers: a block given back is kept for the
// next picture of the same size instead of going back to the system, which would have to map and
// clear its pages again for every frame.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include <platform/Image.h>

namespace platform::detail {

// A block of `size` bytes; its contents are undefined unless `zeroed`.
std::vector<std::uint8_t> takePixelMemory(std::size_t size, bool zeroed);
// Keeps `block` for a later take (a few blocks per size, a bounded total), or frees it.
void givePixelMemory(std::vector<std::uint8_t>&& block) noexcept;

// A BGRA pixel buffer of `width` x `height` (both positive) on recycled memory, given back when
// the last reference goes; its bytes are undefined unless `zeroed`. Throws std::bad_alloc.
std::shared_ptr<PixelBuffer> recycledPixelBuffer(int width, int height, bool zeroed,
                                                 const PixelBufferAttributes& attributes = {});

// The same for raw blocks handed out by pointer (vImage buffers).
void* takePixelBlock(std::size_t size);
void givePixelBlock(void* data) noexcept;
// The block of `size` bytes lent at `data` taken back as memory of its own (it is no longer lent:
// giving it back later does nothing); empty, and the block left as it was, for an address that
// was not lent or a block of another size.
std::vector<std::uint8_t> adoptPixelBlock(void* data, std::size_t size) noexcept;

}  // namespace platform::detail
