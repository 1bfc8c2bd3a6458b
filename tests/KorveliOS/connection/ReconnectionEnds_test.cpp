// A gateway that accepts each reopened socket and then ends it, at each moment a socket can end:
// whatever the end, the session hears the schedule's attempts in order and then either a
// registration or the lost connection, never nothing. And a stopped session answers nothing more.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <future>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <KorveliOS/ZIVUC.h>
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

// The application stops its session while the session answers a frame of 60,000 "PING" records.
TEST(StoppedSessionTest, AnswersNothingMoreAndStopsAtOnce) {
  ScriptedGateway gateway;
  auto uc = KorveliOS::ZIVUC::uc(gateway.url(), nullptr);
  uc->setNetworkReachable(true);
  uc->startSession();
  ASSERT_TRUE(testsupport::waitUntil([&] { return gateway.latest() != nullptr; }));
  auto connection = gateway.latest();
  const auto textOf = [](const transporttest::ClientFrame& frame) {
    return std::string(frame.payload.begin(), frame.payload.end());
  };
  for (auto frame = connection->readFrame(); !frame || textOf(*frame).find("CAPABILITIES") == std::string::npos;
       frame = connection->readFrame()) {
    ASSERT_TRUE(frame) << "no CAPABILITIES";
  }

  constexpr int pings = 60000;
  std::string records = "[";
  for (int index = 0; index < pings; ++index) records += index == 0 ? R"({"type":"PING"})" : R"(,{"type":"PING"})";
  records += "]";
  platform::LogCapture capture;
  const auto failedAnswers = [&] { return capture.count("notConnectedToSocket"); };
  connection->send(transporttest::serverFrame(0x1, records));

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
}

}  // namespace
}  // namespace connectiontest
