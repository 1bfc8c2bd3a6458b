/*
 * Attaches queued views' renderers to a video track. Each drain hands every queued view to a
 * coroutine that reads the view's renderer on the main actor. It then adds that renderer to the
 * local track or, for remote views, to whatever track the reader returns at that moment. A view
 * without a renderer, or with no track to join, has already left the queue and is not put back.
 */
#include "video/RenderViewJobQueue.h"

#include <utility>

#include "runtime/OnMainActor.h"

namespace KorveliOS {

namespace {

// A null view gives a null renderer rather than failing, so callers only need to test the result.
asio::awaitable<std::shared_ptr<platform::RTCVideoRenderer>> rendererOf(std::shared_ptr<VideoRenderingView> view) {
  auto reading = onMainActor([view] { return view ? view->videoRenderer() : nullptr; });
  co_return co_await std::move(reading);
}

asio::awaitable<void> attachToTrack(std::shared_ptr<VideoRenderingView> view,
                                    std::shared_ptr<platform::RTCVideoTrack> track) {
  const auto renderer = co_await rendererOf(std::move(view));
  if (renderer && track) track->addRenderer(renderer);
}

// The renderer is read first and the reader is awaited only when there is one, so a view without a
// renderer never touches the media handler's executor.
asio::awaitable<void> attachToRemoteTrack(std::shared_ptr<VideoRenderingView> view, RemoteVideoTrackReader reader) {
  const auto renderer = co_await rendererOf(std::move(view));
  if (!renderer) co_return;
  const auto track = co_await reader();
  if (track) track->addRenderer(renderer);
}

}  // namespace

asio::awaitable<void> attachQueuedPreviewViews(RenderViewJobQueue& queue,
                                               std::shared_ptr<platform::RTCVideoTrack> track) {
  // The awaitable is made in a statement of its own: g++ 12 destroys a capturing lambda made inside
  // a co_await expression twice.
  auto draining = queue.processJobs(
      [track](std::shared_ptr<VideoRenderingView> view) { return attachToTrack(std::move(view), track); });
  co_await std::move(draining);
}

// attachToRemoteTrack takes the reader by value, so each job's coroutine frame keeps its own copy
// after the lambda that made it is gone.
asio::awaitable<void> attachQueuedRemoteViews(RenderViewJobQueue& queue, RemoteVideoTrackReader remoteVideoTrack) {
  auto draining = queue.processJobs([remoteVideoTrack](std::shared_ptr<VideoRenderingView> view) {
    return attachToRemoteTrack(std::move(view), remoteVideoTrack);
  });
  co_await std::move(draining);
}

}  // namespace KorveliOS
