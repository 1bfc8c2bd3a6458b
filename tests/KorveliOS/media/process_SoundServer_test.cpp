// Calls' audio on a sound server: a PulseAudio daemon of the test's own (user mode, its own
// runtime directory, null sinks, no hardware) and two example clients, each taking its input from
// the monitor of one null sink and playing on another. The test plays a tone into each client's
// input and records each client's output, with the capture time of every sample on the monotonic
// clock that the clients' "clock:" lines use too. And the same call with no server reachable.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <iostream>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <gst/app/gstappsink.h>
#include <gst/gst.h>

#include <platform/AudioOutputPorts.h>
#include <platform/AudioSession.h>

#include "support/ChildProcess.h"
#include "support/LoopbackGateway.h"
#include "support/TestSupport.h"

namespace {

using namespace std::chrono_literals;
using testsupport::ChildProcess;
using testsupport::LoopbackGateway;
using testsupport::waitUntil;

const std::string kClient = KORVELI_CLIENT;
constexpr int kRate = 48000;
constexpr std::int64_t kSecond = 1'000'000'000;
// Louder than this (of full scale) is sound; quieter is silence.
constexpr double kSilence = 0.01;

bool socketAnswers(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const bool answers = connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0;
  close(fd);
  return answers;
}

// A PulseAudio daemon with the null sinks `sinks`, in a directory of its own; gone with this
// object (and on its own after a minute without clients).
class SoundServer {
 public:
  explicit SoundServer(const std::vector<std::string>& sinks)
      : directory_(std::filesystem::temp_directory_path() / ("korveli-pulse-" + std::to_string(::getpid()))) {
    std::filesystem::remove_all(directory_);
    std::filesystem::create_directories(directory_);
    std::vector<std::string> argv{"/usr/bin/pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=60",
                                  "--use-pid-file=no", "--disable-shm=yes", "-L",
                                  "module-native-protocol-unix auth-anonymous=1 socket=" + socket()};
    for (const auto& sink : sinks) argv.insert(argv.end(), {"-L", "module-null-sink rate=48000 sink_name=" + sink});
    const auto home = directory_.string();
    daemon_.emplace(argv, std::vector<std::string>{"HOME=" + home, "XDG_RUNTIME_DIR=" + home, "XDG_CONFIG_HOME=" + home},
                    ChildProcess::Streams::discarded);
  }
  ~SoundServer() {
    daemon_.reset();
    std::filesystem::remove_all(directory_);
  }
  bool ready() { return waitUntil([&] { return socketAnswers(socket()); }, 30s, 20ms); }
  std::string socket() const { return (directory_ / "native").string(); }
  std::string address() const { return "unix:" + socket(); }

 private:
  std::filesystem::path directory_;
  std::optional<ChildProcess> daemon_;
};

// A GStreamer pipeline of the test's, on the system (monotonic) clock.
class Pipeline {
 public:
  explicit Pipeline(const std::string& description) {
    gst_init(nullptr, nullptr);
    GError* error = nullptr;
    pipeline_ = gst_parse_launch(description.c_str(), &error);
    if (error) {
      ADD_FAILURE() << description << ": " << error->message;
      g_error_free(error);
    }
    GstClock* clock = gst_system_clock_obtain();
    gst_pipeline_use_clock(GST_PIPELINE(pipeline_), clock);
    gst_object_unref(clock);
  }
  ~Pipeline() {
    gst_element_set_state(pipeline_, GST_STATE_NULL);
    gst_object_unref(pipeline_);
  }
  Pipeline(const Pipeline&) = delete;
  Pipeline& operator=(const Pipeline&) = delete;
  void play() { gst_element_set_state(pipeline_, GST_STATE_PLAYING); }
  GstElement* element() const { return pipeline_; }

 private:
  GstElement* pipeline_ = nullptr;
};

// A sine tone played into a null sink, whose monitor is a client's input.
class Tone {
 public:
  Tone(const SoundServer& server, const std::string& sink, int frequency)
      : pipeline_("audiotestsrc is-live=true volume=0.3 freq=" + std::to_string(frequency) +
                  " ! audio/x-raw,rate=48000,channels=1 ! pulsesink provide-clock=false server=" + server.address() +
                  " device=" + sink) {
    pipeline_.play();
  }

