/*
 * Tests the topic factory of a session. The tests cover that createTopic keeps one topic per
 * normalised name and replaces its delegate, and when CREATE_TOPIC is sent. They also check that a
 * factory released before its queued work runs sends nothing, that concurrent creation and
 * dispatch agree, and that records for unknown names or delegate-less topics change nothing. Each
 * test builds a fresh SessionHarness and inspects what the fake transport sent.
 */
#include <KorveliOS/ZIVClientAED.h>

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "SessionTestSupport.h"
#include "session/ZIVClientAEDImpl.h"
#include "session/ZIVTopicImpl.h"

namespace KorveliOS {
namespace {

using nlohmann::json;
using testsupport::RecordingTopicDelegate;
using testsupport::SessionHarness;

std::vector<json> sentRecords(const SessionHarness& session) { return session.transport->sent(); }

TEST(ZIVClientAED, CreatingANameAgainGivesTheSameTopicWithTheNewDelegate) {
  SessionHarness session;
  auto log = std::make_shared<testsupport::EventLog>();
  auto first = std::make_shared<RecordingTopicDelegate>(log);
  auto second = std::make_shared<RecordingTopicDelegate>(log);
  auto aed = session.uc->aed();
  auto topic = aed->createTopic("room", first);
  EXPECT_EQ(topic->name(), "room");
  EXPECT_FALSE(topic->connected());
  EXPECT_EQ(topic->delegate(), first);
  EXPECT_EQ(aed->createTopic("room", second), topic);
  EXPECT_EQ(topic->delegate(), second);
  EXPECT_EQ(aed->createTopic("room", nullptr), topic);
  // Passing nullptr clears the delegate on the existing topic rather than making a new one.
  EXPECT_EQ(topic->delegate(), nullptr);
  // Three createTopic calls for "room" still leave a single entry.
  EXPECT_EQ(ZIVClientAED::Impl::of(*aed).topicArray().size(), 1U);
}

// Names are compared after canonical normalisation; letter case counts.
TEST(ZIVClientAED, NamesCompareAfterNormalisationWithCaseCounting) {
  SessionHarness session;
  auto aed = session.uc->aed();
  const std::string composed = "caf\xC3\xA9";     // "café", é as one code point
  const std::string decomposed = "cafe\xCC\x81";  // "café", e and a combining acute accent
  auto topic = aed->createTopic(composed, nullptr);
  EXPECT_EQ(aed->createTopic(decomposed, nullptr), topic);
  // The same word in capitals, with É as one code point, gets its own topic because letter case
  // counts.
  EXPECT_NE(aed->createTopic("CAF\xC3\x89", nullptr), topic);
  EXPECT_NE(aed->createTopic("caf\xC3", nullptr), topic);  // not UTF-8: equal only to the same bytes
  EXPECT_EQ(aed->createTopic("caf\xC3", nullptr), aed->createTopic("caf\xC3", nullptr));
  // There are three topics: "café" (both spellings), "CAFÉ", and the invalid byte string.
  EXPECT_EQ(ZIVClientAED::Impl::of(*aed).topicArray().size(), 3U);
  EXPECT_EQ(topic->name(), composed);

  // The gateway's records find the topic under either spelling.
  session.receive(json::array({{{"type", "SUBSCRIBED"}, {"topic", decomposed}}}).dump());
  // A record using the decomposed spelling reaches the topic that was created with the composed
  // one.
  EXPECT_TRUE(topic->connected());
}

TEST(ZIVClientAED, CreateTopicIsSentUnlessTheTopicIsConnected) {
  SessionHarness session;
  auto aed = session.uc->aed();
  aed->createTopic("plain", nullptr);
  // Only the expiring topic's record carries a "timeout" field (120); "plain" has none.
  aed->createTopic("expiring", 120, nullptr);
  session.drainActor();
  EXPECT_EQ(sentRecords(session),
            (std::vector<json>{{{"type", "CREATE_TOPIC"}, {"topic", "plain"}},
                               {{"type", "CREATE_TOPIC"}, {"topic", "expiring"}, {"timeout", 120}}}));

  // Not yet answered: asking again sends again.
  session.transport->clearSent();
  aed->createTopic("plain", nullptr);
  session.drainActor();
  EXPECT_EQ(session.sentTypes(), std::vector<std::string>{"CREATE_TOPIC"});

  // Connected: nothing is sent.
  auto topic = session.joinedTopic("plain", nullptr);
  EXPECT_EQ(aed->createTopic("plain", nullptr), topic);
  session.drainActor();
  EXPECT_TRUE(session.sentTypes().empty());

  // Left again: joining again sends "CREATE_TOPIC" once more.
  session.receive(R"([{"type":"UNSUBSCRIBED","topic":"plain"}])");
  aed->createTopic("plain", nullptr);
  session.drainActor();
  EXPECT_EQ(session.sentTypes(), std::vector<std::string>{"CREATE_TOPIC"});
}

TEST(ZIVClientAED, AFactoryReleasedBeforeItsTaskRunsSendsNothing) {
  SessionHarness session;
  {
    // Destruction runs in reverse order: topic and aed go first, then the blocker releases the
    // actor. The factory's queued task therefore runs only after the factory is gone.
    testsupport::ActorBlocker blocker;
    // This is a separate factory over the session's own handler, so anything it sent would show in
    // the harness's transport.
    auto aed = ZIVClientAED::Impl::make(session.handler());
    auto topic = aed->createTopic("gone", nullptr);
    EXPECT_EQ(topic->name(), "gone");
  }
  session.drainActor();
  EXPECT_TRUE(session.sentTypes().empty());
}

// The application may create topics on any thread while the gateway's records are dispatched on
// the actor: every name ends up once in the list, and the dispatch finds every topic returned.
TEST(ZIVClientAED, ConcurrentCreationKeepsOneTopicPerName) {
  SessionHarness session;
  auto aed = session.uc->aed();
  std::vector<std::thread> threads;
  std::vector<std::vector<std::shared_ptr<ZIVTopic>>> made(4);
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      // Each thread asks for names topic-0 to topic-9 in the same cyclic order, five rounds of
      // ten, giving 50 topics per thread.
      for (int i = 0; i < 50; ++i) made[t].push_back(aed->createTopic("topic-" + std::to_string(i % 10), nullptr));
    });
  }
  for (int i = 0; i < 10; ++i) {
    // Dispatch runs on the test thread while the workers are still creating, so some SUBSCRIBED
    // records may arrive before their topic exists.
    session.receive(json::array({{{"type", "SUBSCRIBED"}, {"topic", "topic-" + std::to_string(i)}}}).dump());
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(ZIVClientAED::Impl::of(*aed).topicArray().size(), 10U);
  // Because the name sequence is the same, position i in every thread's list must hold the same
  // topic object.
  for (int t = 1; t < 4; ++t) EXPECT_EQ(made[t], made[0]);
}

TEST(ZIVClientAED, EventsForUnknownNamesOrTopicsWithoutDelegateDoNothing) {
  SessionHarness session;
  auto topic = session.uc->aed()->createTopic("quiet", nullptr);
  session.drainActor();
  session.transport->clearSent();
  // Two of these records name topics that do not exist, and the PUBLISH_ERROR names a topic that
  // has no delegate.
  session.receive(R"([{"type":"SUBSCRIBE_CONFLICT","topic":"unknown"},)"
                  R"({"type":"PUBLISH_ERROR","topic":"quiet","key":"k","value":"v","message":"no"},)"
                  R"({"type":"UNSUBSCRIBE_ERROR","topic":"unknown"}])");
  EXPECT_FALSE(topic->connected());
  // The topic stays unconnected, and the only record sent in answer to these three is
  // GET_ALL_TOPIC_DATA.
  EXPECT_EQ(session.sentTypes(), std::vector<std::string>{"GET_ALL_TOPIC_DATA"});
}

}  // namespace
}  // namespace KorveliOS
