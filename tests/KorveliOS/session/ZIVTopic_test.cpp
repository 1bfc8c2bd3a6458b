#include <KorveliOS/ZIVTopic.h>

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "SessionTestSupport.h"

namespace KorveliOS {
namespace {

using nlohmann::json;
using testsupport::SessionHarness;

struct Operation {
  const char* name;
  std::function<void(ZIVTopic&)> sync;
  std::function<void(ZIVTopic&, ZIVTopic::Completion)> async;
  json record;  // what goes out for the topic "room" while it is connected
};

const std::vector<Operation>& operations() {
  static const std::vector<Operation> table{
      {"disconnect", [](ZIVTopic& t) { t.disconnect(); },
       [](ZIVTopic& t, ZIVTopic::Completion c) { t.disconnectAsync(std::move(c)); },
       {{"type", "UNSUBSCRIBE"}, {"topic", "room"}}},
      {"disconnectKeep", [](ZIVTopic& t) { t.disconnect(false); },
       [](ZIVTopic& t, ZIVTopic::Completion c) { t.disconnectAsync(false, std::move(c)); },
       {{"type", "UNSUBSCRIBE"}, {"topic", "room"}}},
      {"disconnectDelete", [](ZIVTopic& t) { t.disconnect(true); },
       [](ZIVTopic& t, ZIVTopic::Completion c) { t.disconnectAsync(true, std::move(c)); },
       {{"type", "DELETE_TOPIC"}, {"topic", "room"}}},
      {"submitData", [](ZIVTopic& t) { t.submitData("colour", "teal"); },
       [](ZIVTopic& t, ZIVTopic::Completion c) { t.submitDataAsync("colour", "teal", std::move(c)); },
       {{"type", "PUBLISH"}, {"topic", "room"}, {"key", "colour"}, {"value", "teal"}}},
      {"deleteData", [](ZIVTopic& t) { t.deleteData("colour"); },
       [](ZIVTopic& t, ZIVTopic::Completion c) { t.deleteDataAsync("colour", std::move(c)); },
       {{"type", "UNPUBLISH"}, {"topic", "room"}, {"key", "colour"}}},
      {"sendAedMessage", [](ZIVTopic& t) { t.sendAedMessage("hello there"); },
       [](ZIVTopic& t, ZIVTopic::Completion c) { t.sendAedMessageAsync("hello there", std::move(c)); },
       {{"type", "SEND_MESSAGE"}, {"topic", "room"}, {"message", "hello there"}}},
  };
  return table;
}

// Every operation sends its record only while the topic is connected; the completion of the
// asynchronous form is called either way.
TEST(ZIVTopic, OperationsSendOnlyWhileConnected) {
  for (const Operation& operation : operations()) {
    for (const bool connected : {false, true}) {
      for (const bool withCompletion : {false, true}) {
        SCOPED_TRACE(std::string(operation.name) + (connected ? " connected" : " not connected") +
                     (withCompletion ? " async" : " sync"));
        SessionHarness session;
        std::shared_ptr<ZIVTopic> topic;
        if (connected) {
          topic = session.joinedTopic("room", nullptr);
        } else {
          topic = session.uc->aed()->createTopic("room", nullptr);
          session.drainActor();
          session.transport->clearSent();
        }
        if (withCompletion) {
          session.await([&](auto done) { operation.async(*topic, done); });
        } else {
          operation.sync(*topic);
          session.drainActor();
        }
        const std::vector<json> expected = connected ? std::vector<json>{operation.record} : std::vector<json>{};
        EXPECT_EQ(session.transport->sent(), expected);
        // None of the topic's own operations changes its state.
        EXPECT_EQ(topic->connected(), connected);
      }
    }
  }
}

// The forms without a completion hold the topic weakly: once the factory (which keeps every
// topic) and the application have let it go, a queued request sends nothing.
TEST(ZIVTopic, AReleasedTopicSendsNothing) {
  SessionHarness session;
  session.joinedTopic("room", nullptr);
  {
    testsupport::ActorBlocker blocker;
    auto topic = session.uc->aed()->createTopic("room", nullptr);
    session.uc->setAed(nullptr);
    session.uc.reset();  // the session and its factory go; the handler stays with the test
    topic->sendAedMessage("late");
  }
  testsupport::drainActor();
  EXPECT_TRUE(session.transport->sent().empty());
}

}  // namespace
}  // namespace KorveliOS
