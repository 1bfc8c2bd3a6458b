// Stands for the platform's Vision framework as the kit uses it: a person-segmentation request
// performed on a camera frame, whose one result is a mask observation. The segmentation itself is
// done by a PersonSegmenter: by default one that runs the selfie segmentation model with OpenCV's
// dnn module (platform/PersonSegmenter.h); an application or a test may set its own.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <platform/CVPixelBuffer.h>

namespace platform {

// Finds the person in a picture.
class PersonSegmenter {
 public:
  virtual ~PersonSegmenter() = default;
  // The person mask of `frame` (BGRA): a new BGRA pixel buffer, every pixel grey (B = G = R = the
  // person's probability as 0..255, A = 255). Its size is the segmenter's own; callers stretch it to
  // the frame. Throws (a std::exception) when the frame cannot be segmented.
  virtual CVPixelBufferRef personMask(const PixelBuffer& frame) = 0;
};

// The segmenter the requests use: the one set, else the default one (made on first use).
std::shared_ptr<PersonSegmenter> personSegmenter();
// Sets the segmenter the requests use; none goes back to the default one.
void setPersonSegmenter(std::shared_ptr<PersonSegmenter> segmenter);

enum class VNGeneratePersonSegmentationRequestQualityLevel : std::uint32_t { accurate = 0, balanced = 1, fast = 2 };

// The orientation a frame is read in (the platform's image property orientations).
enum class CGImagePropertyOrientation : std::uint32_t { up = 1 };

// A result whose picture is a pixel buffer: for a person segmentation, the mask.
struct VNPixelBufferObservation {
  CVPixelBufferRef pixelBuffer;
};

class VNGeneratePersonSegmentationRequest {
 public:
  VNGeneratePersonSegmentationRequestQualityLevel qualityLevel() const noexcept { return qualityLevel_; }
  void setQualityLevel(VNGeneratePersonSegmentationRequestQualityLevel level) noexcept { qualityLevel_ = level; }
  // The output pixel format: the framework's default unless set (one BGRA format here).
  std::uint32_t outputPixelFormat() const noexcept { return kCVPixelFormatType_32BGRA; }
  // None until the request has been performed.
  const std::optional<std::vector<std::shared_ptr<VNPixelBufferObservation>>>& results() const noexcept {
    return results_;
  }

 private:
  friend class VNImageRequestHandler;
  VNGeneratePersonSegmentationRequestQualityLevel qualityLevel_ = VNGeneratePersonSegmentationRequestQualityLevel::accurate;
  std::optional<std::vector<std::shared_ptr<VNPixelBufferObservation>>> results_;
};

class VNImageRequestHandler {
 public:
  VNImageRequestHandler(CVPixelBufferRef pixelBuffer, CGImagePropertyOrientation orientation,
                        std::map<std::string, std::string> options = {});
  // Performs the requests on the frame, each with the current segmenter; throws the segmenter's
  // error (the requests performed before it keep their results).
  void perform(const std::vector<VNGeneratePersonSegmentationRequest*>& requests) const;

  CGImagePropertyOrientation orientation() const noexcept { return orientation_; }
  const std::map<std::string, std::string>& options() const noexcept { return options_; }

 private:
  CVPixelBufferRef pixelBuffer_;
  CGImagePropertyOrientation orientation_;
  std::map<std::string, std::string> options_;
};

}  // namespace platform
