// The call's views, camera and background: the application's views and the kit's buffer views,
// the preview's mirroring and camera, the virtual background, and the local audio and video.
#include "calls/ZIVClientCallImpl.h"

#include <chrono>
#include <utility>

#include <platform/Application.h>
#include <QORHelpers/InterfaceHelpers.h>

#include "media/SDPHelper.h"
#include "runtime/Locked.h"
#include "runtime/OnMainActor.h"
#include "runtime/WaitOnClock.h"
#include "video/PreviewBufferView.h"
#include "video/SampleBufferView.h"

namespace KorveliOS {
namespace {

using Impl = ZIVClientCall::Impl;

// How long captureSession() waits for the preview view's renderer, and how often it looks.
constexpr std::chrono::milliseconds kRendererWait{5000};
// With a 5000 ms limit and 10 ms steps, the renderer is looked for up to about 500 times.
constexpr std::chrono::milliseconds kRendererWaitInterval{10};

// Has the application window's geometry re-evaluated, on the main actor, before a view is shown.
asio::awaitable<void> geometryUpdate() {
  // The work runs on the main actor, and the caller waits for it to finish.
  auto update = onMainActor([] { QORHelpers::qorGeometryUpdate(platform::Application::shared()); });
  co_await std::move(update);
}

}  // namespace

std::shared_ptr<platform::View> Impl::remoteView() const { return lockedRead(mutex_, remoteView_); }

void Impl::setRemoteView(std::shared_ptr<platform::View> view, bool handOver) {
  {
    std::lock_guard lock(mutex_);
    remoteView_ = view;
  }
  // Without a hand-over, or with a null view, the view is only stored.
  if (!handOver || !view) return;
  // The geometry is updated before the view is attached, in a task that holds the call.
  startCallTask(owner_.weak_from_this(), logger_, [view](std::shared_ptr<ZIVClientCall> call) -> asio::awaitable<void> {
    const auto handler = Impl::of(*call).sdpHandler_;
    co_await geometryUpdate();
    if (handler) co_await handler->attachRemoteView(view);
  });
}

// --- Views, camera and local media

asio::awaitable<void> Impl::attachPreviewView(std::shared_ptr<platform::View> view) {
  auto call = owner();
  co_await geometryUpdate();
  if (sdpHandler_ && view) co_await sdpHandler_->attachLocalView(std::move(view));
}

asio::awaitable<void> Impl::setPreviewViewMirrored(bool mirrored) {
  auto call = owner();
  logger_.info(std::string("Preview mirroring for call ") + (mirrored ? "enabled" : "disabled") + " " +
               callIdValue());
  if (sdpHandler_) co_await sdpHandler_->setPreviewMirrored(mirrored);
}

asio::awaitable<void> Impl::setCamera(platform::CaptureDevicePosition position) {
  auto call = owner();
  const bool allowed = SDPHelper::isCameraAvailable();
  // This logs the camera position held before this call.
  logger_.info("ZIVClientCall setCamera " + std::to_string(static_cast<std::int64_t>(camera_)));
  if (!allowed) {
    logger_.info("Camera not available so not setting camera");
    co_return;
  }
  // The position is stored only when the camera is available, and before the handler is told.
  camera_ = position;
  if (sdpHandler_) co_await sdpHandler_->setCamera(position);
}

asio::awaitable<std::shared_ptr<platform::View>> Impl::remoteBufferView() {
  auto call = owner();
  const auto handler = sdpHandler_;
  if (!handler) co_return nullptr;
  // The view is made and registered with the handler on the main actor; the handler is then told
  // about it from this task.
  auto make = onMainActor([handler] {
    auto made = SampleBufferView::make();
    handler->setSampleBufferView(made);
    return made;
  });
  auto view = co_await std::move(make);
  co_await handler->remoteBufferView(view);
  co_return view;
}

asio::awaitable<std::shared_ptr<platform::View>> Impl::localBufferView() {
  auto call = owner();
  const auto handler = sdpHandler_;
  if (!handler) co_return nullptr;
  auto make = onMainActor([handler] {
    auto made = PreviewBufferView::make();
    handler->setPreviewBufferView(made);
    return made;
  });
  auto view = co_await std::move(make);
  co_await handler->localBufferView(view);
  auto readRenderer = onMainActor([view] { return view->renderer(); });
  const auto renderer = co_await std::move(readRenderer);
  // A view without a renderer gives null, though the view is already registered with the handler.
  if (!renderer) co_return nullptr;
  // Only a weak reference to the renderer is kept; the view owns the renderer.
  virtualBackgroundDelegate_ = renderer;
  // A background given while there was no renderer is handed over once.
  if (auto image = std::exchange(virtualBackgroundImage_, nullptr)) {
    if (const auto delegate = virtualBackgroundDelegate_.lock()) {
      co_await delegate->feedBackgroundImage(std::move(image), virtualBackgroundMode_);
    }
  }
  co_return view;
}

asio::awaitable<void> Impl::removeBufferView() {
  auto call = owner();
  if (sdpHandler_) co_await sdpHandler_->removeRemoteBufferView();
}

asio::awaitable<void> Impl::removeLocalBufferView() {
  auto call = owner();
  // The background is removed while the renderer is still known, and the reference to it is
  // dropped only after the view is removed.
  co_await removeBackgroundImage();
  if (sdpHandler_) co_await sdpHandler_->removeLocalBufferView();
  virtualBackgroundDelegate_.reset();
}

asio::awaitable<std::shared_ptr<platform::CaptureSession>> Impl::captureSession() {
  auto call = owner();
  const auto handler = sdpHandler_;
  if (!handler) co_return nullptr;
  const auto readRenderer = [handler]() -> std::shared_ptr<PreviewBufferRenderer> {
    const auto view = handler->previewBufferView();
    return view ? view->renderer() : nullptr;
  };
  // With no preview view there is nothing to wait for, so null is returned at once.
  auto readView = onMainActor([handler] { return handler->previewBufferView() != nullptr; });
  if (!co_await std::move(readView)) co_return nullptr;
  // The view makes its renderer when it is made; the wait is bounded all the same.
  co_await waitOnClock([&] { return readRenderer() != nullptr; }, kRendererWait, kRendererWaitInterval);
  auto readAgain = onMainActor(readRenderer);
  // The renderer is read again on the main actor after the wait. If it is still missing after 5 s,
  // the result is null.
  const auto renderer = co_await std::move(readAgain);
  co_return renderer ? renderer->captureSession() : nullptr;
}

asio::awaitable<void> Impl::setPipController(std::shared_ptr<platform::PictureInPictureController> controller) {
  auto call = owner();
  const auto handler = sdpHandler_;
  if (!handler) co_return;
  // The renderer takes the controller and becomes its delegate. A null controller is passed on,
  // but no delegate is set.
  auto hand = onMainActor([handler, controller] {
    const auto view = handler->sampleBufferView();
    const auto renderer = view ? view->renderer() : nullptr;
    if (!renderer) return;
    renderer->setPipController(controller);
    if (controller) controller->setDelegate(renderer);
  });
  co_await std::move(hand);
}

asio::awaitable<void> Impl::feedBackgroundImage(std::shared_ptr<platform::Image> image, VirtualBackgroundMode mode) {
  auto call = owner();
  // With a live renderer the image goes to it at once. Otherwise the image replaces any stored one
  // until localBufferView finds a renderer.
  if (const auto delegate = virtualBackgroundDelegate_.lock()) {
    co_await delegate->feedBackgroundImage(std::move(image), mode);
    co_return;
  }
  virtualBackgroundImage_ = std::move(image);
  virtualBackgroundMode_ = mode;
}

asio::awaitable<void> Impl::removeBackgroundImage() {
  auto call = owner();
  // The stored image is dropped whether or not a renderer was reached.
  if (const auto delegate = virtualBackgroundDelegate_.lock()) co_await delegate->removeBackgroundImage();
  virtualBackgroundImage_.reset();
}

void Impl::enableLocalAudio(bool enabled) {
  startCallTask(owner_.weak_from_this(), logger_,
                [enabled](std::shared_ptr<ZIVClientCall> call) -> asio::awaitable<void> {
                  const auto& handler = Impl::of(*call).sdpHandler_;
                  if (!handler) co_return;
                  // The enabled flag is set on the handler before its tracks are switched.
                  handler->setAudioEnabled(enabled);
                  co_await handler->setAudioTracksEnabled(enabled);
                });
}

void Impl::enableLocalVideo(bool enabled) {
  startCallTask(owner_.weak_from_this(), logger_,
                [enabled](std::shared_ptr<ZIVClientCall> call) -> asio::awaitable<void> {
                  Impl& impl = Impl::of(*call);
                  if (!impl.sdpHandler_) co_return;
                  if (!co_await impl.sdpHandler_->setLocalVideoEnabled(enabled)) impl.videoMuted_ = enabled;
                });
}

}  // namespace KorveliOS
