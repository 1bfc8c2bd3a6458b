/*
 * Tests the audio device manager against a fake audio session. Start configures the session, and a
 * failed step skips the rest while notifications are still followed. The speaker or earpiece
 * choice drives the output override, and route changes and interruptions restore the preferred
 * device. Refresh reapplies the choice, and stop lets the session go. Further tests cover the same
 * choice on sound-server output ports, the class-level CallKit calls on the engine's shared
 * session, and the raw texts and order of the device enumeration.
 */
#include "media/ZIVAudioDeviceManagerImpl.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include <platform/LogCapture.h>
#include <platform/webrtc/RTCAudioSession.h>

#include "support/FakeOutputPorts.h"

namespace KorveliOS {
namespace {

using platform::AudioSession;
using platform::AudioSessionPortDescription;
using platform::AudioSessionPortOverride;
using D = ZIVAudioDevice;

// The type text fills both fields of the description.
AudioSessionPortDescription port(const char* type) { return {type, type}; }

struct AudioDeviceManagerTest : ::testing::Test {
  std::shared_ptr<AudioSession> session = AudioSession::make();
  // Each test gets a new session and a manager made with it, but the manager follows the session
  // only after start.
  std::shared_ptr<ZIVAudioDeviceManagerImpl> manager = ZIVAudioDeviceManagerImpl::make(session);
};

TEST_F(AudioDeviceManagerTest, StartConfiguresTheSessionForVideoChat) {
  manager->start();
  EXPECT_EQ(manager->audioSession(), session);
  EXPECT_EQ(session->category(), platform::kAudioSessionCategoryPlayAndRecord);
  EXPECT_EQ(session->mode(), platform::kAudioSessionModeVideoChat);
  EXPECT_EQ(session->categoryOptions(), 1u);
  EXPECT_EQ(session->outputOverride(), AudioSessionPortOverride::speaker);
  EXPECT_EQ(session->preferredSampleRate(), 44100.0);
  EXPECT_EQ(session->preferredIOBufferDuration(), 0.005);
  // Starting configures the session, it chooses no route.
  EXPECT_FALSE(manager->speakerPhoneSelected());
}

TEST_F(AudioDeviceManagerTest, AFailedStepLogsOnceSkipsTheRestAndStillFollowsTheSession) {
  using Step = AudioSession::Step;
  // Each step fails in turn on a new session and manager, so every run starts from an unconfigured
  // session.
  for (const Step step : {Step::setCategory, Step::overrideOutputAudioPort, Step::setMode,
                          Step::setPreferredSampleRate, Step::setPreferredIOBufferDuration}) {
    SCOPED_TRACE(static_cast<int>(step));
    auto failing = AudioSession::make();
    auto subject = ZIVAudioDeviceManagerImpl::make(failing);
    // The chosen step fails with this text, and the text appears in the single error line that
    // start writes.
    failing->failNext(step, "no audio here");
    platform::LogCapture capture;
    subject->start();
    EXPECT_EQ(capture.messages(platform::LogLevel::error, " - ZIVAudioDeviceManager"),
              std::vector<std::string>{"Error Starting ZIVAudioDeviceManager no audio here"});
    // Later steps were skipped: the IO buffer duration is the last one.
    EXPECT_EQ(failing->preferredIOBufferDuration(), 0.0);
    // Both notifications still reach the manager.
    subject->setDefaultAudio(D::earpiece);
    // The default is earpiece and the loudspeaker is chosen, so the interruption must bring the
    // earpiece back.
    subject->setAudioDevice(D::speakerphone);
    failing->postInterruption(true);
    EXPECT_FALSE(subject->speakerPhoneSelected());
    subject->setDefaultAudio(D::speakerphone);
    // With the loudspeaker now the default and the earpiece chosen, the route change must move the
    // output back to the loudspeaker.
    subject->setAudioDevice(D::earpiece);
    failing->postRouteChange(1);
    EXPECT_TRUE(subject->speakerPhoneSelected());
  }
}

TEST_F(AudioDeviceManagerTest, SpeakerphoneOrEarpieceChoice) {
  struct Case {
    D device;
    AudioSessionPortOverride expected;
    bool speaker;
  };
  const Case cases[] = {
      {D::speakerphone, AudioSessionPortOverride::speaker, true}, {D::earpiece, AudioSessionPortOverride::none, false},
      {D::wiredHeadset, AudioSessionPortOverride::none, false},   {D::bluetooth, AudioSessionPortOverride::none, false},
      {D::none, AudioSessionPortOverride::none, false},
  };
  manager->start();
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(rawValue(c.device)));
    // Choosing the loudspeaker first makes every case a real switch away from it before the
    // override and the flag are checked.
    manager->setAudioDevice(D::speakerphone);
    manager->setAudioDevice(c.device);
    EXPECT_EQ(session->outputOverride(), c.expected);
    EXPECT_EQ(manager->speakerPhoneSelected(), c.speaker);
  }
  // A failed override is ignored: the choice stands.
  session->failNext(AudioSession::Step::overrideOutputAudioPort, "busy");
  manager->setAudioDevice(D::speakerphone);
  EXPECT_TRUE(manager->speakerPhoneSelected());
}

