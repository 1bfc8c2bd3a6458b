// The listening side: node "ws" and python "websockets" clients served at once over ws and wss,
// each with its own echoes; shutdown with going away; a client that sends garbage instead of an
// upgrade; binding failures; and nothing left behind after many connections.
#include <QORTransportServices/QORTransportServices.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <future>

#include <asio/co_spawn.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <platform/LogCapture.h>
#include <platform/TimeSource.h>

#include "HTTPInitialRequestHandler.h"
#include "TransportTestSupport.h"

namespace transporttest {
namespace {

using QORTransportServices::PeerType;
using QORTransportServices::QORTSRawErrors;
using QORTransportServices::SocketFrameType;
using QORTransportServices::TLSConfiguration;
using QORTransportServices::TransportTestAccess;

// A blocking TCP connection to 127.0.0.1 with time limits, reusing the raw peer's reader.
struct RawClient {
  explicit RawClient(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    connection = std::make_unique<RawConnection>(fd);
  }
  bool connected = false;
  std::unique_ptr<RawConnection> connection;
};

// A masked client frame.
std::string clientFrame(std::uint8_t opcode, std::string_view payload) {
  std::string frame;
  frame += static_cast<char>(0x80 | opcode);
  frame += static_cast<char>(0x80 | payload.size());  // short payloads only
  const std::array<char, 4> key{'\x11', '\x22', '\x33', '\x44'};
  frame.append(key.data(), key.size());
  for (std::size_t i = 0; i < payload.size(); ++i) frame += static_cast<char>(payload[i] ^ key[i % 4]);
  return frame;
}

const std::string upgradeRequest =
    "GET /chat HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
    "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";

class ListeningTest : public ::testing::Test, protected ClientHarness {
 protected:
  ~ListeningTest() override {
    server.reset();
    EXPECT_TRUE(nothingLeftRunning());
  }

  std::shared_ptr<QORTransportServices::QORTransportServices> makeServer(
      std::string url, std::optional<TLSConfiguration> serverConfiguration = std::nullopt) {
    return QORTransportServices::QORTransportServices::make(std::move(url), PeerType::server, std::nullopt,
                                                            std::nullopt, std::move(serverConfiguration),
                                                            std::nullopt, std::nullopt, std::nullopt,
                                                            platform::LogLevel::trace, 5, delegate);
  }

  // Starts listening; connect returns once the server has stopped.
  void startListening(std::string url = "ws://127.0.0.1:0/",
                      std::optional<TLSConfiguration> serverConfiguration = std::nullopt) {
    server = makeServer(std::move(url), std::move(serverConfiguration));
    auto promise = std::make_shared<std::promise<void>>();
    listening = promise->get_future();
    asio::co_spawn(executor.executor(), server->connect(), [promise](std::exception_ptr error) {
      if (error) promise->set_exception(error); else promise->set_value();
    });
    ASSERT_TRUE(testsupport::waitUntil([&] { return TransportTestAccess::listeningPort(*server) != 0; }));
    port = TransportTestAccess::listeningPort(*server);
  }

  bool stoppedListening(std::chrono::milliseconds limit = 5s) {
    return listening.wait_for(limit) == std::future_status::ready;
  }

