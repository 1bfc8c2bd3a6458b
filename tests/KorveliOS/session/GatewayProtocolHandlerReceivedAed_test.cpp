/*
 * Drives a SessionHarness with received texts, each a JSON array of topic records. It checks which
 * topic delegate calls and transport sends result and whether the topic "room" ends up connected.
 * A parameter table covers each record type with the topic joined or only created, plus how
 * records within one text combine. Separate tests check that follow-up sends carry the record's
 * topic and that with the AED delegate cleared only follow-up sends happen. Others check that a
 * throwing delegate is logged without stopping the next record, and that delegates run on
 * KorvelTransportActor.
 */
#include "protocol/GatewayProtocolHandler.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <platform/LogCapture.h>

#include "SessionTestSupport.h"

namespace KorveliOS {
namespace {

using nlohmann::json;
using testsupport::RecordingTopicDelegate;
using testsupport::SessionHarness;

std::vector<std::string> topicEventsAndSends(const testsupport::EventLog& log) {
  // Keeps only delegate calls and sends, in log order, so other harness events do not affect the
  // comparisons.
  std::vector<std::string> picked;
  for (const auto& event : log.events()) {
    if (event.starts_with("topic.") || event.starts_with("transport.send")) picked.push_back(event);
  }
  return picked;
}

enum class Start { connected, notConnected };

struct StageCase {
  const char* name;
  // Whether room is joined before the text arrives or only created.
  Start start;
  const char* text;
  std::vector<std::string> events;  // topic delegate calls and sends, in order
  // Expected topic->connected() once the text is handled.
  bool connectedAfter;
};

class TopicStage : public ::testing::TestWithParam<StageCase> {};

// One row per record type, with the topic "room" connected or not; the delegate's calls and the
// follow-up sends come in the order given.
TEST_P(TopicStage, ActsOnTheRecord) {
  const StageCase& item = GetParam();
  SessionHarness session;
  auto delegate = std::make_shared<RecordingTopicDelegate>(session.log);
  std::shared_ptr<ZIVTopic> topic;
  if (item.start == Start::connected) {
    topic = session.joinedTopic("room", delegate);
  } else {
    // Created without joining. The actor is drained so the creation's own work finishes, and the
    // log is cleared so its sends are not counted against the row.
    topic = session.uc->aed()->createTopic("room", delegate);
    session.drainActor();
    session.log->clear();
  }
  // The rows show that records are handled in order and that an incomplete record stops the rest
  // of the text. A record with a wrongly typed member discards the whole text, records before it
  // included, and text that is not an array does nothing.
  session.receive(item.text);
  // The whole sequence is compared, so a missing, extra or reordered call fails the row.
  EXPECT_EQ(topicEventsAndSends(*session.log), item.events);
  EXPECT_EQ(topic->connected(), item.connectedAfter);
}

// For a topic that is not connected, most records are ignored, yet MESSAGE_SENT, TOPIC_EXPIRED and
// the error records still reach the delegate. SUBSCRIBED and SUBSCRIBE_CONFLICT send
// GET_ALL_TOPIC_DATA and connect the topic; an unknown topic gets the send but stays unconnected.
// TOPIC_CREATED and TOPIC_CONFLICT send SUBSCRIBE, and TOPIC_DELETED calls didDeleteWithMessage,
// then didDelete, and disconnects. UNSUBSCRIBED and UNSUBSCRIBE_ERROR disconnect without a
// delegate call. TOPIC_DATA pairs keep their received order, and PING is answered with PONG.
const StageCase kStageCases[] = {
    {"published", Start::connected,
     R"([{"type":"PUBLISHED","topic":"room","key":"colour","value":"teal","version":3}])",
     {"topic.didSubmit room colour teal 3"}, true},
    {"publishedNotConnected", Start::notConnected,
     R"([{"type":"PUBLISHED","topic":"room","key":"colour","value":"teal","version":3}])", {}, false},
    {"subscribed", Start::notConnected, R"([{"type":"SUBSCRIBED","topic":"room"}])",
     {"transport.send GET_ALL_TOPIC_DATA"}, true},
    {"subscribedUnknown", Start::notConnected, R"([{"type":"SUBSCRIBED","topic":"other"}])",
     {"transport.send GET_ALL_TOPIC_DATA"}, false},
    {"unsubscribed", Start::connected, R"([{"type":"UNSUBSCRIBED","topic":"room"}])", {}, false},
    {"unpublished", Start::connected, R"([{"type":"UNPUBLISHED","topic":"room","key":"colour","version":4}])",
     {"topic.didDeleteData room colour 4"}, true},
    {"messageSentNotConnected", Start::notConnected, R"([{"type":"MESSAGE_SENT","topic":"room","message":"hi"}])",
     {"topic.didSendMessage room hi"}, false},
    {"topicCreated", Start::notConnected, R"([{"type":"TOPIC_CREATED","topic":"room"}])",
     {"transport.send SUBSCRIBE"}, false},
    {"topicConflict", Start::notConnected, R"([{"type":"TOPIC_CONFLICT","topic":"room"}])",
     {"transport.send SUBSCRIBE"}, false},
    {"topicDeleted", Start::connected, R"([{"type":"TOPIC_DELETED","topic":"room","message":"bye"}])",
     {"topic.didDeleteWithMessage room bye", "topic.didDelete room"}, false},
    {"topicDeletedNotConnected", Start::notConnected,
     R"([{"type":"TOPIC_DELETED","topic":"room","message":"bye"}])", {}, false},
    {"topicData", Start::connected,
     R"([{"type":"TOPIC_DATA","topic":"room","data":{"name":"room","data":[{"key":"b","value":"2"},{"key":"a","value":"1"}]}}])",
     {"topic.didConnectWithData room b=2 a=1"}, true},
    {"topicDataNotConnected", Start::notConnected,
     R"([{"type":"TOPIC_DATA","topic":"room","data":{"name":"room","data":[]}}])", {}, false},
    {"topicExpiredNotConnected", Start::notConnected, R"([{"type":"TOPIC_EXPIRED","topic":"room"}])",
     {"topic.didDelete room"}, false},
    {"topicUpdateDeleted", Start::connected,
     R"([{"type":"TOPIC_UPDATE","topic":"room","key":"k","value":"v","version":9,"deleted":true}])",
     {"topic.didUpdate room k v 9 deleted"}, true},
    {"topicUpdateWithoutDeleted", Start::connected,
     R"([{"type":"TOPIC_UPDATE","topic":"room","key":"k","value":"v","version":9},{"type":"TOPIC_MESSAGE","topic":"room","message":"after"}])",
     {"topic.didUpdate room k v 9 kept", "topic.didReceiveMessage room after"}, true},
    {"topicMessage", Start::connected, R"([{"type":"TOPIC_MESSAGE","topic":"room","message":"hello"}])",
     {"topic.didReceiveMessage room hello"}, true},
    {"topicMessageNotConnected", Start::notConnected,
     R"([{"type":"TOPIC_MESSAGE","topic":"room","message":"hello"}])", {}, false},
    {"topicCreateError", Start::notConnected, R"([{"type":"TOPIC_CREATE_ERROR","topic":"room","message":"m"}])",
     {"topic.didNotConnect room m"}, false},
    {"topicDeleteError", Start::connected, R"([{"type":"TOPIC_DELETE_ERROR","topic":"room","message":"m"}])",
     {"topic.didNotDelete room m"}, true},
    {"topicDataError", Start::connected, R"([{"type":"TOPIC_DATA_ERROR","topic":"room","message":"m"}])",
     {"topic.didNotConnect room m"}, true},
    {"publishError", Start::connected,
     R"([{"type":"PUBLISH_ERROR","topic":"room","key":"k","value":"v","message":"m"}])",
     {"topic.didNotSubmit room k v m"}, true},
    {"unpublishError", Start::notConnected, R"([{"type":"UNPUBLISH_ERROR","topic":"room","key":"k","message":"m"}])",
     {"topic.didNotDeleteData room k m"}, false},
    {"subscribeError", Start::notConnected, R"([{"type":"SUBSCRIBE_ERROR","topic":"room","message":"m"}])",
     {"topic.didNotConnect room m"}, false},
    {"subscribeConflict", Start::notConnected, R"([{"type":"SUBSCRIBE_CONFLICT","topic":"room"}])",
     {"transport.send GET_ALL_TOPIC_DATA"}, true},
    {"unsubscribeError", Start::connected, R"([{"type":"UNSUBSCRIBE_ERROR","topic":"room","message":"m"}])", {},
     false},
    {"sendMessageError", Start::connected,
     R"([{"type":"SEND_MESSAGE_ERROR","topic":"room","message":"m","original-message":"hi"}])",
     {"topic.didNotSendMessage room hi m"}, true},

    // How one text's records go together.
    {"publishedThenMessage", Start::connected,
     R"([{"type":"PUBLISHED","topic":"room","key":"k","value":"v","version":1},{"type":"TOPIC_MESSAGE","topic":"room","message":"m"}])",
     {"topic.didSubmit room k v 1", "topic.didReceiveMessage room m"}, true},
    {"incompleteRecordEndsTheText", Start::connected,
     R"([{"type":"PUBLISHED","topic":"room","key":"k","value":"v"},{"type":"TOPIC_MESSAGE","topic":"room","message":"m"}])",
     {}, true},
    {"sendMessageErrorWithoutOriginalEndsTheText", Start::connected,
     R"([{"type":"SEND_MESSAGE_ERROR","topic":"room","message":"m"},{"type":"TOPIC_MESSAGE","topic":"room","message":"m"}])",
     {}, true},
    {"unknownAndUntypedRecordsAreSkipped", Start::connected,
     R"([{"type":"PUBLISH","topic":"room"},{"type":"AED_ERROR"},{"topic":"room"},{"type":"PING"},{"type":"TOPIC_MESSAGE","topic":"room","message":"m"}])",
     {"transport.send PONG", "topic.didReceiveMessage room m"}, true},
    {"subscribedThenMessage", Start::notConnected,
     R"([{"type":"SUBSCRIBED","topic":"room"},{"type":"TOPIC_MESSAGE","topic":"room","message":"m"}])",
     {"transport.send GET_ALL_TOPIC_DATA", "topic.didReceiveMessage room m"}, true},
    {"createdWithoutTopic", Start::notConnected, R"([{"type":"TOPIC_CREATED"}])", {"transport.send SUBSCRIBE"},
     false},
    {"aWrongTypeIgnoresTheWholeText", Start::connected,
     R"([{"type":"TOPIC_MESSAGE","topic":"room","message":"m"},{"type":"UNPUBLISHED","topic":"room","key":"k","version":"7"}])",
     {}, true},
    {"notAnArray", Start::connected, R"({"type":"TOPIC_MESSAGE","topic":"room","message":"m"} x)", {}, true},
    {"sessionText", Start::connected, R"([{"type":"PING"}])", {"transport.send PONG"}, true},
};

// Each row's name becomes its test name, so names must be unique and use only letters, digits or
// underscores.
INSTANTIATE_TEST_SUITE_P(Records, TopicStage, ::testing::ValuesIn(kStageCases),
                         [](const auto& caseInfo) { return std::string(caseInfo.param.name); });

TEST(TopicStageSends, FollowUpsCarryTheRecordsTopic) {
  SessionHarness session;
  // TOPIC_CREATED without a topic still sends SUBSCRIBE, with an empty topic. SUBSCRIBED for x
  // sends GET_ALL_TOPIC_DATA for x even though no topic x exists.
  session.receive(R"([{"type":"TOPIC_CREATED"},{"type":"SUBSCRIBED","topic":"x"}])");
  EXPECT_EQ(session.transport->sent(),
            (std::vector<json>{{{"type", "SUBSCRIBE"}, {"topic", ""}}, {{"type", "GET_ALL_TOPIC_DATA"}, {"topic", "x"}}}));
}

// With the factory gone, rows that need it are skipped while the follow-up sends still go out.
TEST(TopicStageSends, WithoutTheFactoryOnlyFollowUpsAreSent) {
  SessionHarness session;
  auto delegate = std::make_shared<RecordingTopicDelegate>(session.log);
  auto topic = session.joinedTopic("room", delegate);
  // An empty weak_ptr clears the AED delegate. The test expects the message and UNSUBSCRIBED to
  // reach nothing, so the topic stays connected.
  session.handler()->setAedDelegate(std::weak_ptr<GatewayProtocolHandlerAedDelegate>());
  session.receive(R"([{"type":"TOPIC_MESSAGE","topic":"room","message":"m"},{"type":"TOPIC_CREATED","topic":"room"},)"
                  R"({"type":"SUBSCRIBE_CONFLICT","topic":"room"},{"type":"UNSUBSCRIBED","topic":"room"}])");
  // Only the two records with follow-up sends produce anything.
  EXPECT_EQ(topicEventsAndSends(*session.log),
            (std::vector<std::string>{"transport.send SUBSCRIBE", "transport.send GET_ALL_TOPIC_DATA"}));
  EXPECT_TRUE(topic->connected());
}

TEST(TopicStageSends, AThrowingDelegateIsLoggedAndTheNextRecordHandled) {
  SessionHarness session;
  auto delegate = std::make_shared<RecordingTopicDelegate>(session.log);
  session.joinedTopic("room", delegate);
  // The next delegate call throws; the expected events show that this call records nothing.
  delegate->throwNext();
  platform::LogCapture capture;
  session.receive(R"([{"type":"TOPIC_MESSAGE","topic":"room","message":"one"},)"
                  R"({"type":"TOPIC_MESSAGE","topic":"room","message":"two"}])");
  EXPECT_EQ(topicEventsAndSends(*session.log), std::vector<std::string>{"topic.didReceiveMessage room two"});
  // The failure is logged with the exception's text, and the second message is still delivered.
  EXPECT_TRUE(capture.contains("A topic delegate method ended with an error: topic delegate failure"));
}

TEST(TopicStageSends, DelegatesAreCalledOnTheActor) {
  SessionHarness session;
  // Records whether the delegate call ran on KorvelTransportActor; the flag is atomic since it is
  // written from the actor and read by the test.
  struct ThreadCheck final : RecordingTopicDelegate {
    using RecordingTopicDelegate::RecordingTopicDelegate;
    void topicDidReceiveMessage(const std::shared_ptr<ZIVTopic>& topic, const std::string& message) override {
      onActor = KorvelTransportActor::shared().isCurrent();
      RecordingTopicDelegate::topicDidReceiveMessage(topic, message);
    }
    std::atomic<bool> onActor{false};
  };
  auto delegate = std::make_shared<ThreadCheck>(session.log);
  session.joinedTopic("room", delegate);
  session.receive(R"([{"type":"TOPIC_MESSAGE","topic":"room","message":"m"}])");
  // Read right after receive returns, so the delegate call must already have run by then.
  EXPECT_TRUE(delegate->onActor.load());
}

}  // namespace
}  // namespace KorveliOS
