/*
 * Manages the audio session of calls. start() picks the injected session or the shared one, sets
 * it up for play-and-record video chat with speaker output, and registers interruption and
 * route-change observers. Those observers reach the manager only through a weak pointer, and only
 * for notifications from that same session. All state sits behind one mutex: public methods lock
 * once, then call the *Locked helpers, which expect it held. The static CallKit helpers work on
 * the shared RTC audio session instead and switch its audio on and off.
 */
#include "media/ZIVAudioDeviceManagerImpl.h"

#include <algorithm>
#include <exception>
#include <utility>

#include <platform/webrtc/RTCAudioSession.h>

#include "runtime/Labels.h"

namespace KorveliOS {

using platform::AudioSessionPortOverride;

namespace {

// Route overrides that fail are ignored: the choice stays recorded as made.
void overrideOutput(platform::AudioSession& session, AudioSessionPortOverride portOverride) {
  // Only std::exception is caught; the callers set speakerPhoneSelected_ after this returns
  // whatever the outcome.
  try {
    session.overrideOutputAudioPort(portOverride);
  } catch (const std::exception&) {
  }
}

}  // namespace

std::shared_ptr<ZIVAudioDeviceManager> ZIVAudioDeviceManager::make() { return ZIVAudioDeviceManagerImpl::make(); }

std::shared_ptr<ZIVAudioDeviceManager> ZIVAudioDeviceManager::make(std::shared_ptr<platform::AudioSession> session) {
  return ZIVAudioDeviceManagerImpl::make(std::move(session));
}

// Manual audio with audio disabled keeps the RTC session silent until activeCallKitAudioSession
// enables it.
void ZIVAudioDeviceManager::useManualAudioForCallKit() {
  auto& session = platform::RTCAudioSession::sharedInstance();
  session.setUseManualAudio(true);
  session.setIsAudioEnabled(false);
}

void ZIVAudioDeviceManager::activeCallKitAudioSession(const std::shared_ptr<platform::AudioSession>&) {
  auto& session = platform::RTCAudioSession::sharedInstance();
  // Activation is reported to the shared RTC session before audio is enabled on it; deactivation
  // below follows the same order.
  session.audioSessionDidActivate();
  session.setIsAudioEnabled(true);
}

void ZIVAudioDeviceManager::deactiveCallKitAudioSession(const std::shared_ptr<platform::AudioSession>&) {
  auto& session = platform::RTCAudioSession::sharedInstance();
  session.audioSessionDidDeactivate();
  session.setIsAudioEnabled(false);
}

std::shared_ptr<ZIVAudioDeviceManagerImpl> ZIVAudioDeviceManagerImpl::make(
    std::shared_ptr<platform::AudioSession> source) {
  // Ownership by a shared_ptr is what lets weak_from_this() in start() return a live weak pointer
  // for the observers.
  return std::shared_ptr<ZIVAudioDeviceManagerImpl>(new ZIVAudioDeviceManagerImpl(std::move(source)));
}

ZIVAudioDeviceManagerImpl::ZIVAudioDeviceManagerImpl(std::shared_ptr<platform::AudioSession> source)
    : logger_(componentLogger("ZIVAudioDeviceManager")), source_(std::move(source)) {}

void ZIVAudioDeviceManagerImpl::start() {
  std::lock_guard lock(mutex_);
  // The session is chosen once, with the injected source_ first. A later start() reuses it, and
  // only stop() or releaseAudioSession() clear it so that the next start chooses again.
  if (!audioSession_) audioSession_ = source_ ? source_ : platform::AudioSession::sharedInstance();
  // A failing step skips the remaining configuration steps but is only logged; the observers are
  // still registered below.
  try {
    audioSession_->setCategory(platform::kAudioSessionCategoryPlayAndRecord, platform::kAudioSessionModeVideoChat,
                               platform::kAudioSessionCategoryOptionMixWithOthers);
    audioSession_->overrideOutputAudioPort(AudioSessionPortOverride::speaker);
    audioSession_->setMode(platform::kAudioSessionModeVideoChat);
    // Preferences only: 44.1 kHz and a 5 ms I/O buffer.
    audioSession_->setPreferredSampleRate(44100.0);
    audioSession_->setPreferredIOBufferDuration(0.005);
  } catch (const std::exception& error) {
    logger_.error(std::string("Error Starting ZIVAudioDeviceManager ") + error.what());
  }

  // A second start replaces the registrations of the first, so no event is handled twice.
  removeObserversLocked();
  const std::weak_ptr<ZIVAudioDeviceManagerImpl> weak = weak_from_this();
  // The session's address filters the notifications, so events posted for another session are
  // dropped. The weak pointer drops them too once the manager is gone.
  const void* object = audioSession_.get();
  auto& center = platform::NotificationCenter::defaultCenter();
  interruptionObservation_ = center.addObserver(platform::kAudioSessionInterruptionNotification,
                                                [weak, object](const platform::Notification& notification) {
                                                  if (notification.object != object) return;
                                                  if (const auto self = weak.lock()) {
                                                    self->audioSessionInterrupted(notification);
                                                  }
                                                });
  routeChangeObservation_ = center.addObserver(platform::kAudioSessionRouteChangeNotification,
                                               [weak, object](const platform::Notification& notification) {
                                                 if (notification.object != object) return;
                                                 if (const auto self = weak.lock()) {
                                                   self->audioHardwareRouteChanged(notification);
                                                 }
                                               });
}

// Caller holds mutex_.
void ZIVAudioDeviceManagerImpl::removeObserversLocked() {
  interruptionObservation_.reset();
  routeChangeObservation_.reset();
}

void ZIVAudioDeviceManagerImpl::stop() {
  std::lock_guard lock(mutex_);
  removeObserversLocked();
  // Earpiece maps to no override and clears speakerPhoneSelected_, so stop() undoes the speaker
  // route before dropping the session.
  setAudioDeviceLocked(ZIVAudioDevice::earpiece);
  audioSession_.reset();
}

void ZIVAudioDeviceManagerImpl::releaseAudioSession() {
  std::lock_guard lock(mutex_);
  removeObserversLocked();
  audioSession_.reset();
}

void ZIVAudioDeviceManagerImpl::setAudioDevice(ZIVAudioDevice device) {
  std::lock_guard lock(mutex_);
  setAudioDeviceLocked(device);
}

// Every device other than speakerphone, bluetooth included, maps to the "none" override. With no
// session, only the flag changes.
void ZIVAudioDeviceManagerImpl::setAudioDeviceLocked(ZIVAudioDevice device) {
  const bool speaker = device == ZIVAudioDevice::speakerphone;
  if (audioSession_) {
    overrideOutput(*audioSession_, speaker ? AudioSessionPortOverride::speaker : AudioSessionPortOverride::none);
  }
  speakerPhoneSelected_ = speaker;
}

std::vector<ZIVAudioDevice> ZIVAudioDeviceManagerImpl::audioDevices() const {
  std::lock_guard lock(mutex_);
  std::vector<ZIVAudioDevice> devices;
  // Empty without a session. Each available input goes through audioDevice(), so unrecognised
  // ports appear as none.
  if (!audioSession_) return devices;
  for (const auto& input : audioSession_->availableInputs()) devices.push_back(audioDevice(input));
  return devices;
}

ZIVAudioDevice ZIVAudioDeviceManagerImpl::selectedAudioDevice() const {
  std::lock_guard lock(mutex_);
  if (!audioSession_) return ZIVAudioDevice::none;
  return audioDevice(audioSession_->preferredInput());
}

void ZIVAudioDeviceManagerImpl::setDefaultAudio(ZIVAudioDevice device) {
  std::lock_guard lock(mutex_);
  // Only recorded here; interruptions and route changes apply it.
  preferredDefaultDevice_ = device;
  defaultToSpeaker_ = device == ZIVAudioDevice::speakerphone;
}

void ZIVAudioDeviceManagerImpl::refreshSpeakerphoneSetting() {
  std::lock_guard lock(mutex_);
  if (!audioSession_) return;
  // When speaker is not selected, any override is cleared. When it is selected, the route is left
  // alone if a headset or Bluetooth output is present or speaker is the default; otherwise speaker
  // is forced.
  if (!speakerPhoneSelected_) {
    overrideOutput(*audioSession_, AudioSessionPortOverride::none);
    return;
  }
  if (hasHeadsetOrBluetoothRouteLocked() || defaultToSpeaker_) return;
  overrideOutput(*audioSession_, AudioSessionPortOverride::speaker);
}

void ZIVAudioDeviceManagerImpl::audioSessionInterrupted(const platform::Notification&) {
  std::lock_guard lock(mutex_);
  // An interruption resets the route to the default device. For example, after
  // setDefaultAudio(speakerphone), an interruption gives the speaker override and sets
  // speakerPhoneSelected_ to true.
  setAudioDeviceLocked(preferredDefaultDevice_);
}

void ZIVAudioDeviceManagerImpl::audioHardwareRouteChanged(const platform::Notification&) {
  std::lock_guard lock(mutex_);
  // Speaker is forced only when it is the default, no headset or Bluetooth output is present, and
  // the first current output is the built-in receiver.
  if (!defaultToSpeaker_ || hasHeadsetOrBluetoothRouteLocked() || !audioSession_) return;
  const auto outputs = audioSession_->currentRouteOutputs();
  if (outputs.empty() || outputs.front().portType != platform::kAudioSessionPortBuiltInReceiver) return;
  overrideOutput(*audioSession_, AudioSessionPortOverride::speaker);
  speakerPhoneSelected_ = true;
}

bool ZIVAudioDeviceManagerImpl::hasHeadsetOrBluetoothRoute() const {
  std::lock_guard lock(mutex_);
  return hasHeadsetOrBluetoothRouteLocked();
}

// Caller holds mutex_. True when any current output is headphones, Bluetooth A2DP or Bluetooth
// HFP; Bluetooth LE is not counted here.
bool ZIVAudioDeviceManagerImpl::hasHeadsetOrBluetoothRouteLocked() const {
  if (!audioSession_) return false;
  const auto outputs = audioSession_->currentRouteOutputs();
  return std::any_of(outputs.begin(), outputs.end(), [](const platform::AudioSessionPortDescription& output) {
    return output.portType == platform::kAudioSessionPortHeadphones ||
           output.portType == platform::kAudioSessionPortBluetoothA2DP ||
           output.portType == platform::kAudioSessionPortBluetoothHFP;
  });
}

// nullopt with no session or no outputs; otherwise the type of the first output.
std::optional<std::string> ZIVAudioDeviceManagerImpl::currentOutputPortType() const {
  std::lock_guard lock(mutex_);
  if (!audioSession_) return std::nullopt;
  const auto outputs = audioSession_->currentRouteOutputs();
  if (outputs.empty()) return std::nullopt;
  return outputs.front().portType;
}

// Maps a port by its type alone; a missing port or any type not listed gives none.
ZIVAudioDevice ZIVAudioDeviceManagerImpl::audioDevice(const std::optional<platform::AudioSessionPortDescription>& port) {
  if (!port) return ZIVAudioDevice::none;
  const std::string& type = port->portType;
  if (type == platform::kAudioSessionPortBuiltInSpeaker) return ZIVAudioDevice::earpiece;
  if (type == platform::kAudioSessionPortHeadsetMic) return ZIVAudioDevice::wiredHeadset;
  if (type == platform::kAudioSessionPortBuiltInMic) return ZIVAudioDevice::speakerphone;
  if (type == platform::kAudioSessionPortBluetoothLE || type == platform::kAudioSessionPortBluetoothHFP ||
      type == platform::kAudioSessionPortBluetoothA2DP) {
    return ZIVAudioDevice::bluetooth;
  }
  return ZIVAudioDevice::none;
}

std::shared_ptr<platform::AudioSession> ZIVAudioDeviceManagerImpl::audioSession() const {
  std::lock_guard lock(mutex_);
  return audioSession_;
}

ZIVAudioDevice ZIVAudioDeviceManagerImpl::preferredDefaultDevice() const {
  std::lock_guard lock(mutex_);
  return preferredDefaultDevice_;
}

bool ZIVAudioDeviceManagerImpl::speakerPhoneSelected() const {
  std::lock_guard lock(mutex_);
  return speakerPhoneSelected_;
}

bool ZIVAudioDeviceManagerImpl::defaultToSpeaker() const {
  std::lock_guard lock(mutex_);
  return defaultToSpeaker_;
}

}  // namespace KorveliOS
