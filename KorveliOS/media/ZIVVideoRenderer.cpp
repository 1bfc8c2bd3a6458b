/*
 * Implements the renderer's life cycle around one render view that is made later on the main
 * actor. Until that view exists, addTrack queues tracks in pendingTracks_ and setAppView only
 * stores the host; makeRenderView then moves the queue into tracks_, attaches each track and hosts
 * the view. Once the view exists, addTrack and detachTrack attach or detach at once, and
 * setAppView hosts directly. removeFromTracks marks the renderer spent, after which nothing more
 * is attached or hosted. Each method copies shared state under the mutex and makes track and view
 * calls after releasing it.
 */
#include "media/ZIVVideoRenderer.h"

#include <algorithm>
#include <utility>

#include <platform/MainActor.h>
#include <platform/Task.h>

#include "runtime/Labels.h"
#include "runtime/OnMainActor.h"
#include "video/ViewLayout.h"

namespace KorveliOS {

std::shared_ptr<ZIVVideoRenderer> ZIVVideoRenderer::make() {
  auto renderer = std::shared_ptr<ZIVVideoRenderer>(new ZIVVideoRenderer());
  // Only a weak reference goes into the task, so a renderer released before the main actor runs
  // the task is not kept alive and no view is made.
  const std::weak_ptr<ZIVVideoRenderer> weak = renderer;
  platform::startTask(platform::MainActor::shared().executor(), creation(weak), componentLogger("ZIVVideoRenderer"),
                      "Making the render view");
  return renderer;
}

asio::awaitable<void> ZIVVideoRenderer::creation(std::weak_ptr<ZIVVideoRenderer> weak) {
  // When the renderer is already gone, the task ends without making a view.
  if (const auto self = weak.lock()) self->makeRenderView();
  co_return;
}

void ZIVVideoRenderer::makeRenderView() {
  std::shared_ptr<platform::RTCMTLVideoView> view;
  std::shared_ptr<platform::View> host;
  std::vector<std::shared_ptr<platform::RTCVideoTrack>> pending;
  {
    std::lock_guard lock(mutex_);
    // Returns early when teardown has already happened or a view already exists, so repeated calls
    // make at most one view.
    if (spent_ || renderView_) return;
    // Sized to the host's current frame when a host is set, and to an empty rectangle otherwise;
    // host then pins the view's edges to the host.
    view = platform::RTCMTLVideoView::make(appView_ ? appView_->frame() : platform::Rect{});
    view->setVideoContentMode(platform::ViewContentMode::scaleAspectFill);
    renderView_ = view;
    host = appView_;
    // Queued tracks move into tracks_ under the same lock that publishes renderView_, so a
    // concurrent addTrack either queues before this point or attaches directly afterwards; no
    // track is lost or attached twice.
    pending = std::exchange(pendingTracks_, {});
    tracks_.insert(tracks_.end(), pending.begin(), pending.end());
  }
  // Renderer registration and hosting happen outside the lock.
  for (const auto& track : pending) track->addRenderer(view);
  // Qualified because the local variable host hides the static method of the same name.
  if (host) ZIVVideoRenderer::host(view, host);
}

void ZIVVideoRenderer::host(const std::shared_ptr<platform::RTCMTLVideoView>& renderView,
                            const std::shared_ptr<platform::View>& appView) {
  appView->addSubview(renderView);
  anchors(*renderView, appView->topAnchor(), appView->leadingAnchor(), appView->bottomAnchor(),
          appView->trailingAnchor());
}

asio::awaitable<void> ZIVVideoRenderer::addTrack(std::shared_ptr<platform::RTCVideoTrack> track) {
  // A null track is ignored.
  if (!track) co_return;
  std::shared_ptr<platform::RTCMTLVideoView> view;
  {
    std::lock_guard lock(mutex_);
    // After teardown, new tracks are neither attached nor queued.
    if (spent_) co_return;
    if (!renderView_) {
      pendingTracks_.push_back(track);
      co_return;
    }
    view = renderView_;
    tracks_.push_back(track);
  }
  track->addRenderer(view);
}

asio::awaitable<void> ZIVVideoRenderer::setAppView(std::shared_ptr<platform::View> view) {
  std::shared_ptr<platform::RTCMTLVideoView> renderView;
  {
    std::lock_guard lock(mutex_);
    appView_ = view;
    renderView = renderView_;
  }
  // Without a render view yet, makeRenderView hosts the stored view later; a null view only clears
  // the stored host.
  if (!renderView || !view) co_return;
  auto adding = onMainActor([renderView, view] { view->addSubview(renderView); });
  co_await std::move(adding);
  // Another call may have changed the host meanwhile: pin to the current one.
  const auto host = appView();
  if (!host) co_return;
  auto pinning = onMainActor([renderView, host] {
    anchors(*renderView, host->topAnchor(), host->leadingAnchor(), host->bottomAnchor(), host->trailingAnchor());
  });
  co_await std::move(pinning);
}

asio::awaitable<void> ZIVVideoRenderer::detachTrack(std::shared_ptr<platform::RTCVideoTrack> track) {
  if (!track) co_return;
  std::shared_ptr<platform::RTCMTLVideoView> view;
  {
    std::lock_guard lock(mutex_);
    // Before the view exists a track can only be in the queue, so it is removed from there;
    // std::erase removes every copy of that pointer.
    if (!renderView_) {
      std::erase(pendingTracks_, track);
      co_return;
    }
    view = renderView_;
    std::erase(tracks_, track);
  }
  track->removeRenderer(view);
}

asio::awaitable<void> ZIVVideoRenderer::removeFromTracks() {
  std::shared_ptr<platform::RTCMTLVideoView> view;
  std::vector<std::shared_ptr<platform::RTCVideoTrack>> tracks;
  {
    std::lock_guard lock(mutex_);
    // Set before the early return, so a renderer torn down before its view was made never makes
    // one, because makeRenderView checks spent_.
    spent_ = true;
    pendingTracks_.clear();
    if (!renderView_) co_return;
    // Clearing renderView_ means later detachTrack calls only touch the now-empty queue.
    view = std::exchange(renderView_, nullptr);
    tracks = std::exchange(tracks_, {});
    appView_.reset();
  }
  for (const auto& track : tracks) track->removeRenderer(view);
  // Only removing the view from its superview needs the main actor; the tracks were detached on
  // the caller's executor.
  auto removing = onMainActor([view] { view->removeFromSuperview(); });
  co_await std::move(removing);
}

std::shared_ptr<platform::RTCMTLVideoView> ZIVVideoRenderer::renderView() const {
  std::lock_guard lock(mutex_);
  return renderView_;
}

std::shared_ptr<platform::View> ZIVVideoRenderer::appView() const {
  std::lock_guard lock(mutex_);
  return appView_;
}

std::vector<std::shared_ptr<platform::RTCVideoTrack>> ZIVVideoRenderer::tracks() const {
  std::lock_guard lock(mutex_);
  return tracks_;
}

}  // namespace KorveliOS