 private:
  Pipeline pipeline_;
};

// What a null sink plays (a client's output), recorded from its monitor, each buffer with the
// monotonic time at which its first sample was captured. Its ring holds 200 ms, so that a busy
// test process reads each 10 ms segment in time: one read too late comes out as exact silence.
class Recording {
 public:
  ~Recording() { gst_element_set_state(pipeline_.element(), GST_STATE_NULL); }
  Recording(const SoundServer& server, const std::string& sinkName)
      : pipeline_("pulsesrc provide-clock=false buffer-time=200000 latency-time=10000 server=" + server.address() +
                  " device=" + sinkName + ".monitor ! audioconvert ! audioresample "
                  "! audio/x-raw,format=S16LE,rate=48000,channels=1,layout=interleaved ! appsink name=sink sync=false") {
    GstElement* sink = gst_bin_get_by_name(GST_BIN(pipeline_.element()), "sink");
    GstAppSinkCallbacks callbacks{};
    callbacks.new_sample = [](GstAppSink* appsink, gpointer data) -> GstFlowReturn {
      static_cast<Recording*>(data)->take(appsink);
      return GST_FLOW_OK;
    };
    gst_app_sink_set_callbacks(GST_APP_SINK(sink), &callbacks, this, nullptr);
    gst_object_unref(sink);
    pipeline_.play();
  }

  // The samples captured from `from` to `to` (monotonic nanoseconds), as fractions of full scale.
  std::vector<double> between(std::int64_t from, std::int64_t to) const {
    std::lock_guard lock(mutex_);
    std::vector<double> samples;
    for (const auto& [start, chunk] : chunks_) {
      for (std::size_t i = 0; i < chunk.size(); ++i) {
        const auto at = start + static_cast<std::int64_t>(i) * kSecond / kRate;
        if (at >= from && at < to) samples.push_back(chunk[i] / 32768.0);
      }
    }
    return samples;
  }

  // The capture time of the first sample louder than silence from `from` to `to`.
  std::optional<std::int64_t> firstSound(std::int64_t from, std::int64_t to) const {
    std::lock_guard lock(mutex_);
    std::optional<std::int64_t> first;
    for (const auto& [start, chunk] : chunks_) {
      for (std::size_t i = 0; i < chunk.size(); ++i) {
        const auto at = start + static_cast<std::int64_t>(i) * kSecond / kRate;
        if (at >= from && at < to && std::abs(chunk[i] / 32768.0) > kSilence && (!first || at < *first)) first = at;
      }
    }
    return first;
  }

 private:
  void take(GstAppSink* appsink) {
    GstSample* sample = gst_app_sink_pull_sample(appsink);
    if (!sample) return;
    GstBuffer* buffer = gst_sample_get_buffer(sample);
    GstMapInfo map;
    if (GST_BUFFER_PTS_IS_VALID(buffer) && gst_buffer_map(buffer, &map, GST_MAP_READ)) {
      const auto start = static_cast<std::int64_t>(GST_BUFFER_PTS(buffer) + gst_element_get_base_time(pipeline_.element()));
      std::vector<std::int16_t> chunk(map.size / 2);
      std::memcpy(chunk.data(), map.data, chunk.size() * 2);
      gst_buffer_unmap(buffer, &map);
      std::lock_guard lock(mutex_);
      chunks_.emplace_back(start, std::move(chunk));
    }
    gst_sample_unref(sample);
  }

  Pipeline pipeline_;
  mutable std::mutex mutex_;
  std::vector<std::pair<std::int64_t, std::vector<std::int16_t>>> chunks_;
};

double peak(const std::vector<double>& samples) {
  double loudest = 0;
  for (double sample : samples) loudest = std::max(loudest, std::abs(sample));
  return loudest;
}

// The energy of `samples` at `frequency` (Goertzel).
double power(const std::vector<double>& samples, double frequency) {
  const double coefficient = 2 * std::cos(2 * M_PI * frequency / kRate);
  double s1 = 0;
  double s2 = 0;
  for (double sample : samples) {
    const double s0 = sample + coefficient * s1 - s2;
    s2 = s1;
    s1 = s0;
  }
  return s1 * s1 + s2 * s2 - coefficient * s1 * s2;
}

// A tone's frequency: from the median of the periods between rising zero crossings (placed
// between samples by linear interpolation), so that a click where the machine fell behind does
// not move it; 0 when there is no tone.
double toneFrequency(const std::vector<double>& samples) {
  std::vector<double> periods;
  double lastCrossing = -1;
  for (std::size_t i = 1; i < samples.size(); ++i) {
    if (samples[i - 1] < 0 && samples[i] >= 0) {
      const double crossing = static_cast<double>(i - 1) + samples[i - 1] / (samples[i - 1] - samples[i]);
      if (lastCrossing >= 0) periods.push_back(crossing - lastCrossing);
      lastCrossing = crossing;
    }
  }
  if (periods.empty()) return 0;
  std::nth_element(periods.begin(), periods.begin() + periods.size() / 2, periods.end());
  return kRate / periods[periods.size() / 2];
}

// A client's lines, each with the monotonic time it arrived; its "clock:" lines by action.
struct Transcript {
  std::vector<std::pair<std::int64_t, std::string>> lines;
  std::map<std::string, std::int64_t> clocks;
  std::map<std::string, std::int64_t> done;  // when "ok: ACTION" arrived

