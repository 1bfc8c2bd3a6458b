// The packet statistics of one call: polls the peer connection's legacy statistics at the end
// of every interval, works out the inbound quality score, checks once per start that requested audio has
// a microphone level and that requested video sends packets, and tells its delegate (the media
// handler). At tear-down one last set of statistics is written to the log as the call report.
//
// All state lives on PacketStatisticsActor; every operation but logStatistics runs there.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/steady_timer.hpp>

#include <platform/Logger.h>
#include <platform/webrtc/RTCLegacyStatsReport.h>
#include <platform/webrtc/RTCPeerConnection.h>

#include <KorveliOS/ZIVMediaDirection.h>

namespace KorveliOS {

struct PacketStatistics {
  std::int64_t packetsReceived = 0;
  std::int64_t packetsLost = 0;
};

class PacketStatisticsGeneratorDelegate {
 public:
  virtual ~PacketStatisticsGeneratorDelegate() = default;
  virtual asio::awaitable<void> inboundQualityChanged(std::int64_t quality) = 0;
  virtual asio::awaitable<void> zeroAudioInputDetected() = 0;
  virtual asio::awaitable<void> zeroVideoPacketsDetected() = 0;
};

// Writes a list of statistics reports to the log as the call report.
class PacketStatisticsLogger {
 public:
  void didGetStats(const std::vector<platform::RTCLegacyStatsReport>& reports) const;
  // "Call report:" and, per report, its heading and one line per value.
  static std::string callReport(const std::vector<platform::RTCLegacyStatsReport>& reports);
};

class PacketStatisticsGenerator : public std::enable_shared_from_this<PacketStatisticsGenerator> {
 public:
  PacketStatisticsGenerator(std::shared_ptr<platform::RTCPeerConnection> peerConnection, ZIVMediaDirection audio,
                            ZIVMediaDirection video);

  std::weak_ptr<PacketStatisticsGeneratorDelegate> delegate() const { return delegate_; }
  void setDelegate(std::weak_ptr<PacketStatisticsGeneratorDelegate> delegate) { delegate_ = std::move(delegate); }
  bool running() const noexcept { return running_; }
  const std::shared_ptr<platform::RTCPeerConnection>& peerConnection() const noexcept { return peerConnection_; }

  // Clears the two checks and, unless a polling loop runs already, starts one in a task of its
  // own that polls every `interval` until stop().
  void start(std::chrono::duration<double> interval);
  // Polling ends at once: a cycle under way reports nothing more.
  void stop();
  // Analyses one cycle's reports: logs the scores, makes the checks due and reports the quality.
  asio::awaitable<void> didGetStats(std::vector<platform::RTCLegacyStatsReport> reports);
  // Asks the peer connection once more for its statistics and writes them as the call report.
  asio::awaitable<void> logFinalStatistics();
  // Hands `reports` to the statistics logger (any thread).
  void logStatistics(const std::vector<platform::RTCLegacyStatsReport>& reports) const;

  // --- Lookups.
  // The last "ssrc" report in list order whose values hold `key`.
  static const platform::RTCLegacyStatsReport* statisticsReport(const std::string& key,
                                                                const std::vector<platform::RTCLegacyStatsReport>& in);
  // The value of `key` as a decimal integer: 0 when absent or not an integer.
  static std::int64_t statisticsValue(const std::string& key, const platform::RTCLegacyStatsReport& report);
  // 0..100: the share of packets received against the baseline.
  static std::int64_t packetScore(const platform::RTCLegacyStatsReport& report, const PacketStatistics& baseline);
  // 13..100 from the average of the audio and video scores.
  static std::int64_t quality(std::int64_t average);

 private:
  asio::awaitable<void> poll(std::chrono::duration<double> interval, std::uint64_t generation);
  asio::awaitable<std::vector<platform::RTCLegacyStatsReport>> fetchStatistics();
  asio::awaitable<void> checkAudioInput(const std::vector<platform::RTCLegacyStatsReport>& reports);
  asio::awaitable<void> checkVideoPacketsSent(const std::vector<platform::RTCLegacyStatsReport>& reports);

  std::weak_ptr<PacketStatisticsGeneratorDelegate> delegate_;
  platform::Logger logger_;
  PacketStatisticsLogger statisticsLogger_;
  std::shared_ptr<platform::RTCPeerConnection> peerConnection_;
  bool audioCheckMade_ = false;
  bool videoCheckMade_ = false;
  bool running_ = false;
  bool receivingAudio_;
  bool receivingVideo_;
  bool sendingAudio_;
  bool sendingVideo_;
  PacketStatistics audioPacketStatistics_;
  PacketStatistics videoPacketStatistics_;
  // Each start after a stop begins a new generation; a loop of an older one reports nothing.
  std::uint64_t generation_ = 0;
  std::shared_ptr<asio::steady_timer> stopSignal_;
};

}  // namespace KorveliOS
