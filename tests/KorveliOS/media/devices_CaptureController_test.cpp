/*
 * Tests ZIVCaptureController driving an RTCFileVideoCapturer. The capturer plays "Simulator.mp4"
 * from a per-process bundle directory into a video source whose sink counts frames. Without
 * makeVideo the file is missing, so each start fails and logs an error, and the error test relies
 * on this. The playing tests make the video first. They then check that replacing the capturer,
 * stopping it, or releasing the controller leaves the media engine with no pipeline and stops the
 * frames.
 */
#include "media/ZIVCaptureController.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <string>

#include <platform/Bundle.h>
#include <platform/LogCapture.h>
#include <platform/webrtc/RTCPeerConnectionFactory.h>

#include "support/ChildProcess.h"
#include "support/TestSupport.h"

namespace KorveliOS {
namespace {

using namespace std::chrono_literals;
using platform::CaptureDevicePosition;
using testsupport::waitUntil;

// A bundle directory of its own, and a local video source counting the frames it gets.
class CaptureControllerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps the directories of test processes running at once apart.
    directory_ = std::filesystem::temp_directory_path() / ("capture-controller-" + std::to_string(::getpid()));
    std::filesystem::create_directories(directory_);
    // The capturer looks for its file under this resource path, and TearDown resets it before
    // removing the directory.
    platform::Bundle::main().setResourcePath(directory_);
    source_ = platform::RTCPeerConnectionFactory::make()->videoSource();
    // The counter is atomic because the test thread reads it while the sink adds to it.
    source_->addSink([this](const platform::RTCVideoFrame&) { frames_.fetch_add(1); });
  }
  void TearDown() override {
    platform::Bundle::main().reset();
    std::filesystem::remove_all(directory_);
  }
  void makeVideo() {
    const auto script = (testsupport::sourceDir() / "scripts" / "make-simulator-video").string();
    // The script must exit with 0 within 30 s, or the test fails here.
    ASSERT_EQ(testsupport::runCommand({script, (directory_ / "Simulator.mp4").string(), "160", "120", "1"}, 30s), 0);
  }
  std::shared_ptr<platform::RTCFileVideoCapturer> capturer() {
    return std::make_shared<platform::RTCFileVideoCapturer>(source_);
  }
  static bool enginePlaysNothing() {
    // Polls every 20 ms, for up to 10 s, until the engine reports no pipeline.
    return waitUntil([] { return platform::rtcMediaEngineCounts().pipelines == 0; }, 10s, 20ms);
  }
  // Whether no frame arrives for a while.
  bool framesStopped() {
    const int before = frames_.load();
    // The count is unchanged over a 200 ms window, which is taken as no more frames.
    std::this_thread::sleep_for(200ms);
    return frames_.load() == before;
  }

  std::filesystem::path directory_;
  std::shared_ptr<platform::RTCVideoSource> source_;
  std::atomic<int> frames_{0};
};

TEST_F(CaptureControllerTest, WithoutACapturerOnlyThePositionIsRecorded) {
  // Without a capturer the controller still has its defaults and records the position it is
  // started with.
  const auto controller = ZIVCaptureController::make(nullptr);
  EXPECT_EQ(controller->cameraPosition(), CaptureDevicePosition::front);
  EXPECT_EQ(controller->videoResolution(), ZIVVideoCapture::resolutionAuto);
  EXPECT_EQ(controller->kFramerateLimit(), 30);
  EXPECT_EQ(controller->qorCapturer(), nullptr);
  controller->startCapture(CaptureDevicePosition::back);
  EXPECT_EQ(controller->cameraPosition(), CaptureDevicePosition::back);
  // With no camera frame capturer a processed frame goes nowhere.
  controller->captureOutput(nullptr, nullptr, nullptr, platform::CaptureConnection{});
}

TEST_F(CaptureControllerTest, EachStartPlaysTheFileAndEachFailureIsLogged) {
  platform::LogCapture capture;
  auto controller = ZIVCaptureController::make(capturer());
  controller->startCapture(CaptureDevicePosition::front);
  // One error per start. Waiting for 1 before starting again shows that the second start logs its
  // own error.
  ASSERT_TRUE(waitUntil([&] { return capture.messages(platform::LogLevel::error, " - ZIVCaptureController").size() == 1; }));
  controller->startCapture(CaptureDevicePosition::back);
  ASSERT_TRUE(waitUntil([&] { return capture.messages(platform::LogLevel::error, " - ZIVCaptureController").size() == 2; }));
  const auto messages = capture.messages(platform::LogLevel::error, " - ZIVCaptureController");
  // rfind at position 0 checks that the message begins with the prefix.
  EXPECT_EQ(messages[0].rfind("Capturing Simulator.mp4 - Error: ", 0), 0u) << messages[0];
  // A controller released before its capturer reports still has the failure logged, and its
  // capturer does not keep it alive.
  std::weak_ptr<ZIVCaptureController> weak = controller;
  controller->startCapture(CaptureDevicePosition::front);
  controller.reset();
  // Expired straight after reset, so the pending failed start holds no strong reference to the
  // controller, and its error is still logged.
  EXPECT_TRUE(weak.expired());
  EXPECT_TRUE(waitUntil([&] { return capture.messages(platform::LogLevel::error, " - ZIVCaptureController").size() == 3; }));
}

TEST_F(CaptureControllerTest, AReplacedCapturerAndTheReleasedControllersCapturerStopPlaying) {
  makeVideo();
  auto controller = ZIVCaptureController::make(capturer());
  controller->startCapture(CaptureDevicePosition::front);
  // At least 5 frames prove the first capturer is playing before it is replaced.
  ASSERT_TRUE(waitUntil([&] { return frames_.load() >= 5; }, 10s, 20ms));
  // Replacing the capturer must stop the old one's pipeline without a stopCapture call.
  controller->setCapturer(capturer());
  ASSERT_TRUE(enginePlaysNothing());
  EXPECT_TRUE(framesStopped());

  controller->startCapture(CaptureDevicePosition::front);
  // The count is taken after restarting, so only frames from the new capturer satisfy the wait.
  const int before = frames_.load();
  ASSERT_TRUE(waitUntil([&] { return frames_.load() >= before + 5; }, 10s, 20ms));
  controller->stopCapture();
  ASSERT_TRUE(enginePlaysNothing());

  controller->startCapture(CaptureDevicePosition::front);
  // Waits for a pipeline to exist, so the release below tears down a running playback.
  ASSERT_TRUE(waitUntil([&] { return platform::rtcMediaEngineCounts().pipelines > 0; }, 10s, 20ms));
  controller.reset();
  ASSERT_TRUE(enginePlaysNothing());
  EXPECT_TRUE(framesStopped());
}

}  // namespace
}  // namespace KorveliOS
