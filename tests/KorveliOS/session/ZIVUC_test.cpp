/*
 * Tests the ZIVUC session: its factories, the phone it makes, gateway registration, delivery of
 * session events to the delegate, start and stop, and the connection flag. Most tests use
 * SessionHarness with a fake transport. Its EventLog is shared with RecordingSessionDelegate, so
 * delegate calls and transport sends land in one ordered sequence that can be compared as a whole.
 * Gateway messages are fed as JSON through receive, and coroutines that read or drive actor-owned
 * state run on the actor through run and await.
 */
#include <KorveliOS/ZIVUC.h>

#include <gtest/gtest.h>

#include <future>
#include <string>
#include <thread>
#include <vector>

#include <platform/Bundle.h>
#include <platform/LogCapture.h>
#include <platform/NotificationCenter.h>
#include <platform/Task.h>

#include <KorveliOS/ZIVClientAED.h>
#include <KorveliOS/ZIVClientPhone.h>

#include "SessionTestSupport.h"
#include "calls/ZIVClientPhoneImpl.h"

namespace KorveliOS {
namespace {

using testsupport::RecordingSessionDelegate;
using testsupport::SessionHarness;
using Form = RecordingSessionDelegate::Form;
using testsupport::waitUntil;

// A registration success carrying swift-version 42; the session and its phone are both expected to
// take 42 from it.
constexpr const char* kRegistered = R"([{"type":"INITIALISATION_SUCCESS","swift-version":42}])";

// Keeps the events, in log order, that start with any of the prefixes; the break adds an event
// that matches two prefixes only once. For example, with {"uc.", "transport.send"}, the log
// ["transport.open x", "uc.ucDidStartSession", "transport.send CAPABILITIES"] yields its last two
// entries.
std::vector<std::string> eventsStartingWith(const testsupport::EventLog& log, const std::vector<std::string>& prefixes) {
  std::vector<std::string> picked;
  for (const auto& event : log.events()) {
    for (const auto& prefix : prefixes) {
      if (event.starts_with(prefix)) {
        picked.push_back(event);
        break;
      }
    }
  }
  return picked;
}

// --- Factories.

TEST(ZIVUCFactory, EachCallMakesADistinctWorkingSessionAndLogsTheVersion) {
  platform::LogCapture capture;
  auto first = ZIVUC::uc("wss://gateway.example/ws", nullptr);
  auto second = ZIVUC::uc("wss://gateway.example/ws", nullptr);
  ASSERT_TRUE(first && second);
  EXPECT_NE(first, second);
  EXPECT_NE(first->aed(), second->aed());
  // Each factory call logs the version line once, so two calls give 2.
  EXPECT_EQ(capture.count("ZIVClientSDK version: 4.2.1"), 2U);
  // The version line is the first message in the " - ZIVCU -" category.
  EXPECT_EQ(capture.messages(" - ZIVCU -").front(), "ZIVClientSDK version: 4.2.1");
  EXPECT_FALSE(first->useCookies());
  EXPECT_FALSE(first->connection());
  EXPECT_EQ(first->delegate(), nullptr);
}

TEST(ZIVUCFactory, AsynchronousFormsDeliverTheSessionWithItsServersAndDelegate) {
  auto log = std::make_shared<testsupport::EventLog>();
  auto delegate = std::make_shared<RecordingSessionDelegate>(log, Form::sync);
  std::promise<std::shared_ptr<ZIVUC>> delivered;
  std::thread::id deliveredOn;
  // The completion is called on a thread other than the test's (checked below). The promise
  // carries the session back, and the five-second wait makes a completion that never comes fail
  // the test instead of hanging it.
  ZIVUC::ucAsync("wss://gateway.example/ws", {"stun:stun.example.net:3478"}, delegate,
                 ZIVUCOptions::useSoftwareEchoCancellation(), [&](std::shared_ptr<ZIVUC> uc) {
                   deliveredOn = std::this_thread::get_id();
                   delivered.set_value(std::move(uc));
                 });
  auto future = delivered.get_future();
  ASSERT_EQ(future.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  auto uc = future.get();
  ASSERT_TRUE(uc);
  EXPECT_EQ(uc->delegate(), delegate);
  EXPECT_EQ(ZIVUC::Impl::of(*uc).stunServers(), std::vector<std::string>{"stun:stun.example.net:3478"});
  EXPECT_NE(deliveredOn, std::this_thread::get_id());

  std::promise<std::shared_ptr<ZIVUC>> plain;
  // The short form takes no STUN servers, so the list stays empty.
  ZIVUC::ucAsync("wss://gateway.example/ws", nullptr, [&](std::shared_ptr<ZIVUC> made) { plain.set_value(made); });
  auto plainSession = plain.get_future().get();
  ASSERT_TRUE(plainSession);
  EXPECT_TRUE(ZIVUC::Impl::of(*plainSession).stunServers().empty());
}

// The configuration is the gateway URL as it stands, with or without "https://".
TEST(ZIVUCFactory, TheConfigurationIsOpenedUnchanged) {
  // The strings include one that is no URL at all: each must reach the transport byte for byte.
  for (const std::string configuration :
       {"https://gateway.example/ws?token=1", "wss://gateway.example:8443/socket", "ws://127.0.0.1:9/", "not a url"}) {
    SCOPED_TRACE(configuration);
    SessionHarness session(nullptr, ZIVUCOptions::none(), configuration);
    session.uc->setUseCookies(true);
    session.await([&](auto done) { session.uc->startSessionAsync(done); });
    // Each open is recorded as (URL, cookie flag), and the flag here comes from
    // setUseCookies(true).
    EXPECT_EQ(session.transport->opens(), (std::vector<std::pair<std::string, bool>>{{configuration, true}}));
  }
}

// --- The phone.

TEST(ZIVUCPhone, MadeOnceOnTheActorAndKeptUntilReplaced) {
  SessionHarness session;
  auto phone = session.uc->phone();
  ASSERT_TRUE(phone);
  // A second call returns the same phone object.
  EXPECT_EQ(session.uc->phone(), phone);
  EXPECT_TRUE(phone->currentCalls().empty());
  auto& impl = ZIVClientPhone::Impl::of(*phone);
  EXPECT_EQ(impl.protocolHandler(), session.handler());
  EXPECT_EQ(impl.offerTypeMachine(), session.impl().offerTypeMachine());
  // The handler's communication delegate is read on the actor as a weak reference. It must point
  // at the phone's Impl.
  const bool installed = session.run([](std::shared_ptr<GatewayProtocolHandler> handler,
                                        std::shared_ptr<ZIVClientPhone> expected) -> asio::awaitable<bool> {
    auto delegate = handler->communicationDelegate().lock();
    co_return delegate && delegate.get() == &ZIVClientPhone::Impl::of(*expected);
  }(session.handler(), phone));
  EXPECT_TRUE(installed);

  SessionHarness other;
  auto foreign = other.uc->phone();
  // A phone from another session is accepted and returned from then on.
  session.uc->setPhone(foreign);
  EXPECT_EQ(session.uc->phone(), foreign);
}

TEST(ZIVUCPhone, RegistrationMakesThePhoneWithTheGatewayVersion) {
  SessionHarness session(nullptr, ZIVUCOptions::none(), "wss://gateway.example/ws", {"stun:a", "stun:b"});
  session.receive(kRegistered);
  EXPECT_EQ(session.impl().swiftVersion(), 42);
  auto phone = session.uc->phone();
  EXPECT_EQ(ZIVClientPhone::Impl::of(*phone).swiftVersion(), 42);
  // The STUN servers given to the session are passed on to the phone.
  EXPECT_EQ(ZIVClientPhone::Impl::of(*phone).stunServers(), (std::vector<std::string>{"stun:a", "stun:b"}));
}

// --- Registration and the session's events.

TEST(ZIVUCRegistration, CapabilitiesGoOutOnlyAfterTheDelegateReturned) {
  auto log = std::make_shared<testsupport::EventLog>();
  auto delegate = std::make_shared<RecordingSessionDelegate>(log, Form::sync);
  platform::LogCapture capture;
  SessionHarness session(delegate, ZIVUCOptions::none(), "wss://gateway.example/ws", {}, log);
  session.receive(kRegistered);
  EXPECT_EQ(eventsStartingWith(*log, {"uc.", "transport.send"}),
            (std::vector<std::string>{"uc.ucDidStartSession", "transport.send CAPABILITIES"}));
  // The delegate was called only on the actor.
  EXPECT_FALSE(delegate->calledOffActor());
  EXPECT_EQ(capture.count("Registration succeeded - server version is 42"), 1U);
}

// name gives the parameter suffix, form is the delegate method form the recorder implements, and
// hasDelegate chooses between passing the recorder or nullptr.
struct DeliveryCase {
  const char* name;
  Form form;
  bool hasDelegate;
};

class ZIVUCDelivery : public ::testing::TestWithParam<DeliveryCase> {};

// "CAPABILITIES" follows ucDidStartSession in the one log; with only the asynchronous form it
// waits for the completion, and a completion called twice sends it once.
TEST_P(ZIVUCDelivery, CapabilitiesWaitForTheStartedEvent) {
  const DeliveryCase& item = GetParam();
  auto log = std::make_shared<testsupport::EventLog>();
  auto transport = std::make_shared<testsupport::FakeTransport>(log);
  auto delegate = std::make_shared<RecordingSessionDelegate>(log, item.form);
  // Built directly with Impl::make instead of the harness, so the message can run in a task of its
  // own while the test thread watches it.
  auto uc = ZIVUC::Impl::make("wss://gateway.example/ws", {}, item.hasDelegate ? delegate : nullptr,
                              ZIVUCOptions::none(), testsupport::recordingTransport(transport, log));
  auto handler = ZIVUC::Impl::of(*uc).protocolHandler();
  // Dispatched in a task of its own: with the asynchronous form it stays suspended.
  platform::startTask(KorvelTransportActor::shared().executor(), handler->receivedGateway(kRegistered),
                      platform::Logger("test"));
  // With the asynchronous form, the test waits for the pending completion and then sleeps 20 ms so
  // that an early send would show up. It checks that nothing was sent, then calls the completion
  // twice.
  if (item.form == Form::async && item.hasDelegate) {
    ASSERT_TRUE(waitUntil([&] { return delegate->pendingCompletions() == 1; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_TRUE(transport->sent().empty());
    delegate->complete(/*twice=*/true);
  }
  ASSERT_TRUE(waitUntil([&] { return !transport->sent().empty(); }));
  // The extra 20 ms gives a second send time to arrive before the size check below.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  std::vector<std::string> expected;
  // With the neither form, or with no delegate, only the send is expected.
  if (item.hasDelegate && item.form == Form::sync) expected.push_back("uc.ucDidStartSession");
  if (item.hasDelegate && item.form == Form::async) expected.push_back("uc.ucDidStartSessionAsync");
  expected.push_back("transport.send CAPABILITIES");
  EXPECT_EQ(eventsStartingWith(*log, {"uc.", "transport.send"}), expected);
  EXPECT_EQ(transport->sent().size(), 1U);
}

INSTANTIATE_TEST_SUITE_P(Forms, ZIVUCDelivery,
                         ::testing::Values(DeliveryCase{"sync", Form::sync, true},
                                           DeliveryCase{"async", Form::async, true},
                                           DeliveryCase{"neither", Form::neither, true},
                                           DeliveryCase{"noDelegate", Form::sync, false}),
                         [](const auto& caseInfo) { return std::string(caseInfo.param.name); });

struct EventCase {
  const char* name;
  // fire drives one event on the handler's session delegate interface, which session.impl()
  // provides.
  std::function<asio::awaitable<void>(GatewayProtocolHandlerSessionDelegate&)> fire;
  const char* event;
};

// Every event of the handler's session delegate reaches its delegate method, in either form, on
// the actor.
TEST(ZIVUCEvents, EachHandlerEventReachesItsDelegateMethod) {
  const EventCase cases[] = {
      {"failed", [](auto& s) { return s.sessionFailedToStart(); }, "ucDidFailToStartSession"},
      {"lost", [](auto& s) { return s.sessionLostConnection(); }, "ucDidLoseConnection"},
      {"failure", [](auto& s) { return s.sessionReceivedSystemFailure(); }, "ucDidReceiveSystemFailure"},
      {"retry", [](auto& s) { return s.willRetryConnection(3, 2.0); }, "ucWillRetryConnectionNumberIn 3 2.000000"},
      {"back", [](auto& s) { return s.didReestablishConnection(); }, "ucDidReestablishConnection"},
  };
  for (const EventCase& item : cases) {
    for (const Form form : {Form::sync, Form::async, Form::neither}) {
      SCOPED_TRACE(std::string(item.name) + " form " + std::to_string(static_cast<int>(form)));
      auto log = std::make_shared<testsupport::EventLog>();
      // autoComplete makes the asynchronous form finish its completions without the test calling
      // them.
      auto delegate = std::make_shared<RecordingSessionDelegate>(log, form, /*autoComplete=*/true);
      SessionHarness session(delegate);
      session.run(item.fire(session.impl()));
      std::vector<std::string> expected;
      if (form == Form::sync) expected.push_back(std::string("uc.") + item.event);
      if (form == Form::async) {
        std::string event = item.event;
        // "Async" goes before the arguments: "ucWillRetryConnectionNumberIn 3 2.000000" becomes
        // "ucWillRetryConnectionNumberInAsync 3 2.000000". Events without a space get it at the
        // end.
        const auto space = event.find(' ');
        expected.push_back("uc." + event.insert(space == std::string::npos ? event.size() : space, "Async"));
      }
      // With the neither form, expected stays empty: no delegate method is logged.
      EXPECT_EQ(log->events(), expected);
      EXPECT_FALSE(delegate->calledOffActor());
    }
  }
}

TEST(ZIVUCEvents, GatewayFailuresReachUcDidReceiveSystemFailure) {
  for (const char* type : {"INITIALISATION_ERROR", "SYSTEM_FAILURE"}) {
    auto log = std::make_shared<testsupport::EventLog>();
    auto delegate = std::make_shared<RecordingSessionDelegate>(log, Form::sync);
    SessionHarness session(delegate);
    // Builds the message, for example [{"type":"SYSTEM_FAILURE"}].
    session.receive(std::string(R"([{"type":")") + type + R"("}])");
    EXPECT_EQ(log->events(), std::vector<std::string>{"uc.ucDidReceiveSystemFailure"}) << type;
  }
}

TEST(ZIVUCEvents, AThrowingDelegateIsLoggedAndRegistrationGoesOn) {
  auto log = std::make_shared<testsupport::EventLog>();
  auto delegate = std::make_shared<RecordingSessionDelegate>(log, Form::sync);
  // The next delegate call throws. The error is logged, and CAPABILITIES is still sent.
  delegate->throwNext();
  platform::LogCapture capture;
  SessionHarness session(delegate);
  session.receive(kRegistered);
  EXPECT_EQ(session.sentTypes(), std::vector<std::string>{"CAPABILITIES"});
  EXPECT_TRUE(capture.contains("ucDidStartSession ended with an error: delegate failure"));
}

TEST(ZIVUCEvents, AReleasedDelegateHearsNothing) {
  auto log = std::make_shared<testsupport::EventLog>();
  auto delegate = std::make_shared<RecordingSessionDelegate>(log, Form::sync);
  SessionHarness session(delegate);
  EXPECT_EQ(session.uc->delegate(), delegate);
  delegate.reset();
  // The session does not keep the delegate alive: once the test drops it, delegate() is null.
  EXPECT_EQ(session.uc->delegate(), nullptr);
  session.receive(kRegistered);
  EXPECT_TRUE(log->events().empty());
  // Registration completes without a delegate.
  EXPECT_EQ(session.sentTypes(), std::vector<std::string>{"CAPABILITIES"});
}

// --- Life cycle.

TEST(ZIVUCLifeCycle, SettingsReachTheTransportAndStartOpensWithTheCookieChoice) {
  SessionHarness session;
  // The transport events follow the order of the calls, so the synchronous acceptAnyCertificate is
  // logged between reachability and open.
  session.await([&](auto done) { session.uc->setNetworkReachableAsync(true, done); });
  session.uc->acceptAnyCertificate(true);
  session.uc->setUseCookies(true);
  session.await([&](auto done) { session.uc->startSessionAsync(done); });
  EXPECT_EQ(eventsStartingWith(*session.log, {"transport."}),
            (std::vector<std::string>{"transport.reachable true", "transport.acceptAnyCertificate true",
                                      "transport.open wss://gateway.example/ws cookies"}));
  // The handler also keeps the cookie choice.
  EXPECT_TRUE(session.handler()->cookies());
}

TEST(ZIVUCLifeCycle, AFailedOpenIsLoggedAndReportsNothing) {
  auto log = std::make_shared<testsupport::EventLog>();
  auto delegate = std::make_shared<RecordingSessionDelegate>(log, Form::sync);
  SessionHarness session(delegate);
  // Making open fail: the error is logged by its name at error level, and no delegate method is
  // called.
  session.transport->setOpenError(testsupport::kitError(ZIVClientErrors::nilTransportURL));
  platform::LogCapture capture;
  session.await([&](auto done) { session.uc->startSessionAsync(done); });
  EXPECT_EQ(capture.messages(platform::LogLevel::error, " - ZIVCU -"), std::vector<std::string>{"nilTransportURL"});
  EXPECT_TRUE(log->events().empty());
}

TEST(ZIVUCLifeCycle, StopClosesAndAStoppedSessionNeverConnectsAgain) {
  platform::LogCapture capture;
  SessionHarness session;
  session.receive(kRegistered);
  // Stopping closes and then resets the transport. It clears the handler's transport and its
  // registration flag.
  session.await([&](auto done) { session.uc->stopSessionAsync(done); });
  EXPECT_EQ(eventsStartingWith(*session.log, {"transport.close", "transport.reset"}),
            (std::vector<std::string>{"transport.close", "transport.reset"}));
  EXPECT_EQ(capture.count("Successfully terminated the calls"), 1U);
  EXPECT_EQ(session.run([](std::shared_ptr<GatewayProtocolHandler> handler) -> asio::awaitable<bool> {
              co_return handler->transport() == nullptr && !handler->receivedRegisterSuccess();
            }(session.handler())),
            true);
  // After the log is cleared, every later start, setting and synchronous start must leave no
  // transport event.
  session.log->clear();
  session.await([&](auto done) { session.uc->startSessionAsync(done); });
  session.await([&](auto done) { session.uc->setNetworkReachableAsync(false, done); });
  session.uc->acceptAnyCertificate(false);
  session.uc->startSession();
  // Lets the work queued by the synchronous startSession run before the log is checked.
  session.drainActor();
  EXPECT_TRUE(session.log->events().empty());
}

TEST(ZIVUCLifeCycle, AFailureBeforeRegistrationAllowsAnotherStartAndOneAfterDoesNot) {
  auto log = std::make_shared<testsupport::EventLog>();
  auto delegate = std::make_shared<RecordingSessionDelegate>(log, Form::sync);
  SessionHarness session(delegate);
  // A transport failure before registration is reported as a failure to start, and the next start
  // opens again.
  session.run(session.handler()->transportFailed());
  EXPECT_EQ(log->events(), std::vector<std::string>{"uc.ucDidFailToStartSession"});
  session.await([&](auto done) { session.uc->startSessionAsync(done); });
  EXPECT_EQ(session.transport->opens().size(), 1U);

  session.receive(kRegistered);
  log->clear();
  // After registration, the same failure is reported as a lost connection, and the next start does
  // not open: the count stays at 1.
  session.run(session.handler()->transportFailed());
  EXPECT_EQ(log->events(), std::vector<std::string>{"uc.ucDidLoseConnection"});
  session.await([&](auto done) { session.uc->startSessionAsync(done); });
  EXPECT_EQ(session.transport->opens().size(), 1U);
}

TEST(ZIVUCLifeCycle, SynchronousFormsOfAReleasedSessionDoNothing) {
  auto log = std::make_shared<testsupport::EventLog>();
  auto transport = std::make_shared<testsupport::FakeTransport>(log);
  {
    // The blocker keeps the actor busy, so the work of both synchronous calls is still queued when
    // uc is released at the end of the scope.
    testsupport::ActorBlocker blocker;
    auto uc = ZIVUC::Impl::make("wss://gateway.example/ws", {}, nullptr, ZIVUCOptions::none(),
                                testsupport::recordingTransport(transport, log));
    uc->setNetworkReachable(true);
    uc->startSession();
  }
  testsupport::drainActor();
  EXPECT_TRUE(log->events().empty());
}

// --- The connection flag.

TEST(ZIVUCConnection, FollowsTheWebSocketNotification) {
  SessionHarness session;
  auto& center = platform::NotificationCenter::defaultCenter();
  // A boolean true sets the flag. The string "false" and a missing key leave it unchanged, and
  // only a boolean false clears it.
  center.post({"isWebSocketActive", {{"connectionStatus", true}}});
  EXPECT_TRUE(session.uc->connection());
  center.post({"isWebSocketActive", {{"connectionStatus", std::string("false")}}});
  center.post({"isWebSocketActive", {}});
  EXPECT_TRUE(session.uc->connection());
  center.post({"isWebSocketActive", {{"connectionStatus", false}}});
  EXPECT_FALSE(session.uc->connection());
  // setConnection overrides whatever the notification set.
  session.uc->setConnection(true);
  EXPECT_TRUE(session.uc->connection());

  // Releasing the session removes exactly one observer of the notification.
  const auto observers = center.observerCount("isWebSocketActive");
  session.uc.reset();
  EXPECT_EQ(center.observerCount("isWebSocketActive"), observers - 1);
}

}  // namespace
}  // namespace KorveliOS