  platform::LogCapture capture;
  std::shared_ptr<QORTransportServices::QORTransportServices> server;
  std::future<void> listening;
  std::uint16_t port = 0;
};

std::string hex(std::string_view text) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : text) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// The lines a client prints until `last`, or until nothing comes for 30 s (its start-up included).
std::vector<std::string> linesUntil(testsupport::ChildProcess& client, const std::string& last) {
  std::vector<std::string> lines;
  while (auto line = client.readLine(30s)) {
    lines.push_back(*line);
    if (*line == last || line->starts_with("ERROR")) break;
  }
  return lines;
}

class ServingClients : public ListeningTest, public ::testing::WithParamInterface<bool> {};

TEST_P(ServingClients, NodeAndPythonClientsAtOnceEachGetTheirOwnEchoesAndGoingAway) {
  const bool tls = GetParam();
  std::optional<SelfSignedCertificate> certificate;
  std::optional<TLSConfiguration> serverConfiguration;
  if (tls) {
    certificate.emplace();
    serverConfiguration.emplace();
    serverConfiguration->certificateChainFile = certificate->certificate.string();
    serverConfiguration->privateKeyFile = certificate->key.string();
  }
  startListening(tls ? "wss://127.0.0.1:0/" : "ws://127.0.0.1:0/", serverConfiguration);
  const std::string url = std::string(tls ? "wss" : "ws") + "://127.0.0.1:" + std::to_string(port) + "/echo";
  constexpr int count = 20;
  std::vector<std::string> trust;
  if (tls) trust = {"--ca", certificate->certificate.string(), "localhost"};

  std::vector<std::string> nodeArgs{"/usr/bin/node", (testsupport::sourceDir() / "tests/peers/ws_client.js").string(),
                                    url, "node", std::to_string(count)};
  nodeArgs.insert(nodeArgs.end(), trust.begin(), trust.end());
  std::vector<std::string> pythonArgs{"/usr/bin/python3",
                                      (testsupport::sourceDir() / "tests/peers/websockets_client.py").string(), url,
                                      "python", std::to_string(count)};
  pythonArgs.insert(pythonArgs.end(), trust.begin(), trust.end());
  testsupport::ChildProcess node(nodeArgs, {"NODE_PATH=/usr/share/nodejs"});
  testsupport::ChildProcess python(pythonArgs);

  struct Client {
    const char* name;
    testsupport::ChildProcess& process;
    std::vector<std::string> lines;
  };
  std::array<Client, 2> clients{{{"node", node, {}}, {"python", python, {}}}};
  for (auto& client : clients) {
    client.lines = linesUntil(client.process, "TEXT " + std::string(client.name) + "-0");
    ASSERT_EQ(client.lines.size(), 2u) << client.name << ": " << ::testing::PrintToString(client.lines);
  }

  // A client that sends garbage instead of an upgrade is dropped; the others go on.
  {
    RawClient garbage(port);
    ASSERT_TRUE(garbage.connected);
    garbage.connection->send("NOT HTTP AT ALL\r\n\r\n");
    EXPECT_TRUE(garbage.connection->waitForEnd(5s));
  }

  for (auto& client : clients) {
    const std::string binary = "BINARY " + hex(client.name);
    auto rest = linesUntil(client.process, binary);
    client.lines.insert(client.lines.end(), rest.begin(), rest.end());
    std::vector<std::string> expected{"OPEN"};
    for (int i = 0; i < count; ++i) expected.push_back("TEXT " + std::string(client.name) + "-" + std::to_string(i));
    expected.push_back(binary);
    EXPECT_EQ(client.lines, expected) << client.name;
  }

  run(server->disconnect());
  for (auto& client : clients) EXPECT_EQ(client.process.readLine(5s), "CLOSE 1001") << client.name;
  EXPECT_TRUE(stoppedListening());
  EXPECT_EQ(capture.count("Shutdown the server"), 1u);
  EXPECT_EQ(capture.count("closed server"), 1u);
  EXPECT_EQ(capture.count("Server Channel on Upgrade true"), 2u);
  EXPECT_TRUE(capture.contains("Server started and listening on 127.0.0.1:" + std::to_string(port)));
  // Each upgraded connection reported its opening and its closure; echoes are not reported.
  const auto events = delegate->events();
  EXPECT_EQ(std::count(events.begin(), events.end(), "connection:true"), 2);
  EXPECT_EQ(std::count_if(events.begin(), events.end(), [](const std::string& e) { return e.starts_with("text"); }), 0);
  EXPECT_EQ(node.wait(5s), 0);
  EXPECT_EQ(python.wait(5s), 0);
}

INSTANTIATE_TEST_SUITE_P(Schemes, ServingClients, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& scheme) { return scheme.param ? "Wss" : "Ws"; });

