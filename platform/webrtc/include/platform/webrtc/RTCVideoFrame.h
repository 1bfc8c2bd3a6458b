// Stands for the WebRTC framework's video frames, renderers and capturers.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

namespace platform {

class RTCI420Buffer;

// The pixels of one frame.
class RTCVideoFrameBuffer {
 public:
  virtual ~RTCVideoFrameBuffer() = default;
  virtual int width() const = 0;
  virtual int height() const = 0;
  virtual std::shared_ptr<const RTCI420Buffer> toI420() const = 0;
};

// Planar 4:2:0 pixels: a luma plane of width x height and two chroma planes of half size
// (rounded up), rows packed without padding.
class RTCI420Buffer : public RTCVideoFrameBuffer, public std::enable_shared_from_this<RTCI420Buffer> {
 public:
  // A black picture of the given size.
  RTCI420Buffer(int width, int height);

  int width() const override { return width_; }
  int height() const override { return height_; }
  std::shared_ptr<const RTCI420Buffer> toI420() const override { return shared_from_this(); }

  int chromaWidth() const noexcept { return (width_ + 1) / 2; }
  // Bytes per row of each plane.
  int strideY() const noexcept { return width_; }
  int strideU() const noexcept { return chromaWidth(); }
  int strideV() const noexcept { return chromaWidth(); }
  int chromaHeight() const noexcept { return (height_ + 1) / 2; }
  std::uint8_t* dataY() noexcept { return data_.data(); }
  std::uint8_t* dataU() noexcept { return dataY() + width_ * height_; }
  std::uint8_t* dataV() noexcept { return dataU() + chromaWidth() * chromaHeight(); }
  const std::uint8_t* dataY() const noexcept { return data_.data(); }
  const std::uint8_t* dataU() const noexcept { return dataY() + width_ * height_; }
  const std::uint8_t* dataV() const noexcept { return dataU() + chromaWidth() * chromaHeight(); }
  // All three planes, one after the other.
  const std::vector<std::uint8_t>& bytes() const noexcept { return data_; }

 private:
  int width_;
  int height_;
  std::vector<std::uint8_t> data_;
};

enum class RTCVideoRotation { rotation0 = 0, rotation90 = 90, rotation180 = 180, rotation270 = 270 };

class RTCVideoFrame {
 public:
  RTCVideoFrame(std::shared_ptr<const RTCVideoFrameBuffer> buffer, RTCVideoRotation rotation, std::int64_t timeStampNs)
      : buffer_(std::move(buffer)), rotation_(rotation), timeStampNs_(timeStampNs) {}

  const std::shared_ptr<const RTCVideoFrameBuffer>& buffer() const noexcept { return buffer_; }
  RTCVideoRotation rotation() const noexcept { return rotation_; }
  std::int64_t timeStampNs() const noexcept { return timeStampNs_; }
  int width() const { return buffer_->width(); }
  int height() const { return buffer_->height(); }

 private:
  std::shared_ptr<const RTCVideoFrameBuffer> buffer_;
  RTCVideoRotation rotation_;
  std::int64_t timeStampNs_;
};

// Receives the frames of the video tracks it is added to, on the framework's render thread.
class RTCVideoRenderer {
 public:
  virtual ~RTCVideoRenderer() = default;
  virtual void renderFrame(const RTCVideoFrame& frame) = 0;
};

class RTCVideoCapturer;

// Takes the frames a capturer produces (a video source).
class RTCVideoCapturerDelegate {
 public:
  virtual ~RTCVideoCapturerDelegate() = default;
  virtual void capturerDidCaptureVideoFrame(RTCVideoCapturer& capturer, const RTCVideoFrame& frame) = 0;
};

// Produces frames into its delegate, held weakly.
class RTCVideoCapturer {
 public:
  explicit RTCVideoCapturer(std::weak_ptr<RTCVideoCapturerDelegate> delegate) : delegate_(std::move(delegate)) {}
  virtual ~RTCVideoCapturer() = default;

  std::shared_ptr<RTCVideoCapturerDelegate> delegate() const { return delegate_.lock(); }

 private:
  std::weak_ptr<RTCVideoCapturerDelegate> delegate_;
};

}  // namespace platform
