/*
 * Tests the Brisoll WebSocket client against three kinds of peer: a Python websockets peer, a Node
 * peer, and in-process RawPeer handlers that write hand-built frames and read back the client's
 * frames. Each ReceiverLog turns the receiver's publications into an ordered list of strings, and
 * most checks compare that whole list. The fixture gives each test a fresh executor, client and
 * log, along with log capture. run drives the client's awaitables on the executor with a time
 * limit. Tests that involve timers install a ManualTimeSource so intervals and time-outs pass
 * without real waiting.
 */
#include <Brisoll/Brisoll.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include <asio/connect.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ssl.hpp>
#include <openssl/ssl.h>

#include <platform/Bundle.h>
#include <platform/LogCapture.h>
#include <platform/SerialExecutor.h>
#include <platform/TimeSource.h>

#include "TransportTestSupport.h"
#include "support/TestSupport.h"

namespace {

using namespace std::chrono_literals;
using Brisoll::DisconnectResult;
using CloseCode = platform::NWProtocolWebSocket::CloseCode;
using transporttest::ClientFrame;
using transporttest::PeerProcess;
using transporttest::RawConnection;
using transporttest::RawPeer;
using transporttest::closeFrame;
using transporttest::serverFrame;

// Every write to a receiver, in order: "text:<text>", "binary:<size>", "pong:<text>",
// "status:<bool>", "better:<bool>", "viable:<bool>", "closed:<code>" or
// "closed:<code>:error" (a result that carries an error).
class ReceiverLog {
 public:
  // Each observation is kept in subscriptions_, so callbacks stay live for exactly as long as the
  // log. Callbacks arrive on the client's side while the test thread reads the log, which is why
  // every access takes the mutex.
  explicit ReceiverLog(Brisoll::BrisollReciever& receiver) {
    auto bytes = [](const platform::Data& data) { return std::string(data.begin(), data.end()); };
    // Builds an observer that records "name:true" or "name:false". Each observer ignores its first
    // argument and logs only the second.
    const auto flag = [this](std::string name) {
      return [this, name](const bool&, const bool& value) { record(name + ":" + (value ? "true" : "false")); };
    };
    subscriptions_.push_back(receiver.textReceivedPublisher().observe(
        [this](const std::string&, const std::string& value) { record("text:" + value); }));
    subscriptions_.push_back(receiver.binaryReceivedPublisher().observe(
        [this](const platform::Data&, const platform::Data& value) { record("binary:" + std::to_string(value.size())); }));
    subscriptions_.push_back(receiver.pongReceivedPublisher().observe(
        [this, bytes](const platform::Data&, const platform::Data& value) { record("pong:" + bytes(value)); }));
    subscriptions_.push_back(receiver.connectionStatusPublisher().observe(flag("status")));
    subscriptions_.push_back(receiver.betterPathReceivedPublisher().observe(flag("better")));
    subscriptions_.push_back(receiver.viablePathReceivedPublisher().observe(flag("viable")));
    subscriptions_.push_back(receiver.disconnectionPacketReceivedPublisher().observe(
        [this](const std::optional<DisconnectResult>&, const std::optional<DisconnectResult>& value) {
          // An empty result is not recorded.
          if (!value) return;
          record("closed:" + std::to_string(platform::rawValue(value->code)) + (value->error ? ":error" : ""));
          std::lock_guard lock(mutex_);
          // Each result overwrites the last one, so lastError reflects only the latest result,
          // including none.
          lastError_ = value->error;
        }));
  }

  std::vector<std::string> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }
  // Polls the whole log, so the event may be anywhere in it, not just last. Returns false when the
  // limit passes first.
  bool waitFor(const std::string& event, std::chrono::milliseconds limit = 5s) const {
    return testsupport::waitUntil(
        [&] {
          const auto all = events();
          return std::find(all.begin(), all.end(), event) != all.end();
        },
        limit);
  }
  std::optional<platform::NWError> lastError() const {
    std::lock_guard lock(mutex_);
    return lastError_;
  }

 private:
  void record(std::string event) {
    std::lock_guard lock(mutex_);
    events_.push_back(std::move(event));
  }