TEST_F(ListeningTest, EchoesComeBackUnmaskedOnTheConnectionTheyCameFrom) {
  startListening();
  RawClient first(port);
  RawClient second(port);
  for (auto* client : {&first, &second}) {
    client->connection->send(upgradeRequest);
    const std::string head = client->connection->readRequestHead();  // reads up to the empty line
    EXPECT_TRUE(head.starts_with("HTTP/1.1 101 Switching Protocols\r\n")) << head;
    EXPECT_NE(head.find("Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo="), std::string::npos) << head;
  }
  first.connection->send(clientFrame(0x1, "first"));
  second.connection->send(clientFrame(0x2, "second"));
  const auto echoOfSecond = second.connection->readFrame();
  const auto echoOfFirst = first.connection->readFrame();
  ASSERT_TRUE(echoOfFirst && echoOfSecond);
  EXPECT_EQ(echoOfFirst->opcode, 0x1);
  EXPECT_FALSE(echoOfFirst->masked);
  EXPECT_EQ(echoOfFirst->payload, Bytes({'f', 'i', 'r', 's', 't'}));
  EXPECT_EQ(echoOfSecond->opcode, 0x2);
  EXPECT_EQ(echoOfSecond->payload, Bytes({'s', 'e', 'c', 'o', 'n', 'd'}));

  // An unmasked client frame breaks the protocol: that connection alone is closed with 1002.
  first.connection->send(serverFrame(0x1, "unmasked"));
  const auto refusal = first.connection->readFrame();
  ASSERT_TRUE(refusal);
  EXPECT_EQ(refusal->opcode, 0x8);
  EXPECT_EQ(refusal->closeCode(), 1002);
  second.connection->send(clientFrame(0x1, "still here"));
  const auto still = second.connection->readFrame();
  ASSERT_TRUE(still);
  EXPECT_EQ(still->payload, Bytes({'s', 't', 'i', 'l', 'l', ' ', 'h', 'e', 'r', 'e'}));

  run(server->disconnect());
  const auto goingAway = second.connection->readFrame();
  ASSERT_TRUE(goingAway);
  EXPECT_EQ(goingAway->closeCode(), 1001);
  EXPECT_TRUE(stoppedListening());
  // The delegate hears the refused connection's code, and normal closure for the shutdown's.
  EXPECT_TRUE(delegate->waitForEvent("closedAbnormally:1002:true", 30s));
  EXPECT_TRUE(delegate->waitForEvent("closedAbnormally:1000:true", 30s));
  const auto events = delegate->events();
  EXPECT_EQ(std::count_if(events.begin(), events.end(), [](const std::string& e) { return e.starts_with("closed"); }),
            2);
}

TEST_F(ListeningTest, ShutdownStopsListeningWithoutAnyConnectionAndThePortCanBeBoundAgain) {
  startListening();
  const std::uint16_t first = port;
  run(server->disconnect());
  EXPECT_TRUE(stoppedListening());
  EXPECT_EQ(TransportTestAccess::listeningPort(*server), 0u);
  EXPECT_EQ(capture.count("closed server"), 1u);
  // A later disconnect finds nothing to stop.
  run(server->disconnect());
  EXPECT_EQ(capture.count("closed server"), 1u);
  server.reset();

  // The same port at once (the address is reused).
  startListening("ws://127.0.0.1:" + std::to_string(first) + "/");
  EXPECT_EQ(port, first);
  run(server->disconnect());
  EXPECT_TRUE(stoppedListening());
}

