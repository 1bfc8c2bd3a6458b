// The remote picture's way through the kit, per frame, beside one memcpy of the frame's BGRA
// bytes, in one run with repetitions interleaved: an I420 frame converted to a BGRA pixel buffer
// (with its template buffer, as the remote renderer does), copied, scaled into a view of 960x540
// keeping its aspect and centred, rendered into a view-sized pixel buffer and wrapped in a sample
// buffer, then drawn by the drawing view on the main actor into the CPU surface and presented
// (the main-actor hop and the wait for the presentation included). Wall time and process CPU
// time (all threads) per frame; the ratios are per repetition, their median printed.
//
//   build-*/bench/video_conversion_bench [--benchmark_*]
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <future>
#include <memory>
#include <random>
#include <vector>

#include <asio/post.hpp>
#include <benchmark/benchmark.h>

#include <platform/MainActor.h>
#include <platform/View.h>
#include <platform/webrtc/RTCVideoFrame.h>

#include "FrameMeasure.h"
#include "video/BufferMetalView.h"
#include "video/QORAccelerateProcessor.h"
#include "video/QORVisionProcessor.h"

namespace {

using namespace KorveliOS;

constexpr int kRepetitions = 15;
constexpr int kFramesPerMeasure = 20;
constexpr double kViewWidth = 960;
constexpr double kViewHeight = 540;

using bench::keep;
using bench::measure;
using bench::Measure;
using bench::median;

// Waits, without spinning, until the main actor has run what is queued on it and what that
// queued, until the view has shown `count` pictures.
void waitForPresented(const platform::MTKView& view, std::uint64_t count) {
  while (view.presentedCount() < count) {
    std::promise<void> done;
    asio::post(platform::MainActor::shared().executor(), [&done] { done.set_value(); });
    done.get_future().wait();
  }
}

class RemotePicture {
 public:
  RemotePicture(int width, int height) : frame_(width, height) {
    std::mt19937 random(3);
    auto* bytes = const_cast<std::uint8_t*>(frame_.bytes().data());
    for (std::size_t i = 0; i < frame_.bytes().size(); ++i) bytes[i] = static_cast<std::uint8_t>(16 + random() % 220);
    host_->setFrame(platform::Rect{0, 0, kViewWidth, kViewHeight});
    std::promise<std::shared_ptr<BufferMetalView>> made;
    asio::post(platform::MainActor::shared().executor(), [&] {
      made.set_value(BufferMetalView::make(host_, sharedMetalDevice(), sharedMetalCommandQueue(), context_, false, false));
    });
    drawing_ = made.get_future().get();
  }

  void frame() {
    const auto vision = QORVisionProcessor::shared();
    const auto accelerate = QORAccelerateProcessor::shared();
    const auto templateBuffer = vision->makePixelBuffer(frame_.width(), frame_.height(), *context_);
    const auto converted = accelerate->convertI420(frame_, templateBuffer, *context_, work_);
    const auto copy = vision->renderToPixelBuffer(*platform::CIImage::make(converted), *context_);
    const double longer = std::max(copy->width, copy->height);
    const double shorter = std::min(copy->width, copy->height);
    const auto scaled = accelerate->scaledImage(kViewWidth, kViewHeight, longer / shorter, *copy, true, true);
    const auto viewSized = vision->renderToPixelBuffer(*platform::CIImage::make(scaled), *context_);
    context_->render(*platform::CIImage::make(viewSized), *viewSized);
    const auto sample = vision->makeSampleBuffer(viewSized, platform::CMTime::make(++shown_, 1'000'000'000));
    drawing_->render(platform::CIImage::make(platform::CMSampleBufferGetImageBuffer(*sample)));
    waitForPresented(*drawing_->metalView(), shown_);
  }

 private:
  platform::RTCI420Buffer frame_;
  std::shared_ptr<platform::View> host_ = platform::View::make("host");
  std::shared_ptr<platform::CIContext> context_ = makeRenderContext("sample-buffer-view-queue");
  std::shared_ptr<BufferMetalView> drawing_;
  I420WorkBuffer work_;
  std::uint64_t shown_ = 0;
};

void FrameToView(benchmark::State& state) {
  const int width = static_cast<int>(state.range(0));
  const int height = static_cast<int>(state.range(1));
  RemotePicture kit(width, height);
  const std::vector<std::uint8_t> bgra(static_cast<std::size_t>(width) * height * 4, 7);
  std::vector<std::uint8_t> copy(bgra.size());
  const auto memcpyFrame = [&] {
    std::memcpy(copy.data(), bgra.data(), bgra.size());
    keep(copy.data());
  };
  const auto kitFrame = [&] { kit.frame(); };
  // About 16 MiB copied per reference measure.
  const int copies = std::max(16, static_cast<int>((std::size_t{16} << 20) / bgra.size()));
  measure(2, kitFrame);  // warm-up
  measure(copies, memcpyFrame);
  std::vector<double> kitTimes, copyTimes, ratios, cpuRatios;
  for (auto _ : state) {
    for (int rep = 0; rep < kRepetitions; ++rep) {
      Measure ours, reference;
      if (rep % 2 == 0) {
        ours = measure(kFramesPerMeasure, kitFrame);
        reference = measure(copies, memcpyFrame);
      } else {
        reference = measure(copies, memcpyFrame);
        ours = measure(kFramesPerMeasure, kitFrame);
      }
      kitTimes.push_back(ours.milliseconds);
      copyTimes.push_back(reference.milliseconds);
      ratios.push_back(ours.milliseconds / reference.milliseconds);
      cpuRatios.push_back(ours.cpuMilliseconds / std::max(reference.cpuMilliseconds, 1e-9));
    }
  }
  state.counters["kit_frame_ms"] = median(kitTimes);
  state.counters["memcpy_frame_ms"] = median(copyTimes);
  state.counters["ratio_median"] = median(ratios);
  state.counters["cpu_ratio_median"] = median(cpuRatios);
}

BENCHMARK(FrameToView)->Args({640, 480})->Args({1280, 720})->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