  void read(ChildProcess& process, const std::string& name, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      const auto line = process.readLine(1s);
      if (!line) continue;
      const auto now = std::chrono::steady_clock::now().time_since_epoch().count();
      lines.emplace_back(now, *line);
      const std::string clock = "[" + name + "] clock: ";
      const std::string ok = "[" + name + "] ok: ";
      if (line->starts_with(clock)) {
        const auto rest = line->substr(clock.size());
        const auto blank = rest.find(' ');
        clocks[rest.substr(0, blank)] = std::stoll(rest.substr(blank + 1));
      } else if (line->starts_with(ok)) {
        done[line->substr(ok.size())] = now;
      }
      if (line->find("ok: hangup") != std::string::npos || line->find("ok: expect-end") != std::string::npos) break;
    }
  }
  int count(const std::string& text) const {
    return static_cast<int>(std::count_if(lines.begin(), lines.end(),
                                          [&](const auto& line) { return line.second.find(text) != std::string::npos; }));
  }
};

// Both clients' transcripts, read at once (so that neither stalls on a full pipe) until each ends.
std::pair<Transcript, Transcript> transcripts(ChildProcess& alice, ChildProcess& bob) {
  Transcript a;
  Transcript b;
  std::thread reader([&] { b.read(bob, "bob", 120s); });
  a.read(alice, "alice", 120s);
  reader.join();
  return {std::move(a), std::move(b)};
}

std::vector<std::string> client(LoopbackGateway& gateway, const std::string& name, std::vector<std::string> options,
                                std::vector<std::string> actions) {
  // Its log lines (standard error) go with its events, for the test to read.
  std::vector<std::string> argv{"/bin/sh", "-c", "exec \"$0\" \"$@\" 2>&1", kClient, "--name", name, "--timeout", "60"};
  argv.insert(argv.end(), options.begin(), options.end());
  argv.push_back(gateway.url(name));
  argv.insert(argv.end(), actions.begin(), actions.end());
  return argv;
}

bool registered(LoopbackGateway& gateway, const std::string& path) {
  return waitUntil(
      [&] {
        const auto status = gateway.client(path);
        return status.is_object() && status.value("registered", false);
      },
      30s, 20ms);
}

std::vector<std::string> clientSoundEnvironment(const SoundServer& server, const std::string& name) {
  return {"PULSE_SERVER=" + server.address(), "PULSE_SOURCE=" + name + "_mic.monitor", "PULSE_SINK=" + name + "_out"};
}

