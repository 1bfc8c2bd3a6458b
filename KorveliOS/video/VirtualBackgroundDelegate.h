// What applies a call's virtual background: the renderer of its local preview view.
#pragma once

#include <memory>

#include <asio/awaitable.hpp>

#include <KorveliOS/VirtualBackgroundMode.h>
#include <platform/Image.h>

namespace KorveliOS {

class VirtualBackgroundDelegate {
 public:
  virtual ~VirtualBackgroundDelegate() = default;
  // Stores the mode; no image clears the background pixels; mode image with an image makes the
  // image the background (as pixels 720 high); blur with an image leaves the pixels as they are.
  virtual asio::awaitable<void> feedBackgroundImage(std::shared_ptr<platform::Image> image,
                                                    VirtualBackgroundMode mode) = 0;
  // No background pixels, mode image: the picture is shown unchanged.
  virtual asio::awaitable<void> removeBackgroundImage() = 0;
};

}  // namespace KorveliOS
