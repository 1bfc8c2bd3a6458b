/*
 * Checks how the handler's receivedGateway stage acts on a JSON array text. Each test runs the
 * stage on the main actor's executor, then compares the events the fakes recorded, the records
 * sent, the registration flag and the captured handler log lines. SetUp fixes the device's system
 * version and machine identifier, and TearDown resets the device. The table test builds a fresh
 * harness for each case, so events never carry from one text to the next; the other tests change
 * the fake transport or session before using the fixture's harness.
 */
#include "protocol/GatewayProtocolHandler.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <platform/Device.h>
#include <platform/LogCapture.h>
#include <platform/MainActor.h>

#include "support/ProtocolFakes.h"

namespace KorveliOS {
namespace {

using nlohmann::json;
using testsupport::ProtocolHarness;
using Socket = testsupport::FakeTransport::Socket;
using Events = std::vector<std::string>;

class ReceivedGateway : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::Device::current().setSystemVersion("16.2");
    platform::Device::current().setMachineIdentifier("iPhone14,2");
  }
  void TearDown() override { platform::Device::current().reset(); }

  // Runs the coroutine to its end on the main actor's executor, the same entry point the table
  // test uses, so the handler's own move onto the transport actor is exercised.
  void receive(const std::string& text) {
    testsupport::runOn(platform::MainActor::shared().executor(), harness.handler->receivedGateway(text));
  }

  // Members are built in declaration order, so the capture exists before the harness and outlives
  // it, catching every line the harness's handler writes.
  platform::LogCapture capture;
  ProtocolHarness harness;
};

// What the session stage does with each text: the events of the fakes, in order.
TEST_F(ReceivedGateway, ActsOnItsFiveTypesSkipsOthersAndStopsAtAMissingVersion) {
  struct Case {
    const char* name;
    const char* text;
    Events events;
    bool registered;
  };
  // The two drop cases differ. A record with no swift-version stops the stage at that record, so
  // the PING after it gets no PONG. A string version drops the whole text, so even the PING before
  // it is not answered. Only the exact upper-case types act; lower-case ping, PONG, OFFER,
  // CAPABILITIES and records with a missing or null type are passed over.
  const std::vector<Case> cases = {
      {"two pings", R"([{"type":"PING"},{"type":"PING"}])", {"transport.send PONG", "transport.send PONG"}, false},
      {"registration", R"([{"type":"INITIALISATION_SUCCESS","swift-version":7,"pingInterval":30}])",
       {"session.registrationSucceeded 7 registered=false", "transport.send CAPABILITIES"}, true},
      {"system failures", R"([{"type":"INITIALISATION_ERROR"},{"type":"SYSTEM_FAILURE"}])",
       {"session.sessionReceivedSystemFailure", "session.sessionReceivedSystemFailure"}, false},
      {"multipart parts, whatever they hold",
       R"([{"type":"MULTIPART","multipartID":0,"finalMultipartID":1,"content":"[{"},{"type":"MULTIPART"},{"type":"PING"}])",
       {"transport.multipart", "transport.multipart", "transport.send PONG"}, false},
      {"skipped records",
       R"([{},{"type":null},{"type":"ping"},{"type":"PONG"},{"type":"OFFER","callId":"c"},{"type":"CAPABILITIES"},{"type":"PING"}])",
       {"transport.send PONG"}, false},
      {"a registration without version stops the stage",
       R"([{"type":"INITIALISATION_SUCCESS"},{"type":"PING"}])", {}, false},
      {"a version that is a string drops the whole text",
       R"([{"type":"PING"},{"type":"INITIALISATION_SUCCESS","swift-version":"7"}])", {}, false},
      {"not an array", R"({"type":"PING"})", {}, false},
      {"not JSON", R"([{"type":"PING"})", {}, false},
      {"empty array", "[]", {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ProtocolHarness fresh;
    // A fresh harness per case keeps the registration flag and event log of earlier cases out of
    // this one.
    testsupport::runOn(platform::MainActor::shared().executor(), fresh.handler->receivedGateway(c.text));
    EXPECT_EQ(fresh.log->events(), c.events);
    EXPECT_EQ(fresh.handler->receivedRegisterSuccess(), c.registered);
    EXPECT_FALSE(fresh.transport->calledOffActor());
  }
  // Checked over all cases, including malformed and dropped texts, so none of them may write a
  // handler log line.
  EXPECT_EQ(capture.messages(" - GatewayProtocolHandler"), std::vector<std::string>{});
}

TEST_F(ReceivedGateway, PongIsTheBareRecordAndAFailedOneIsLoggedAsItsErrorAlone) {
  receive(R"([{"type":"PING"}])");
  EXPECT_EQ(harness.transport->sent(), std::vector<json>{json::parse(R"({"type":"PONG"})")});
  harness.transport->setSocket(Socket::notConnected);
  // With the socket not connected the PONG send fails; the log holds only the error's description,
  // and the SYSTEM_FAILURE after it is still handed to the session.
  receive(R"([{"type":"PING"},{"type":"SYSTEM_FAILURE"}])");
  EXPECT_EQ(capture.messages(platform::LogLevel::error, " - GatewayProtocolHandler"),
            std::vector<std::string>{"notConnectedToSocket"});
  EXPECT_EQ(harness.log->events().back(), "session.sessionReceivedSystemFailure");
}

TEST_F(ReceivedGateway, MultipartPartsReachTheTransportWhole) {
  // The unknown extra field is left out of what the transport gets, while the escaped quote in
  // content arrives unchanged.
  receive(R"([{"type":"MULTIPART","multipartID":2,"finalMultipartID":3,"content":"ab\"c","extra":1}])");
  EXPECT_EQ(harness.transport->multiparts(),
            std::vector<json>{json::parse(R"({"type":"MULTIPART","multipartID":2,"finalMultipartID":3,"content":"ab\"c"})")});
}

TEST_F(ReceivedGateway, WithoutSessionARegistrationStillMarksTheHandlerRegistered) {
  // With an empty session delegate the flag is still set, but no CAPABILITIES record goes out and
  // the SYSTEM_FAILURE reaches no one.
  harness.handler->setSessionDelegate({});
  receive(R"([{"type":"INITIALISATION_SUCCESS","swift-version":7},{"type":"SYSTEM_FAILURE"}])");
  EXPECT_TRUE(harness.handler->receivedRegisterSuccess());
  EXPECT_EQ(harness.transport->sent(), std::vector<json>{});
  EXPECT_EQ(harness.log->events(), Events{});
}

TEST_F(ReceivedGateway, SystemFailuresLeaveTheRegistrationAsItIs) {
  harness.registerHandler();
  receive(R"([{"type":"INITIALISATION_ERROR"},{"type":"SYSTEM_FAILURE"}])");
  EXPECT_TRUE(harness.handler->receivedRegisterSuccess());
  EXPECT_EQ(harness.log->events(), Events(2, "session.sessionReceivedSystemFailure"));
}

TEST_F(ReceivedGateway, WithoutTransportPingsAndPartsAreSkipped) {
  harness.registerHandler();
  // A transport failure after registration leaves the handler with no transport; the event log is
  // cleared so only what the text causes is compared.
  harness.run(harness.handler->transportFailed());
  harness.log->clear();
  receive(R"([{"type":"PING"},{"type":"MULTIPART"},{"type":"SYSTEM_FAILURE"}])");
  EXPECT_EQ(harness.log->events(), Events{"session.sessionReceivedSystemFailure"});
  EXPECT_EQ(capture.messages(" - GatewayProtocolHandler"), std::vector<std::string>{});
}

}  // namespace
}  // namespace KorveliOS