// Alice calls bob: 660 Hz into alice's input is heard at bob's output and 880 Hz into bob's at
// alice's; alice's mute silences bob's output within 500 ms (on the capture times of the
// recording) while bob is still heard; a hold silences both (alice's local DTMF tones play on her
// output meanwhile); after the resume both are heard.
TEST(SoundServer, ACallCarriesEachPartysInputToTheOthersOutput) {
  SoundServer server({"alice_mic", "alice_out", "bob_mic", "bob_out"});
  ASSERT_TRUE(server.ready());
  Tone aliceSpeaks(server, "alice_mic", 660);
  Tone bobSpeaks(server, "bob_mic", 880);
  Recording aliceHears(server, "alice_out");
  Recording bobHears(server, "bob_out");

  LoopbackGateway gateway;
  ChildProcess bob(client(gateway, "bob", {"--verbose"}, {"answer", "audio", "expect-end"}),
                   clientSoundEnvironment(server, "bob"));
  ASSERT_TRUE(registered(gateway, "/bob"));
  ChildProcess alice(client(gateway, "alice", {}, {"call", "bob", "wait", "4", "mute", "wait", "3", "unmute", "wait",
                                                    "3", "hold", "wait", "2", "dtmf", "5", "wait", "2", "resume", "wait", "3", "hangup"}),
                     clientSoundEnvironment(server, "alice"));
  auto [a, b] = transcripts(alice, bob);
  ASSERT_EQ(alice.wait(30s), 0);
  ASSERT_EQ(bob.wait(30s), 0);
  EXPECT_EQ(b.count("Calls take their audio from the sound server"), 1);
  for (const auto* key : {"mute", "unmute", "hold", "dtmf", "resume"}) ASSERT_TRUE(a.clocks.contains(key)) << key;
  ASSERT_TRUE(a.done.contains("hold"));
  ASSERT_TRUE(a.done.contains("resume"));
  const auto mute = a.clocks["mute"];
  const auto unmute = a.clocks["unmute"];

  // Both speak: each hears the other's tone.
  const auto speaking = [&](const Recording& recording, std::int64_t from, std::int64_t to, int frequency) {
    SCOPED_TRACE(testing::Message() << frequency << " Hz from " << (from - mute) / 1'000'000 << " ms after the mute");
    const auto samples = recording.between(from, to);
    ASSERT_GE(samples.size(), static_cast<std::size_t>(kRate / 4));
    EXPECT_GT(peak(samples), 0.05);
    EXPECT_NEAR(toneFrequency(samples), frequency, 10);
  };
  speaking(bobHears, mute - kSecond, mute, 660);
  speaking(aliceHears, mute - kSecond, mute, 880);

  // Alice's mute: bob's output falls silent within 500 ms and stays so until the unmute; alice
  // still hears bob.
  const auto muted = bobHears.between(mute, unmute);
  std::size_t lastSound = 0;
  for (std::size_t i = 0; i < muted.size(); ++i) {
    if (std::abs(muted[i]) > kSilence) lastSound = i + 1;
  }
  const auto silentAfter = static_cast<std::int64_t>(lastSound) * kSecond / kRate;
  std::cout << "bob's output silent " << silentAfter / 1'000'000 << " ms after alice's mute\n";
  EXPECT_LE(silentAfter, kSecond / 2);
  EXPECT_GT(muted.size(), static_cast<std::size_t>(kRate * 2));
  speaking(aliceHears, mute + kSecond / 2, unmute, 880);
  speaking(bobHears, unmute + kSecond, a.clocks["hold"], 660);

  // The hold, once its exchange is done: both silent, until alice's local DTMF tone for "5"
  // (770 and 1336 Hz) plays on her output.
  const auto heldFrom = a.done["hold"] + kSecond / 2;
  const auto dtmf = a.clocks["dtmf"];
  ASSERT_GT(dtmf - heldFrom, kSecond);
  EXPECT_LT(peak(bobHears.between(heldFrom, a.clocks["resume"])), kSilence);
  EXPECT_LT(peak(aliceHears.between(heldFrom, dtmf)), kSilence);
  const auto tone = aliceHears.between(dtmf, dtmf + kSecond);
  EXPECT_GT(peak(tone), 0.05);
  const auto toneNoise = power(tone, 880);
  EXPECT_GT(power(tone, 770), 10 * toneNoise);
  EXPECT_GT(power(tone, 1336), 10 * toneNoise);

  // Resumed: both heard again before the hangup. How soon after the exchange the sound comes back
  // depends on the machine's load (each output first takes up the gap the hold left in the
  // received stream), so each tone is looked for from the resume on, not in a fixed window.
  ASSERT_TRUE(a.done.contains("hangup"));
  for (const auto& [recording, frequency] : {std::pair{&bobHears, 660}, std::pair{&aliceHears, 880}}) {
    const auto back = recording->firstSound(a.done["resume"], a.done["hangup"]);
    ASSERT_TRUE(back.has_value()) << frequency << " Hz not heard again after the resume";
    speaking(*recording, *back + kSecond / 20, *back + 3 * kSecond / 4, frequency);
  }
}

// What a stretch of an output holds of exact silence: the share of its samples that are exactly
// zero, and the longest run of them. The sound server fills with exact zeros wherever a client's
// stream runs dry; a tone never holds its zero for long.
struct Gaps {
  double silentPercent = 0;
  std::int64_t longestRunMs = 0;
};
Gaps gaps(const std::vector<double>& samples) {
  std::size_t zeros = 0;
  std::size_t run = 0;
  std::size_t longest = 0;
  for (double sample : samples) {
    run = sample == 0 ? run + 1 : 0;
    zeros += sample == 0 ? 1 : 0;
    longest = std::max(longest, run);
  }
  return {samples.empty() ? 0 : 100.0 * static_cast<double>(zeros) / static_cast<double>(samples.size()),
          static_cast<std::int64_t>(longest) * 1000 / kRate};
}

