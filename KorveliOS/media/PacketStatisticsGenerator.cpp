/*
 * Polls a peer connection's legacy statistics on PacketStatisticsActor and turns them into scores,
 * checks and a call report. start launches one polling task per generation. poll waits for the
 * interval or the stop signal, fetches the reports and hands them to didGetStats. didGetStats
 * scores received packets per medium, maps their average to a quality, makes the one-time send
 * checks and tells the delegate. stop clears running_ and cancels the signal, so a sleeping loop
 * wakes and ends. generation_ keeps a loop from an earlier start from reporting after a restart.
 * PacketStatisticsLogger builds the call report from whatever reports it is given.
 */
#include "media/PacketStatisticsGenerator.h"

#include <asio/co_spawn.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <charconv>
#include <cmath>
#include <limits>
#include <system_error>

#include <platform/LogText.h>
#include <platform/Task.h>
#include <platform/TimeSource.h>

#include "media/AwaitCompletion.h"
#include "media/SDPHelper.h"
#include "runtime/Actors.h"
#include "runtime/Labels.h"

namespace KorveliOS {

using platform::RTCLegacyStatsReport;
using Reports = std::vector<RTCLegacyStatsReport>;

namespace {

// The shortest decimal text that reads back as `value`; a whole number keeps ".0".
std::string shortestDecimal(double value) {
  // Fixed notation without a precision gives the shortest digits that read back exactly. 400
  // characters hold any finite double in that form.
  char text[400];
  const auto result = std::to_chars(text, text + sizeof text, value, std::chars_format::fixed);
  if (result.ec != std::errc()) return std::to_string(value);
  std::string out(text, result.ptr);
  // A bare integer such as "12" becomes "12.0". "1.5" is left alone, and "inf" or "nan" are
  // skipped by the finiteness test.
  if (std::isfinite(value) && out.find_first_of(".eEn") == std::string::npos) out += ".0";
  return out;
}

// Quotes `text` for a call-report line: backslashes and double quotes escaped, control
// characters made visible.
std::string quoted(std::string_view text) {
  std::string out = "\"";
  // Control characters are escaped first, then each double quote gets a backslash. For example,
  // a"b comes out as "a\"b", wrapped in quotes.
  for (char c : platform::escapeControlCharacters(text)) {
    if (c == '"') out += "\\\"";
    else out += c;
  }
  return out + "\"";
}

// Completes when the signal's wait ends, whether it fired or was cancelled (stop).
asio::awaitable<void> untilSignalled(std::shared_ptr<asio::steady_timer> signal) {
  // The timer is set to the far future, so the wait ends only by cancellation. That surfaces here
  // as a system_error, which is swallowed so the caller sees a plain completion.
  try {
    co_await signal->async_wait(asio::use_awaitable);
  } catch (const std::system_error&) {
  }
}

}  // namespace

// --- The call report

std::string PacketStatisticsLogger::callReport(const Reports& reports) {
  std::string text = "Call report:";
  for (const RTCLegacyStatsReport& report : reports) {
    // Each report gets a blank line, a heading such as "- ssrc at 1234.5" and one tab-indented
    // line per value.
    text += "\n\n- " + report.type() + " at " + shortestDecimal(report.timestamp()) + "\n";
    for (const auto& [key, value] : report.values()) {
      const std::string shown = quoted(value);
      // Each pair shows the quoted value twice. For example, key packetsLost with value 3 gives
      // (key: "packetsLost", value: "3") = "3".
      text += "\t\t(key: " + quoted(key) + ", value: " + shown + ") = " + shown + "\n";
    }
  }
  return text;
}

void PacketStatisticsLogger::didGetStats(const Reports& reports) const {
  const platform::Logger logger = componentLogger("PacketStatisticsLogger");
  logger.info(callReport(reports));
}

// --- The generator

PacketStatisticsGenerator::PacketStatisticsGenerator(std::shared_ptr<platform::RTCPeerConnection> peerConnection,
                                                     ZIVMediaDirection audio, ZIVMediaDirection video)
    : logger_(componentLogger("PacketStatisticsGenerator")),
      peerConnection_(std::move(peerConnection)),
      receivingAudio_(receives(audio)),
      receivingVideo_(receives(video)),
      sendingAudio_(sends(audio)),
      sendingVideo_(sends(video)) {}

const RTCLegacyStatsReport* PacketStatisticsGenerator::statisticsReport(const std::string& key, const Reports& in) {
  const RTCLegacyStatsReport* found = nullptr;
  for (const RTCLegacyStatsReport& report : in) {
    // There is no break, so a later matching ssrc report replaces an earlier one and the last
    // match in list order wins.
    if (report.type() == "ssrc" && report.values().count(key) != 0) found = &report;
  }
  return found;
}

std::int64_t PacketStatisticsGenerator::statisticsValue(const std::string& key, const RTCLegacyStatsReport& report) {
  const auto it = report.values().find(key);
  // A missing key reads as 0, the same as a zero counter, so callers cannot tell the two apart.
  if (it == report.values().end()) return 0;
  std::string_view text = it->second;
  // An optional sign and digits, nothing else.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  // After one leading '+' is dropped, a second '+' or an empty text is rejected. from_chars itself
  // accepts only a leading '-'.
  if (text.empty() || text.front() == '+') return 0;
  std::int64_t value = 0;
  const auto result = std::from_chars(text.data(), text.data() + text.size(), value);
  // The whole text must be consumed. "12" gives 12, while "12a", " 12" or a value beyond the int64
  // range gives 0.
  if (result.ec != std::errc() || result.ptr != text.data() + text.size()) return 0;
  return value;
}

std::int64_t PacketStatisticsGenerator::packetScore(const RTCLegacyStatsReport& report,
                                                    const PacketStatistics& baseline) {
  // Counters come from outside: a negative loss counts as none, and the sums stay in range.
  const double received = std::max<double>(
      0.0, static_cast<double>(statisticsValue("packetsReceived", report)) - static_cast<double>(baseline.packetsReceived));
  const double lost = std::max<double>(
      0.0, static_cast<double>(statisticsValue("packetsLost", report)) - static_cast<double>(baseline.packetsLost));
  // With no loss, the score is 100 when anything was received and 0 when nothing was. An idle
  // stream therefore scores 0 instead of dividing 0 by 0.
  if (lost == 0.0) return received != 0.0 ? 100 : 0;
  // For example, 90 received and 10 lost gives 90 * 100 / 100 = 90. 1 received and 2 lost gives
  // 33.3, truncated to 33.
  const double score = received * 100.0 / (received + lost);
  return std::clamp<std::int64_t>(static_cast<std::int64_t>(score), 0, 100);
}

std::int64_t PacketStatisticsGenerator::quality(std::int64_t average) {
  // Worked values: average 100 gives 100, and 50 gives 100 - 4750/60 = 20.8, so 20. Average 0
  // gives 100 - 9500/110 = 13.6, so 13, the lowest result for inputs 0..100.
  const double value =
      100.0 + (-95.0 * (100.0 - static_cast<double>(average))) / (110.0 - static_cast<double>(average));
  // This guards the division by zero at an average of 110; a non-finite value maps to 0.
  if (!std::isfinite(value)) return 0;
  return std::clamp<std::int64_t>(static_cast<std::int64_t>(value), 0, 100);
}

void PacketStatisticsGenerator::start(std::chrono::duration<double> interval) {
  // The checks are re-armed on every call, even when a loop already runs, so a restart repeats
  // them against the next reports.
  audioCheckMade_ = false;
  videoCheckMade_ = false;
  if (running_) return;  // one polling loop per generator
  running_ = true;
  // Bumping the generation makes a loop of an earlier start stop reporting, even while it is
  // suspended in a fetch.
  const std::uint64_t generation = ++generation_;
  // The timer never expires on its own. stop cancels it, which ends the current wait in poll.
  stopSignal_ = std::make_shared<asio::steady_timer>(PacketStatisticsActor::shared().executor(),
                                                     asio::steady_timer::time_point::max());
  platform::startTask(
      PacketStatisticsActor::shared().executor(),
      [](std::weak_ptr<PacketStatisticsGenerator> held, std::chrono::duration<double> every,
         std::uint64_t loop) -> asio::awaitable<void> {
        // The task holds only a weak reference until it begins. Once locked, self keeps the
        // generator alive for the whole loop.
        const auto self = held.lock();
        if (!self) co_return;
        co_await self->poll(every, loop);
      }(weak_from_this(), interval, generation),
      logger_, "Statistics polling");
}

void PacketStatisticsGenerator::stop() {
  // Clearing running_ alone would leave poll asleep for up to an interval. Cancelling the signal
  // wakes it, and poll then sees live() false and returns.
  running_ = false;
  if (stopSignal_) stopSignal_->cancel();
  stopSignal_.reset();
}

asio::awaitable<Reports> PacketStatisticsGenerator::fetchStatistics() {
  // The lambda captures its own copy of the connection pointer, so the connection stays alive
  // while the request is outstanding.
  auto connection = peerConnection_;
  auto fetch = awaitCompletion<Reports>([connection](auto done) {
    connection->statsForTrack(nullptr, platform::RTCStatsOutputLevel::standard, std::move(done));
  });
  co_return co_await std::move(fetch);
}

asio::awaitable<void> PacketStatisticsGenerator::poll(std::chrono::duration<double> interval,
                                                      std::uint64_t generation) {
  using namespace asio::experimental::awaitable_operators;
  const auto clock = platform::TimeSource::current();
  const auto wait = std::chrono::duration_cast<std::chrono::nanoseconds>(interval);
  // A loop is live only while the generator runs and no later start has begun another generation.
  const auto live = [this, generation] { return running_ && generation_ == generation; };
  while (live()) {
    // The statistics are fetched after the wait, so that each cycle judges the media of the
    // interval just gone: reports fetched as a negotiation starts hold no media yet, and would
    // have every call report missing audio and video and a poor first quality.
    const auto signal = stopSignal_;
    bool stopped = false;
    // The sleep and the stop wait race: whichever finishes first cancels the other. An exception
    // from either ends the loop. The signal was copied beforehand so this cycle waits on its own
    // start's timer.
    try {
      auto sleep = clock->sleep(wait);
      auto stopWait = untilSignalled(signal);
      auto either = std::move(sleep) || std::move(stopWait);
      co_await std::move(either);
    } catch (...) {
      stopped = true;
    }
    // Liveness is checked after the wait and again after the fetch, since stop or a new start may
    // come while either is suspended.
    if (stopped || !live()) co_return;
    Reports reports = co_await fetchStatistics();
    if (!live()) co_return;
    co_await didGetStats(std::move(reports));
  }
}

asio::awaitable<void> PacketStatisticsGenerator::didGetStats(Reports reports) {
  // A medium that is not received scores 100 so it does not pull the average down. A received
  // medium whose report is missing scores 0.
  std::int64_t audioScore = 100;
  if (receivingAudio_) {
    const auto* report = statisticsReport("audioOutputLevel", reports);
    audioScore = report ? packetScore(*report, audioPacketStatistics_) : 0;
  }
  std::int64_t videoScore = 100;
  if (receivingVideo_) {
    // Each medium's report is found by a key it carries: audioOutputLevel for received audio,
    // googFrameWidthReceived for received video.
    const auto* report = statisticsReport("googFrameWidthReceived", reports);
    videoScore = report ? packetScore(*report, videoPacketStatistics_) : 0;
  }
  // The average uses integer division. For example, received audio without a report (0) and
  // unreceived video (100) average 50, which quality maps to 20.
  const std::int64_t score = quality((audioScore + videoScore) / 2);
  logger_.info("Packets received for audio: " + std::to_string(audioScore) + ", video: " + std::to_string(videoScore) +
               ". Quality: " + std::to_string(score));
  // A check's flag is set only when its report was found, so a missing report is looked for again
  // next cycle.
  if (sendingAudio_ && !audioCheckMade_) co_await checkAudioInput(reports);
  if (sendingVideo_ && !videoCheckMade_) co_await checkVideoPacketsSent(reports);
  if (!running_) co_return;  // stopped meanwhile: nothing more reaches the handler
  if (const auto delegate = delegate_.lock()) co_await delegate->inboundQualityChanged(score);
}

asio::awaitable<void> PacketStatisticsGenerator::checkAudioInput(const Reports& reports) {
  const auto* report = statisticsReport("audioInputLevel", reports);
  if (!report) co_return;
  // An unparsable level also reads as 0 and counts as no microphone input.
  if (statisticsValue("audioInputLevel", *report) == 0) {
    if (const auto delegate = delegate_.lock()) co_await delegate->zeroAudioInputDetected();
  }
  audioCheckMade_ = true;
}

asio::awaitable<void> PacketStatisticsGenerator::checkVideoPacketsSent(const Reports& reports) {
  const auto* report = statisticsReport("googFrameWidthSent", reports);
  if (!report) co_return;
  // The report is found by googFrameWidthSent but judged by packetsSent. An absent or unparsable
  // packetsSent reads as 0 and counts as no packets.
  if (statisticsValue("packetsSent", *report) == 0) {
    if (const auto delegate = delegate_.lock()) co_await delegate->zeroVideoPacketsDetected();
  }
  videoCheckMade_ = true;
}

asio::awaitable<void> PacketStatisticsGenerator::logFinalStatistics() {
  // This does not look at running_, so it can follow stop() and still capture the final numbers.
  Reports reports = co_await fetchStatistics();
  logStatistics(reports);
}

void PacketStatisticsGenerator::logStatistics(const Reports& reports) const { statisticsLogger_.didGetStats(reports); }

}  // namespace KorveliOS
