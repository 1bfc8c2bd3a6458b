// A gateway that accepts each reopened socket and then ends it, at each moment a socket can end:
// whatever the end, the session hears the schedule's attempts in order and then either a
// registration or the lost connection, never nothing. And a stopped session answers nothing more.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <KorveliOS/ZIVUC.h>
#include <KorveliOS/ZIVUCDelegate.h>
#include <platform/LogCapture.h>
#include <platform/TimeSource.h>

#include "ConnectionTestSupport.h"
#include "ScriptedGateway.h"
#include "TransportFixture.h"
#include "protocol/GatewayProtocolHandler.h"
#include "protocol/OfferTypeMachine.h"

namespace connectiontest {
namespace {

using namespace std::chrono_literals;
using Script = ScriptedGateway::Script;

constexpr std::array<double, 7> kIntervals{0.5, 1, 2, 4, 4, 4, 4};
constexpr double kWindow = 24.5;
constexpr double kAnswerTimeOut = 7.0;

// What the session heard that tells the schedule's course: "retry <number> <seconds>",
// "registered", "lost", "failedToStart".
std::vector<std::string> courseOf(const testsupport::EventLog& log) {
  std::vector<std::string> course;
  for (const std::string& event : log.events()) {
    if (event.starts_with("session.willRetryConnection ")) {
      course.push_back("retry " + event.substr(std::string("session.willRetryConnection ").size()));
    } else if (event.starts_with("session.registrationSucceeded")) {
      course.emplace_back("registered");
    } else if (event == "session.sessionLostConnection") {
      course.emplace_back("lost");
    } else if (event == "session.sessionFailedToStart") {
      course.emplace_back("failedToStart");
    }
  }
  return course;
}

std::string retry(int number) {
  return "retry " + std::to_string(number) + " " + std::to_string(kIntervals[static_cast<std::size_t>(number - 1)]);
}

// A session of the protocol handler with the kit's transport, on the scripted gateway, with the
// schedule's clock in the test's hands.
class ReconnectionEndsTest : public ::testing::Test {
 protected:
  void TearDown() override {
    endSession();
    while (clock->sleepers() > 0) clock->advanceToNextDeadline();
  }

  void startSession() {
    log->clear();
    handler = KorveliOS::GatewayProtocolHandler::create(gateway.url(), std::make_shared<KorveliOS::OfferTypeMachine>());
    session = std::make_shared<testsupport::FakeSession>(log);
    session->setHandler(handler);
    handler->setSessionDelegate(session);
    auto transport = handler->transport();
    run(transport->setNetworkReachable(true));
    run(transport->open(gateway.url(), false));
    ASSERT_TRUE(reaches({"registered"}));
  }

  // Lets the session's transport go without a close handshake, and the gateway its socket.
  void endSession() {
    if (!handler) return;
    onActor([h = handler] {
      if (auto transport = h->transport()) transport->reset();
    });
    gateway.queue({});
    while (gateway.latest()) gateway.drop();
    handler.reset();
    session.reset();
  }

  // Whether the session has heard `expected`, and nothing else so far but what follows it.
  bool reaches(const std::vector<std::string>& expected) {
    const bool reached = testsupport::waitUntil([&] {
      const auto heard = courseOf(*log);
      return heard.size() >= expected.size() && std::equal(expected.begin(), expected.end(), heard.begin());
    });
    EXPECT_TRUE(reached) << "heard " << testing::PrintToString(courseOf(*log)) << "\nexpected "
                         << testing::PrintToString(expected);
    return reached;
  }

  // Ends the wait of `seconds` once it is the only one on the clock (a socket's wait for the
  // answer to "INITIALISE" stays there until the kit has handled that answer).
  bool endTheWait(double seconds) {
    const auto wait = std::chrono::duration_cast<platform::TimeSource::duration>(std::chrono::duration<double>(seconds));
    return testsupport::waitUntil([&] { return clock->advanceSoleSleep(wait); });
  }

