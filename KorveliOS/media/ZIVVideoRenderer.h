// Shows a call's video tracks in a view the application supplies: a Metal video view of the
// media engine, placed in the application's view with its four edges pinned and added as renderer
// to each track handed over. The render view is made on the main actor after creation; a track
// or host view given before then is remembered and attached when it is made. Tear-down detaches
// every track and leaves the renderer spent: nothing is attached or hosted afterwards.
//
// Fields are guarded by a mutex: the main actor, the transport actor and the view setters reach
// them. View work runs on the main actor; the track calls run on the caller's executor. Callers
// await each operation before the next (addTrack and removeFromTracks never run together).
#pragma once

#include <memory>
#include <mutex>
#include <vector>

#include <asio/awaitable.hpp>

#include <platform/View.h>
#include <platform/webrtc/RTCMTLVideoView.h>
#include <platform/webrtc/RTCMediaStreamTrack.h>

namespace KorveliOS {

class ZIVVideoRenderer : public std::enable_shared_from_this<ZIVVideoRenderer> {
 public:
  // An empty renderer; starts making its render view on the main actor.
  static std::shared_ptr<ZIVVideoRenderer> make();

  asio::awaitable<void> addTrack(std::shared_ptr<platform::RTCVideoTrack> track);
  asio::awaitable<void> setAppView(std::shared_ptr<platform::View> view);
  asio::awaitable<void> removeFromTracks();
  asio::awaitable<void> detachTrack(std::shared_ptr<platform::RTCVideoTrack> track);

  std::shared_ptr<platform::RTCMTLVideoView> renderView() const;
  std::shared_ptr<platform::View> appView() const;
  std::vector<std::shared_ptr<platform::RTCVideoTrack>> tracks() const;

 private:
  ZIVVideoRenderer() = default;
  // On the main actor.
  static asio::awaitable<void> creation(std::weak_ptr<ZIVVideoRenderer> weak);
  void makeRenderView();
  static void host(const std::shared_ptr<platform::RTCMTLVideoView>& renderView,
                   const std::shared_ptr<platform::View>& appView);

  mutable std::mutex mutex_;
  std::shared_ptr<platform::RTCMTLVideoView> renderView_;
  std::shared_ptr<platform::View> appView_;
  std::vector<std::shared_ptr<platform::RTCVideoTrack>> tracks_;
  // Tracks given before the render view existed.
  std::vector<std::shared_ptr<platform::RTCVideoTrack>> pendingTracks_;
  bool spent_ = false;
};

}  // namespace KorveliOS