  mutable std::mutex mutex_;
  std::vector<std::string> events_;
  std::optional<platform::NWError> lastError_;
  std::vector<platform::Subscription> subscriptions_;
};

// The executor the test awaits the client on, a client with a log of its receiver, and the
// server certificate as the bundle resource "server.der" (with "other.der", another
// certificate for the same name).
class BrisollTest : public ::testing::Test {
 protected:
  // Two certificates are made once per suite. Both DER files are written into the first
  // certificate's directory, so that one directory serves as the bundle's resource path.
  static void SetUpTestSuite() {
    certificate = new transporttest::SelfSignedCertificate();
    other = new transporttest::SelfSignedCertificate();
    for (auto [pem, name] : {std::pair{certificate, "server.der"}, std::pair{other, "other.der"}}) {
      // openssl converts each PEM certificate to DER under the resource name the client looks up.
      ASSERT_EQ(testsupport::runCommand({"/usr/bin/openssl", "x509", "-in", pem->certificate.string(), "-outform", "der",
                                         "-out", (certificate->directory.path() / name).string()}),
                0);
    }
  }
  static void TearDownTestSuite() {
    delete other;
    delete certificate;
  }
  void SetUp() override { platform::Bundle::main().setResourcePath(certificate->directory.path()); }
  void TearDown() override {
    // The client is released before the bundle is reset.
    client.reset();
    platform::Bundle::main().reset();
  }

  template <class T>
  T run(asio::awaitable<T> work, std::chrono::milliseconds limit = 10s) {
    // The awaitable runs on the fixture's serial executor. testsupport::runOn is given limit, a
    // default of ten seconds.
    return testsupport::runOn(executor.executor(), std::move(work), limit);
  }

  std::unique_ptr<PeerProcess> startPythonPeer(bool tls, bool tls11Only = false) {
    std::vector<std::string> argv{"/usr/bin/python3", (testsupport::sourceDir() / "tests/peers/websockets_peer.py").string()};
    if (tls) argv.insert(argv.end(), {"--tls", certificate->certificate.string(), certificate->key.string()});
    if (tls11Only) argv.push_back("--tls11");
    return std::make_unique<PeerProcess>(argv);
  }

  // Raw pointers owned by SetUpTestSuite and TearDownTestSuite, shared by every test in the suite.
  static inline transporttest::SelfSignedCertificate* certificate = nullptr;
  static inline transporttest::SelfSignedCertificate* other = nullptr;
  platform::SerialExecutor executor{"brisoll-test"};
  // Declared before log because members are built in declaration order, and log subscribes to this
  // client's receiver.
  std::shared_ptr<Brisoll::Brisoll> client = Brisoll::Brisoll::make(Brisoll::Brisoll::Headers{{"X-Test", "1"}}, {}, {});
  ReceiverLog log{*client->receiver()};
  platform::LogCapture logs;
};

std::string url(const std::string& scheme, const std::string& host, std::uint16_t port, const std::string& path) {
  return scheme + "://" + host + ":" + std::to_string(port) + path;
}

// Whether a client that allows TLS 1.1 completes a TLS 1.1 handshake with the server.
bool tls11ClientConnects(std::uint16_t port) {
  asio::io_context io;
  asio::ssl::context context(asio::ssl::context::tls_client);
  SSL_CTX* native = context.native_handle();
  // Security level 0 and the SECLEVEL=0 cipher list keep OpenSSL's default policy from refusing
  // TLS 1.1 on this side.
  SSL_CTX_set_security_level(native, 0);
  SSL_CTX_set_cipher_list(native, "DEFAULT:@SECLEVEL=0");
  // Setting both the minimum and the maximum to 1.1 means the handshake can succeed only at TLS
  // 1.1.
  SSL_CTX_set_min_proto_version(native, TLS1_1_VERSION);
  SSL_CTX_set_max_proto_version(native, TLS1_1_VERSION);
  // No verification: only the protocol version is under test, not trust.
  context.set_verify_mode(asio::ssl::verify_none);
  asio::ssl::stream<asio::ip::tcp::socket> stream(io, context);
  std::error_code error;
  stream.next_layer().connect({asio::ip::make_address("127.0.0.1"), port}, error);
  if (!error) stream.handshake(asio::ssl::stream_base::client, error);
  // True only when both connect and handshake succeed and the negotiated version is 1.1.
  return !error && SSL_version(stream.native_handle()) == TLS1_1_VERSION;
}

