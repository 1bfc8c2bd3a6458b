// Camera discovery at every handler creation: the machine's video sources as GStreamer's device
// monitor lists them, here from a device provider of the test's own, registered in this process.
#include <gtest/gtest.h>

#include <gst/gst.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include <platform/Bundle.h>
#include <platform/LogCapture.h>
#include <platform/webrtc/CaptureDeviceDiscoverySession.h>
#include <platform/webrtc/RTCPeerConnectionFactory.h>

#include "media/WebRTCHandlerImpl.h"
#include "runtime/Actors.h"
#include "support/FakeWebRTC.h"
#include "support/TestSupport.h"

// A camera of the test's provider, and the provider, which lists one camera whose name and path
// the test chooses.
struct TestCamera {
  GstDevice parent;
};
struct TestCameraClass {
  GstDeviceClass parentClass;
};
GType test_camera_get_type() {
  static const GType type = g_type_register_static_simple(GST_TYPE_DEVICE, "TestCamera", sizeof(TestCameraClass),
                                                          nullptr, sizeof(TestCamera), nullptr, GTypeFlags{});
  return type;
}

struct TestCameras {
  GstDeviceProvider parent;
};
struct TestCamerasClass {
  GstDeviceProviderClass parentClass;
};
void test_cameras_class_init(gpointer klass, gpointer data);
GType test_cameras_get_type() {
  static const GType type =
      g_type_register_static_simple(GST_TYPE_DEVICE_PROVIDER, "TestCameras", sizeof(TestCamerasClass),
                                    test_cameras_class_init, sizeof(TestCameras), nullptr, GTypeFlags{});
  return type;
}

namespace {
std::atomic<const char*> cameraName{"Test Camera"};
std::atomic<const char*> cameraPath{"/dev/test-camera"};
std::atomic<int> probes{0};

GList* probeCameras(GstDeviceProvider* /*provider*/) {
  probes.fetch_add(1);
  GstStructure* properties = gst_structure_new("test-camera", "device.path", G_TYPE_STRING, cameraPath.load(), nullptr);
  GstDevice* camera = GST_DEVICE(g_object_new(test_camera_get_type(), "display-name", cameraName.load(), "device-class",
                                              "Video/Source", "properties", properties, nullptr));
  gst_structure_free(properties);
  return g_list_append(nullptr, gst_object_ref_sink(camera));
}
}  // namespace

void test_cameras_class_init(gpointer klass, gpointer /*data*/) {
  auto* providerClass = GST_DEVICE_PROVIDER_CLASS(klass);
  providerClass->probe = probeCameras;
  gst_device_provider_class_set_static_metadata(providerClass, "Test cameras", "Video/Source", "Cameras of a test",
                                                "KorveliOS tests");
}

namespace KorveliOS {
namespace {

using testsupport::runOn;

auto actor() { return KorvelTransportActor::shared().executor(); }

// A handler made over the scripted peer connection and torn down again: its creation's camera
// discovery is what the test looks at.
void makeHandler() {
  WebRTCHandlerImpl::Options options;
  options.factory = std::make_shared<testsupport::FakePeerConnectionFactory>();
  auto handler = runOn(actor(), WebRTCHandlerImpl::make({}, {}, std::make_shared<ZIVDeviceInfoIos>(), options));
  runOn(actor(), handler->terminateStreaming());
}

std::vector<std::string> cameraLines(const platform::LogCapture& capture) {
  std::vector<std::string> lines;
  for (const auto& entry : capture.entries()) {
    if (entry.message.starts_with(" - WebRTCHandler Static Initializer: AVCaptureDevice device ")) {
      EXPECT_EQ(entry.label, platform::Bundle::main().bundleIdentifier());
      lines.push_back(entry.message);
    }
  }
  return lines;
}

// No camera: nothing logged, the records stay empty. Then the test's camera: each creation logs
// it, the first fills the front records and a later one (the camera renamed) leaves them.
TEST(MediaHandlerCameras, EachCreationListsTheCamerasAndTheFirstFrontCameraIsRecordedOnce) {
  // The creation waits for the listing once GStreamer has started (before, the call is not held
  // back for it).
  platform::RTCInitializeSSL();
  ASSERT_TRUE(testsupport::waitUntil([] { return platform::rtcMediaEngineCounts().initialised; }, std::chrono::seconds(60)));
  ASSERT_TRUE(gst_device_provider_register(nullptr, "korvelitestcameras", GST_RANK_NONE, test_cameras_get_type()));

  platform::CaptureDeviceDiscoverySession::setDeviceProviders(std::vector<std::string>{});
  {
    platform::LogCapture capture;
    makeHandler();
    EXPECT_TRUE(cameraLines(capture).empty());
    const auto records = WebRTCHandlerImpl::cameraRecords();
    EXPECT_EQ(records.frontCameraName, "");
    EXPECT_EQ(records.frontCameraUniqueID, "");
  }

  platform::CaptureDeviceDiscoverySession::setDeviceProviders(std::vector<std::string>{"korvelitestcameras"});
  {
    platform::LogCapture capture;
    makeHandler();
    EXPECT_EQ(probes.load(), 1);
    EXPECT_EQ(cameraLines(capture), std::vector<std::string>{
                                        " - WebRTCHandler Static Initializer: AVCaptureDevice device 2 Test Camera "
                                        "/dev/test-camera"});
    const auto records = WebRTCHandlerImpl::cameraRecords();
    EXPECT_EQ(records.frontCameraName, "Test Camera");
    EXPECT_EQ(records.frontCameraUniqueID, "/dev/test-camera");
    EXPECT_EQ(records.backCameraUniqueID, "");
  }

  cameraName = "Other Camera";
  cameraPath = "/dev/other-camera";
  {
    platform::LogCapture capture;
    makeHandler();
    EXPECT_EQ(cameraLines(capture), std::vector<std::string>{
                                        " - WebRTCHandler Static Initializer: AVCaptureDevice device 2 Other Camera "
                                        "/dev/other-camera"});
    const auto records = WebRTCHandlerImpl::cameraRecords();
    EXPECT_EQ(records.frontCameraName, "Test Camera");
    EXPECT_EQ(records.frontCameraUniqueID, "/dev/test-camera");
  }
  platform::CaptureDeviceDiscoverySession::setDeviceProviders(std::nullopt);
}

}  // namespace
}  // namespace KorveliOS