  // Ends the registered socket (with a close frame carrying 1011 first when `closeFirst`) while
  // the gateway's next connections follow `scripts`, then stay. Follows the course the session
  // must hear, step by step: each schedule announces its attempts in order, after its waits,
  // within its window (a silent gateway costs the attempt the time-out of the answer to
  // "INITIALISE"); an attempt that registers ends it, and when the schedule is spent the session
  // hears that its connection is lost. Returns whether the session's connection was lost.
  bool dropAndFollow(const std::vector<Script>& scripts, bool closeFirst) {
    log->clear();
    gateway.queue(scripts);
    gateway.drop(closeFirst);
    std::vector<std::string> expected;
    int attempt = 0;
    double elapsed = 0;
    for (std::size_t index = 0;; ++index) {
      const Script script = index < scripts.size() ? scripts[index] : Script::stay;
      ++attempt;
      elapsed += kIntervals[static_cast<std::size_t>(attempt - 1)];
      expected.push_back(retry(attempt));
      if (!reaches(expected)) return false;
      const int initialises = gateway.initialisesRead();
      EXPECT_TRUE(endTheWait(kIntervals[static_cast<std::size_t>(attempt - 1)])) << "no wait before attempt " << attempt;
      if (script == Script::silent) {
        EXPECT_TRUE(testsupport::waitUntil([&] { return gateway.initialisesRead() > initialises; }));
        EXPECT_TRUE(endTheWait(kAnswerTimeOut)) << "no wait for the answer to INITIALISE";
        elapsed += kAnswerTimeOut;
      }
      if (script == Script::stay || script == Script::resetAfterAnswer) {
        expected.emplace_back("registered");
        if (!reaches(expected)) return false;
        if (script == Script::stay) {
          EXPECT_EQ(courseOf(*log), expected);
          return false;
        }
        attempt = 0;  // the reset of the registered socket starts a new schedule
        elapsed = 0;
        continue;
      }
      if (attempt == static_cast<int>(kIntervals.size()) || elapsed > kWindow) {
        expected.emplace_back("lost");
        reaches(expected);
        EXPECT_EQ(courseOf(*log), expected);
        return true;
      }
    }
  }

