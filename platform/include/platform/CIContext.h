// Stands for the platform's Core Image context: renders a picture into a pixel buffer (a copy of
// its pixels) or into a Metal texture on a command buffer. It has a name and the
// cache-intermediates option, and keeps no state between renders.
#pragma once

#include <memory>
#include <string>

#include <platform/CGImage.h>
#include <platform/CIImage.h>
#include <platform/CVPixelBuffer.h>
#include <platform/Metal.h>
#include <platform/View.h>

namespace platform {

struct CIContextOptions {
  bool cacheIntermediates = true;  // kCIContextCacheIntermediates
  std::string name;                // kCIContextName
};

// Where a render task draws: a texture on a command buffer.
struct CIRenderDestination {
  std::shared_ptr<MTLTexture> texture;
  std::shared_ptr<MTLCommandBuffer> commandBuffer;
};

// A started render task; the work is done when it is started.
class CIRenderTask {
 public:
  void waitUntilCompleted() const noexcept {}
};

class CIContext {
 public:
  static std::shared_ptr<CIContext> make(std::shared_ptr<MTLDevice> device, CIContextOptions options) {
    return std::shared_ptr<CIContext>(new CIContext(std::move(device), std::move(options)));
  }
  const std::string& name() const noexcept { return options_.name; }
  bool cacheIntermediates() const noexcept { return options_.cacheIntermediates; }
  const std::shared_ptr<MTLDevice>& device() const noexcept { return device_; }

  // Copies the picture into `buffer` from the top-left corner; what does not fit is cut off and
  // what the picture does not cover is left as it was.
  void render(const CIImage& image, PixelBuffer& buffer) const;
  // A new BGRA pixel buffer of the picture's size with `attributes`, holding a copy of the picture
  // (its memory written once, by the copy: the picture covers all of it); none for a picture
  // without pixels, of a size no pixel buffer can have, or when there is no memory for it.
  CVPixelBufferRef createPixelBuffer(const CIImage& image, const PixelBufferAttributes& attributes) const;
  // Draws the part of the picture inside `bounds` into the texture's top-left corner, cut to the
  // texture.
  void render(const CIImage& image, MTLTexture& texture, MTLCommandBuffer* commandBuffer, Rect bounds,
              CGColorSpace colorSpace) const;
  // Draws the whole picture into the destination's texture; a destination without a texture fails
  // with the vImage error nullPointerArgument (VImageException).
  std::shared_ptr<CIRenderTask> startTask(const CIImage& image, const CIRenderDestination& destination) const;

 private:
  CIContext(std::shared_ptr<MTLDevice> device, CIContextOptions options)
      : device_(std::move(device)), options_(std::move(options)) {}
  std::shared_ptr<MTLDevice> device_;
  CIContextOptions options_;
};

using CIContextRef = std::shared_ptr<CIContext>;

}  // namespace platform