TEST_F(AudioDeviceManagerTest, WithoutASessionOnlyTheChoiceIsRecorded) {
  manager->setAudioDevice(D::speakerphone);
  EXPECT_TRUE(manager->speakerPhoneSelected());
  manager->refreshSpeakerphoneSetting();
  EXPECT_EQ(session->overrideCount(), 0);
  EXPECT_TRUE(manager->audioDevices().empty());
  EXPECT_EQ(manager->selectedAudioDevice(), D::none);
  // Notifications reach only a started manager.
  manager->setDefaultAudio(D::earpiece);
  // Had the interruption been handled, the earpiece default would have replaced the loudspeaker
  // choice.
  session->postInterruption(true);
  EXPECT_TRUE(manager->speakerPhoneSelected());
}

TEST_F(AudioDeviceManagerTest, RouteChangeToTheReceiverMovesToTheLoudspeakerUnlessAHeadsetOrBluetoothIsThere) {
  struct Case {
    const char* name;
    std::vector<AudioSessionPortDescription> outputs;
    bool defaultToSpeaker;
    bool switched;
  };
  // Going by these cases, a switch needs the receiver among the outputs and the loudspeaker as the
  // default. A Bluetooth port next to the receiver prevents it, and so does a route without the
  // receiver.
  const Case cases[] = {
      {"receiver", {port(platform::kAudioSessionPortBuiltInReceiver)}, true, true},
      {"receiver, no default to speaker", {port(platform::kAudioSessionPortBuiltInReceiver)}, false, false},
      {"bluetooth output",
       {port(platform::kAudioSessionPortBuiltInReceiver), port(platform::kAudioSessionPortBluetoothA2DP)},
       true,
       false},
      {"hands-free", {port(platform::kAudioSessionPortBluetoothHFP)}, true, false},
      {"headphones", {port(platform::kAudioSessionPortHeadphones)}, true, false},
      {"loudspeaker first", {port(platform::kAudioSessionPortBuiltInSpeaker)}, true, false},
      {"no output", {}, true, false},
  };
  manager->start();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    manager->setDefaultAudio(c.defaultToSpeaker ? D::speakerphone : D::earpiece);
    // Each case starts from the earpiece, so a switch shows both as the flag turning on and as
    // exactly one more override.
    manager->setAudioDevice(D::earpiece);
    session->setCurrentRouteOutputs(c.outputs);
    const int overrides = session->overrideCount();
    session->postRouteChange(2);
    EXPECT_EQ(manager->speakerPhoneSelected(), c.switched);
    EXPECT_EQ(session->overrideCount(), overrides + (c.switched ? 1 : 0));
    EXPECT_EQ(session->outputOverride(),
              c.switched ? AudioSessionPortOverride::speaker : AudioSessionPortOverride::none);
  }
}

TEST_F(AudioDeviceManagerTest, InterruptionRestoresThePreferredDevice) {
  manager->start();
  // The preferred device starts as the loudspeaker.
  manager->setAudioDevice(D::earpiece);
  // The interruption brings back the loudspeaker default, even though the earpiece was just
  // chosen.
  session->postInterruption(true);
  EXPECT_TRUE(manager->speakerPhoneSelected());
  EXPECT_EQ(session->outputOverride(), AudioSessionPortOverride::speaker);

  manager->setDefaultAudio(D::earpiece);
  EXPECT_FALSE(manager->defaultToSpeaker());
  EXPECT_TRUE(manager->speakerPhoneSelected()) << "setting the default changes no route";
  // With the earpiece now the default, both the start and the end of an interruption restore it
  // after the loudspeaker was chosen.
  for (const bool began : {true, false}) {
    manager->setAudioDevice(D::speakerphone);
    session->postInterruption(began);
    EXPECT_FALSE(manager->speakerPhoneSelected());
    EXPECT_EQ(session->outputOverride(), AudioSessionPortOverride::none);
  }
}