TEST_F(ListeningTest, AFailureToListenIsLoggedAndThrown) {
  startListening();
  struct Case {
    const char* name;
    std::string url;
    std::optional<TLSConfiguration> configuration;
  };
  TLSConfiguration withoutCertificate;
  TLSConfiguration unreadable;
  unreadable.certificateChainFile = "/nonexistent/chain.pem";
  unreadable.privateKeyFile = "/nonexistent/key.pem";
  const std::vector<Case> cases{
      {"port in use", "ws://127.0.0.1:" + std::to_string(port) + "/", std::nullopt},
      {"TLS without a certificate", "wss://127.0.0.1:0/", withoutCertificate},
      {"unreadable certificate", "wss://127.0.0.1:0/", unreadable},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    capture.clear();
    auto other = makeServer(c.url, c.configuration);
    EXPECT_ANY_THROW(run(other->connect()));
    EXPECT_TRUE(capture.contains("We have an error binding the server - Error: "));
  }
  run(server->disconnect());
  EXPECT_TRUE(stoppedListening());
}

TEST_F(ListeningTest, AThousandConnectionsLeaveNoDescriptorOrThreadBehind) {
  const auto before = testsupport::heldNow();
  startListening();
  const auto connectOnce = [&](int i) {
    RawClient client(port);
    ASSERT_TRUE(client.connected) << i;
    if (i % 2 == 0) {
      // Every other one upgrades and closes with a handshake; the rest only connect and go.
      client.connection->send(upgradeRequest + clientFrame(0x8, std::string("\x03\xe8", 2)));
      ASSERT_TRUE(client.connection->readRequestHead().starts_with("HTTP/1.1 101")) << i;
      const auto reply = client.connection->readFrame();
      ASSERT_TRUE(reply) << i;
      EXPECT_EQ(reply->closeCode(), 1000);
    }
  };
  // One connection on each of the two loops first: a loop sets up its poller with its first socket.
  connectOnce(0);
  connectOnce(1);
  ASSERT_TRUE(testsupport::waitUntil([&] { return TransportTestAccess::listeningConnections(*server) == 0; }));
  const auto whileListening = testsupport::heldNow();
  for (int i = 0; i < 1000; ++i) connectOnce(i);
  EXPECT_TRUE(testsupport::waitUntil([&] { return TransportTestAccess::listeningConnections(*server) == 0; }, 10s));
  // What the connections opened is gone (what else the process closed meanwhile does not count),
  // and after the shutdown what the server opened too.
  EXPECT_TRUE(testsupport::nothingHeldSince(whileListening));
  run(server->disconnect());
  EXPECT_TRUE(stoppedListening());
  EXPECT_TRUE(testsupport::nothingHeldSince(before));
}

// Direct-client mode between the kit's two clients: a transport client over the network-level
// client talks to the listening side.
class DirectClientTest : public ListeningTest {
 protected:
  std::shared_ptr<QORTransportServices::QORTransportServices> makeDirectClient(
      std::optional<QORTransportServices::HTTPHeaders> headers = std::nullopt, std::string origin = "ws://127.0.0.1") {
    return QORTransportServices::QORTransportServices::make(
        origin + ":" + std::to_string(port) + "/direct", PeerType::client, std::move(headers), TLSConfiguration{},
        std::nullopt, std::nullopt, std::nullopt, std::nullopt, platform::LogLevel::trace, 5, clientDelegate);
  }

  std::shared_ptr<RecordingDelegate> clientDelegate = std::make_shared<RecordingDelegate>();
};

