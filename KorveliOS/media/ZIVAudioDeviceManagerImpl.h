// The audio device manager over the platform's audio session. Its fields are guarded by one
// mutex: the application, the media handler's refresh and the session's notifications (on the
// posting thread) all reach them. The session is called with the mutex held; it calls nothing
// back.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <KorveliOS/ZIVAudioDeviceManager.h>
#include <platform/AudioSession.h>
#include <platform/Logger.h>
#include <platform/NotificationCenter.h>

namespace KorveliOS {

class ZIVAudioDeviceManagerImpl final : public ZIVAudioDeviceManager,
                                        public std::enable_shared_from_this<ZIVAudioDeviceManagerImpl> {
 public:
  // `source`: the session start() takes; the platform's shared one when none.
  static std::shared_ptr<ZIVAudioDeviceManagerImpl> make(std::shared_ptr<platform::AudioSession> source = nullptr);

  void start() override;
  void stop() override;
  void setAudioDevice(ZIVAudioDevice device) override;
  std::vector<ZIVAudioDevice> audioDevices() const override;
  ZIVAudioDevice selectedAudioDevice() const override;
  void setDefaultAudio(ZIVAudioDevice device) override;
  void refreshSpeakerphoneSetting() override;
  void releaseAudioSession() override;

  // Handlers of the session's notifications.
  void audioSessionInterrupted(const platform::Notification& notification);
  void audioHardwareRouteChanged(const platform::Notification& notification);

  bool hasHeadsetOrBluetoothRoute() const;
  // The first output of the current route; none with no session or no output.
  std::optional<std::string> currentOutputPortType() const;
  static ZIVAudioDevice audioDevice(const std::optional<platform::AudioSessionPortDescription>& port);

  std::shared_ptr<platform::AudioSession> audioSession() const;
  ZIVAudioDevice preferredDefaultDevice() const;
  bool speakerPhoneSelected() const;
  bool defaultToSpeaker() const;

 private:
  explicit ZIVAudioDeviceManagerImpl(std::shared_ptr<platform::AudioSession> source);

  void setAudioDeviceLocked(ZIVAudioDevice device);
  bool hasHeadsetOrBluetoothRouteLocked() const;
  void removeObserversLocked();

  platform::Logger logger_;
  const std::shared_ptr<platform::AudioSession> source_;
  mutable std::mutex mutex_;
  std::shared_ptr<platform::AudioSession> audioSession_;
  ZIVAudioDevice preferredDefaultDevice_ = ZIVAudioDevice::speakerphone;
  bool speakerPhoneSelected_ = false;
  bool defaultToSpeaker_ = false;
  platform::NotificationCenter::Observation interruptionObservation_;
  platform::NotificationCenter::Observation routeChangeObservation_;
};

}  // namespace KorveliOS
