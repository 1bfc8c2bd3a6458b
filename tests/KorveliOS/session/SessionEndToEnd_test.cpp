// The session and its topics against the loopback gateway (examples/gateway/gateway.py) over a
// real socket on 127.0.0.1, through the public API.
#include <KorveliOS/ZIVUC.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <KorveliOS/ZIVClientAED.h>
#include <KorveliOS/ZIVTopic.h>

#include "support/LoopbackGateway.h"
#include "SessionTestSupport.h"

namespace KorveliOS {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testsupport::EventLog;
using testsupport::LoopbackGateway;
using testsupport::RecordingSessionDelegate;
using testsupport::RecordingTopicDelegate;
using testsupport::waitUntil;
using Form = RecordingSessionDelegate::Form;

// Takes one snapshot of the log and counts the events that start with prefix, so a prefix can
// leave off trailing fields such as a version.
std::size_t countPrefix(const EventLog& log, const std::string& prefix) {
  const auto events = log.events();
  return static_cast<std::size_t>(
      std::count_if(events.begin(), events.end(), [&](const std::string& e) { return e.starts_with(prefix); }));
}

// One application: a session on the gateway URL with `path`, its delegates writing into one log.
struct Party {
  // `sessionDelegate`, when given, writes into `sharedLog`.
  Party(LoopbackGateway& loopback, const std::string& name, std::shared_ptr<RecordingSessionDelegate> sessionDelegate = nullptr,
        std::shared_ptr<EventLog> sharedLog = nullptr)
      : gateway(loopback),
        path("/" + name),
        log(sharedLog ? std::move(sharedLog) : std::make_shared<EventLog>()),
        delegate(sessionDelegate ? std::move(sessionDelegate) : std::make_shared<RecordingSessionDelegate>(log, Form::sync)),
        topicDelegate(std::make_shared<RecordingTopicDelegate>(log)),
        uc(ZIVUC::uc(loopback.url(name), delegate)) {}

  // Stops the session and waits up to 5 s, ignoring a time-out. The promise is shared with the
  // callback, so a completion that arrives after the wait still has a live promise to set.
  ~Party() {
    auto done = std::make_shared<std::promise<void>>();
    auto future = done->get_future();
    uc->stopSessionAsync([done] { done->set_value(); });
    future.wait_for(5s);
  }

  // Succeeds once at least count matching events exist, not exactly count.
  bool waitFor(const std::string& prefix, std::size_t count = 1, std::chrono::milliseconds limit = 5s) const {
    return waitUntil([&] { return countPrefix(*log, prefix) >= count; }, limit);
  }

  // Registers, and waits until the gateway has the capabilities too (registration goes on after
  // ucDidStartSession, and other requests may overtake them).
  void start() {
    uc->setNetworkReachable(true);
    uc->startSession();
    ASSERT_TRUE(waitFor("uc.ucDidStartSession")) << path;
    // Each poll asks the gateway, over the control socket, for its records of this path.
    ASSERT_TRUE(waitUntil([&] {
      const auto types = gateway.recordTypes(path);
      return std::find(types.begin(), types.end(), "CAPABILITIES") != types.end();
    })) << path;
  }

  // A join that times out is reported as a test failure, but the topic is still returned.
  std::shared_ptr<ZIVTopic> join(const std::string& name) {
    auto topic = uc->aed()->createTopic(name, topicDelegate);
    EXPECT_TRUE(waitFor("topic.didConnectWithData " + name)) << path;
    return topic;
  }

  // The topic events seen so far, in order.
  std::vector<std::string> topicEvents() const {
    std::vector<std::string> events;
    for (const auto& event : log->events()) {
      if (event.starts_with("topic.")) events.push_back(event);
    }
    return events;
  }