TEST_F(DirectClientTest, FramesReachTheDelegateInOrderAndTheLaterHeaderOfANameWins) {
  startListening();
  auto client = makeDirectClient(QORTransportServices::HTTPHeaders{{"X-Fold", "first"}, {"X-Fold", "second"}});
  run(client->connect(true));
  EXPECT_TRUE(TransportTestAccess::hasDirectClient(*client));
  EXPECT_TRUE(TransportTestAccess::hasReceiver(*client));
  ASSERT_TRUE(clientDelegate->waitForEvent("connection:true"));

  std::vector<std::string> expected{"connection:true"};
  for (int i = 0; i < 100; ++i) {
    run(client->sendText("m" + std::to_string(i)));
    expected.push_back("text:m" + std::to_string(i));
  }
  run(client->sendBinary({1, 2, 3}));
  expected.push_back("binary:3");
  run(client->sendPong({1}));  // goes nowhere in this mode
  ASSERT_TRUE(clientDelegate->waitForCount(expected.size()));
  EXPECT_EQ(clientDelegate->events(), expected);
  EXPECT_TRUE(capture.contains("X-Fold: second"));
  EXPECT_FALSE(capture.contains("X-Fold: first"));

  // The network-level client closes with normal closure, which the listening side hears, and
  // ends its connection; the receiver and the table entry stay.
  run(client->disconnect());
  EXPECT_TRUE(clientDelegate->waitForEvent("connection:false"));
  EXPECT_TRUE(delegate->waitForEvent("closedAbnormally:1000:true", 30s));
  EXPECT_TRUE(TransportTestAccess::hasDirectClient(*client));
  EXPECT_TRUE(TransportTestAccess::hasReceiver(*client));
  client.reset();
  run(server->disconnect());
  EXPECT_TRUE(stoppedListening());
}

TEST_F(DirectClientTest, NoCertificateIsTrustedThatTheClientsOwnVerificationRefuses) {
  SelfSignedCertificate certificate;
  TLSConfiguration serverConfiguration;
  serverConfiguration.certificateChainFile = certificate.certificate.string();
  serverConfiguration.privateKeyFile = certificate.key.string();
  startListening("wss://localhost:0/", serverConfiguration);
  auto client = makeDirectClient(std::nullopt, "wss://localhost");
  run(client->connect(true));
  // The self-signed certificate is not among the system's roots: the handshake is refused.
  ASSERT_TRUE(clientDelegate->waitForEvent("connection:false"));
  EXPECT_EQ(clientDelegate->events(), std::vector<std::string>{"connection:false"});
  EXPECT_TRUE(testsupport::waitUntil([&] { return capture.contains("TLS handshake failed"); }));
  EXPECT_EQ(capture.count("Server Channel on Upgrade true"), 0u);
  client.reset();
  run(server->disconnect());
  EXPECT_TRUE(stoppedListening());
}

TEST_F(DirectClientTest, SendPingKeepsPingingEveryTenSecondsOfTheKitsClockUntilTheClientStops) {
  auto clock = std::make_shared<platform::ManualTimeSource>();
  platform::ScopedTimeSource scoped(clock);
  startListening();
  auto client = makeDirectClient();
  run(client->connect(true));
  ASSERT_TRUE(clientDelegate->waitForEvent("connection:true"));
  clock->advance(10s);  // past the set-up's time limit
  auto pinging = std::async(std::launch::async, [&] { run(client->sendPing({9, 9}), 30s); });
  for (int i = 1; i <= 2; ++i) {
    ASSERT_TRUE(testsupport::waitUntil([&] { return clock->sleepers() == 1; }));
    clock->advance(9900ms);
    EXPECT_FALSE(clientDelegate->waitForCount(static_cast<std::size_t>(i) + 1, 100ms));
    clock->advance(100ms);
    // The listening side answers each ping with a pong of its payload.
    ASSERT_TRUE(clientDelegate->waitForCount(static_cast<std::size_t>(i) + 1));
    EXPECT_EQ(clientDelegate->events().back(), "pong:4");
  }
  run(client->disconnect());
  clock->advance(10s);
  ASSERT_EQ(pinging.wait_for(5s), std::future_status::ready);
  pinging.get();
  client.reset();
  run(server->disconnect());
}