TEST_F(BrisollTest, TrustIsExactlyTheNamedAnchorsWithTheHostNameChecked) {
  auto peer = startPythonPeer(true);
  struct Case {
    const char* what;
    std::optional<std::vector<std::string>> anchors;
    std::string host;
    std::string failure;  // empty: accepted
  };
  const std::vector<Case> cases{
      {"system roots", std::nullopt, "localhost", "self-signed certificate"},
      {"the server's certificate", std::vector<std::string>{"server"}, "localhost", ""},
      {"another certificate", std::vector<std::string>{"other"}, "localhost", "self-signed certificate"},
      {"a wrong host name", std::vector<std::string>{"server"}, "127.0.0.1", "IP address mismatch"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    logs.clear();
    // Each case gets a fresh client without headers and its own receiver log, so events do not
    // carry over between cases.
    client = Brisoll::Brisoll::make(std::nullopt, std::nullopt, std::nullopt);
    ReceiverLog events(*client->receiver());
    run(client->connect(url("wss", c.host, peer->port(), "/echo"), true, c.anchors));
    // The messages are filtered to the "Brisoll" category. The verdict line is located by its
    // prefix.
    const auto verdicts = logs.messages("Brisoll");
    const auto validation = std::find_if(verdicts.begin(), verdicts.end(),
                                         [](const std::string& m) { return m.rfind("Validation Result: ", 0) == 0; });
    ASSERT_NE(validation, verdicts.end());
    if (!c.failure.empty()) {
      // The refusal is logged at critical level, then the verdict at info level.
      ASSERT_NE(validation, verdicts.begin());
      EXPECT_EQ(*(validation - 1), "Trust failed: " + c.failure);
      EXPECT_EQ(*validation, "Validation Result: false");
      EXPECT_EQ(logs.messages(platform::LogLevel::critical, "Brisoll"), std::vector<std::string>{"Trust failed: " + c.failure});
      // On refusal, the result with its error comes first, then the status and path flags, all
      // false.
      EXPECT_EQ(events.events(), (std::vector<std::string>{"closed:1006:error", "status:false", "better:false", "viable:false"}));
      continue;
    }
    EXPECT_EQ(*validation, "Validation Result: true");
    EXPECT_EQ(events.events(), (std::vector<std::string>{"status:true", "better:false", "viable:true"}));
    run(client->sendText("hello"));
    run(client->sendBinary(platform::Data{1, 2, 3}));
    run(client->sendText("\xC3("));  // not UTF-8: not sent
    // An empty text is sent and echoed back as "text:". The peer echoes in order, so once it
    // arrives, every earlier message has arrived too.
    run(client->sendText(""));
    ASSERT_TRUE(events.waitFor("text:"));
    EXPECT_EQ(events.events(), (std::vector<std::string>{"status:true", "better:false", "viable:true", "text:hello",
                                                         "binary:3", "text:"}));
    run(client->disconnect(CloseCode::normalClosure));
  }
}

TEST_F(BrisollTest, AServerThatOffersOnlyTLS11IsRefusedThoughItServesAClientThatAllowsTLS11) {
  auto peer = startPythonPeer(true, true);
  // Shows the peer really serves TLS 1.1, so the refusal that follows can only come from the
  // client.
  EXPECT_TRUE(tls11ClientConnects(peer->port()));
  run(client->connect(url("wss", "localhost", peer->port(), "/echo"), true, std::vector<std::string>{"server"}));
  EXPECT_EQ(log.events(), (std::vector<std::string>{"closed:1006:error", "status:false", "better:false", "viable:false"}));
  ASSERT_TRUE(log.lastError());
  EXPECT_EQ(log.lastError()->domain(), platform::NWError::Domain::tls);
  // The handshake ends before any certificate is looked at.
  EXPECT_FALSE(logs.contains("Validation Result"));
}

TEST_F(BrisollTest, TheServersCloseCodeIsPublishedAsSentAndADropAs1006OnBothPeers) {
  auto python = startPythonPeer(false);
  auto node = transporttest::startNodePeer();
  struct Case {
    PeerProcess* peer;
    const char* path;
    std::string closed;
  };
  // Each peer both closes with its own code and drops the connection, so both implementations are
  // covered.
  for (const auto& c : {Case{python.get(), "/close4001", "closed:4001"}, Case{node.get(), "/close1001", "closed:1001"},
                        Case{python.get(), "/drop", "closed:1006:error"}, Case{node.get(), "/drop", "closed:1006:error"}}) {
    SCOPED_TRACE(c.path);
    client = Brisoll::Brisoll::make(std::nullopt, std::nullopt, std::nullopt);
    ReceiverLog events(*client->receiver());
    // "ws" opens plain TCP, also when trust for named certificates is asked for.
    run(client->connect(url("ws", "127.0.0.1", c.peer->port(), c.path), true, std::nullopt));
    ASSERT_TRUE(events.waitFor("status:false"));
    // The path flags are read when the set-up ends, which a quick drop may already have changed.
    auto seen = events.events();
    // Only the path flags are removed. Status and close events must keep their exact order.
    std::erase_if(seen, [](const std::string& e) { return e.rfind("better:", 0) == 0 || e.rfind("viable:", 0) == 0; });
    EXPECT_EQ(seen, (std::vector<std::string>{"status:true", c.closed, "status:false"}));
  }
}

// Another code than normal closure is published twice: at the disconnect, then with the peer's
// answering close frame, whose code is published as the peer sent it (here 4001, not 4000).
TEST_F(BrisollTest, DisconnectSendsItsCodeAndANormalClosureEndsTheConnection) {
  for (const auto code : {CloseCode(4000), CloseCode::normalClosure}) {
    SCOPED_TRACE(platform::rawValue(code));
    std::optional<ClientFrame> received;
    bool ended = false;
    // The handler runs on the peer's own thread. received and ended are read only after finished()
    // has waited for it.
    RawPeer peer([&](RawConnection& connection) {
      connection.acceptUpgrade(connection.readRequestHead());
      received = connection.readFrame();
      // The peer answers with 4001 only for the non-normal code, so a normal closure gets no close
      // frame back.
      if (code != CloseCode::normalClosure) connection.send(transporttest::closeFrame(4001));
      // True when the client closes its side of the TCP connection.
      ended = connection.waitForEnd();
    });
    client = Brisoll::Brisoll::make(std::nullopt, std::nullopt, std::nullopt);
    ReceiverLog events(*client->receiver());
    run(client->connect(url("ws", "127.0.0.1", peer.port(), "/"), false, std::nullopt));
    run(client->disconnect(code));
    ASSERT_TRUE(peer.finished());
    ASSERT_TRUE(received);
    // Client frames must be masked under RFC 6455, and opcode 0x8 is a close frame.
    EXPECT_TRUE(received->masked);
    EXPECT_EQ(received->opcode, 0x8);
    EXPECT_EQ(received->closeCode(), platform::rawValue(code));
    EXPECT_TRUE(ended);
    const std::string closed = "closed:" + std::to_string(platform::rawValue(code));
    ASSERT_TRUE(events.waitFor("status:false"));
    auto expected = std::vector<std::string>{"status:true", "better:false", "viable:true", closed};
    if (code != CloseCode::normalClosure) expected.push_back("closed:4001");  // the peer's answer
    expected.push_back("status:false");
    EXPECT_EQ(events.events(), expected);
  }
}

// 10,000,000 bytes in a first fragment, then a continuation announcing 6,000,001 more: the
// client closes with 1009 on the continuation's header, before it reads its payload.
TEST_F(BrisollTest, AMessageOverSixteenMillionBytesClosesWith1009BeforeItIsReassembled) {
  std::optional<ClientFrame> received;
  RawPeer peer([&](RawConnection& connection) {
    connection.acceptUpgrade(connection.readRequestHead());
    // The third argument false leaves the frame not final, so the message continues in the next
    // frame.
    connection.send(transporttest::serverFrame(0x2, std::string(10000000, 'a'), false));
    // 0x80 is the FIN bit with opcode 0, which is a continuation. A length byte of 127, unmasked,
    // announces an eight-byte length.
    std::string header{static_cast<char>(0x80), static_cast<char>(127)};
    // Writes 6,000,001 big-endian. Added to the first fragment that makes 16,000,001 bytes, one
    // over the limit under test.
    for (int shift = 56; shift >= 0; shift -= 8) header += static_cast<char>((6000001ULL >> shift) & 0xFF);
    // Only 1,000 payload bytes follow, so the client must decide from the header alone.
    connection.send(header + std::string(1000, 'b'));
    received = connection.readFrame(5s);
    connection.waitForEnd();
  });
  run(client->connect(url("ws", "127.0.0.1", peer.port(), "/"), false, std::nullopt));
  // Ten seconds, longer than the default, to allow for the ten-megabyte first fragment.
  ASSERT_TRUE(peer.finished(10s));
  ASSERT_TRUE(received);
  EXPECT_EQ(received->opcode, 0x8);
  EXPECT_EQ(received->closeCode(), 1009);
  ASSERT_TRUE(log.waitFor("status:false"));
  EXPECT_EQ(log.events(), (std::vector<std::string>{"status:true", "better:false", "viable:true", "closed:1009:error", "status:false"}));
}

TEST_F(BrisollTest, PingsGoOutAtTheIntervalUntilDisconnectAndPongsArePublished) {
  auto clock = std::make_shared<platform::ManualTimeSource>();
  platform::ScopedTimeSource scoped(clock);
  std::vector<ClientFrame> frames;
  RawPeer peer([&](RawConnection& connection) {
    connection.acceptUpgrade(connection.readRequestHead());
    while (auto frame = connection.readFrame()) {
      frames.push_back(*frame);
      if (frame->opcode == 0x9) connection.send(transporttest::serverFrame(0xA, "ping"));
      if (frame->opcode == 0x8) break;
    }
  });
  run(client->connect(url("ws", "127.0.0.1", peer.port(), "/"), false, std::nullopt));
  clock->advance(10s);  // past the set-up's time limit
  // A later loop takes over: the earlier one ends at its next wake without sending.
  auto earlier = std::async(std::launch::async, [&] { run(client->ping(10), 20s); });
  // Waits until the first loop is asleep on the manual clock, so the second loop surely starts
  // after it.
  ASSERT_TRUE(testsupport::waitUntil([&] { return clock->sleepers() == 1; }));
  auto loop = std::async(std::launch::async, [&] { run(client->ping(10), 20s); });
  ASSERT_TRUE(testsupport::waitUntil([&] { return clock->sleepers() == 2; }));
  // At 9.9 seconds of a 10-second interval no ping is due yet. The check then allows 100 ms of
  // real time for a pong that must not come.
  clock->advance(9900ms);
  EXPECT_FALSE(log.waitFor("pong:ping", 100ms));
  for (int i = 0; i < 2; ++i) {
    // The extra 100 ms reaches the interval. Both loops wake, but only the later one sends a ping.
    clock->advance(100ms);
    if (i == 0) {
      ASSERT_EQ(earlier.wait_for(5s), std::future_status::ready);
    }
    // Three set-up events plus one pong per round, so the log holds 4 events, then 5.
    ASSERT_TRUE(testsupport::waitUntil([&] { return log.events().size() == 4u + static_cast<std::size_t>(i); }));
    // Only the later loop goes back to sleep, which confirms the earlier one has ended.
    ASSERT_TRUE(testsupport::waitUntil([&] { return clock->sleepers() == 1; }));
    clock->advance(9900ms);
  }
  run(client->disconnect(CloseCode::normalClosure));
  // Wakes the loop after the disconnect so it can return.
  clock->advance(10s);
  ASSERT_EQ(loop.wait_for(5s), std::future_status::ready);
  loop.get();
  ASSERT_TRUE(peer.finished());
  // Two pings and a close frame: the earlier loop sent nothing.
  ASSERT_EQ(frames.size(), 3u);
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(frames[i].opcode, 0x9);
    EXPECT_EQ(std::string(frames[i].payload.begin(), frames[i].payload.end()), "ping");
  }
  EXPECT_EQ(frames[2].opcode, 0x8);
  // The end is published after the close frame has gone out, on the client's own queue.
  EXPECT_TRUE(log.waitFor("status:false", 5s));
  EXPECT_EQ(log.events(), (std::vector<std::string>{"status:true", "better:false", "viable:true", "pong:ping", "pong:ping",
                                                    "closed:1000", "status:false"}));
}

