// The drawing view of the kit's preview and remote renderers: keeps the latest picture handed to
// it and draws it, on the main actor, through a Core Image context into a Metal view pinned to the
// four edges of its host view. Also the drawing resources both renderers share.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include <platform/CIContext.h>
#include <platform/CIImage.h>
#include <platform/Logger.h>
#include <platform/MTKView.h>
#include <platform/Metal.h>
#include <platform/View.h>

namespace KorveliOS {

// The system's default Metal device, asked for once; none when the system has none.
std::shared_ptr<platform::MTLDevice> sharedMetalDevice();
// One command queue of sharedMetalDevice(), made once; none without a device.
std::shared_ptr<platform::MTLCommandQueue> sharedMetalCommandQueue();
// A new Core Image context on sharedMetalDevice() named `name`, not caching intermediates. Throws
// ZIVClientError(metalDeviceNotFound) without a device.
std::shared_ptr<platform::CIContext> makeRenderContext(const std::string& name);

class BufferMetalView final : public platform::MTKViewDelegate, public std::enable_shared_from_this<BufferMetalView> {
 public:
  // On the main actor: makes the Metal view, adds it to `view` pinned to its four edges, and
  // becomes its delegate. The host view is held weakly (it owns the renderer that owns this).
  static std::shared_ptr<BufferMetalView> make(const std::shared_ptr<platform::View>& view,
                                               std::shared_ptr<platform::MTLDevice> metalDevice,
                                               std::shared_ptr<platform::MTLCommandQueue> metalCommandQueue,
                                               std::shared_ptr<platform::CIContext> ciContext, bool scale,
                                               bool translate);
  BufferMetalView(const BufferMetalView&) = delete;
  BufferMetalView& operator=(const BufferMetalView&) = delete;

  // From any thread: stores the picture and draws it in a main-actor task.
  void render(platform::CIImageRef image);

  // The Metal view's draw request: draws the stored picture in a main-actor task.
  void drawInMTKView(platform::MTKView& view) override;
  void mtkViewDrawableSizeWillChange(platform::MTKView&, platform::Size) override {}

  // Renders one picture into one drawable on the command buffer, within `bounds`; failures are
  // logged.
  void startTask(const platform::CIImageRef& image, platform::Rect bounds, platform::Size drawableSize,
                 const std::shared_ptr<platform::CAMetalDrawable>& currentDrawable, platform::MTKView& metalView,
                 const std::shared_ptr<platform::MTLCommandBuffer>& commandBuffer, bool scale, bool translate);

  std::shared_ptr<platform::View> view() const { return view_.lock(); }
  const std::shared_ptr<platform::MTKView>& metalView() const noexcept { return metalView_; }
  const std::shared_ptr<platform::MTLDevice>& metalDevice() const noexcept { return metalDevice_; }
  const std::shared_ptr<platform::CIContext>& ciContext() const noexcept { return ciContext_; }
  bool scale() const noexcept { return scale_; }
  bool translate() const noexcept { return translate_; }

  platform::CIImageRef processedImage() const;
  // The renderers clear it when their view is removed or their preview stops.
  void setProcessedImage(platform::CIImageRef image);

 private:
  BufferMetalView(const std::shared_ptr<platform::View>& view, std::shared_ptr<platform::MTLDevice> metalDevice,
                  std::shared_ptr<platform::MTLCommandQueue> metalCommandQueue,
                  std::shared_ptr<platform::CIContext> ciContext, bool scale, bool translate);
  // The bodies of the two main-actor tasks.
  void storeAndDraw(platform::CIImageRef image);
  void drawStored(const std::shared_ptr<platform::MTKView>& metalView);
  void pinMetalView();

  std::weak_ptr<platform::View> view_;
  std::shared_ptr<platform::MTLDevice> metalDevice_;
  std::shared_ptr<platform::MTKView> metalView_;
  std::shared_ptr<platform::MTLCommandQueue> metalCommandQueue_;
  std::shared_ptr<platform::CIContext> ciContext_;
  mutable std::mutex mutex_;
  platform::CIImageRef processedImage_;
  bool scale_;
  bool translate_;
  platform::Logger logger_;
};

}  // namespace KorveliOS