// A connect refused because the client is connected leaves its mode and its connection as they
// were: sends still reach the peer and disconnect still ends the connection.
TEST_F(DirectClientTest, ARefusedConnectChangesNothing) {
  startListening();
  struct Case {
    const char* what;
    bool pure;
    const char* ended;
  };
  for (const auto& c : {Case{"normal, then direct", false, "closedAbnormally:1000:true"},
                        Case{"direct, then normal", true, "connection:false"}}) {
    SCOPED_TRACE(c.what);
    clientDelegate = std::make_shared<RecordingDelegate>();
    auto client = makeDirectClient();
    run(client->connect(c.pure));
    ASSERT_TRUE(clientDelegate->waitForEvent("connection:true"));
    EXPECT_EQ(errorOf(client->connect(!c.pure)), QORTSRawErrors::alreadyConnected);
    EXPECT_NO_THROW(run(client->sendText("still here")));
    EXPECT_TRUE(clientDelegate->waitForEvent("text:still here"));
    EXPECT_NO_THROW(run(client->disconnect()));
    EXPECT_TRUE(clientDelegate->waitForEvent(c.ended));
  }
  run(server->disconnect());
  EXPECT_TRUE(stoppedListening());
}

TEST_F(DirectClientTest, PublicFieldsAreTheCallersAndTheResetClearsOnlyTheDisconnection) {
  startListening();
  const auto client = QORTransportServices::QORTransportServices::make(
      "ws://127.0.0.1:" + std::to_string(port) + "/", PeerType::client, std::nullopt, TLSConfiguration{}, std::nullopt,
      std::nullopt, std::nullopt, std::nullopt, platform::LogLevel::info, 5, clientDelegate);
  EXPECT_TRUE(client->receviedPong().empty());
  EXPECT_FALSE(client->receivedDisconnection().has_value());
  EXPECT_FALSE(client->betterPath());
  EXPECT_FALSE(client->viablePath());
  client->setReceviedPong({1, 2});
  client->setReceivedDisconnection(Brisoll::DisconnectResult{});
  client->setBetterPath(true);
  client->setViablePath(true);

  run(client->connect());
  // Pongs and paths are not written by the client itself.
  run(client->sendPing({7}));
  ASSERT_TRUE(clientDelegate->waitForEvent("pong:0"));
  EXPECT_EQ(client->receviedPong(), Bytes({1, 2}));
  EXPECT_TRUE(client->receivedDisconnection().has_value());
  run(client->disconnect());
  EXPECT_FALSE(client->receivedDisconnection().has_value());
  EXPECT_EQ(client->receviedPong(), Bytes({1, 2}));
  EXPECT_TRUE(client->betterPath());
  EXPECT_TRUE(client->viablePath());
  run(server->disconnect());
}

// Direct-client mode against a scripted server.
class DirectModeTest : public ::testing::Test, protected ClientHarness {
 protected:
  ~DirectModeTest() override { EXPECT_TRUE(nothingLeftRunning()); }

  static std::shared_ptr<QORTransportServices::QORTransportServices> makeClient(
      std::uint16_t port, std::shared_ptr<RecordingDelegate> events) {
    return QORTransportServices::QORTransportServices::make(
        "ws://127.0.0.1:" + std::to_string(port) + "/", PeerType::client, std::nullopt, TLSConfiguration{},
        std::nullopt, std::nullopt, std::nullopt, std::nullopt, platform::LogLevel::info, 5, std::move(events));
  }
};

// A greeting right behind the upgrade answer and the end of the stream right behind it: the
// delegate hears the connection, every text in order, then the end, one event at a time.
TEST_F(DirectModeTest, EveryFrameArrivesInOrderBetweenTheConnectionReports) {
  std::string greeting;
  std::vector<std::string> expected{"connection:true"};
  for (int i = 0; i < 20; ++i) {
    greeting += serverFrame(0x1, "hello " + std::to_string(i));
    expected.push_back("text:hello " + std::to_string(i));
  }
  expected.push_back("connection:false");
  for (int attempt = 0; attempt < 50; ++attempt) {
    SCOPED_TRACE(attempt);
    auto events = std::make_shared<RecordingDelegate>();
    RawPeer peer([&](RawConnection& connection) {
      connection.acceptUpgrade(connection.readRequestHead(), greeting);
      connection.close();
    });
    auto client = makeClient(peer.port(), events);
    run(client->connect(true));
    ASSERT_TRUE(events->waitForEvent("connection:false"));
    ASSERT_TRUE(peer.finished());
    EXPECT_EQ(events->events(), expected);
    EXPECT_EQ(events->mostConcurrentCalls(), 1);
  }
}