TEST_F(BrisollTest, ASetUpThatCannotCompleteIsPublishedAsADisconnectionWithItsError) {
  auto clock = std::make_shared<platform::ManualTimeSource>();
  platform::ScopedTimeSource scoped(clock);
  // Reads the upgrade request and never answers it, so the set-up can only end by its time-out.
  RawPeer silent([&](RawConnection& connection) {
    connection.readRequestHead();
    connection.waitForEnd(5s);
  });
  struct Case {
    const char* what;
    std::string url;
    std::optional<std::vector<std::string>> anchors;
    std::string logged;
  };
  for (const auto& c : {Case{"an unusable URL", "not a url", std::nullopt, "Connection not made - Error: the URL cannot be used"},
                        Case{"a missing anchor", "wss://localhost:1/", std::vector<std::string>{"server", "missing"},
                             "Trust set-up failed - Error: certificateNotFound"},
                        Case{"an upgrade never answered", url("ws", "127.0.0.1", silent.port(), "/"), std::nullopt,
                             "Connection failed with error - Error: Connection timed out"}}) {
    SCOPED_TRACE(c.what);
    client = Brisoll::Brisoll::make(std::nullopt, std::nullopt, std::nullopt);
    ReceiverLog events(*client->receiver());
    // connect runs on another thread so that this thread can move the manual clock forward.
    auto connecting = std::async(std::launch::async, [&] {
      run(client->connect(c.url, true, c.anchors, std::chrono::seconds(5)));
    });
    while (connecting.wait_for(20ms) != std::future_status::ready) clock->advanceToNextDeadline();
    connecting.get();
    EXPECT_TRUE(logs.contains(c.logged));
    // A failed set-up publishes its result first. No "status:true" comes before it.
    EXPECT_EQ(events.events().front(), "closed:1006:error");
    EXPECT_EQ(events.events().at(1), "status:false");
  }
}

