/*
 * Tests for the QORTransportServices client: how it splits a URL into scheme, host, port, path and
 * query, and which errors connect, the sends and disconnect raise before any connection exists.
 * Coroutines run to completion on a serial executor through testsupport::runOn.
 * TransportTestAccess counts live loop threads and cores, and every BeforeConnecting test must
 * leave both at zero. Further tests cover frame-value equality, lookup of an error code from its
 * message, and the process-wide shutdown flag of EventLoopGroupManager.
 */
#include <QORTransportServices/QORTransportServices.h>

#include <gtest/gtest.h>

#include <functional>

#include <platform/SerialExecutor.h>

#include "TransportTestAccess.h"
#include "EventLoopGroupManager.h"
#include "TransportTestSupport.h"
#include "support/TestSupport.h"

namespace {

using namespace QORTransportServices;
using transporttest::RecordingDelegate;

// Builds a client with a default TLS configuration, the client role and no extra headers. It
// passes nullopt for the four remaining optional settings, the given log level, 5, and a fresh
// RecordingDelegate so tests can count its callbacks.
std::shared_ptr<QORTransportServices::QORTransportServices> makeClient(
    std::string url, std::optional<TLSConfiguration> tls = TLSConfiguration{}, PeerType role = PeerType::client,
    std::optional<HTTPHeaders> headers = std::nullopt, std::optional<platform::LogLevel> level = std::nullopt) {
  return QORTransportServices::QORTransportServices::make(std::move(url), role, std::move(headers), std::move(tls),
                                                          std::nullopt, std::nullopt, std::nullopt, std::nullopt, level, 5,
                                                          std::make_shared<RecordingDelegate>());
}

// A default port comes from the scheme regardless of its case ("WSS" gives 443), and an explicit
// port wins even when it does not match ("wss" with 80). path() keeps the query, so
// ":8443/x?token=a%20b&y=1" gives path "/x?token=a%20b&y=1" and query "token=a%20b&y=1". A
// trailing slash is dropped unless the path is only "/", and an empty "?" is removed. User info
// and fragment are discarded, and IPv6 brackets are stripped. Input with no scheme falls back to
// ws and localhost and keeps the whole string as the path.
TEST(QORTransportServices, TakesItsPartsFromTheURL) {
  struct Case {
    std::string url;
    std::string scheme;
    std::string host;
    int port;
    std::string path;
    std::string query;
  };
  const std::vector<Case> cases{
      {"ws://gateway.example/chat", "ws", "gateway.example", 80, "/chat", ""},
      {"wss://gateway.example", "wss", "gateway.example", 443, "", ""},
      {"WSS://gateway.example/", "WSS", "gateway.example", 443, "/", ""},
      {"https://gateway.example/a/b/", "https", "gateway.example", 443, "/a/b", ""},
      {"http://gateway.example", "http", "gateway.example", 80, "", ""},
      {"ws://gateway.example:8443/x?token=a%20b&y=1", "ws", "gateway.example", 8443, "/x?token=a%20b&y=1",
       "token=a%20b&y=1"},
      {"wss://gateway.example:80", "wss", "gateway.example", 80, "", ""},
      {"ws://gateway.example/a%2Fb", "ws", "gateway.example", 80, "/a%2Fb", ""},
      {"ws://gateway.example/path?", "ws", "gateway.example", 80, "/path", ""},
      {"ws://user:secret@gateway.example/p#fragment", "ws", "gateway.example", 80, "/p", ""},
      {"ws://[::1]:9000/v6", "ws", "::1", 9000, "/v6", ""},
      {"gateway/path", "ws", "localhost", 80, "gateway/path", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    const auto client = makeClient(c.url);
    EXPECT_EQ(client->scheme(), c.scheme);
    EXPECT_EQ(client->host(), c.host);
    EXPECT_EQ(client->port(), c.port);
    EXPECT_EQ(client->path(), c.path);
    EXPECT_EQ(client->query(), c.query);
  }
  // With no level given, the client logs at debug.
  EXPECT_EQ(makeClient("ws://h")->logLevel(), platform::LogLevel::debug);
  EXPECT_EQ(makeClient("ws://h", TLSConfiguration{}, PeerType::client, std::nullopt, platform::LogLevel::error)->logLevel(),
            platform::LogLevel::error);
}

// Fixture for calls made before any connection exists; TearDown fails the test if a loop thread or
// core outlives it.
class BeforeConnecting : public ::testing::Test {
 protected:
  template <class T>
  T run(asio::awaitable<T> work) {
    return testsupport::runOn(executor_.executor(), std::move(work));
  }

  // Returns the code of a thrown QORTSError and lets any other exception escape. If nothing is
  // thrown, the failure is recorded and asyncCompleteWithTaskFail is returned only so the function
  // yields a value.
  QORTSRawErrors errorOf(asio::awaitable<void> work) {
    try {
      run(std::move(work));
    } catch (const QORTSError& error) {
      return error.code();
    }
    ADD_FAILURE() << "no error";
    return QORTSRawErrors::asyncCompleteWithTaskFail;
  }

  void TearDown() override {
    EXPECT_EQ(TransportTestAccess::liveLoopThreads(), 0u);
    EXPECT_EQ(TransportTestAccess::liveCores(), 0u);
  }

  platform::SerialExecutor executor_{"transport-test"};
};

// Each case must fail with its code and leave no loop thread behind. "gateway/path" parses (see
// the URL test) but is refused here with invalidScheme. Port 70000 is above 65535, so it gives
// invalidURL. A space in the path or a CR LF in a header value gives invalidRequest. A plain ws
// URL with no TLS settings at all still gives nilTLSConfig.
TEST_F(BeforeConnecting, ConnectRefusesWhatItCannotOpen) {
  const std::string dir = ::testing::TempDir();
  struct Case {
    const char* name;
    std::shared_ptr<QORTransportServices::QORTransportServices> client;
    bool pure;
    QORTSRawErrors error;
  };
  // Points at a file that does not exist in the temporary directory, so a wss connect reports
  // trustRootsUnreadable.
  TLSConfiguration unreadableRoots;
  unreadableRoots.trustRoots = TrustRoots::file(dir + "/no-such-roots.pem");
  const std::vector<Case> cases{
      {"no scheme", makeClient("gateway/path"), false, QORTSRawErrors::invalidScheme},
      {"unknown scheme", makeClient("ftp://gateway.example/"), false, QORTSRawErrors::invalidScheme},
      {"port out of range", makeClient("ws://gateway.example:70000/"), false, QORTSRawErrors::invalidURL},
      {"bad host", makeClient("ws://gate way/"), false, QORTSRawErrors::invalidURL},
      {"space in the path", makeClient("ws://127.0.0.1:1/a b"), false, QORTSRawErrors::invalidRequest},
      {"line break in a header",
       makeClient("ws://127.0.0.1:1/", TLSConfiguration{}, PeerType::client, HTTPHeaders{{"User-Agent", "a\r\nb: c"}}),
       false, QORTSRawErrors::invalidRequest},
      {"no TLS settings", makeClient("ws://127.0.0.1:1/", std::nullopt), false, QORTSRawErrors::nilTLSConfig},
      {"unreadable trust roots", makeClient("wss://127.0.0.1:1/", unreadableRoots), false,
       QORTSRawErrors::trustRootsUnreadable},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(errorOf(c.client->connect(c.pure)), c.error);
    EXPECT_EQ(TransportTestAccess::liveLoopThreads(), 0u);
  }
}

// Sends and disconnect on an unconnected client give socketIsNil. A 126-byte ping is rejected
// first as invalidControlFrame, because it is one byte over the WebSocket 125-byte control-frame
// limit, and that check runs before the socket check.
TEST_F(BeforeConnecting, SendsAndDisconnectNeedAConnection) {
  const auto client = makeClient("ws://127.0.0.1:1/");
  EXPECT_EQ(errorOf(client->sendText("a")), QORTSRawErrors::socketIsNil);
  EXPECT_EQ(errorOf(client->sendBinary({1})), QORTSRawErrors::socketIsNil);
  EXPECT_EQ(errorOf(client->sendPong({})), QORTSRawErrors::socketIsNil);
  EXPECT_EQ(errorOf(client->disconnect()), QORTSRawErrors::socketIsNil);
  EXPECT_EQ(errorOf(client->sendPing(Bytes(126, 1))), QORTSRawErrors::invalidControlFrame);
}

// A refused TCP connect surfaces as std::system_error rather than QORTSError, and the delegate
// receives no callback.
TEST_F(BeforeConnecting, ARefusedConnectionIsThrownAndLeavesNoThread) {
  const auto client = makeClient("ws://127.0.0.1:1/");  // nothing listens on port 1
  EXPECT_THROW(run(client->connect()), std::system_error);
  EXPECT_EQ(TransportTestAccess::liveLoopThreads(), 0u);
  auto delegate = std::static_pointer_cast<RecordingDelegate>(client->webSocketDelegate());
  EXPECT_EQ(delegate->count(), 0u);
}

// Each operation holds the client's machinery from the moment it is called: the caller may let
// the client go before awaiting it (the operation then fails, or does nothing).
TEST_F(BeforeConnecting, AnOperationKeepsItsClientFromTheCall) {
  using Client = QORTransportServices::QORTransportServices;
  using Operation = std::function<asio::awaitable<void>(Client&)>;
  const std::vector<std::pair<const char*, Operation>> operations{
      {"connect", [](Client& c) { return c.connect(); }},
      {"connect directly", [](Client& c) { return c.connect(true); }},
      {"disconnect", [](Client& c) { return c.disconnect(); }},
      {"sendText", [](Client& c) { return c.sendText("a"); }},
      {"sendBinary", [](Client& c) { return c.sendBinary({1}); }},
      {"sendPing", [](Client& c) { return c.sendPing({1}); }},
      {"sendPong", [](Client& c) { return c.sendPong({1}); }},
  };
  for (const auto& [name, operation] : operations) {
    SCOPED_TRACE(name);
    auto client = makeClient("ws://127.0.0.1:1/");
    // The awaitable is created while the client exists, and the client is then released before the
    // awaitable runs.
    auto started = operation(*client);
    client.reset();
    // Either error type is accepted because the outcome depends on the operation. The test only
    // requires that running does not crash and that TearDown finds no leaked thread or core.
    try {
      run(std::move(started));
    } catch (const QORTSError&) {
    } catch (const std::system_error&) {
    }
  }
}

// Values compare on both the case and the payload: ping and pong with the same bytes differ, and
// so do text "abc" and binary 'a','b','c'. describe falls back to "unknown(N)" for a code it has
// no name for.
TEST(QORTransportServicesTypes, FrameValuesCompareByCaseAndPayload) {
  EXPECT_EQ(SocketFrameType::connection(true), SocketFrameType::connection(true));
  EXPECT_NE(SocketFrameType::connection(true), SocketFrameType::connection(false));
  EXPECT_NE(SocketFrameType::ping({1, 2}), SocketFrameType::pong({1, 2}));
  EXPECT_EQ(SocketFrameType::text("abc"), SocketFrameType::text("abc"));
  EXPECT_NE(SocketFrameType::text("abc"), SocketFrameType::binary({'a', 'b', 'c'}));
  EXPECT_EQ(describe(WebSocketErrorCode::goingAway), "goingAway");
  EXPECT_EQ(describe(static_cast<WebSocketErrorCode>(4000)), "unknown(4000)");
}

// Lookup needs the exact message: adding a trailing period gives nullopt. describe and
// platform::describeError both give the enum name.
TEST(QORTransportServicesTypes, ErrorsAreFoundByTheirMessage) {
  for (auto error : {QORTSRawErrors::invalidScheme, QORTSRawErrors::socketIsNil, QORTSRawErrors::handlerFailed,
                     QORTSRawErrors::alreadyShutdown}) {
    EXPECT_EQ(qortsRawErrorFromMessage(errorMessage(error)), error);
  }
  EXPECT_EQ(errorMessage(QORTSRawErrors::socketIsNil), "The websocket is nil");
  EXPECT_EQ(describe(QORTSRawErrors::socketIsNil), "socketIsNil");
  EXPECT_FALSE(qortsRawErrorFromMessage("The websocket is nil.").has_value());
  EXPECT_EQ(platform::describeError(QORTSError(QORTSRawErrors::invalidScheme)), "invalidScheme");
}

// The order matters: shutting down the shared-provider manager sets the process-wide flag.
// Afterwards a second shutdown of the same manager does not throw, and group() throws
// groupManagerNilError. The owned manager created later then has its shutdown refused with
// alreadyShutdown and keeps its group.
TEST(EventLoopGroupManagerTest, TheFirstShutdownSetsTheProcessFlagThatOwnedGroupsThenRefuse) {
  using detail::EventLoop;
  using detail::EventLoopGroupManager;
  const platform::Logger logger("qor-transport-services", platform::LogLevel::debug);
  {
    EventLoopGroupManager shared(EventLoopGroupManager::Provider::shared(std::make_shared<EventLoop>("group-test")),
                                 TLSConfiguration{}, std::nullopt, "ws", logger, std::nullopt);
    EXPECT_NE(shared.group(), nullptr);
    shared.syncShutdown();
    EXPECT_TRUE(EventLoopGroupManager::groupShutdownFlag());
    // The group is only dropped: a shared manager can be shut down again, and has no group left.
    EXPECT_NO_THROW(shared.syncShutdown());
    try {
      shared.group();
      ADD_FAILURE() << "a manager without a group gave one";
    } catch (const QORTSError& error) {
      EXPECT_EQ(error.code(), QORTSRawErrors::groupManagerNilError);
    }
  }
  EventLoopGroupManager owned(EventLoopGroupManager::Provider::createNew(), TLSConfiguration{}, std::nullopt, "ws",
                              logger, std::nullopt);
  try {
    owned.syncShutdown();
    ADD_FAILURE() << "a second shutdown in the process went ahead";
  } catch (const QORTSError& error) {
    EXPECT_EQ(error.code(), QORTSRawErrors::alreadyShutdown);
  }
  EXPECT_NE(owned.group(), nullptr);
}

}  // namespace
