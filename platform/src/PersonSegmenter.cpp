#include "platform/PersonSegmenter.h"

#include <cstddef>
#include <fstream>
#include <map>
#include <stdexcept>
#include <string>
#include <system_error>
#include <utility>

#include <opencv2/core.hpp>
#include <opencv2/dnn.hpp>
#include <opencv2/imgproc.hpp>

#include "platform/CVPixelBuffer.h"

namespace platform {

std::filesystem::path defaultPersonSegmentationModelDirectory() {
  const std::filesystem::path built = KORVELI_PERSON_SEGMENTATION_MODEL_DIRECTORY;
  std::error_code error;
  if (std::filesystem::exists(built / "selfie_segmentation.onnx", error)) return built;
  return KORVELI_INSTALLED_PERSON_SEGMENTATION_MODEL_DIRECTORY;
}

namespace {

// One of the two networks: its file and the picture size it takes (and gives back).
struct ModelShape {
  const char* file;
  int width;
  int height;
};
constexpr ModelShape kSquareModel{"selfie_segmentation.onnx", 256, 256};
constexpr ModelShape kLandscapeModel{"selfie_segmentation_landscape.onnx", 256, 144};

// Frames at least this wide for their height (16:10) go to the landscape network: it keeps more
// of the person in 16:9 frames than the square one, which squeezes them; 4:3 frames do better on
// the square one.
constexpr int kLandscapeWidthRatio = 16;
constexpr int kLandscapeHeightRatio = 10;

const ModelShape& modelFor(const PixelBuffer& frame) {
  const bool wide = static_cast<long long>(frame.width) * kLandscapeHeightRatio >=
                    static_cast<long long>(frame.height) * kLandscapeWidthRatio;
  return wide ? kLandscapeModel : kSquareModel;
}

// The networks loaded on the calling thread, by file. A network keeps per-run state and is not
// safe to share between threads; each thread loads its own on its first frame and keeps it. A
// file that fails to load is not kept: the next frame tries again.
cv::dnn::Net& networkOnThisThread(const std::filesystem::path& file) {
  thread_local std::map<std::filesystem::path, cv::dnn::Net> networks;
  if (auto found = networks.find(file); found != networks.end()) return found->second;
  if (!std::ifstream(file, std::ios::binary)) {
    throw std::runtime_error("person segmentation model cannot be read: " + file.string());
  }
  cv::dnn::Net net;
  try {
    net = cv::dnn::readNetFromONNX(file.string());
  } catch (const cv::Exception& error) {
    throw std::runtime_error("person segmentation model cannot be loaded: " + file.string() + ": " + error.what());
  }
  if (net.empty()) throw std::runtime_error("person segmentation model is empty: " + file.string());
  net.setPreferableBackend(cv::dnn::DNN_BACKEND_OPENCV);
  net.setPreferableTarget(cv::dnn::DNN_TARGET_CPU);
  return networks.emplace(file, std::move(net)).first->second;
}

class ModelPersonSegmenter final : public PersonSegmenter {
 public:
  explicit ModelPersonSegmenter(std::filesystem::path directory) : directory_(std::move(directory)) {}

  CVPixelBufferRef personMask(const PixelBuffer& frame) override {
    if (frame.pixelFormat != kCVPixelFormatType_32BGRA || !frame.holdsPicture()) {
      throw std::invalid_argument("person segmentation needs a BGRA frame");
    }
    const ModelShape& model = modelFor(frame);
    const std::filesystem::path file = directory_ / model.file;
    cv::dnn::Net& net = networkOnThisThread(file);

    // The frame at the network's size in one resize (bilinear: area averaging costs more than the
    // rest of the pre- and post-processing together and finds the person no better), then its RGB
    // as planes of 0..1.
    const cv::Mat picture(frame.height, frame.width, CV_8UC4, const_cast<std::uint8_t*>(frame.bgra.data()),
                          frame.bytesPerRow());
    cv::Mat small;
    cv::resize(picture, small, cv::Size(model.width, model.height), 0, 0, cv::INTER_LINEAR);
    const int shape[] = {1, 3, model.height, model.width};
    cv::Mat input(4, shape, CV_32F);
    const std::size_t plane = static_cast<std::size_t>(model.width) * static_cast<std::size_t>(model.height);
    float* red = input.ptr<float>();
    float* green = red + plane;
    float* blue = green + plane;
    constexpr float scale = 1.0f / 255.0f;
    for (int y = 0; y < model.height; ++y) {
      const std::uint8_t* source = small.ptr<std::uint8_t>(y);
      const std::size_t row = static_cast<std::size_t>(y) * static_cast<std::size_t>(model.width);
      for (int x = 0; x < model.width; ++x, source += 4) {
        blue[row + x] = source[0] * scale;
        green[row + x] = source[1] * scale;
        red[row + x] = source[2] * scale;
      }
    }

    net.setInput(input);
    const cv::Mat output = net.forward();
    if (output.dims != 4 || output.size[1] != 1 || output.size[2] != model.height || output.size[3] != model.width ||
        output.type() != CV_32F) {
      throw std::runtime_error("person segmentation model gave an unexpected output: " + file.string());
    }

    // The probability as grey, opaque BGRA at the network's size.
    CVPixelBufferRef mask;
    if (CVPixelBufferCreate(model.width, model.height, kCVPixelFormatType_32BGRA, {}, mask) != kCVReturnSuccess) {
      throw std::runtime_error("person segmentation: no memory for the mask");
    }
    const float* probability = output.ptr<float>();
    std::uint8_t* target = mask->bgra.data();
    for (std::size_t i = 0; i < plane; ++i, target += 4) {
      const std::uint8_t grey = cv::saturate_cast<std::uint8_t>(probability[i] * 255.0f);
      target[0] = grey;
      target[1] = grey;
      target[2] = grey;
      target[3] = 255;
    }
    return mask;
  }

 private:
  std::filesystem::path directory_;
};

}  // namespace

std::shared_ptr<PersonSegmenter> makeModelPersonSegmenter(std::filesystem::path modelDirectory) {
  return std::make_shared<ModelPersonSegmenter>(std::move(modelDirectory));
}

}  // namespace platform