TEST_F(AudioDeviceManagerTest, StartingTwiceHandlesEachNotificationOnce) {
  manager->start();
  manager->start();
  // The count is taken after both starts. It must drop by exactly one when the manager is
  // released, which shows the second start registered nothing extra.
  const auto& center = platform::NotificationCenter::defaultCenter();
  const auto interruptionObservers = center.observerCount(platform::kAudioSessionInterruptionNotification);
  manager->setDefaultAudio(D::speakerphone);
  manager->setAudioDevice(D::earpiece);
  int before = session->overrideCount();
  session->postRouteChange(1);
  // A single notification must give a single override, where a doubled observer would give two.
  EXPECT_EQ(session->overrideCount(), before + 1);
  before = session->overrideCount();
  session->postInterruption(true);
  EXPECT_EQ(session->overrideCount(), before + 1);
  manager.reset();
  EXPECT_EQ(center.observerCount(platform::kAudioSessionInterruptionNotification), interruptionObservers - 1)
      << "releasing the manager removes its registrations";
}

TEST_F(AudioDeviceManagerTest, RefreshReappliesTheLoudspeakerChoice) {
  struct Case {
    const char* name;
    D chosen;
    D defaultAudio;
    std::vector<AudioSessionPortDescription> outputs;
    AudioSessionPortOverride expected;
    int overrides;
  };
  // Refresh makes an override for the earpiece and for a loudspeaker chosen against an earpiece
  // default. It makes none when the loudspeaker is also the default or a Bluetooth output is on
  // the route.
  const Case cases[] = {
      {"earpiece", D::earpiece, D::earpiece, {}, AudioSessionPortOverride::none, 1},
      {"speaker", D::speakerphone, D::earpiece, {}, AudioSessionPortOverride::speaker, 1},
      {"speaker by default", D::speakerphone, D::speakerphone, {}, AudioSessionPortOverride::none, 0},
      {"speaker with bluetooth",
       D::speakerphone,
       D::earpiece,
       {port(platform::kAudioSessionPortBluetoothA2DP)},
       AudioSessionPortOverride::none,
       0},
  };
  manager->start();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    manager->setDefaultAudio(c.defaultAudio);
    manager->setAudioDevice(c.chosen);
    session->setCurrentRouteOutputs(c.outputs);
    // The override is reset and only then counted, so each case measures what refresh alone does.
    session->overrideOutputAudioPort(AudioSessionPortOverride::none);
    const int before = session->overrideCount();
    manager->refreshSpeakerphoneSetting();
    EXPECT_EQ(session->overrideCount(), before + c.overrides);
    EXPECT_EQ(session->outputOverride(), c.expected);
  }
}

TEST_F(AudioDeviceManagerTest, StopRoutesToTheEarpieceAndLetsGo) {
  manager->start();
  manager->setAudioDevice(D::speakerphone);
  // Stopping clears the loudspeaker choice and the override and releases the session, so the
  // interruption below must change nothing.
  manager->stop();
  EXPECT_FALSE(manager->speakerPhoneSelected());
  EXPECT_EQ(manager->audioSession(), nullptr);
  EXPECT_EQ(session->outputOverride(), AudioSessionPortOverride::none);
  session->postInterruption(true);
  EXPECT_FALSE(manager->speakerPhoneSelected()) << "no notification after stop";
  // A stopped manager can be started again, and it takes up the same session.
  manager->start();
  EXPECT_EQ(manager->audioSession(), session);
}

