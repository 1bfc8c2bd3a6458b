// What the kit's vImage work shares: a guard that frees a buffer an operation made when the
// operation ends, and vImage failure codes thrown as VImageException.
#pragma once

#include <platform/vImage.h>

namespace KorveliOS {

// Frees `buffer` (made by vImageBuffer_Init and its kind, or still empty) when the scope ends.
class FreedOnExit {
 public:
  explicit FreedOnExit(platform::vImage_Buffer& buffer) noexcept : buffer_(buffer) {}
  ~FreedOnExit() { platform::vImageBuffer_Free(&buffer_); }
  FreedOnExit(const FreedOnExit&) = delete;
  FreedOnExit& operator=(const FreedOnExit&) = delete;

 private:
  platform::vImage_Buffer& buffer_;
};

inline void throwIfFailed(platform::vImage_Error code) {
  if (code != platform::kvImageNoError) throw platform::VImageException(static_cast<platform::VImageError>(code));
}

}  // namespace KorveliOS