// The latencies of the client's "Received audio plays on the sound server" lines that arrived
// before `until`, in milliseconds.
std::vector<int> outputLatencies(const Transcript& transcript, std::int64_t until) {
  std::vector<int> latencies;
  for (const auto& [at, line] : transcript.lines) {
    const auto found = line.find("Received audio plays on the sound server {latency=");
    if (found == std::string::npos || at > until) continue;
    latencies.push_back(std::stoi(line.substr(line.find('=', found) + 1)));
  }
  return latencies;
}

// Plain calls, each between a fresh pair of clients: each output carries the other party's tone
// without a cut, from 2 s after the call is up to 1 s before the hangup (under 1% of its samples
// exactly zero, no run of them longer than 10 ms), and by then its sink on the sound server has
// taken a latency of at least the jitter buffer's. A sink that plays on the pipeline's latency
// of 0 takes what the jitter buffer holds back as late, and cuts the sound in about half the
// calls; it never reports the latency, which fails every call. One call of the five may be cut: a
// machine too busy to feed the output's 60 ms ring cuts a call now and then (seen on two cores
// shared with a whole second test run), whatever the kit does.
TEST(SoundServer, EachPartyIsHeardWithoutCutsCallAfterCall) {
  constexpr int kCalls = 5;
  constexpr int kJitterBufferMs = 200;  // webrtcbin's "latency", which the kit leaves as it is
  SoundServer server({"alice_mic", "alice_out", "bob_mic", "bob_out"});
  ASSERT_TRUE(server.ready());
  Tone aliceSpeaks(server, "alice_mic", 660);
  Tone bobSpeaks(server, "bob_mic", 880);
  std::set<int> cut;  // the calls in which an output was cut
  for (int call = 1; call <= kCalls; ++call) {
    SCOPED_TRACE(testing::Message() << "call " << call);
    Recording aliceHears(server, "alice_out");
    Recording bobHears(server, "bob_out");
    LoopbackGateway gateway;
    ChildProcess bob(client(gateway, "bob", {"--verbose"}, {"answer", "audio", "expect-end"}),
                     clientSoundEnvironment(server, "bob"));
    ASSERT_TRUE(registered(gateway, "/bob"));
    ChildProcess alice(client(gateway, "alice", {"--verbose"}, {"call", "bob", "wait", "10", "hangup"}),
                       clientSoundEnvironment(server, "alice"));
    auto [a, b] = transcripts(alice, bob);
    ASSERT_EQ(alice.wait(30s), 0);
    ASSERT_EQ(bob.wait(30s), 0);
    ASSERT_TRUE(a.done.contains("call bob"));
    ASSERT_TRUE(b.done.contains("answer audio"));
    ASSERT_TRUE(a.done.contains("wait 10"));
    const auto from = std::max(a.done["call bob"], b.done["answer audio"]) + 2 * kSecond;
    const auto to = a.done["wait 10"] - kSecond;
    ASSERT_GT(to - from, 5 * kSecond);
    for (const auto& [name, recording, transcript] :
         {std::tuple{"alice", &aliceHears, &a}, std::tuple{"bob", &bobHears, &b}}) {
      SCOPED_TRACE(name);
      const auto samples = recording->between(from, to);
      ASSERT_GE(samples.size(), static_cast<std::size_t>((to - from) * kRate / kSecond * 9 / 10));
      const auto [silentPercent, longestRunMs] = gaps(samples);
      std::cout << "call " << call << ": " << name << "'s output " << silentPercent << "% exact silence, longest "
                << longestRunMs << " ms\n";
      EXPECT_GT(peak(samples), 0.05);
      if (silentPercent >= 1.0 || longestRunMs > 10) cut.insert(call);
      const auto latencies = outputLatencies(*transcript, from);
      EXPECT_GE(latencies.empty() ? 0 : latencies.back(), kJitterBufferMs) << "the output's latency";
    }
  }
  EXPECT_LE(cut.size(), 1u) << "calls with a cut: " << ::testing::PrintToString(cut);
}