  std::shared_ptr<platform::ManualTimeSource> clock = std::make_shared<platform::ManualTimeSource>();
  platform::ScopedTimeSource scopedClock{clock};
  ScriptedGateway gateway;
  std::shared_ptr<testsupport::EventLog> log = std::make_shared<testsupport::EventLog>();
  std::shared_ptr<KorveliOS::GatewayProtocolHandler> handler;
  std::shared_ptr<testsupport::FakeSession> session;
};

TEST_F(ReconnectionEndsTest, EveryEndOfAReopenedSocketLeadsToTheNextAttemptOrToTheLostConnection) {
  struct Case {
    const char* name;
    Script script;
    bool closeFirst;  // how the registered socket ends
  };
  const Case cases[] = {
      {"reset at the upgrade's answer", Script::resetAtUpgrade, false},
      {"reset after INITIALISE", Script::resetAfterInitialise, false},
      {"reset after the answer to INITIALISE", Script::resetAfterAnswer, false},
      {"reset after a close with 1011", Script::resetAfterClose, true},
  };
  constexpr int runs = 20;
  for (const Case& c : cases) {
    for (int run = 0; run < runs; ++run) {
      SCOPED_TRACE(std::string(c.name) + ", run " + std::to_string(run));
      // Every other run the gateway comes back after a few ends; otherwise it ends the seven
      // attempts' sockets (a socket that registers ends the schedule, so that case ends three).
      const bool recovers = run % 2 == 1 || c.script == Script::resetAfterAnswer;
      const std::size_t ends = recovers ? static_cast<std::size_t>(run / 2 % 7) : 7;
      startSession();
      if (HasFatalFailure()) return;
      const bool lost = dropAndFollow(std::vector<Script>(c.script == Script::resetAfterAnswer ? 3 : ends, c.script),
                                      c.closeFirst);
      if (HasFailure()) return;
      EXPECT_EQ(lost, !recovers);
      endSession();
    }
  }
}

TEST_F(ReconnectionEndsTest, TheScheduleHoldsUnderAMixOfEnds) {
  const Script failing[] = {Script::refuse, Script::resetAtUpgrade, Script::resetAfterInitialise,
                            Script::resetAfterClose, Script::silent, Script::resetAfterAnswer};
  std::mt19937 generator(2612);
  std::uniform_int_distribution<std::size_t> pick(0, std::size(failing) - 1);
  std::uniform_int_distribution<std::size_t> count(0, 8);
  constexpr int drops = 200;
  int lost = 0;
  for (int drop = 0; drop < drops; ++drop) {
    SCOPED_TRACE("drop " + std::to_string(drop));
    if (!handler) startSession();
    if (HasFatalFailure()) return;
    std::vector<Script> scripts(count(generator));
    for (Script& script : scripts) script = failing[pick(generator)];
    const bool closeFirst = generator() % 2 == 0;
    SCOPED_TRACE(testing::PrintToString(scripts));
    if (dropAndFollow(scripts, closeFirst)) {
      ++lost;
      endSession();
    }
    if (HasFailure()) return;
  }
  // The mix reached both ends of a schedule.
  EXPECT_GT(lost, 0);
  EXPECT_LT(lost, drops);
}

std::string textOf(const transporttest::ClientFrame& frame) { return std::string(frame.payload.begin(), frame.payload.end()); }

// One frame of `pings` "PING" records.
std::string pingRecords(int pings) {
  std::string records = "[";
  for (int index = 0; index < pings; ++index) records += index == 0 ? R"({"type":"PING"})" : R"(,{"type":"PING"})";
  return records + "]";
}

// Starts `uc` on `gateway` and returns the gateway's side of its socket once "CAPABILITIES" has
// come (the session has registered); none when it did not come.
std::shared_ptr<transporttest::RawConnection> registered(ScriptedGateway& gateway, const std::shared_ptr<KorveliOS::ZIVUC>& uc) {
  uc->setNetworkReachable(true);
  uc->startSession();
  if (!testsupport::waitUntil([&] { return gateway.latest() != nullptr; })) return nullptr;
  auto connection = gateway.latest();
  for (auto frame = connection->readFrame(); frame; frame = connection->readFrame()) {
    if (textOf(*frame).find("CAPABILITIES") != std::string::npos) return connection;
  }
  return nullptr;
}

// Stops `uc` and waits for the stop to end (a bound for a hang only).
void stop(const std::shared_ptr<KorveliOS::ZIVUC>& uc) {
  auto done = std::make_shared<std::promise<void>>();
  uc->stopSessionAsync([done] { done->set_value(); });
  EXPECT_EQ(done->get_future().wait_for(30s), std::future_status::ready);
}

// The application stops its session while the session answers a frame of 60,000 "PING" records.
TEST(StoppedSessionTest, AnswersNothingMoreAndStopsAtOnce) {
  ScriptedGateway gateway;
  auto uc = KorveliOS::ZIVUC::uc(gateway.url(), nullptr);
  auto connection = registered(gateway, uc);
  ASSERT_TRUE(connection) << "no CAPABILITIES";

  constexpr int pings = 60000;
  platform::LogCapture capture;
  const auto failedAnswers = [&] { return capture.count("notConnectedToSocket"); };
  connection->send(transporttest::serverFrame(0x1, pingRecords(pings)));

  struct Stop {
    std::promise<void> done;
    std::size_t failedAnswers = 0;
  };
  auto stop = std::make_shared<Stop>();
  int pongs = 0;
  int afterClose = 0;
  bool closed = false;
  // Decoding the frame's records may take the session a while on a loaded machine: the reads
  // wait long, to bound a hang only.
  const auto next = [&] { return connection->readFrame(30s); };
  for (auto frame = next(); frame; frame = next()) {
    if (closed) {
      ++afterClose;
    } else if (frame->opcode == 0x8) {
      closed = true;
      connection->send(transporttest::closeFrame(1000));
    } else if (textOf(*frame) == R"({"type":"PONG"})" && ++pongs == 100) {
      uc->stopSessionAsync([stop, failedAnswers] {
        stop->failedAnswers = failedAnswers();
        stop->done.set_value();
      });
    }
  }
  ASSERT_TRUE(closed);
  EXPECT_EQ(afterClose, 0) << "frames after the close frame";
  EXPECT_LT(pongs, pings);
  // The stop came without the rest of the records being answered on the closed socket first.
  ASSERT_EQ(stop->done.get_future().wait_for(5s), std::future_status::ready);
  EXPECT_EQ(stop->failedAnswers, 0U);
  EXPECT_EQ(failedAnswers(), 0U);
  // The records left were dropped with one line that counts them.
  const auto dropLines = [&] {
    const auto messages = capture.messages();
    return std::count_if(messages.begin(), messages.end(), [](const std::string& m) { return m.starts_with("Dropped "); });
  };
  EXPECT_TRUE(testsupport::waitUntil([&] { return dropLines() > 0; }));
  EXPECT_EQ(dropLines(), 1);
}

// Every entry logged while it is alive, with the moment it was logged.
class TimedLog final : public platform::LogSink {
 public:
  struct Entry {
    std::chrono::steady_clock::time_point at;
    platform::LogEntry entry;
  };
  void write(const platform::LogEntry& entry) override {
    const auto now = std::chrono::steady_clock::now();
    std::lock_guard lock(mutex_);
    entries_.push_back({now, entry});
  }
  std::vector<Entry> entries() const {
    std::lock_guard lock(mutex_);
    return entries_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Entry> entries_;
};

// The moment the application first heard of a reconnection attempt.
class RetryWatch final : public KorveliOS::ZIVUCDelegate {
 public:
  bool ucWillRetryConnectionNumberIn(const std::shared_ptr<KorveliOS::ZIVUC>& /*uc*/, std::int64_t /*number*/,
                                     double /*in*/) override {
    std::lock_guard lock(mutex_);
    if (!heard_) heard_ = std::chrono::steady_clock::now();
    return true;
  }
  std::optional<std::chrono::steady_clock::time_point> heard() const {
    std::lock_guard lock(mutex_);
    return heard_;
  }