  // The gateway must outlive every Party built on it.
  LoopbackGateway& gateway;
  std::string path;
  // Members are initialised in declaration order, so log must stay above delegate and
  // topicDelegate, and delegate above uc, for the constructor's initialisers to read them.
  std::shared_ptr<EventLog> log;
  std::shared_ptr<RecordingSessionDelegate> delegate;
  std::shared_ptr<RecordingTopicDelegate> topicDelegate;
  std::shared_ptr<ZIVUC> uc;
};

// A synchronous ucDidStartSession that asks the gateway, before returning, what it has received.
struct ProbingDelegate final : RecordingSessionDelegate {
  ProbingDelegate(std::shared_ptr<EventLog> log, LoopbackGateway& probed)
      : RecordingSessionDelegate(std::move(log), Form::sync), gateway(probed) {}
  // The probe runs before the delegate returns, so it sees only what the session sent before that
  // point. The path /alice is fixed.
  bool ucDidStartSession(const std::shared_ptr<ZIVUC>& uc) override {
    seenByGateway = gateway.recordTypes("/alice");
    return RecordingSessionDelegate::ucDidStartSession(uc);
  }
  LoopbackGateway& gateway;
  std::vector<std::string> seenByGateway;
};

// --- Registration.

TEST(SessionEndToEnd, RegistrationSendsCapabilitiesOnlyAfterTheDelegateReturned) {
  LoopbackGateway gateway;
  auto log = std::make_shared<EventLog>();
  auto probe = std::make_shared<ProbingDelegate>(log, gateway);
  Party alice(gateway, "alice", probe, log);
  alice.start();
  // Waits for both records, then checks that the probe saw only INITIALISE, which shows
  // CAPABILITIES went out after the delegate returned.
  ASSERT_TRUE(waitUntil([&] { return gateway.recordTypes("/alice").size() == 2; }));
  EXPECT_EQ(probe->seenByGateway, std::vector<std::string>{"INITIALISE"});
  // The pause gives any further record time to arrive, so the exact list also shows that nothing
  // else was sent.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(gateway.recordTypes("/alice"), (std::vector<std::string>{"INITIALISE", "CAPABILITIES"}));
  EXPECT_EQ(countPrefix(*log, "uc.ucDidStartSession"), 1U);
  EXPECT_TRUE(gateway.client("/alice")["registered"].get<bool>());
}

TEST(SessionEndToEnd, OnlyTheCompletionFormHoldsCapabilitiesBackUntilItIsCalled) {
  LoopbackGateway gateway;
  auto log = std::make_shared<EventLog>();
  // With the async form, the delegate holds a completion instead of answering, and CAPABILITIES
  // must not go out while that completion is pending.
  auto delegate = std::make_shared<RecordingSessionDelegate>(log, Form::async);
  Party alice(gateway, "alice", delegate, log);
  alice.uc->setNetworkReachable(true);
  alice.uc->startSession();
  ASSERT_TRUE(waitUntil([&] { return delegate->pendingCompletions() == 1; }));
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(gateway.recordTypes("/alice"), std::vector<std::string>{"INITIALISE"});
  // Calling the completion twice must still send CAPABILITIES only once, which the exact list
  // after the pause confirms.
  delegate->complete(/*twice=*/true);
  ASSERT_TRUE(waitUntil([&] { return gateway.recordTypes("/alice").size() == 2; }));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(gateway.recordTypes("/alice"), (std::vector<std::string>{"INITIALISE", "CAPABILITIES"}));
}

TEST(SessionEndToEnd, GatewayFailuresReachUcDidReceiveSystemFailure) {
  LoopbackGateway gateway;
  // next_init with count 1 makes the gateway answer only the next INITIALISE with this reply. Each
  // pass uses a new path so client lookups do not mix, and the Party is destroyed at the end of
  // its pass.
  for (const char* reply : {"INITIALISATION_ERROR", "SYSTEM_FAILURE"}) {
    SCOPED_TRACE(reply);
    gateway.control({{"cmd", "next_init"}, {"reply", reply}, {"count", 1}});
    Party alice(gateway, std::string("alice-") + reply);
    alice.uc->setNetworkReachable(true);
    alice.uc->startSession();
    EXPECT_TRUE(alice.waitFor("uc.ucDidReceiveSystemFailure"));
    // No session start may be reported when initialisation fails.
    EXPECT_EQ(countPrefix(*alice.log, "uc.ucDidStartSession"), 0U);
  }
}

TEST(SessionEndToEnd, AFailureBeforeRegistrationCanBeStartedAgain) {
  LoopbackGateway gateway;
  // The gateway refuses only the next connection, so the second startSession gets through and is
  // the first one accepted.
  gateway.control({{"cmd", "refuse"}, {"count", 1}});
  Party alice(gateway, "alice");
  alice.uc->setNetworkReachable(true);
  alice.uc->startSession();
  ASSERT_TRUE(alice.waitFor("uc.ucDidFailToStartSession"));
  EXPECT_EQ(gateway.control({{"cmd", "status"}})["refused"], 1);
  alice.uc->startSession();
  EXPECT_TRUE(alice.waitFor("uc.ucDidStartSession"));
  EXPECT_EQ(gateway.control({{"cmd", "status"}})["accepted"], 1);
}

// A configuration the kit cannot use as a gateway URL shows when the session starts.
TEST(SessionEndToEnd, AnUnusableConfigurationFailsToStart) {
  LoopbackGateway gateway;
  // One string is not a URL at all; the other names the gateway's real port with an ftp scheme, so
  // only the scheme can make it fail.
  for (const std::string& configuration : {std::string("not a url"), "ftp://127.0.0.1:" + std::to_string(gateway.port())}) {
    SCOPED_TRACE(configuration);
    auto log = std::make_shared<EventLog>();
    auto delegate = std::make_shared<RecordingSessionDelegate>(log, Form::sync);
    auto uc = ZIVUC::uc(configuration, delegate);
    uc->setNetworkReachable(true);
    uc->startSession();
    EXPECT_TRUE(waitUntil([&] { return countPrefix(*log, "uc.ucDidFailToStartSession") == 1; }));
  }
  // Neither configuration may have reached the gateway.
  EXPECT_EQ(gateway.control({{"cmd", "status"}})["accepted"], 0);
}

TEST(SessionEndToEnd, AClosureAfterRegistrationLosesTheConnectionForGood) {
  LoopbackGateway gateway;
  Party alice(gateway, "alice");
  alice.start();
  // The gateway itself closes alice's socket, with code 1000.
  gateway.control({{"cmd", "close"}, {"client", gateway.client("/alice")["id"]}, {"code", 1000}});
  ASSERT_TRUE(alice.waitFor("uc.ucDidLoseConnection"));
  // Neither a new start nor a reachability change may reconnect: after 300 ms the gateway still
  // counts one accepted connection, and only one start was reported.
  alice.uc->startSession();
  alice.uc->setNetworkReachable(false);
  alice.uc->setNetworkReachable(true);
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(gateway.control({{"cmd", "status"}})["accepted"], 1);
  EXPECT_EQ(countPrefix(*alice.log, "uc.ucDidStartSession"), 1U);
}

TEST(SessionEndToEnd, StopClosesWith1000AndLaterStartsOpenNothing) {
  LoopbackGateway gateway;
  Party alice(gateway, "alice");
  alice.start();
  std::promise<void> stopped;
  alice.uc->stopSessionAsync([&] { stopped.set_value(); });
  ASSERT_EQ(stopped.get_future().wait_for(5s), std::future_status::ready);
  // Polls the gateway's view of the socket until it shows closed; the close code it recorded must
  // then be 1000.
  ASSERT_TRUE(waitUntil([&] { return !gateway.client("/alice")["open"].get<bool>(); }));
  EXPECT_EQ(gateway.client("/alice")["closeCode"], 1000);
  // These are the same attempts as after a gateway closure; the exact record list also shows
  // nothing was sent after the stop.
  alice.uc->startSession();
  alice.uc->setNetworkReachable(false);
  alice.uc->setNetworkReachable(true);
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(gateway.control({{"cmd", "status"}})["accepted"], 1);
  EXPECT_EQ(gateway.recordTypes("/alice"), (std::vector<std::string>{"INITIALISE", "CAPABILITIES"}));
}

// Nothing of a session outlives the application's last reference: its objects go, and so does its
// connection, also without stopSession().
TEST(SessionEndToEnd, AReleasedSessionLeavesNothingBehind) {
  LoopbackGateway gateway;
  auto log = std::make_shared<EventLog>();
  auto delegate = std::make_shared<RecordingSessionDelegate>(log, Form::sync);
  auto topicDelegate = std::make_shared<RecordingTopicDelegate>(log);
  std::weak_ptr<ZIVUC> session;
  std::weak_ptr<ZIVTopic> topic;
  std::weak_ptr<ZIVClientAED> aed;
  {
    // The inner scope holds the only strong references. A failing ASSERT inside it ends the test
    // early.
    auto uc = ZIVUC::uc(gateway.url("alice"), delegate);
    uc->setNetworkReachable(true);
    uc->startSession();
    ASSERT_TRUE(waitUntil([&] { return countPrefix(*log, "uc.ucDidStartSession") == 1; }));
    auto room = uc->aed()->createTopic("room", topicDelegate);
    ASSERT_TRUE(waitUntil([&] { return countPrefix(*log, "topic.didConnectWithData") == 1; }));
    session = uc;
    topic = room;
    aed = uc->aed();
  }
  // After the scope only weak pointers remain. Each object must expire, and the gateway must see
  // the socket closed, with no stopSession call.
  EXPECT_TRUE(waitUntil([&] { return session.expired() && topic.expired() && aed.expired(); }));
  EXPECT_TRUE(waitUntil([&] { return !gateway.client("/alice")["open"].get<bool>(); }));
}

// --- Topics.

TEST(SessionEndToEnd, JoiningRunsTheWholeSubscriptionChain) {
  LoopbackGateway gateway;
  Party alice(gateway, "alice");
  alice.start();
  auto topic = alice.join("room");
  EXPECT_TRUE(topic->connected());
  // Joining sends exactly these requests after registration, in this order.
  EXPECT_EQ(gateway.recordTypes("/alice"), (std::vector<std::string>{"INITIALISE", "CAPABILITIES", "CREATE_TOPIC",
                                                                     "SUBSCRIBE", "GET_ALL_TOPIC_DATA"}));
  EXPECT_EQ(alice.topicEvents(), std::vector<std::string>{"topic.didConnectWithData room"});
}

TEST(SessionEndToEnd, TwoPartiesShareDataAndMessages) {
  LoopbackGateway gateway;
  Party alice(gateway, "alice");
  Party bob(gateway, "bob");
  alice.start();
  bob.start();
  auto aliceRoom = alice.join("room");
  auto bobRoom = bob.join("room");

  // The first value for a key is version 1, which bob sees as kept; deleting it raises the version
  // to 2, which bob sees as deleted.
  aliceRoom->submitData("colour", "teal");
  ASSERT_TRUE(bob.waitFor("topic.didUpdate room colour teal 1 kept"));
  const std::string longMessage(1500, 'x');  // goes out, and comes back, in parts
  aliceRoom->sendAedMessage("hello");
  aliceRoom->sendAedMessage(longMessage);
  ASSERT_TRUE(bob.waitFor("topic.didReceiveMessage room " + longMessage));
  aliceRoom->deleteData("colour");
  // "missing" was never submitted, so the gateway refuses the delete and alice gets
  // didNotDeleteData with the gateway's message.
  aliceRoom->deleteData("missing");
  ASSERT_TRUE(bob.waitFor("topic.didUpdate room colour teal 2 deleted"));
  ASSERT_TRUE(alice.waitFor("topic.didNotDeleteData"));

  // Alice sees the outcome of each of her own requests, while bob sees their effects; the exact
  // lists show neither got anything extra.
  EXPECT_EQ(alice.topicEvents(),
            (std::vector<std::string>{"topic.didConnectWithData room", "topic.didSubmit room colour teal 1",
                                      "topic.didSendMessage room hello", "topic.didSendMessage room " + longMessage,
                                      "topic.didDeleteData room colour 2",
                                      "topic.didNotDeleteData room missing Key not found"}));
  EXPECT_EQ(bob.topicEvents(),
            (std::vector<std::string>{"topic.didConnectWithData room", "topic.didUpdate room colour teal 1 kept",
                                      "topic.didReceiveMessage room hello",
                                      "topic.didReceiveMessage room " + longMessage,
                                      "topic.didUpdate room colour teal 2 deleted"}));

  // A later joiner gets the data as it stands; deleting the topic reaches every subscriber.
  aliceRoom->submitData("shape", "round");
  // The prefix leaves out the version, so this check does not depend on it.
  ASSERT_TRUE(bob.waitFor("topic.didUpdate room shape round"));
  Party carol(gateway, "carol");
  carol.start();
  auto carolRoom = carol.join("room");
  // Carol joins after the submit, so the data arrives with the connect, as key=value, and no
  // separate update follows.
  EXPECT_EQ(carol.topicEvents(), std::vector<std::string>{"topic.didConnectWithData room shape=round"});
  // Bob's disconnect with true deletes the topic for every subscriber, bob included, and alice's
  // topic then reports it is no longer connected.
  bobRoom->disconnect(true);
  EXPECT_TRUE(alice.waitFor("topic.didDelete room"));
  EXPECT_TRUE(bob.waitFor("topic.didDelete room"));
  EXPECT_TRUE(carol.waitFor("topic.didDelete room"));
  EXPECT_FALSE(aliceRoom->connected());
}

TEST(SessionEndToEnd, RequestsOfATopicThatIsNotConnectedSendNothing) {
  LoopbackGateway gateway;
  Party alice(gateway, "alice");
  alice.start();
  auto topic = alice.join("room");
  std::promise<void> left;
  topic->disconnectAsync([&] { left.set_value(); });
  left.get_future().wait();
  ASSERT_TRUE(waitUntil([&] { return !topic->connected(); }));
  std::promise<void> submitted;
  // The submit still runs its completion, although nothing may be sent.
  topic->submitDataAsync("colour", "teal", [&] { submitted.set_value(); });
  ASSERT_EQ(submitted.get_future().wait_for(5s), std::future_status::ready);
  topic->sendAedMessage("ignored");
  // The pause gives any stray request time to reach the gateway before its records are read; the
  // last record must be the UNSUBSCRIBE sent when alice left.
  std::this_thread::sleep_for(200ms);
  const auto types = gateway.recordTypes("/alice");
  EXPECT_EQ(types.back(), "UNSUBSCRIBE");
  EXPECT_EQ(std::count(types.begin(), types.end(), "PUBLISH"), 0);
  EXPECT_EQ(std::count(types.begin(), types.end(), "SEND_MESSAGE"), 0);

  // Joining again gives back the same topic.
  EXPECT_EQ(alice.join("room"), topic);
}

TEST(SessionEndToEnd, EveryTopicErrorReachesItsDelegateMethod) {
  LoopbackGateway gateway;
  Party alice(gateway, "alice");
  alice.start();
  alice.join("room");
  // One the gateway makes itself: a negative expiry time.
  auto bad = alice.uc->aed()->createTopic("bad", -5, alice.topicDelegate);
  // The event ends with the gateway's own refusal text.
  ASSERT_TRUE(alice.waitFor("topic.didNotConnect bad Invalid timeout"));
  EXPECT_FALSE(bad->connected());

  // Each record is a hand-built copy of one the gateway could send. All three connection errors
  // map to didNotConnect, and the send error's event carries original-message rather than the
  // error text alone.
  const std::vector<std::pair<json, std::string>> cases{
      {{{"type", "TOPIC_CREATE_ERROR"}, {"topic", "room"}, {"message", "m1"}}, "topic.didNotConnect room m1"},
      {{{"type", "TOPIC_DATA_ERROR"}, {"topic", "room"}, {"message", "m2"}}, "topic.didNotConnect room m2"},
      {{{"type", "SUBSCRIBE_ERROR"}, {"topic", "room"}, {"message", "m3"}}, "topic.didNotConnect room m3"},
      {{{"type", "TOPIC_DELETE_ERROR"}, {"topic", "room"}, {"message", "m4"}}, "topic.didNotDelete room m4"},
      {{{"type", "PUBLISH_ERROR"}, {"topic", "room"}, {"key", "k"}, {"value", "v"}, {"message", "m5"}},
       "topic.didNotSubmit room k v m5"},
      {{{"type", "UNPUBLISH_ERROR"}, {"topic", "room"}, {"key", "k"}, {"message", "m6"}},
       "topic.didNotDeleteData room k m6"},
      {{{"type", "SEND_MESSAGE_ERROR"}, {"topic", "room"}, {"message", "m7"}, {"original-message", "hi"}},
       "topic.didNotSendMessage room hi m7"},
  };
  for (const auto& [record, event] : cases) {
    SCOPED_TRACE(record.dump());
    // Each record goes to alice's socket as a text frame, wrapped in a one-element array.
    gateway.sendTo("/alice", json::array({record}).dump());
    EXPECT_TRUE(alice.waitFor(event));
  }
}

// How the kit reads the gateway's frames, over the socket: a bare object is framed as an array,
// an incomplete record ends its text, an unknown type is skipped, a mistyped member voids the text.
TEST(SessionEndToEnd, FramesAreReadRecordByRecord) {
  LoopbackGateway gateway;
  Party alice(gateway, "alice");
  alice.start();
  alice.join("room");
  // Expected outcomes, in order: "bare" is delivered; the PUBLISHED record and "lost" give
  // nothing; the two records without a usable type give nothing, but "skipped-to" arrives; the
  // string version voids its whole frame, "voided" included; version 5 gives an update;
  // TOPIC_EXPIRED deletes the topic, so "too late" is not delivered.
  for (const char* frame : {
           R"({"type":"TOPIC_MESSAGE","topic":"room","message":"bare"})",
           R"([{"type":"PUBLISHED","topic":"room","key":"k","value":"v"},{"type":"TOPIC_MESSAGE","topic":"room","message":"lost"}])",
           R"([{"type":"AED_ERROR"},{"topic":"room"},{"type":"TOPIC_MESSAGE","topic":"room","message":"skipped-to"}])",
           R"([{"type":"TOPIC_MESSAGE","topic":"room","message":"voided"},{"type":"UNPUBLISHED","topic":"room","key":"k","version":"7"}])",
           R"([{"type":"TOPIC_UPDATE","topic":"room","key":"k","value":"v","version":5}])",
           R"([{"type":"TOPIC_EXPIRED","topic":"room"},{"type":"TOPIC_MESSAGE","topic":"room","message":"too late"}])",
           R"([{"type":"MESSAGE_SENT","topic":"room","message":"end"}])",
       }) {
    gateway.sendTo("/alice", frame);
  }
  // The frames go out in order on one socket, so once the final MESSAGE_SENT shows up, every
  // earlier frame has been read.
  ASSERT_TRUE(alice.waitFor("topic.didSendMessage room end"));
  EXPECT_EQ(alice.topicEvents(),
            (std::vector<std::string>{"topic.didConnectWithData room", "topic.didReceiveMessage room bare",
                                      "topic.didReceiveMessage room skipped-to", "topic.didUpdate room k v 5 kept",
                                      "topic.didDelete room", "topic.didSendMessage room end"}));
}

TEST(SessionEndToEnd, ATopicExpiresAtTheGateway) {
  LoopbackGateway gateway;
  Party alice(gateway, "alice");
  alice.start();
  // A timeout of 1 asks the gateway to expire the topic soon after it is created; the wait below
  // allows up to 5 s for that.
  auto topic = alice.uc->aed()->createTopic("brief", 1, alice.topicDelegate);
  ASSERT_TRUE(alice.waitFor("topic.didConnectWithData brief"));
  EXPECT_TRUE(alice.waitFor("topic.didDelete brief", 1, 5s));
  EXPECT_FALSE(topic->connected());
  // Index 2 follows INITIALISE and CAPABILITIES, and the request must carry the timeout exactly as
  // given.
  EXPECT_EQ(gateway.records("/alice")[2], (json{{"type", "CREATE_TOPIC"}, {"topic", "brief"}, {"timeout", 1}}));
}

}  // namespace
}  // namespace KorveliOS