// Alice's input is silent (nothing plays into it): her call reports zero audio input once. Bob's
// input has a tone and is never reported, though his first statistics can come before anything
// reached his input's meter.
TEST(SoundServer, ASilentInputIsReportedOnce) {
  SoundServer server({"alice_mic", "alice_out", "bob_mic", "bob_out"});
  ASSERT_TRUE(server.ready());
  Tone bobSpeaks(server, "bob_mic", 880);
  LoopbackGateway gateway;
  ChildProcess bob(client(gateway, "bob", {"--verbose"}, {"answer", "audio", "expect-end"}),
                   clientSoundEnvironment(server, "bob"));
  ASSERT_TRUE(registered(gateway, "/bob"));
  ChildProcess alice(client(gateway, "alice", {"--verbose"}, {"call", "bob", "wait", "12", "hangup"}),
                     clientSoundEnvironment(server, "alice"));
  const auto [a, b] = transcripts(alice, bob);
  EXPECT_EQ(alice.wait(30s), 0);
  EXPECT_EQ(bob.wait(30s), 0);
  EXPECT_EQ(a.count("Audio was requested but zero audio input has been reported"), 1);
  EXPECT_EQ(b.count("Audio was requested but zero audio input has been reported"), 0);
}

// No server where the environment points: the call goes on with the tone, and each client says
// so in one info line.
TEST(SoundServer, WithNoServerReachableACallSendsTheToneAndSaysSoOnce) {
  const auto nowhere = std::filesystem::temp_directory_path() / ("korveli-no-pulse-" + std::to_string(::getpid()));
  const std::vector<std::string> environment{"PULSE_SERVER=unix:" + nowhere.string()};
  LoopbackGateway gateway;
  ChildProcess bob(client(gateway, "bob", {"--verbose"}, {"answer", "audio", "expect-end"}), environment);
  ASSERT_TRUE(registered(gateway, "/bob"));
  ChildProcess alice(client(gateway, "alice", {"--verbose"}, {"call", "bob", "wait", "2", "hangup"}), environment);
  auto [a, b] = transcripts(alice, bob);
  EXPECT_EQ(alice.wait(30s), 0);
  EXPECT_EQ(bob.wait(30s), 0);
  for (const auto* transcript : {&a, &b}) {
    EXPECT_EQ(transcript->count("No sound server reachable"), 1);
    EXPECT_EQ(transcript->count("Calls take their audio from the sound server"), 0);
  }
  EXPECT_EQ(a.count("[alice] ok: hangup"), 1);
}

// The environment variable `name` set to `value` while this object lives.
class ScopedEnvironment {
 public:
  ScopedEnvironment(const char* name, const std::string& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    ::setenv(name, value.c_str(), 1);
  }
  ~ScopedEnvironment() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }
  ScopedEnvironment(const ScopedEnvironment&) = delete;
  ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// The loudspeaker override and its removal on the server's output: with no server, and on a null
// sink (an output without ports), nothing is selected, nothing fails and the route stays as set.
TEST(SoundServer, TheLoudspeakerOverrideOnAnOutputWithoutPortsChangesNothing) {
  using platform::AudioSessionPortOverride;
  const auto ports = platform::AudioOutputPorts::soundServer();
  const auto session = platform::AudioSession::make(ports);
  const auto overrideAndRoute = [&] {
    std::vector<std::string> routes;
    for (const auto portOverride : {AudioSessionPortOverride::speaker, AudioSessionPortOverride::none}) {
      session->overrideOutputAudioPort(portOverride);
      session->currentRouteOutputs();
      session->waitForOutputPorts();
      for (const auto& output : session->currentRouteOutputs()) routes.push_back(output.portType);
    }
    return routes;
  };
  const std::vector<std::string> receiver{platform::kAudioSessionPortBuiltInReceiver,
                                          platform::kAudioSessionPortBuiltInReceiver};
  SoundServer server({"calls_out"});
  {
    ScopedEnvironment nowhere("PULSE_SERVER", server.address() + ".none");
    EXPECT_FALSE(ports->output().has_value());
    EXPECT_EQ(overrideAndRoute(), receiver);
  }
  ASSERT_TRUE(server.ready());
  ScopedEnvironment address("PULSE_SERVER", server.address());
  ScopedEnvironment sink("PULSE_SINK", "calls_out");
  const auto before = ports->output();
  ASSERT_TRUE(before.has_value());
  EXPECT_EQ(before->name, "calls_out");
  EXPECT_TRUE(before->ports.empty());
  EXPECT_EQ(overrideAndRoute(), receiver);
  const auto after = ports->output();
  ASSERT_TRUE(after.has_value());
  EXPECT_EQ(after->name, "calls_out");
  EXPECT_TRUE(after->activePort.empty());
  // The server refuses a port that its output lacks.
  EXPECT_FALSE(ports->selectPort("calls_out", "speaker"));
}

}  // namespace
