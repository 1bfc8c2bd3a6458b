#include "platform/PersonSegmenter.h"

#include <stdexcept>

namespace platform {

std::filesystem::path defaultPersonSegmentationModelDirectory() { return {}; }

namespace {
class UnbuiltSegmenter final : public PersonSegmenter {
 public:
  CVPixelBufferRef personMask(const PixelBuffer&) override {
    throw std::runtime_error("person segmentation model not built");
  }
};
}  // namespace

std::shared_ptr<PersonSegmenter> makeModelPersonSegmenter(std::filesystem::path) {
  return std::make_shared<UnbuiltSegmenter>();
}

}  // namespace platform