// Two clients in one process, each with its own listener queue, take a burst of messages at
// the same time: each publishes its own, once each, in the order they were sent.
TEST_F(BrisollTest, TwoClientsEachDeliverTheirOwnMessagesOnceInOrder) {
  auto node = transporttest::startNodePeer();
  std::vector<std::shared_ptr<Brisoll::Brisoll>> clients;
  std::vector<std::unique_ptr<ReceiverLog>> receiverLogs;
  for (int i = 0; i < 2; ++i) {
    clients.push_back(Brisoll::Brisoll::make(std::nullopt, std::nullopt, std::nullopt));
    receiverLogs.push_back(std::make_unique<ReceiverLog>(*clients.back()->receiver()));
  }
  for (auto& each : clients) run(each->connect(url("ws", "127.0.0.1", node->port(), "/burst"), false, std::nullopt));
  for (const auto& each : receiverLogs) {
    // Waits for the last of the 1,000 messages, with a longer limit than the default.
    ASSERT_TRUE(each->waitFor("text:999", 20s));
    std::vector<std::string> texts;
    for (const auto& event : each->events()) {
      if (event.rfind("text:", 0) == 0) texts.push_back(event.substr(5));
    }
    ASSERT_EQ(texts.size(), 1000u);
    // Exactly 1,000 texts, each equal to its position, proves every message came once and in
    // order.
    for (std::size_t i = 0; i < texts.size(); ++i) ASSERT_EQ(texts[i], std::to_string(i));
  }
  for (auto& each : clients) run(each->disconnect(CloseCode::normalClosure));
}

