#include <platform/webrtc/RTCFileVideoCapturer.h>

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>

#include <platform/Bundle.h>
#include <platform/webrtc/RTCPeerConnectionFactory.h>

#include "support/ChildProcess.h"
#include "support/TestSupport.h"

namespace {

using namespace platform;
using namespace std::chrono_literals;
using testsupport::waitUntil;

// A bundle directory of its own, holding the video the test makes with the project's script.
class FileCapture : public ::testing::Test {
 protected:
  void SetUp() override {
    directory_ = std::filesystem::temp_directory_path() / ("capturer-" + std::to_string(::getpid()));
    std::filesystem::create_directories(directory_);
    Bundle::main().setResourcePath(directory_);
    source_ = RTCPeerConnectionFactory::make()->videoSource();
    source_->addSink([this](const RTCVideoFrame& frame) {
      frames_.fetch_add(1);
      width_.store(frame.width());
    });
  }
  void TearDown() override {
    Bundle::main().reset();
    std::filesystem::remove_all(directory_);
  }

  void makeVideo(const std::string& name, int seconds) {
    const auto script = (testsupport::sourceDir() / "scripts" / "make-simulator-video").string();
    ASSERT_EQ(testsupport::runCommand({script, (directory_ / name).string(), "160", "120", std::to_string(seconds)}, 30s),
              0);
  }

  std::filesystem::path directory_;
  std::shared_ptr<RTCVideoSource> source_;
  std::atomic<int> frames_{0};
  std::atomic<int> width_{0};
};

TEST_F(FileCapture, PlaysTheBundleFileIntoTheSourceAgainAndAgainUntilStopped) {
  makeVideo("Simulator.mp4", 1);
  RTCFileVideoCapturer capturer(source_);
  std::atomic<int> errors{0};
  capturer.startCapturingFromFileNamed("Simulator.mp4", [&](const RTCError&) { errors.fetch_add(1); });
  // One second of 30 pictures, played in real time and from the start again.
  ASSERT_TRUE(waitUntil([&] { return frames_.load() >= 45; }, 10s, 20ms)) << frames_.load();
  EXPECT_EQ(width_.load(), 160);
  capturer.stopCapture();
  ASSERT_TRUE(waitUntil([] { return rtcMediaEngineCounts().pipelines == 0; }, 10s, 20ms));
  const int stopped = frames_.load();
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(frames_.load(), stopped);
  EXPECT_EQ(errors.load(), 0);
}

TEST_F(FileCapture, AFileMissingOrNotAVideoIsReportedOnceAndNothingPlays) {
  {
    std::ofstream(directory_ / "Broken.mp4") << "not a video";
  }
  for (const std::string name : {"Simulator.mp4", "Broken.mp4"}) {
    RTCFileVideoCapturer capturer(source_);
    auto reported = std::make_shared<std::promise<std::string>>();
    std::atomic<int> errors{0};
    capturer.startCapturingFromFileNamed(name, [&, reported](const RTCError& error) {
      if (errors.fetch_add(1) == 0) reported->set_value(error.what());
    });
    auto future = reported->get_future();
    ASSERT_EQ(future.wait_for(10s), std::future_status::ready) << name;
    EXPECT_NE(future.get().find(name == "Simulator.mp4" ? "Simulator.mp4" : "cannot be played"), std::string::npos);
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(errors.load(), 1) << name;
  }
  EXPECT_EQ(frames_.load(), 0);
  EXPECT_TRUE(waitUntil([] { return rtcMediaEngineCounts().pipelines == 0; }, 10s, 20ms));
}

TEST_F(FileCapture, ACapturerGoneWhilePlayingLeavesNothing) {
  makeVideo("Simulator.mp4", 1);
  {
    RTCFileVideoCapturer capturer(source_);
    capturer.startCapturingFromFileNamed("Simulator.mp4", [](const RTCError&) {});
    ASSERT_TRUE(waitUntil([&] { return frames_.load() >= 5; }, 10s, 20ms));
  }
  EXPECT_TRUE(waitUntil(
      [] {
        auto counts = rtcMediaEngineCounts();
        return counts.pipelines == 0 && counts.elements == 0;
      },
      10s, 20ms));
  const int gone = frames_.load();
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(frames_.load(), gone);
}

}  // namespace