 private:
  mutable std::mutex mutex_;
  std::optional<std::chrono::steady_clock::time_point> heard_;
};

// The gateway sends a backlog of 480,000 "PING" records in 8 frames and resets the socket while
// the session answers them: the kit answers nothing more on the broken socket, drops the rest
// with one line that counts it, and starts its reconnection schedule at once.
TEST(FailedSocketTest, DropsTheBacklogAndStartsTheReconnectionAtOnce) {
  ScriptedGateway gateway;
  auto watch = std::make_shared<RetryWatch>();
  auto uc = KorveliOS::ZIVUC::uc(gateway.url(), watch);
  auto connection = registered(gateway, uc);
  ASSERT_TRUE(connection) << "no CAPABILITIES";

  // The session's reader takes all the frames in while it answers the first.
  constexpr int frames = 8;
  const std::string records = pingRecords(60000);
  for (int frame = 0; frame < frames; ++frame) connection->send(transporttest::serverFrame(0x1, records));
  int pongs = 0;
  while (pongs < 100) {
    const auto frame = connection->readFrame(30s);
    ASSERT_TRUE(frame) << "no answers";
    if (textOf(*frame) == R"({"type":"PONG"})") ++pongs;
  }
  auto timed = std::make_shared<TimedLog>();
  platform::LoggingSystem::addSink(timed);
  gateway.drop();
  connection.reset();
  const bool retried = testsupport::waitUntil([&] { return watch->heard().has_value(); }, 60s);
  const auto dropLine = [](const TimedLog::Entry& logged) { return logged.entry.message.starts_with("Dropped "); };
  // The line that counts the records dropped comes once the stage has given up the text.
  EXPECT_TRUE(testsupport::waitUntil([&] {
    const auto entries = timed->entries();
    return std::any_of(entries.begin(), entries.end(), dropLine);
  }, 30s));
  platform::LoggingSystem::removeSink(timed);
  stop(uc);
  ASSERT_TRUE(retried) << "no reconnection";

  const auto entries = timed->entries();
  // The first error the kit logs is its first sight of the broken socket (a failed write).
  const auto firstError = std::find_if(entries.begin(), entries.end(), [](const TimedLog::Entry& logged) {
    return logged.entry.level >= platform::LogLevel::error;
  });
  ASSERT_NE(firstError, entries.end());
  EXPECT_LT(*watch->heard() - firstError->at, 500ms) << "the reconnection did not start at once";
  // At most the one answer that met the broken socket failed; nothing is logged per record.
  std::size_t failedAnswers = 0;
  std::size_t dropLines = 0;
  for (const auto& logged : entries) {
    if (logged.entry.level >= platform::LogLevel::error && logged.entry.label.ends_with("GatewayProtocolHandler")) {
      ++failedAnswers;
    }
    if (dropLine(logged)) ++dropLines;
  }
  EXPECT_LE(failedAnswers, 1U);
  EXPECT_EQ(dropLines, 1U);
  EXPECT_LT(entries.size(), 1000U);
}

}  // namespace
}  // namespace connectiontest