TEST_F(BrisollTest, ASecondConnectEndsTheFirstConnection) {
  bool firstEnded = false;
  RawPeer first([&](RawConnection& connection) {
    connection.acceptUpgrade(connection.readRequestHead());
    // True when the client closes the first connection on its own.
    firstEnded = connection.waitForEnd(5s);
  });
  auto node = transporttest::startNodePeer();
  run(client->connect(url("ws", "127.0.0.1", first.port(), "/"), false, std::nullopt));
  run(client->connect(url("ws", "127.0.0.1", node->port(), "/echo"), false, std::nullopt));
  ASSERT_TRUE(first.finished());
  EXPECT_TRUE(firstEnded);
  run(client->sendText("second"));
  ASSERT_TRUE(log.waitFor("text:second"));
  // The first connection's end publishes no close or status:false between the two set-ups.
  EXPECT_EQ(log.events(), (std::vector<std::string>{"status:true", "better:false", "viable:true", "status:true", "better:false",
                                                    "viable:true", "text:second"}));
}

// Whatever ends a connection is published after every message received before it: how it
// ended, then that the client is no longer connected.
TEST_F(BrisollTest, TheEndIsPublishedAfterEveryMessageReceivedBeforeIt) {
  struct Case {
    const char* what;
    std::string ending;  // none: the peer ends the stream without a close frame
    std::string closed;
    std::optional<std::uint16_t> sentCode;  // the close code this side sent, for an error
  };
  for (const auto& c : {Case{"a text that is not UTF-8", serverFrame(0x1, "\xff"), "closed:1007:error", 1007},
                        Case{"a close whose reason is not UTF-8", closeFrame(4001, "\xc3\x28"), "closed:1007:error",
                             1007},
                        Case{"a close frame", closeFrame(4001, "bye"), "closed:4001", std::nullopt},
                        Case{"the end of the stream", "", "closed:1006:error", 1006}}) {
    SCOPED_TRACE(c.what);
    std::string burst;
    std::vector<std::string> expected{"status:true"};
    // 200 text frames, m0 to m199, all expected before the ending.
    for (int i = 0; i < 200; ++i) {
      burst += serverFrame(0x1, "m" + std::to_string(i));
      expected.push_back("text:m" + std::to_string(i));
    }
    expected.insert(expected.end(), {c.closed, "status:false"});
    std::optional<ClientFrame> answer;
    RawPeer peer([&](RawConnection& connection) {
      // The burst and the ending are sent together with the upgrade answer, so they may arrive in
      // the same read as the handshake.
      connection.acceptUpgrade(connection.readRequestHead(), burst + c.ending);
      // An empty ending means the peer closes TCP right away, without a close frame.
      if (c.ending.empty()) return connection.close();
      answer = connection.readFrame();
      connection.waitForEnd();
    });
    client = Brisoll::Brisoll::make(std::nullopt, std::nullopt, std::nullopt);
    ReceiverLog events(*client->receiver());
    run(client->connect(url("ws", "127.0.0.1", peer.port(), "/"), false, std::nullopt));
    ASSERT_TRUE(events.waitFor("status:false"));
    ASSERT_TRUE(peer.finished());
    auto seen = events.events();
    std::erase_if(seen, [](const std::string& e) { return e.rfind("better:", 0) == 0 || e.rfind("viable:", 0) == 0; });
    EXPECT_EQ(seen, expected);
    const auto error = events.lastError();
    // An error is present exactly in the cases that list the code this side sent. A clean close
    // frame carries none.
    EXPECT_EQ(error.has_value(), c.sentCode.has_value());
    if (error && c.sentCode) {
      EXPECT_EQ(error->closeCode(), c.sentCode);
      if (c.ending.empty()) {
        // The end of the stream is reported as ENODATA.
        EXPECT_EQ(error->code(), ENODATA);
        EXPECT_NE(error->localizedDescription().find("end of stream"), std::string::npos)
            << error->localizedDescription();
      }
    }
    if (!c.ending.empty()) {
      ASSERT_TRUE(answer.has_value());
      EXPECT_EQ(answer->opcode, 0x8);
      // For the clean close, the client answers with the peer's own 4001.
      EXPECT_EQ(answer->closeCode(), c.sentCode.value_or(4001));
    }
  }
}

