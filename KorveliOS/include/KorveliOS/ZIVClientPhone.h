// The session's phone (ZIVUC::phone()): places calls, keeps the calls in progress, and holds the
// preferences and views that new calls take.
//
// Properties are read and written on the caller's thread; setters that hand something on to the
// calls do so in tasks of their own. Operations return at once unless they say otherwise.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <KorveliOS/ZIVAudioDeviceManager.h>
#include <KorveliOS/ZIVClientCallDelegate.h>
#include <KorveliOS/ZIVClientPhoneDelegate.h>
#include <KorveliOS/ZIVMediaDirection.h>
#include <KorveliOS/ZIVVideoCapture.h>
#include <platform/CaptureDevice.h>
#include <platform/View.h>

namespace KorveliOS {

class ZIVClientCall;

class ZIVClientPhone : public std::enable_shared_from_this<ZIVClientPhone> {
 public:
  // The kit's side of the phone; the application never sees it defined.
  class Impl;

  ZIVClientPhone(const ZIVClientPhone&) = delete;
  ZIVClientPhone& operator=(const ZIVClientPhone&) = delete;
  ~ZIVClientPhone();

  // The most calls in progress at once. An incoming call ("CONNECT") that arrives while this many
  // are in progress is refused with the busy error ("ERROR" of type "BUSY") and never made.
  static constexpr std::size_t maximumCalls = 8;

  // The most ICE servers a call's media takes from the gateway's call configurations ("CALL_CONFIG"),
  // far more than a real configuration names (one server per URL). A call's own configuration
  // reaches its media and, for the calls made after it, replaces the servers of the one before;
  // a configuration for a call that is not there reaches no call. Servers beyond this bound are
  // dropped, with one log line that counts them.
  static constexpr std::size_t maximumIceServers = 32;

  // The calls in progress, in the order they were added.
  std::vector<std::shared_ptr<ZIVClientCall>> currentCalls() const;

  // The application's delegate, held weakly.
  std::shared_ptr<ZIVClientPhoneDelegate> delegate() const;
  void setDelegate(const std::shared_ptr<ZIVClientPhoneDelegate>& delegate);

  // Whether an incoming call's local preview is mirrored when the front camera is in use (true).
  bool mirrorFrontFacingCameraPreview() const;
  void setMirrorFrontFacingCameraPreview(bool mirror);

  // The audio routes; handed to each call's media.
  std::shared_ptr<ZIVAudioDeviceManager> audioDeviceManager() const;
  void setAudioDeviceManager(std::shared_ptr<ZIVAudioDeviceManager> manager);

  // The capture resolution (resolutionAuto) and frame rate (30) preferred for new calls.
  ZIVVideoCapture preferredCaptureResolution() const;
  void setPreferredCaptureResolution(ZIVVideoCapture resolution);
  std::int64_t preferredCaptureFrameRate() const;
  void setPreferredCaptureFrameRate(std::int64_t frameRate);

  // The application's views for the local preview and the remote video. Setting a view (not
  // none) hands it to every current call that has not ended.
  std::shared_ptr<platform::View> previewView() const;
  void setPreviewView(std::shared_ptr<platform::View> view);
  std::shared_ptr<platform::View> remoteView() const;
  void setRemoteView(std::shared_ptr<platform::View> view);

  // The camera new calls use (front at first); current calls switch to it.
  void setCamera(platform::CaptureDevicePosition position);

  // The capture settings recommended for this device: what the last refresh found (an empty
  // list the first time); each call starts a refresh.
  std::optional<ZIVVideoCaptureSettings> recommendedCaptureSettings();

  // Asks for the microphone and camera permissions (audio first); `completion` is called once the
  // requests are made, without waiting for the answers, which are logged.
  static void requestMicrophoneAndCameraPermissionAsync(bool audio, bool video, std::function<void()> completion);

  // Places a call to `address`. A dial is refused (nothing made, nothing sent) while a call is in
  // progress or being dialled; a dial the permissions refuse tells `delegate` and makes no call.
  // The synchronous form returns the first call in progress when it was made (none on the first
  // dial); the asynchronous form's completion receives the new call, or none.
  std::shared_ptr<ZIVClientCall> createCall(const std::string& address, ZIVMediaDirection audio,
                                            ZIVMediaDirection video,
                                            const std::shared_ptr<ZIVClientCallDelegate>& delegate);
  void createCallAsync(const std::string& address, ZIVMediaDirection audio, ZIVMediaDirection video,
                       const std::shared_ptr<ZIVClientCallDelegate>& delegate,
                       std::function<void(std::shared_ptr<ZIVClientCall>)> completion);

 private:
  ZIVClientPhone();

  std::unique_ptr<Impl> impl_;
};

}  // namespace KorveliOS
