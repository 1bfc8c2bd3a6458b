// The virtual background's cost per camera frame, beside the person segmentation network's
// inference alone (the same network run with OpenCV's dnn module directly on a prepared input, no
// kit code), in one run with repetitions interleaved: a frame's background replaced by a picture
// (segmentation, stretching and the masked blend, rendered into a new pixel buffer), and a frame's
// background blurred (the blur, then the same replacement over the blurred picture). Wall time and
// process CPU time (all threads) per frame; the ratios are per repetition, their median printed.
//
//   build-*/bench/virtual_background_bench [--benchmark_*]
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <random>
#include <vector>

#include <benchmark/benchmark.h>
#include <opencv2/dnn.hpp>
#include <opencv2/imgproc.hpp>

#include <platform/PersonSegmenter.h>

#include "FrameMeasure.h"
#include "video/BufferMetalView.h"
#include "video/QORBlurProccessor.h"
#include "video/QORVisionProcessor.h"

namespace {

using namespace KorveliOS;

constexpr int kRepetitions = 15;
constexpr int kFramesPerMeasure = 10;

using bench::keep;
using bench::measure;
using bench::Measure;
using bench::median;

std::shared_ptr<platform::PixelBuffer> noise(int width, int height, unsigned seed) {
  auto buffer = std::make_shared<platform::PixelBuffer>();
  buffer->width = width;
  buffer->height = height;
  buffer->bgra.resize(static_cast<std::size_t>(width) * height * 4);
  std::mt19937 random(seed);
  for (std::size_t i = 0; i < buffer->bgra.size(); ++i) {
    buffer->bgra[i] = i % 4 == 3 ? 255 : static_cast<std::uint8_t>(random());
  }
  return buffer;
}

// The network on its own: the model file the kit picks for this frame shape, loaded with OpenCV's
// dnn module, run on an input blob made once.
class Inference {
 public:
  Inference(int width, int height) {
    const bool wide = width * 10 >= height * 16;
    const auto file = platform::defaultPersonSegmentationModelDirectory() /
                      (wide ? "selfie_segmentation_landscape.onnx" : "selfie_segmentation.onnx");
    net_ = cv::dnn::readNetFromONNX(file.string());
    net_.setPreferableBackend(cv::dnn::DNN_BACKEND_OPENCV);
    net_.setPreferableTarget(cv::dnn::DNN_TARGET_CPU);
    const cv::Mat picture(wide ? 144 : 256, 256, CV_8UC3, cv::Scalar(90, 120, 150));
    input_ = cv::dnn::blobFromImage(picture, 1.0 / 255, cv::Size(), cv::Scalar(), true);
  }
  void run() {
    net_.setInput(input_);
    const cv::Mat out = net_.forward();
    keep(out.data);
  }

 private:
  cv::dnn::Net net_;
  cv::Mat input_;
};

void VirtualBackground(benchmark::State& state) {
  const int width = static_cast<int>(state.range(0));
  const int height = static_cast<int>(state.range(1));
  const auto context = makeRenderContext("preview-buffer-view-queue");
  const auto vision = QORVisionProcessor::shared();
  const auto blurProcessor = QORBlurProccessor::shared();
  // Camera frames are new buffers each time: two alternate, so that the blur never sees the
  // buffer it saw last.
  const std::shared_ptr<platform::PixelBuffer> frames[] = {noise(width, height, 1), noise(width, height, 2)};
  const auto background = noise(1280, 720, 3);
  Inference inference(width, height);
  int next = 0;

  const auto inferenceFrame = [&] { inference.run(); };
  const auto replacementFrame = [&] {
    const auto replaced = vision->replaceBackground(frames[next++ % 2], background, *context);
    keep(replaced->pixelBuffer.get());
  };
  const auto blurFrame = [&] {
    const auto& frame = frames[next++ % 2];
    const auto blurred = blurProcessor->blur(frame, *context, false);
    const auto replaced = vision->replaceBackground(frame, blurred.pixelBuffer, *context);
    keep(replaced->pixelBuffer.get());
  };
  measure(3, inferenceFrame);  // warm-up: each network loaded and run once
  measure(3, replacementFrame);
  measure(3, blurFrame);

  std::vector<double> inferenceTimes, replacementTimes, blurTimes;
  std::vector<double> replacementRatios, blurRatios, replacementCpuRatios, blurCpuRatios;
  for (auto _ : state) {
    for (int rep = 0; rep < kRepetitions; ++rep) {
      Measure reference, replacement, blur;
      // The order turns each repetition, so that no measure always follows the same one.
      switch (rep % 3) {
        case 0:
          reference = measure(kFramesPerMeasure, inferenceFrame);
          replacement = measure(kFramesPerMeasure, replacementFrame);
          blur = measure(kFramesPerMeasure, blurFrame);
          break;
        case 1:
          replacement = measure(kFramesPerMeasure, replacementFrame);
          blur = measure(kFramesPerMeasure, blurFrame);
          reference = measure(kFramesPerMeasure, inferenceFrame);
          break;
        default:
          blur = measure(kFramesPerMeasure, blurFrame);
          reference = measure(kFramesPerMeasure, inferenceFrame);
          replacement = measure(kFramesPerMeasure, replacementFrame);
          break;
      }
      inferenceTimes.push_back(reference.milliseconds);
      replacementTimes.push_back(replacement.milliseconds);
      blurTimes.push_back(blur.milliseconds);
      replacementRatios.push_back(replacement.milliseconds / reference.milliseconds);
      blurRatios.push_back(blur.milliseconds / reference.milliseconds);
      replacementCpuRatios.push_back(replacement.cpuMilliseconds / std::max(reference.cpuMilliseconds, 1e-9));
      blurCpuRatios.push_back(blur.cpuMilliseconds / std::max(reference.cpuMilliseconds, 1e-9));
    }
  }
  state.counters["inference_ms"] = median(inferenceTimes);
  state.counters["replacement_ms"] = median(replacementTimes);
  state.counters["blur_ms"] = median(blurTimes);
  state.counters["replacement_ratio"] = median(replacementRatios);
  state.counters["replacement_cpu_ratio"] = median(replacementCpuRatios);
  state.counters["blur_ratio"] = median(blurRatios);
  state.counters["blur_cpu_ratio"] = median(blurCpuRatios);
}

BENCHMARK(VirtualBackground)->Args({640, 480})->Args({1280, 720})->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
