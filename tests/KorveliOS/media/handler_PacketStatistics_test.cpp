// The packet statistics: scores and quality from legacy reports, the missing-media checks, the
// polling loop on the kit's clock, and the call report.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include <platform/LogCapture.h>
#include <platform/TimeSource.h>

#include "handler_TestSupport.h"
#include "media/PacketStatisticsGenerator.h"
#include "runtime/Actors.h"
#include "support/FakeWebRTC.h"
#include "support/TestSupport.h"

namespace KorveliOS {
namespace {

using platform::RTCLegacyStatsReport;
using testsupport::EventLog;
using testsupport::runOn;
using D = ZIVMediaDirection;
using Values = std::map<std::string, std::string>;

auto statsActor() { return PacketStatisticsActor::shared().executor(); }

// Builds a report of type "ssrc" with id "ssrc_1" and timestamp 1000.0 around the given values, so
// each test writes out only the keys it needs.
RTCLegacyStatsReport ssrc(Values values) { return RTCLegacyStatsReport("ssrc", "ssrc_1", 1000.0, std::move(values)); }

// Records the generator's three notices.
class RecordingStatisticsDelegate final : public PacketStatisticsGeneratorDelegate {
 public:
  // The log is shared with the fixture, which reads the recorded notices after each step.
  explicit RecordingStatisticsDelegate(std::shared_ptr<EventLog> log) : log_(std::move(log)) {}
  // Each notice appends its text and finishes at once, so the log keeps the exact order in which
  // the generator awaited its delegate.
  asio::awaitable<void> inboundQualityChanged(std::int64_t quality) override {
    log_->add("quality " + std::to_string(quality));
    co_return;
  }
  asio::awaitable<void> zeroAudioInputDetected() override {
    log_->add("zeroAudio");
    co_return;
  }
  asio::awaitable<void> zeroVideoPacketsDetected() override {
    log_->add("zeroVideo");
    co_return;
  }

 private:
  std::shared_ptr<EventLog> log_;
};

// The cases show the score as the share of received packets among received plus lost: 98 received
// and 2 lost give 98*100/100 = 98. No received packets give 0 whatever the loss. "+40" reads as 40
// and the overflowing loss as 0, which gives 100.
TEST(PacketStatistics, ScoresCountReceivedAgainstLostPackets) {
  struct Case {
    Values values;
    std::int64_t score;
  };
  for (const Case& c : {Case{{{"packetsReceived", "500"}, {"packetsLost", "0"}}, 100},
                        Case{{{"packetsReceived", "0"}, {"packetsLost", "0"}}, 0}, Case{{}, 0},
                        Case{{{"packetsReceived", "98"}, {"packetsLost", "2"}}, 98},
                        Case{{{"packetsReceived", "0"}, {"packetsLost", "7"}}, 0},
                        // A negative loss counts as none.
                        Case{{{"packetsReceived", "10"}, {"packetsLost", "-3"}}, 100},
                        Case{{{"packetsReceived", "0"}, {"packetsLost", "-3"}}, 0},
                        // Texts that are not decimal integers read as 0.
                        Case{{{"packetsReceived", "1.5"}, {"packetsLost", "x"}}, 0},
                        Case{{{"packetsReceived", "+40"}, {"packetsLost", "99999999999999999999"}}, 100}}) {
    EXPECT_EQ(PacketStatisticsGenerator::packetScore(ssrc(c.values), {}), c.score);
  }
}

// The mapping is not linear: quality falls fast near the top (99 gives 91, 95 gives 68) and slowly
// below 50, and never drops under 13.
TEST(PacketStatistics, QualityRunsFrom13To100) {
  const std::vector<std::pair<std::int64_t, std::int64_t>> table = {{100, 100}, {99, 91}, {98, 84}, {95, 68},
                                                                    {90, 52},   {80, 36}, {75, 32}, {50, 20},
                                                                    {25, 16},   {0, 13}};
  for (const auto& [average, quality] : table) EXPECT_EQ(PacketStatisticsGenerator::quality(average), quality) << average;
}

// The "googTrack" report holds the key but is skipped because it is not of type ssrc. The last
// report lacks the key. So the third report is chosen, and its packetsReceived of 2 shows it was
// picked over the first.
TEST(PacketStatistics, TheLastSsrcReportHoldingTheKeyIsUsed) {
  const std::vector<RTCLegacyStatsReport> reports = {
      ssrc({{"audioOutputLevel", "1"}, {"packetsReceived", "1"}}),
      RTCLegacyStatsReport("googTrack", "t", 1.0, {{"audioOutputLevel", "1"}}),
      ssrc({{"audioOutputLevel", "2"}, {"packetsReceived", "2"}}),
      ssrc({{"googFrameWidthReceived", "160"}})};
  const auto* found = PacketStatisticsGenerator::statisticsReport("audioOutputLevel", reports);
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(PacketStatisticsGenerator::statisticsValue("packetsReceived", *found), 2);
  EXPECT_EQ(PacketStatisticsGenerator::statisticsReport("missing", reports), nullptr);
}

// The fixture drives a generator over a fake peer connection. Every call goes through runOn on the
// statistics actor's executor and waits there, so the generator is only touched from that actor.
class Generator : public ::testing::Test {
 protected:
  // Each call replaces the connection and generator, so a loop of cases starts every case fresh.
  void make(D audio, D video) {
    connection = std::make_shared<testsupport::FakePeerConnection>(platform::RTCConfiguration(), statsActor(),
                                                                    std::weak_ptr<platform::RTCPeerConnectionDelegate>());
    generator = std::make_shared<PacketStatisticsGenerator>(connection, audio, video);
    generator->setDelegate(delegate);
  }
  void analyse(std::vector<RTCLegacyStatsReport> reports) {
    runOn(statsActor(), generator->didGetStats(std::move(reports)));
  }
  // Runs a no-argument member such as stop inside a coroutine, so it executes on the actor rather
  // than on the test thread.
  void run(void (PacketStatisticsGenerator::*step)()) {
    runOn(statsActor(), [](std::shared_ptr<PacketStatisticsGenerator> g,
                           void (PacketStatisticsGenerator::*s)()) -> asio::awaitable<void> {
      ((*g).*s)();
      co_return;
    }(generator, step));
  }
  void start() {
    runOn(statsActor(), [](std::shared_ptr<PacketStatisticsGenerator> g) -> asio::awaitable<void> {
      // Each cycle of the polling loop waits 5 seconds.
      g->start(std::chrono::seconds(5));
      co_return;
    }(generator));
  }