// The process's peak resident memory in KiB (VmHWM), for the record of a run.
long peakResidentKiB() {
  // Linux-specific. The VmHWM value is in kB, and std::stol stops at the " kB" unit. Returns -1
  // when the line is absent.
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

// A flood of pings that the peer never reads the answers to holds two pongs at most: one being
// written, which the peer's small receive buffer soon stalls, and one waiting, replaced by the
// answer to each later ping. A million pings in a release build, where the memory they leave is
// measured; a tenth of that in the sanitizer build, which is about twenty times slower at it.
TEST(BrisollPingFlood, AFloodOfPingsHoldsTwoPongsAtMost) {
#ifdef NDEBUG
  constexpr int pings = 1000000;
#else
  constexpr int pings = 100000;
#endif
  constexpr int perWrite = 10000;
  platform::LoggingSystem::setConsoleLevel(platform::LogLevel::warning);
  RawPeer peer(
      [&](RawConnection& connection) {
        connection.acceptUpgrade(connection.readRequestHead());
        std::string batch;
        // One batch holds 10,000 pings with ten-byte payloads. It is sent 100 times in a release
        // build and 10 times otherwise.
        for (int i = 0; i < perWrite; ++i) batch += serverFrame(0x9, "0123456789");
        for (int i = 0; i < pings / perWrite; ++i) connection.send(batch);
        // Sent after every ping, so seeing "done" means the client has read them all.
        connection.send(serverFrame(0x1, "done"));
        connection.waitForEnd(60s);
      },
      4096);
  // Not a fixture test, so it makes its own executor and client.
  platform::SerialExecutor executor("brisoll-flood");
  auto client = Brisoll::Brisoll::make(std::nullopt, std::nullopt, std::nullopt);
  ReceiverLog events(*client->receiver());
  testsupport::runOn(executor.executor(),
                     client->connect(url("ws", "127.0.0.1", peer.port(), "/"), false, std::nullopt));
  // A bound for a hang inside ctest's limit for this test (tests/Brisoll/CMakeLists.txt), not its speed.
  EXPECT_TRUE(events.waitFor("text:done", 840s));
  // Two exactly: the writes did stall, and the waiting pong was replaced from then on.
  EXPECT_EQ(platform::NWConnection::mostPendingPongs(), 2u);
  const long peak = peakResidentKiB();
  // Stored in the gtest report as a property of this test.
  RecordProperty("VmHWM_KiB", std::to_string(peak));
  std::printf("peak resident memory after %d pings: %ld KiB\n", pings, peak);
#if !defined(__SANITIZE_ADDRESS__)
  // The sanitizer keeps freed memory: the figure holds for builds without it only.
  EXPECT_LT(peak, 128 * 1024);
#endif
  // Releasing the client ends the connection, so the peer's wait can finish.
  client.reset();
  EXPECT_TRUE(peer.finished(10s));
  platform::LoggingSystem::setConsoleLevel(platform::LogLevel::trace);
}

// Each operation holds its client from the moment it is called: the caller may let the client
// go before awaiting it.
TEST_F(BrisollTest, AnOperationKeepsItsClientFromTheCall) {
  using Operation = std::function<asio::awaitable<void>(Brisoll::Brisoll&)>;
  // Nothing listens on port 1, so connect fails quickly.
  const std::string refused = url("ws", "127.0.0.1", 1, "/");
  const std::vector<std::pair<const char*, Operation>> operations{
      {"connect", [&](Brisoll::Brisoll& c) { return c.connect(refused, false, std::nullopt); }},
      {"sendText", [](Brisoll::Brisoll& c) { return c.sendText("a"); }},
      {"sendBinary", [](Brisoll::Brisoll& c) { return c.sendBinary({1}); }},
      {"ping", [](Brisoll::Brisoll& c) { return c.ping(0.001); }},
      {"disconnect", [](Brisoll::Brisoll& c) { return c.disconnect(CloseCode::normalClosure); }},
  };
  for (const auto& [name, operation] : operations) {
    SCOPED_TRACE(name);
    auto released = Brisoll::Brisoll::make(std::nullopt, std::nullopt, std::nullopt);
    auto started = operation(*released);
    // The only reference to the client is dropped after the call but before the awaitable runs.
    released.reset();
    // Each operation must complete without throwing, with its client kept alive by the operation
    // alone.
    EXPECT_NO_THROW(run(std::move(started)));
  }
}

}  // namespace
