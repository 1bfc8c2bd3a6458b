/*
 * Checks how AudioSession turns a loudspeaker override into port selections on a fake sound
 * server, and how server ports are read as session port types. Each Fixture shares one
 * FakeOutputPorts with the session it makes, so a test can move the server's active port itself
 * and later read which ports the session selected. Every request made through the fixture is
 * followed by waitForOutputPorts, so the fake's state is checked only after the session has
 * finished with the ports.
 */
#include <platform/AudioSession.h>

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include <pulse/def.h>

#include "SoundServerPorts.h"
#include "support/FakeOutputPorts.h"

namespace platform {
namespace {

using O = AudioSessionPortOverride;
using testsupport::FakeOutputPorts;
using testsupport::laptopOutput;

// An empty output stands for no sound server at all, as the "no server" case uses it.
struct Fixture {
  explicit Fixture(std::optional<AudioOutput> output)
      : ports(std::make_shared<FakeOutputPorts>(std::move(output))), session(AudioSession::make(ports)) {}
  void overrideTo(O portOverride) {
    session->overrideOutputAudioPort(portOverride);
    session->waitForOutputPorts();
  }
  // The first currentRouteOutputs result is dropped; the route returned is the one read after
  // waitForOutputPorts, so a port the server changed just before shows up in it.
  std::vector<std::string> routeTypes() {
    session->currentRouteOutputs();
    session->waitForOutputPorts();
    std::vector<std::string> types;
    for (const auto& output : session->currentRouteOutputs()) types.push_back(output.portType);
    return types;
  }
  std::shared_ptr<FakeOutputPorts> ports;
  std::shared_ptr<AudioSession> session;
};

TEST(AudioSessionPorts, TheLoudspeakerOverrideSelectsTheSpeakerPortAndItsRemovalGivesBackTheServersChoice) {
  Fixture f(laptopOutput("headphones"));
  EXPECT_EQ(f.routeTypes(), std::vector<std::string>{kAudioSessionPortHeadphones});
  f.overrideTo(O::speaker);
  EXPECT_EQ(f.ports->active(), "speaker");
  EXPECT_EQ(f.routeTypes(), std::vector<std::string>{kAudioSessionPortBuiltInSpeaker});
  // A second override keeps what the server had chosen before the first.
  f.overrideTo(O::speaker);
  f.overrideTo(O::none);
  EXPECT_EQ(f.ports->active(), "headphones");
  EXPECT_EQ(f.routeTypes(), std::vector<std::string>{kAudioSessionPortHeadphones});
  // selected() lists the selections in order: card:speaker from the first override and
  // card:headphones from the removal, while the second override added none.
  EXPECT_EQ(f.ports->selected(), (std::vector<std::string>{"card:speaker", "card:headphones"}));
  // Removing it again selects nothing.
  f.overrideTo(O::none);
  EXPECT_EQ(f.ports->selected().size(), 2u);
}

// While the override holds, the server itself switches to headphones; removing the override then
// selects nothing, so hdmi, the port from before the override, is not brought back.
TEST(AudioSessionPorts, RemovingTheOverrideLeavesAPortChosenMeanwhileAlone) {
  Fixture f(laptopOutput("hdmi"));
  f.overrideTo(O::speaker);
  f.ports->activate("headphones");
  f.overrideTo(O::none);
  EXPECT_EQ(f.ports->active(), "headphones");
  EXPECT_EQ(f.ports->selected(), std::vector<std::string>{"card:speaker"});
}

TEST(AudioSessionPorts, WithoutASpeakerPortOrWithTheSpeakerActiveTheOverrideSelectsNothing) {
  struct Case {
    const char* name;
    std::optional<AudioOutput> output;
    std::vector<std::string> route;  // before and after, the same
  };
  // The case name relies on ports[0] of laptopOutput being the speaker port; marking it
  // unavailable leaves the override nothing to select.
  AudioOutput unavailable = laptopOutput("headphones");
  unavailable.ports[0].available = false;
  const Case cases[] = {
      {"speaker already active", laptopOutput("speaker"), {kAudioSessionPortBuiltInSpeaker}},
      {"speaker unavailable", unavailable, {kAudioSessionPortHeadphones}},
      {"no speaker port", AudioOutput{"usb", {{"out", kAudioSessionPortUSBAudio, "USB", true}}, "out", ""},
       {kAudioSessionPortUSBAudio}},
      {"no ports, a headset", AudioOutput{"bt", {}, "", kAudioSessionPortBluetoothHFP}, {kAudioSessionPortBluetoothHFP}},
      // What the route was set to stays: the built-in receiver.
      {"no ports, nothing said", AudioOutput{"null", {}, "", ""}, {kAudioSessionPortBuiltInReceiver}},
      {"no server", std::nullopt, {kAudioSessionPortBuiltInReceiver}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f(c.output);
    EXPECT_EQ(f.routeTypes(), c.route);
    for (const O portOverride : {O::speaker, O::none}) {
      f.overrideTo(portOverride);
      // outputOverride reports the requested override even when it changed no port.
      EXPECT_EQ(f.session->outputOverride(), portOverride);
      EXPECT_EQ(f.routeTypes(), c.route);
    }
    EXPECT_TRUE(f.ports->selected().empty());
  }
}

TEST(AudioSessionPorts, TheRouteFollowsThePortTheServerMakesActive) {
  Fixture f(laptopOutput("speaker"));
  EXPECT_EQ(f.routeTypes(), std::vector<std::string>{kAudioSessionPortBuiltInSpeaker});
  f.ports->activate("headphones");
  EXPECT_EQ(f.routeTypes(), std::vector<std::string>{kAudioSessionPortHeadphones});
}

// failNext makes the next overrideOutputAudioPort step fail, so the call throws AudioSessionError,
// and the wait afterwards shows that no port was selected along the way.
TEST(AudioSessionPorts, AFailedOverrideTouchesNoPort) {
  Fixture f(laptopOutput("headphones"));
  f.session->failNext(AudioSession::Step::overrideOutputAudioPort, "refused");
  EXPECT_THROW(f.session->overrideOutputAudioPort(O::speaker), AudioSessionError);
  f.session->waitForOutputPorts();
  EXPECT_TRUE(f.ports->selected().empty());
}

// Bluetooth ports are told apart by protocol: a2dp_sink reads as A2DP and headset_head_unit as
// HFP, while the same types on pci or usb read as headphones. With PA_DEVICE_PORT_TYPE_UNKNOWN the
// name decides, and a plain analog-output falls to line out.
TEST(AudioSessionPorts, TheServersPortsReadAsSessionPortTypes) {
  struct Case {
    std::uint32_t type;
    const char* name;
    const char* bus;
    const char* protocol;
    const char* expected;
  };
  const Case cases[] = {
      {PA_DEVICE_PORT_TYPE_SPEAKER, "analog-output-speaker", "pci", "", kAudioSessionPortBuiltInSpeaker},
      {PA_DEVICE_PORT_TYPE_HEADPHONES, "analog-output-headphones", "pci", "", kAudioSessionPortHeadphones},
      {PA_DEVICE_PORT_TYPE_HEADSET, "headset-output", "usb", "", kAudioSessionPortHeadphones},
      {PA_DEVICE_PORT_TYPE_EARPIECE, "earpiece", "", "", kAudioSessionPortBuiltInReceiver},
      {PA_DEVICE_PORT_TYPE_HDMI, "hdmi-output-0", "pci", "", kAudioSessionPortHDMI},
      {PA_DEVICE_PORT_TYPE_USB, "usb-out", "usb", "", kAudioSessionPortUSBAudio},
      {PA_DEVICE_PORT_TYPE_LINE, "analog-output-lineout", "pci", "", kAudioSessionPortLineOut},
      {PA_DEVICE_PORT_TYPE_HEADPHONES, "headphone-output", "bluetooth", "a2dp_sink", kAudioSessionPortBluetoothA2DP},
      {PA_DEVICE_PORT_TYPE_HEADSET, "headset-output", "bluetooth", "headset_head_unit", kAudioSessionPortBluetoothHFP},
      // A server without port types: the name tells.
      {PA_DEVICE_PORT_TYPE_UNKNOWN, "analog-output-speaker", "pci", "", kAudioSessionPortBuiltInSpeaker},
      {PA_DEVICE_PORT_TYPE_UNKNOWN, "analog-output-headphones", "pci", "", kAudioSessionPortHeadphones},
      {PA_DEVICE_PORT_TYPE_UNKNOWN, "analog-output", "pci", "", kAudioSessionPortLineOut},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(sound::portType(c.type, c.name, c.bus, c.protocol), c.expected);
  }
  // The form factor alone maps internal to the built-in speaker and headset to headphones; an
  // empty form factor gives an empty type.
  EXPECT_EQ(sound::formFactorPortType("internal"), kAudioSessionPortBuiltInSpeaker);
  EXPECT_EQ(sound::formFactorPortType("headset"), kAudioSessionPortHeadphones);
  EXPECT_EQ(sound::formFactorPortType(""), "");
}

}  // namespace
}  // namespace platform