TEST_F(AudioDeviceManagerTest, InputsMapToDevices) {
  // The inputs map as follows: the built-in mic to speakerphone, the headset mic to a wired
  // headset, all three Bluetooth kinds to bluetooth, the built-in speaker port to earpiece, and an
  // unknown type to none. The list stays empty before start.
  session->setAvailableInputs({port(platform::kAudioSessionPortBuiltInMic), port(platform::kAudioSessionPortHeadsetMic),
                               port(platform::kAudioSessionPortBluetoothHFP), port(platform::kAudioSessionPortBluetoothLE),
                               port(platform::kAudioSessionPortBluetoothA2DP),
                               port(platform::kAudioSessionPortBuiltInSpeaker), port("CarAudio")});
  EXPECT_TRUE(manager->audioDevices().empty());
  manager->start();
  EXPECT_EQ(manager->audioDevices(), (std::vector<D>{D::speakerphone, D::wiredHeadset, D::bluetooth, D::bluetooth,
                                                     D::bluetooth, D::earpiece, D::none}));
  EXPECT_EQ(manager->selectedAudioDevice(), D::none);
  // The selected device follows the session's preferred input and is none until one is set.
  session->setPreferredInput(port(platform::kAudioSessionPortHeadsetMic));
  EXPECT_EQ(manager->selectedAudioDevice(), D::wiredHeadset);
}

// On a sound server's output with ports: the loudspeaker moves the calls' output to the speaker
// port, the earpiece gives back the headphones the server had chosen, and the headset test reads
// the active port.
TEST(AudioDeviceManagerPorts, TheChoiceMovesTheOutputsPortAndTheHeadsetTestReadsIt) {
  const auto ports = std::make_shared<testsupport::FakeOutputPorts>(testsupport::laptopOutput("headphones"));
  const auto session = AudioSession::make(ports);
  const auto manager = ZIVAudioDeviceManagerImpl::make(session);
  // The current outputs are read and the port work is waited for before the manager is asked, so
  // its answer reflects the ports as they are at that moment.
  const auto headset = [&] {
    session->currentRouteOutputs();
    session->waitForOutputPorts();
    return manager->hasHeadsetOrBluetoothRoute();
  };
  manager->start();
  session->waitForOutputPorts();
  // The speaker override set by start moves the output to the speaker port.
  EXPECT_EQ(ports->active(), "speaker");
  EXPECT_FALSE(headset());
  manager->setAudioDevice(D::earpiece);
  session->waitForOutputPorts();
  EXPECT_EQ(ports->active(), "headphones");
  EXPECT_TRUE(headset());
  // The server moves to the headphones after a loudspeaker choice: its refresh leaves them.
  manager->setAudioDevice(D::speakerphone);
  session->waitForOutputPorts();
  EXPECT_EQ(ports->active(), "speaker");
  ports->activate("headphones");
  EXPECT_TRUE(headset());
  // The loudspeaker is still the choice, yet refresh finds a headset route and does not move the
  // output back to the speaker port.
  manager->refreshSpeakerphoneSetting();
  session->waitForOutputPorts();
  EXPECT_EQ(ports->active(), "headphones");
}

TEST(AudioDeviceManagerClass, CallKitOperationsDriveTheEnginesSharedSession) {
  auto& engine = platform::RTCAudioSession::sharedInstance();
  // Manual audio keeps the engine's audio off until a CallKit session is activated. Activating
  // turns it on, and deactivating turns it off again.
  ZIVAudioDeviceManager::useManualAudioForCallKit();
  EXPECT_TRUE(engine.useManualAudio());
  EXPECT_FALSE(engine.isAudioEnabled());
  ZIVAudioDeviceManager::activeCallKitAudioSession(AudioSession::sharedInstance());
  EXPECT_TRUE(engine.isActive());
  EXPECT_TRUE(engine.isAudioEnabled());
  ZIVAudioDeviceManager::deactiveCallKitAudioSession(AudioSession::sharedInstance());
  EXPECT_FALSE(engine.isActive());
  EXPECT_FALSE(engine.isAudioEnabled());
  // The engine is a shared instance, so its settings are put back for the tests that run after
  // this one.
  engine.setUseManualAudio(false);
  engine.setIsAudioEnabled(true);
}

TEST(AudioDeviceEnumeration, RawTextsAndAStrictOrder) {
  for (const D device : allCases<D>()) {
    // Every case's raw text must map back to that same case. The order must be strict: no case is
    // less than itself, and for two different cases exactly one is less than the other.
    EXPECT_EQ(fromRawValue<D>(rawValue(device)), device);
    EXPECT_FALSE(device < device);
    for (const D other : allCases<D>()) {
      if (device != other) {
        EXPECT_NE(device < other, other < device);
      }
    }
  }
  EXPECT_EQ(fromRawValue<D>("Speakerphone"), std::nullopt);
  EXPECT_LT(D::bluetooth, D::speakerphone);
}

}  // namespace
}  // namespace KorveliOS
