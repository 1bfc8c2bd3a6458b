/*
 * Finds the sound server's local socket from the environment and probes it with a plain connect.
 * If the server answers, the audio engine's output is routed into a GStreamer pipeline that ends
 * in pulsesink. useSoundServer makes this decision once per process under call_once, and skips the
 * probe when the audio session picks the test tone. Each engine buffer is posted to the media
 * executor, where one appsrc pipeline, built at the first buffer, receives it as interleaved
 * 32-bit float PCM.
 */
#include "GstSoundServer.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <mutex>

#include <asio/post.hpp>
#include <gst/app/gstappsrc.h>
#include <gst/gst.h>

#include <platform/AudioEngine.h>
#include <platform/AudioSession.h>
#include <platform/Logger.h>

#include "GstEngine.h"

namespace platform::gst {

std::string soundServerSocket() {
  if (const char* server = std::getenv("PULSE_SERVER"); server && *server) {
    // A list of servers, tried in order by the client library: the first names the one we probe.
    std::string first(server, std::strcspn(server, " "));
    // A braced prefix is dropped up to its '}', and an unclosed brace yields an empty path:
    // "{abc}unix:/x" becomes "unix:/x", then "/x".
    if (first.starts_with("{")) {
      const auto close = first.find('}');
      first = close == std::string::npos ? std::string() : first.substr(close + 1);
    }
    if (first.starts_with("unix:")) first = first.substr(5);
    // Only absolute paths count, so a "tcp:host" entry gives an empty string and the probe then
    // fails.
    return first.starts_with("/") ? first : std::string();
  }
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && *runtime) {
    return std::string(runtime) + "/pulse/native";
  }
  return "/run/user/" + std::to_string(getuid()) + "/pulse/native";
}

bool soundServerAnswers(const std::string& path) {
  sockaddr_un address{};
  // The bound is checked with >= so that sun_path keeps a terminating NUL; the zero-initialised
  // address supplies it after the memcpy.
  if (path.empty() || path.size() >= sizeof(address.sun_path)) return false;
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.data(), path.size());
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  // Nothing is sent: only whether connect succeeds counts, and the descriptor is closed either
  // way.
  const bool answers = connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0;
  close(fd);
  return answers;
}

namespace {

// The audio engine's output on the sound server's default output (local DTMF tones): one
// pipeline for the process, made at the first buffer, fed on the engine thread.
void playOnSoundServer(const AudioPCMBuffer& buffer) {
  asio::post(mediaExecutor().executor(), [buffer] {
    // If gst_parse_launch fails, source stays null and the next buffer tries again.
    static GstElement* source = nullptr;
    if (!source) {
      GstElement* pipeline = gst_parse_launch(
          "appsrc name=source format=time is-live=true do-timestamp=true ! audioconvert ! audioresample "
          "! pulsesink provide-clock=false",
          nullptr);
      if (!pipeline) return;
      source = gst_bin_get_by_name(GST_BIN(pipeline), "source");
      gst_element_set_state(pipeline, GST_STATE_PLAYING);
    }
    const auto channels = buffer.channelData.size();
    if (channels == 0 || buffer.frameLength == 0) return;
    GstCaps* caps = gst_caps_new_simple("audio/x-raw", "format", G_TYPE_STRING, "F32LE", "layout", G_TYPE_STRING,
                                        "interleaved", "rate", G_TYPE_INT, static_cast<int>(buffer.format.sampleRate),
                                        "channels", G_TYPE_INT, static_cast<int>(channels), nullptr);
    // Caps are set for every buffer, so the rate or channel count may change between buffers.
    gst_app_src_set_caps(GST_APP_SRC(source), caps);
    gst_caps_unref(caps);
    std::vector<float> interleaved(static_cast<std::size_t>(buffer.frameLength) * channels);
    for (std::size_t frame = 0; frame < buffer.frameLength; ++frame) {
      for (std::size_t channel = 0; channel < channels; ++channel) {
        const auto& samples = buffer.channelData[channel];
        // Channel vectors shorter than frameLength are padded with silence; with 2 channels, frame
        // 1 of channel 1 lands at index 3.
        interleaved[frame * channels + channel] = frame < samples.size() ? samples[frame] : 0.0f;
      }
    }
    const auto bytes = interleaved.size() * sizeof(float);
    GstBuffer* out = gst_buffer_new_allocate(nullptr, bytes, nullptr);
    gst_buffer_fill(out, 0, interleaved.data(), bytes);
    // gst_app_src_push_buffer takes ownership of out, so it is not unreferenced here.
    gst_app_src_push_buffer(GST_APP_SRC(source), out);
  });
}

}  // namespace

bool useSoundServer() {
  static std::once_flag once;
  static bool use = false;
  std::call_once(once, [] {
    Logger logger("RTCAudioDevice");
    // Choosing the test tone leaves use false without probing any socket.
    if (AudioSession::usesTestTone()) {
      logger.info("Calls send a test tone and play received audio nowhere (the test tone is chosen)");
      return;
    }
    const auto path = soundServerSocket();
    use = soundServerAnswers(path);
    if (use) {
      AudioEngine::setOutput(playOnSoundServer);
      logger.info("Calls take their audio from the sound server's default input and play on its default output",
                  {{"server", path}});
    } else {
      logger.info("No sound server reachable: calls send a test tone and play received audio nowhere",
                  {{"server", path.empty() ? std::string("none") : path}});
    }
  });
  return use;
}

}  // namespace platform::gst
