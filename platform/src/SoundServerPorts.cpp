/*
 * Reads the sound server's default output and switches its port, translating the server's port and
 * sink properties into audio session port types. Each call opens its own short connection with a
 * private main loop run on the caller's thread, and tears it down before returning. `output` picks
 * the sink from the environment or the server's default, then reads that sink's ports and active
 * port. `selectPort` asks the server to switch a sink's port and reports the server's own success
 * flag.
 */
#include "SoundServerPorts.h"

#include <chrono>
#include <cstdlib>
#include <functional>

#include <pulse/context.h>
#include <pulse/introspect.h>
#include <pulse/mainloop.h>

#include <platform/AudioOutputPorts.h>
#include <platform/AudioSession.h>

namespace platform {
namespace sound {

std::string portType(std::uint32_t type, const std::string& name, const std::string& bus,
                     const std::string& bluetoothProtocol) {
  // On a Bluetooth bus the port type and name are ignored. A protocol starting with "a2dp" reads
  // as A2DP, and any other protocol, including an empty one, reads as HFP.
  if (bus == "bluetooth") {
    return bluetoothProtocol.starts_with("a2dp") ? kAudioSessionPortBluetoothA2DP : kAudioSessionPortBluetoothHFP;
  }
  switch (type) {
    case PA_DEVICE_PORT_TYPE_SPEAKER:
      return kAudioSessionPortBuiltInSpeaker;
    case PA_DEVICE_PORT_TYPE_HEADPHONES:
    case PA_DEVICE_PORT_TYPE_HEADSET:
      return kAudioSessionPortHeadphones;
    case PA_DEVICE_PORT_TYPE_HANDSET:
    case PA_DEVICE_PORT_TYPE_EARPIECE:
      return kAudioSessionPortBuiltInReceiver;
    case PA_DEVICE_PORT_TYPE_HANDSFREE:
      return kAudioSessionPortBluetoothHFP;
    case PA_DEVICE_PORT_TYPE_BLUETOOTH:
      return kAudioSessionPortBluetoothA2DP;
    case PA_DEVICE_PORT_TYPE_SPDIF:
    case PA_DEVICE_PORT_TYPE_HDMI:
    case PA_DEVICE_PORT_TYPE_TV:
      return kAudioSessionPortHDMI;
    case PA_DEVICE_PORT_TYPE_USB:
      return kAudioSessionPortUSBAudio;
    // Unknown (0) falls through to name matching. Any type value not listed here reads as line out
    // without looking at the name.
    case PA_DEVICE_PORT_TYPE_UNKNOWN:
      break;
    default:
      return kAudioSessionPortLineOut;
  }
  // Servers older than port types name their ports after what they are.
  for (const auto& [word, mapped] : {std::pair{"speaker", kAudioSessionPortBuiltInSpeaker},
                                     {"headphone", kAudioSessionPortHeadphones},
                                     {"headset", kAudioSessionPortHeadphones},
                                     {"earpiece", kAudioSessionPortBuiltInReceiver},
                                     {"handset", kAudioSessionPortBuiltInReceiver},
                                     {"hdmi", kAudioSessionPortHDMI},
                                     {"iec958", kAudioSessionPortHDMI}}) {
    // The first listed word found anywhere in the name wins, case-sensitively. For example,
    // "analog-output-headphones" contains "headphone" and reads as headphones, and a name matching
    // nothing reads as line out.
    if (name.find(word) != std::string::npos) return mapped;
  }
  return kAudioSessionPortLineOut;
}

std::string formFactorPortType(const std::string& formFactor) {
  if (formFactor == "internal" || formFactor == "speaker") return kAudioSessionPortBuiltInSpeaker;
  if (formFactor == "headphone" || formFactor == "headset") return kAudioSessionPortHeadphones;
  if (formFactor == "handset") return kAudioSessionPortBuiltInReceiver;
  if (formFactor == "hands-free") return kAudioSessionPortBluetoothHFP;
  return {};
}

}  // namespace sound

namespace {

// Each wait gets this long on its own: connecting and each later operation start a fresh
// two-second deadline.
constexpr auto kServerWait = std::chrono::seconds(2);

std::string property(const pa_proplist* properties, const char* key) {
  // A missing property list or key reads as empty, so tests such as `bus == "bluetooth"` simply
  // fail.
  const char* value = properties ? pa_proplist_gets(properties, key) : nullptr;
  return value ? value : "";
}

// One short-lived connection to the server, driven on the caller's thread, each wait bounded.
class Connection {
 public:
  Connection() : loop_(pa_mainloop_new()) {
    // When any step fails, `ready_` stays false and the destructor frees only what was created.
    if (!loop_) return;
    context_ = pa_context_new(pa_mainloop_get_api(loop_), "KorveliOS audio session");
    // The flag keeps a server from being spawned when none is running, so a connect failure leaves
    // the connection not ready.
    if (!context_ || pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) return;
    // The wait ends on READY or on any failed or terminated state. The connection counts as ready
    // only when the final state is READY.
    ready_ = run([this] {
      const auto state = pa_context_get_state(context_);
      return state == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(state);
    }) && pa_context_get_state(context_) == PA_CONTEXT_READY;
  }
  ~Connection() {
    if (context_) {
      pa_context_disconnect(context_);
      pa_context_unref(context_);
    }
    if (loop_) pa_mainloop_free(loop_);
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  bool ready() const { return ready_; }
  pa_context* context() const { return context_; }

  // Runs the loop until `operation` is done; false when it failed or the server took too long.
  bool await(pa_operation* operation) {
    if (!operation) return false;
    const bool done = run([operation] { return pa_operation_get_state(operation) != PA_OPERATION_RUNNING; }) &&
                      pa_operation_get_state(operation) == PA_OPERATION_DONE;
    // Cancelling an unfinished operation stops its callback from being called later, when it would
    // write into the caller's local variables after they are gone.
    if (!done) pa_operation_cancel(operation);
    pa_operation_unref(operation);
    return done;
  }

 private:
  bool run(const std::function<bool()>& done) {
    const auto end = std::chrono::steady_clock::now() + kServerWait;
    while (!done()) {
      // The time left, in microseconds, becomes the poll timeout, so a slow server cannot hold the
      // caller past the deadline.
      const auto left = std::chrono::duration_cast<std::chrono::microseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      if (pa_mainloop_prepare(loop_, static_cast<int>(left.count())) < 0 || pa_mainloop_poll(loop_) < 0 ||
          pa_mainloop_dispatch(loop_) < 0) {
        return false;
      }
    }
    return true;
  }

  pa_mainloop* loop_ = nullptr;
  pa_context* context_ = nullptr;
  bool ready_ = false;
};

class SoundServerPorts final : public AudioOutputPorts {
 public:
  std::optional<AudioOutput> output() override {
    Connection connection;
    if (!connection.ready()) return std::nullopt;
    std::string sink;
    // A non-empty PULSE_SINK names the sink directly, with no server query; unset or empty falls
    // back to the server's default sink.
    if (const char* named = std::getenv("PULSE_SINK"); named && *named) {
      sink = named;
    } else {
      const auto serverInfo = [](pa_context*, const pa_server_info* info, void* data) {
        if (info && info->default_sink_name) *static_cast<std::string*>(data) = info->default_sink_name;
      };
      if (!connection.await(pa_context_get_server_info(connection.context(), serverInfo, &sink)) || sink.empty()) {
        return std::nullopt;
      }
    }
    std::optional<AudioOutput> found;
    const auto sinkInfo = [](pa_context*, const pa_sink_info* info, int eol, void* data) {
      // The callback also runs once more with `eol` set to end the list; only a real entry fills
      // the result.
      if (eol || !info) return;
      const auto bus = property(info->proplist, "device.bus");
      const auto protocol = property(info->proplist, "bluetooth.protocol");
      AudioOutput output;
      output.name = info->name ? info->name : "";
      for (std::uint32_t i = 0; i < info->n_ports; ++i) {
        const pa_sink_port_info* port = info->ports[i];
        const std::string name = port->name ? port->name : "";
        // A port counts as available unless the server says it is not, so unknown availability
        // counts as available. A port without a description shows its name.
        output.ports.push_back({name, sound::portType(port->type, name, bus, protocol),
                                port->description ? port->description : name, port->available != PA_PORT_AVAILABLE_NO});
      }
      if (info->active_port && info->active_port->name) output.activePort = info->active_port->name;
      // For the sink itself, Bluetooth is judged from bus and protocol alone (type 0, empty name).
      // Otherwise the form factor decides, which may give an empty type.
      output.portType = bus == "bluetooth" ? sound::portType(0, "", bus, protocol)
                                           : sound::formFactorPortType(property(info->proplist, "device.form_factor"));
      *static_cast<std::optional<AudioOutput>*>(data) = std::move(output);
    };
    // A completed query whose callback saw only the end of the list leaves `found` empty.
    if (!connection.await(pa_context_get_sink_info_by_name(connection.context(), sink.c_str(), sinkInfo, &found))) {
      return std::nullopt;
    }
    return found;
  }

  bool selectPort(const std::string& output, const std::string& port) override {
    Connection connection;
    if (!connection.ready()) return false;
    bool succeeded = false;
    // The server's success flag is only trusted when `await` reports the operation done; a timeout
    // or failure returns false whatever the flag holds.
    const auto done = [](pa_context*, int success, void* data) { *static_cast<bool*>(data) = success != 0; };
    return connection.await(
               pa_context_set_sink_port_by_name(connection.context(), output.c_str(), port.c_str(), done, &succeeded)) &&
           succeeded;
  }
};

}  // namespace

// The object holds no state, so every call opens its own connection.
std::shared_ptr<AudioOutputPorts> AudioOutputPorts::soundServer() { return std::make_shared<SoundServerPorts>(); }

}  // namespace platform