  platform::LogCapture capture;
  std::shared_ptr<EventLog> log = std::make_shared<EventLog>();
  std::shared_ptr<RecordingStatisticsDelegate> delegate = std::make_shared<RecordingStatisticsDelegate>(log);
  std::shared_ptr<testsupport::FakePeerConnection> connection;
  std::shared_ptr<PacketStatisticsGenerator> generator;
};

// A direction that receives nothing scores 100. With receiveOnly audio and no reports, audio
// scores 0 and video 100; their average of 50 gives quality 20. With both directions receiving,
// audio scores 100 and video 98; the average of 99 gives 91.
TEST_F(Generator, ScoresOnlyWhatIsReceivedAndLogsTheQuality) {
  struct Case {
    D audio;
    D video;
    std::vector<RTCLegacyStatsReport> reports;
    std::string line;
  };
  const auto audioIn = ssrc({{"audioOutputLevel", "9"}, {"packetsReceived", "50"}, {"packetsLost", "0"}});
  const auto videoIn = ssrc({{"googFrameWidthReceived", "160"}, {"packetsReceived", "98"}, {"packetsLost", "2"}});
  for (const Case& c : {Case{D::sendOnly, D::none, {}, "Packets received for audio: 100, video: 100. Quality: 100"},
                        Case{D::receiveOnly, D::none, {}, "Packets received for audio: 0, video: 100. Quality: 20"},
                        Case{D::receiveOnly, D::receiveOnly, {}, "Packets received for audio: 0, video: 0. Quality: 13"},
                        Case{D::sendAndReceive, D::sendAndReceive, {audioIn, videoIn},
                             "Packets received for audio: 100, video: 98. Quality: 91"}}) {
    make(c.audio, c.video);
    capture.clear();
    analyse(c.reports);
    EXPECT_EQ(capture.count(c.line), 1u) << c.line;
  }
}

// Audio receives nothing, so its score of 0 and video's send-only 100 average to 50, which is
// quality 20 on every analysis. The two missing-media notices come before the quality notice of
// the same analysis, and only on the first analysis that has reports.
TEST_F(Generator, MissingMediaIsReportedOncePerStart) {
  make(D::sendAndReceive, D::sendOnly);
  start();
  const auto silent = ssrc({{"audioInputLevel", "0"}});
  const auto noVideo = ssrc({{"googFrameWidthSent", "0"}, {"packetsSent", "0"}});
  analyse({});  // no report yet: the checks wait
  analyse({silent, noVideo});
  analyse({silent, noVideo});
  EXPECT_EQ(log->events(), (std::vector<std::string>{"quality 20", "zeroAudio", "zeroVideo", "quality 20", "quality 20"}));
  log->clear();
  start();  // a new negotiation: the checks are made again
  analyse({ssrc({{"audioInputLevel", "120"}}), noVideo});
  EXPECT_EQ(log->events(), (std::vector<std::string>{"zeroVideo", "quality 20"}));
  run(&PacketStatisticsGenerator::stop);
}

// Each cycle judges the statistics fetched at the end of its interval.
TEST_F(Generator, PollsOnTheKitsClockWithOneLoopAndStopsAtOnce) {
  // The manual clock becomes the current time source, so the loop's interval wait only ends when
  // the test advances it.
  auto clock = std::make_shared<platform::ManualTimeSource>();
  platform::TimeSource::setCurrent(clock);
  make(D::sendOnly, D::none);
  // As the negotiation starts no microphone level is measured yet; an interval later there is one.
  connection->setStatsReports({ssrc({{"audioInputLevel", "0"}})});
  start();
  start();  // the running loop only has its checks cleared
  // Exactly one sleeper shows that the second start did not add a second loop.
  ASSERT_TRUE(testsupport::waitUntil([&] { return clock->sleepers() == 1; }));
  // The reports are swapped before the clock moves. The fetch at the end of the interval then sees
  // a level of 120, so no zeroAudio is raised and only "quality 100" is logged.
  connection->setStatsReports({ssrc({{"audioInputLevel", "120"}})});
  clock->advance(std::chrono::seconds(5));
  ASSERT_TRUE(testsupport::waitUntil([&] { return log->events().size() == 1; }));
  // The loop is asleep again, waiting for its next cycle.
  ASSERT_TRUE(testsupport::waitUntil([&] { return clock->sleepers() == 1; }));
  run(&PacketStatisticsGenerator::stop);
  // The sleeper count falls to 0 without the clock moving, which shows stop cancels the pending
  // wait at once.
  EXPECT_TRUE(testsupport::waitUntil([&] { return clock->sleepers() == 0; }));
  // A further interval produces no new notice, because the loop has ended.
  clock->advance(std::chrono::seconds(5));
  EXPECT_EQ(log->events(), (std::vector<std::string>{"quality 100"}));
  // Clearing the time source leaves later tests on the default clock.
  platform::TimeSource::setCurrent(nullptr);
}

TEST(PacketStatisticsLogger, TheCallReportListsEveryReportAndValue) {
  // With no reports, only the header remains.
  EXPECT_EQ(PacketStatisticsLogger::callReport({}), "Call report:");
  const std::vector<RTCLegacyStatsReport> reports = {
      RTCLegacyStatsReport("ssrc", "a", 1702000000000.0, {{"bytesSent", "12"}, {"googTrackId", "LocalAudio"}}),
      RTCLegacyStatsReport("ssrc", "b", 1.25, {{"q\"uote", "line\nbreak"}})};
  // Each report starts after a blank line with its type and its timestamp, which keeps at least
  // one decimal. Every value line is indented by two tabs. Quotes and line breaks in keys and
  // values appear escaped.
  EXPECT_EQ(PacketStatisticsLogger::callReport(reports),
            "Call report:\n\n- ssrc at 1702000000000.0\n"
            "\t\t(key: \"bytesSent\", value: \"12\") = \"12\"\n"
            "\t\t(key: \"googTrackId\", value: \"LocalAudio\") = \"LocalAudio\"\n"
            "\n\n- ssrc at 1.25\n"
            "\t\t(key: \"q\\\"uote\", value: \"line\\nbreak\") = \"line\\nbreak\"\n");
}

}  // namespace
}  // namespace KorveliOS
