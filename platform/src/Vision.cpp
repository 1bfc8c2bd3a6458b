/*
 * Chooses a process-wide person segmenter: one installed with setPersonSegmenter takes precedence,
 * and otherwise a model-based one is created on first need and kept.
 * VNImageRequestHandler::perform runs each request against its pixel buffer with whichever
 * segmenter is current when that request is reached.
 */
#include "platform/Vision.h"

#include <mutex>
#include <utility>

#include "platform/PersonSegmenter.h"

namespace platform {

namespace {

struct Segmenters {
  std::mutex mutex;
  std::shared_ptr<PersonSegmenter> set;
  std::shared_ptr<PersonSegmenter> fallback;
};

Segmenters& segmenters() {
  static Segmenters instance;
  return instance;
}

}  // namespace

std::shared_ptr<PersonSegmenter> personSegmenter() {
  auto& all = segmenters();
  std::lock_guard lock(all.mutex);
  if (all.set) return all.set;
  // The fallback is created lazily under the mutex, at most once while it stays non-null.
  // Installing null makes later calls use the fallback again.
  if (!all.fallback) all.fallback = makeModelPersonSegmenter(defaultPersonSegmentationModelDirectory());
  return all.fallback;
}

void setPersonSegmenter(std::shared_ptr<PersonSegmenter> segmenter) {
  auto& all = segmenters();
  std::lock_guard lock(all.mutex);
  all.set = std::move(segmenter);
}

VNImageRequestHandler::VNImageRequestHandler(CVPixelBufferRef pixelBuffer, CGImagePropertyOrientation orientation,
                                             std::map<std::string, std::string> options)
    : pixelBuffer_(std::move(pixelBuffer)), orientation_(orientation), options_(std::move(options)) {}

void VNImageRequestHandler::perform(const std::vector<VNGeneratePersonSegmentationRequest*>& requests) const {
  for (auto* request : requests) {
    if (!request) continue;
    // Results are cleared and then always set to a list, so a request with no pixel buffer, or
    // with no mask found, reports an empty list rather than no results.
    request->results_.reset();
    if (!pixelBuffer_) {
      request->results_.emplace();
      continue;
    }
    // personSegmenter() is asked again for each request, so a segmenter installed between requests
    // takes effect mid-batch.
    auto mask = personSegmenter()->personMask(*pixelBuffer_);
    request->results_.emplace();
    if (mask) request->results_->push_back(std::make_shared<VNPixelBufferObservation>(VNPixelBufferObservation{mask}));
  }
}

}  // namespace platform
