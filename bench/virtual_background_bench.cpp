// The preview renderer's whole per-frame path with a virtual background, beside the person
// segmentation network's inference alone (the same network run with OpenCV's dnn module directly on
// a prepared input, no kit code), in one run with repetitions interleaved, at 640x480 and
// 1280x720: a camera frame delivered to the preview renderer as the camera delivers it, with a
// background picture and with blur (the frame's copy, segmentation, the blur, the masked blend,
// the view's picture and its hand-over to the drawing on the main actor, which each frame waits
// for). Wall time and process CPU time (all threads) per frame; the ratios are per repetition,
// their median printed.
//
//   build-*/bench/virtual_background_bench [--benchmark_*]
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <random>
#include <vector>

#include <future>
#include <stdexcept>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>
#include <benchmark/benchmark.h>
#include <opencv2/dnn.hpp>
#include <opencv2/imgproc.hpp>

#include <platform/Image.h>
#include <platform/MainActor.h>
#include <platform/PersonSegmenter.h>
#include <platform/SampleBuffer.h>

#include "FrameMeasure.h"
#include "video/PreviewBufferView.h"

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

// Runs `work` on the main actor and waits for it.
void onMainActor(asio::awaitable<void> work) {
  asio::co_spawn(platform::MainActor::shared().executor(), std::move(work), asio::use_future).get();
}

asio::awaitable<void> nothing() { co_return; }

// A preview view with its renderer, set up, showing camera frames with a virtual background.
class Preview {
 public:
  Preview(int width, int height, VirtualBackgroundMode mode)
      : view_(PreviewBufferView::make(platform::Rect{0, 0, width / 2.0, height / 2.0})), renderer_(view_->renderer()) {
    for (int i = 0; i < 1000 && !(renderer_->ciContext() && renderer_->bufferMetalView()); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (!renderer_->ciContext()) throw std::runtime_error("the preview renderer was not set up");
    const auto picture = mode == VirtualBackgroundMode::image ? platform::Image::make(1280, 720, 0xff3080c0) : nullptr;
    onMainActor(renderer_->feedBackgroundImage(picture, mode));
  }

  // One camera frame, as the camera delivers it, until its picture is drawn on the main actor.
  void deliver(const platform::SampleBuffer& frame) {
    renderer_->captureOutput(output_, frame, connection_);
    onMainActor(nothing());
  }

 private:
  std::shared_ptr<PreviewBufferView> view_;
  std::shared_ptr<PreviewBufferRenderer> renderer_;
  platform::CaptureVideoDataOutput output_;
  platform::CaptureConnection connection_;
};

std::shared_ptr<platform::SampleBuffer> cameraFrame(int width, int height, unsigned seed) {
  auto frame = std::make_shared<platform::SampleBuffer>();
  frame->imageBuffer = noise(width, height, seed);
  frame->timing.presentationTimeStamp = platform::CMTime::make(seed, 30);
  return frame;
}

void VirtualBackground(benchmark::State& state) {
  const int width = static_cast<int>(state.range(0));
  const int height = static_cast<int>(state.range(1));
  // Camera frames are new buffers each time: two alternate, so that nothing sees the buffer it saw
  // last.
  const std::shared_ptr<platform::SampleBuffer> frames[] = {cameraFrame(width, height, 1),
                                                            cameraFrame(width, height, 2)};
  Inference inference(width, height);
  Preview withPicture(width, height, VirtualBackgroundMode::image);
  Preview withBlur(width, height, VirtualBackgroundMode::blur);
  int next = 0;

  const auto inferenceFrame = [&] { inference.run(); };
  const auto pictureFrame = [&] { withPicture.deliver(*frames[next++ % 2]); };
  const auto blurFrame = [&] { withBlur.deliver(*frames[next++ % 2]); };
  measure(3, inferenceFrame);  // warm-up: each network loaded and run once
  measure(3, pictureFrame);
  measure(3, blurFrame);

  std::vector<double> inferenceTimes, pictureTimes, blurTimes;
  std::vector<double> pictureRatios, blurRatios, pictureCpuRatios, blurCpuRatios;
  for (auto _ : state) {
    for (int rep = 0; rep < kRepetitions; ++rep) {
      Measure reference, picture, blur;
      // The order turns each repetition, so that no measure always follows the same one.
      switch (rep % 3) {
        case 0:
          reference = measure(kFramesPerMeasure, inferenceFrame);
          picture = measure(kFramesPerMeasure, pictureFrame);
          blur = measure(kFramesPerMeasure, blurFrame);
          break;
        case 1:
          picture = measure(kFramesPerMeasure, pictureFrame);
          blur = measure(kFramesPerMeasure, blurFrame);
          reference = measure(kFramesPerMeasure, inferenceFrame);
          break;
        default:
          blur = measure(kFramesPerMeasure, blurFrame);
          reference = measure(kFramesPerMeasure, inferenceFrame);
          picture = measure(kFramesPerMeasure, pictureFrame);
          break;
      }
      inferenceTimes.push_back(reference.milliseconds);
      pictureTimes.push_back(picture.milliseconds);
      blurTimes.push_back(blur.milliseconds);
      pictureRatios.push_back(picture.milliseconds / reference.milliseconds);
      blurRatios.push_back(blur.milliseconds / reference.milliseconds);
      pictureCpuRatios.push_back(picture.cpuMilliseconds / std::max(reference.cpuMilliseconds, 1e-9));
      blurCpuRatios.push_back(blur.cpuMilliseconds / std::max(reference.cpuMilliseconds, 1e-9));
    }
  }
  const auto spread = [](const std::vector<double>& values) { return *std::max_element(values.begin(), values.end()) -
                                                                     *std::min_element(values.begin(), values.end()); };
  state.counters["inference_ms"] = median(inferenceTimes);
  state.counters["picture_ms"] = median(pictureTimes);
  state.counters["blur_ms"] = median(blurTimes);
  state.counters["picture_ratio"] = median(pictureRatios);
  state.counters["picture_ratio_spread"] = spread(pictureRatios);
  state.counters["picture_cpu_ratio"] = median(pictureCpuRatios);
  state.counters["blur_ratio"] = median(blurRatios);
  state.counters["blur_ratio_spread"] = spread(blurRatios);
  state.counters["blur_cpu_ratio"] = median(blurCpuRatios);
}

BENCHMARK(VirtualBackground)->Args({640, 480})->Args({1280, 720})->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
