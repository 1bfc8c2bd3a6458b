// Stands for the WebRTC framework's file capturer: plays a video file of the main bundle into
// its delegate (the local video source) in real time, from the start again at each end, until
// stopped or gone.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include <platform/webrtc/RTCSessionDescription.h>
#include <platform/webrtc/RTCVideoFrame.h>

namespace platform {

class RTCFileVideoCapturer : public RTCVideoCapturer {
 public:
  using ErrorHandler = std::function<void(const RTCError& error)>;

  explicit RTCFileVideoCapturer(std::weak_ptr<RTCVideoCapturerDelegate> delegate);
  ~RTCFileVideoCapturer() override;
  RTCFileVideoCapturer(const RTCFileVideoCapturer&) = delete;
  RTCFileVideoCapturer& operator=(const RTCFileVideoCapturer&) = delete;

  // Plays the bundle resource `name` (for example "Simulator.mp4"), replacing what was playing.
  // `onError` hears, on the media engine's thread, that the file is missing or cannot be played;
  // capture then stops.
  void startCapturingFromFileNamed(const std::string& name, ErrorHandler onError);
  void stopCapture();

  struct Player;

 private:
  std::shared_ptr<Player> player_;
};

}  // namespace platform