// Holds the delegate until `open` is set (not at all without one).
asio::awaitable<void> waitUntilOpen(std::shared_ptr<std::atomic<bool>> open) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  while (open && !open->load()) {
    timer.expires_after(1ms);
    co_await timer.async_wait(asio::use_awaitable);
  }
}

// A delegate that is behind holds the reading back: what waits for it stays within the bounds
// of the public header (one frame more at most), and nothing is lost.
TEST_F(DirectModeTest, ASlowDelegateHoldsTheReadingBackWithinTheBound) {
  using Client = QORTransportServices::QORTransportServices;
  struct Case {
    const char* what;
    int texts;
    std::size_t size;
  };
  for (const auto& c : {Case{"large texts", 400, 60 * 1024}, Case{"small texts", 600, 8}}) {
    SCOPED_TRACE(c.what);
    const auto text = [&](int i) {
      std::string value = std::to_string(i) + ":";
      value.resize(std::max(value.size(), c.size), 'x');
      return value;
    };
    RawPeer peer([&](RawConnection& connection) {
      connection.acceptUpgrade(connection.readRequestHead());
      for (int i = 0; i < c.texts; ++i) connection.send(serverFrame(0x1, text(i)));
      connection.close();
    });
    // The delegate takes no text until the frames waiting for it have reached a bound.
    auto open = std::make_shared<std::atomic<bool>>(false);
    auto events = std::make_shared<RecordingDelegate>();
    events->onFrame = [open](const SocketFrameType& frame) {
      return waitUntilOpen(frame.kind() == SocketFrameType::Kind::text ? open : nullptr);
    };
    auto client = makeClient(peer.port(), events);
    run(client->connect(true));
    EXPECT_TRUE(testsupport::waitUntil(
        [&] {
          return TransportTestAccess::directQueuePeakFrames(*client) >= Client::directQueueFrames ||
                 TransportTestAccess::directQueuePeakBytes(*client) >= Client::directQueueBytes;
        },
        60s));
    // Time for a client without a bound to go past it (the large texts are more than the
    // socket buffers hold); a bounded one has stopped reading.
    const auto pastTheBound = [&] {
      return TransportTestAccess::directQueuePeakFrames(*client) > Client::directQueueFrames + 1 ||
             TransportTestAccess::directQueuePeakBytes(*client) > Client::directQueueBytes + text(0).size();
    };
    EXPECT_FALSE(testsupport::waitUntil(pastTheBound, 2s));
    open->store(true);
    ASSERT_TRUE(events->waitForEvent("connection:false", 60s));
    ASSERT_TRUE(peer.finished());
    const auto seen = events->events();
    ASSERT_EQ(seen.size(), static_cast<std::size_t>(c.texts) + 2);
    EXPECT_EQ(seen.front(), "connection:true");
    EXPECT_EQ(seen.back(), "connection:false");
    for (int i = 0; i < c.texts; ++i) ASSERT_TRUE(seen[static_cast<std::size_t>(i) + 1] == "text:" + text(i)) << i;

    const std::size_t frames = TransportTestAccess::directQueuePeakFrames(*client);
    const std::size_t bytes = TransportTestAccess::directQueuePeakBytes(*client);
    EXPECT_LE(frames, Client::directQueueFrames + 1);
    EXPECT_LE(bytes, Client::directQueueBytes + text(0).size());
  }
}

}  // namespace
}  // namespace transporttest
