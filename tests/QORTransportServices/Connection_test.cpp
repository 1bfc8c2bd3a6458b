// A client against a raw socket peer that scripts the server side byte by byte.
#include <QORTransportServices/QORTransportServices.h>

#include <gtest/gtest.h>

#include <QORTransportServices/EventLoopGroup.h>

#include <future>

#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

#include <platform/LogCapture.h>
#include <platform/SerialExecutor.h>
#include <platform/Task.h>

#include "TransportTestAccess.h"
#include "TransportTestSupport.h"
#include "support/TestSupport.h"

namespace {

using namespace QORTransportServices;
using namespace transporttest;
using Client = std::shared_ptr<QORTransportServices::QORTransportServices>;

// Fixture for the connection tests. The scripted peer, the recording delegate, the executor, `run`
// and `errorOf` all come from ClientHarness. Each test builds its clients through makeClient and
// checks what they did, both through the delegate's event list and through the captured log.
class ConnectionTest : public ::testing::Test, protected ClientHarness {
 protected:
  Client makeClient(std::uint16_t port, std::string path = "/", std::int64_t timeout = 5,
                    std::optional<HTTPHeaders> headers = std::nullopt,
                    std::optional<std::vector<HTTPCookie>> cookies = std::nullopt,
                    std::optional<platform::NWProtocolTCP::Options> tcpOptions = std::nullopt) {
    return QORTransportServices::QORTransportServices::make(
        "ws://127.0.0.1:" + std::to_string(port) + path, PeerType::client, std::move(headers), TLSConfiguration{},
        std::nullopt, std::move(tcpOptions), std::move(cookies), HTTPVersion{}, platform::LogLevel::trace, timeout, delegate);
  }


  // Waits 150 ms and then checks that the delegate count is still `events`. This catches a late or
  // duplicate report that arrives after the awaited event.
  void expectQuietAfter(std::size_t events) {
    std::this_thread::sleep_for(150ms);
    EXPECT_EQ(delegate->count(), events) << testing::PrintToString(delegate->events());
  }

  void TearDown() override {
    // Every client is gone: nothing of theirs may be left running.
    EXPECT_TRUE(nothingLeftRunning());
  }

  // Records log lines from every client in the test, so the tests can assert exact trace messages
  // and count how often each appears.
  platform::LogCapture capture;
};

TEST_F(ConnectionTest, UpgradeRequestIsByteExact) {
  std::string recorded;
  // The peer runs on its own thread, so `recorded` can be read only after `peer.finished()` is
  // true. The client's scope closes first so that `waitForEnd` returns.
  RawPeer peer([&](RawConnection& connection) {
    recorded = connection.readRequestHead();
    connection.acceptUpgrade(recorded);
    connection.waitForEnd();
  });
  {
    // The path ends in a slash before the query. The expected request line drops that slash but
    // keeps `%20` encoded. Each cookie is expected to go out as its own `name: value` header line
    // after Host.
    auto client = makeClient(peer.port(), "/gateway/path/?token=a%20b", 5, HTTPHeaders{{"User-Agent", "KorveliOS-test/1.0"}},
                             std::vector<HTTPCookie>{{"first", "1"}, {"second", "2"}});
    run(client->connect());
  }
  ASSERT_TRUE(peer.finished());
  const std::string name = "Sec-WebSocket-Key: ";
  const auto at = recorded.find(name);
  ASSERT_NE(at, std::string::npos);
  // Extracts the random key between `Sec-WebSocket-Key: ` and its CRLF. It is then spliced into
  // the expected request, so the rest of the head can be compared byte for byte.
  const std::string key = recorded.substr(at + name.size(), recorded.find("\r\n", at) - at - name.size());
  // A 16-byte nonce in base64 is 24 characters ending in `==` padding, which is the form the
  // WebSocket handshake requires.
  EXPECT_EQ(key.size(), 24u);
  EXPECT_TRUE(key.ends_with("=="));
  EXPECT_EQ(recorded,
            "GET /gateway/path?token=a%20b HTTP/1.1\r\n"
            "User-Agent: KorveliOS-test/1.0\r\n"
            "Content-Type: text/plain; charset=utf-8\r\n"
            "Host: 127.0.0.1\r\n"
            "first: 1\r\n"
            "second: 2\r\n"
            "Connection: upgrade\r\n"
            "Upgrade: websocket\r\n"
            "Sec-WebSocket-Key: " + key + "\r\n"
            "Sec-WebSocket-Version: 13\r\n"
            "\r\n");
  // The request reaches the log at trace level, without the cookies' values.
  EXPECT_TRUE(capture.contains("HTTPRequestHead GET /gateway/path?token=a%20b HTTP/1.1\\r\\nUser-Agent: KorveliOS-test/1.0"));
  // The wire carries `second: 2`, but the log must not. The log shows the cookie as `first:
  // <redacted>`, so cookie values reach the peer without being traced.
  EXPECT_TRUE(capture.contains("first: <redacted>"));
  EXPECT_FALSE(capture.contains("second: 2"));
}

TEST_F(ConnectionTest, TCPOptionsAreSetOnTheSocketAndNoDelayIsAlwaysOn) {
  struct Case {
    const char* name;
    std::optional<platform::NWProtocolTCP::Options> options;
    const char* traced;
  };
  platform::NWProtocolTCP::Options keepalive;
  keepalive.enableKeepalive = true;
  keepalive.keepaliveIdle = 30;
  keepalive.keepaliveInterval = 5;
  keepalive.keepaliveCount = 3;
  platform::NWProtocolTCP::Options corked;
  corked.noDelay = true;
  corked.noPush = true;
  // Each case pairs the options given to makeClient with the single trace line that describes what
  // was set on the socket. With no options, every flag is expected as 0 and no keep-alive timings
  // appear.
  const std::vector<Case> cases{
      {"none", std::nullopt, "Setting TCP options: TCP_NODELAY=0 TCP_CORK=0 SO_KEEPALIVE=0"},
      {"keep-alive", keepalive,
       "Setting TCP options: TCP_NODELAY=0 TCP_CORK=0 SO_KEEPALIVE=1 TCP_KEEPIDLE=30 TCP_KEEPINTVL=5 TCP_KEEPCNT=3"},
      {"no delay, no push", corked, "Setting TCP options: TCP_NODELAY=1 TCP_CORK=1 SO_KEEPALIVE=0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The log is cleared per case so that each `count(...) == 1` sees only this client's connect.
    capture.clear();
    RawPeer peer([&](RawConnection& connection) {
      connection.acceptUpgrade(connection.readRequestHead());
      connection.waitForEnd();
    });
    auto client = makeClient(peer.port(), "/", 5, std::nullopt, std::nullopt, c.options);
    run(client->connect());
    EXPECT_EQ(capture.count(c.traced), 1u) << testing::PrintToString(capture.messages());
    EXPECT_EQ(capture.count("HTTP Channel Active Status: [TCP, WebSocket]"), 1u);
    // The client is released before `peer.finished()` because the peer blocks in `waitForEnd`
    // until the socket closes.
    client.reset();
    ASSERT_TRUE(peer.finished());
  }
}

TEST_F(ConnectionTest, FramesRightBehindTheAnswerAreDelivered) {
  RawPeer peer([](RawConnection& connection) {
    // Both data frames travel in the same write as the 101 answer. The client must therefore keep
    // the bytes it read past the response head and decode them as frames.
    connection.acceptUpgrade(connection.readRequestHead(), serverFrame(0x1, "early") + serverFrame(0x2, "\x01\x02"));
    connection.waitForEnd();
  });
  auto client = makeClient(peer.port());
  run(client->connect());
  ASSERT_TRUE(delegate->waitForCount(3));
  EXPECT_EQ(delegate->events(), (std::vector<std::string>{"connection:true", "text:early", "binary:2"}));
  // The delegate is never entered by two calls at once, and every call arrives on one thread.
  EXPECT_EQ(delegate->mostConcurrentCalls(), 1);
  EXPECT_EQ(delegate->callingThreads(), 1u);
  // An accepted upgrade is logged in this order.
  const auto messages = capture.messages("qor-transport-services");
  // Only the prefixes are kept, so the comparison checks the order of the three upgrade messages
  // and not their variable tails.
  std::vector<std::string> upgradeLines;
  for (const auto& message : messages) {
    for (const char* prefix : {"Client Upgraders Completion Handler ", "HTTPInitialRequestHandler removed: ",
                               "HTTPResponseHead on Upgrade "}) {
      if (message.starts_with(prefix)) upgradeLines.emplace_back(prefix);
    }
  }
  EXPECT_EQ(upgradeLines, (std::vector<std::string>{"Client Upgraders Completion Handler ",
                                                    "HTTPInitialRequestHandler removed: ",
                                                    "HTTPResponseHead on Upgrade "}));
  EXPECT_TRUE(capture.contains("HTTPResponseHead on Upgrade HTTP/1.1 101 Switching Protocols"));
}

TEST_F(ConnectionTest, DisconnectClosesWithNormalClosureOnceAndEndsTheLoop) {
  // Runs once with a peer that echoes the close and once with one that ignores it. In both cases
  // the disconnect must finish within 2.5 s.
  for (const bool peerAnswers : {true, false}) {
    SCOPED_TRACE(peerAnswers ? "the peer answers the close" : "the peer stays silent");
    auto events = std::make_shared<RecordingDelegate>();
    // A fresh delegate per pass keeps the event list per pass. The fixture's delegate is replaced
    // as well, so makeClient hands this one to the client.
    delegate = events;
    std::optional<ClientFrame> received;
    bool more = false;
    RawPeer peer([&](RawConnection& connection) {
      connection.acceptUpgrade(connection.readRequestHead());
      received = connection.readFrame();
      if (peerAnswers) connection.send(closeFrame(1000));
      // Waits up to 1.5 s for a second frame. If one arrives, the client sent more than one close
      // frame.
      more = connection.readFrame(1500ms).has_value();
      connection.waitForEnd();
    });
    auto client = makeClient(peer.port());
    run(client->connect());
    ASSERT_TRUE(events->waitForEvent("connection:true"));
    const auto started = std::chrono::steady_clock::now();
    // With the silent peer, the client ends the close handshake on its own without hearing back.
    // The 2.5 s bound above measures that.
    run(client->disconnect());
    EXPECT_LT(std::chrono::steady_clock::now() - started, 2500ms);
    // The loop's thread is joined by the disconnect itself.
    EXPECT_EQ(TransportTestAccess::liveLoopThreads(), 0u);
    EXPECT_EQ(events->events(), (std::vector<std::string>{"connection:true", "closedAbnormally:1000:true"}));
    EXPECT_EQ(events->reasons(), std::vector<std::string>{"The WebSocket performed a noraml closure"});
    // After a completed disconnect, both a second disconnect and a send fail with socketIsNil
    // rather than doing anything.
    EXPECT_EQ(errorOf(client->disconnect()), QORTSRawErrors::socketIsNil);
    EXPECT_EQ(errorOf(client->sendText("late")), QORTSRawErrors::socketIsNil);
    ASSERT_TRUE(peer.finished());
    ASSERT_TRUE(received.has_value());
    EXPECT_EQ(received->opcode, 0x8);
    EXPECT_TRUE(received->fin);
    EXPECT_TRUE(received->masked);
    EXPECT_EQ(received->closeCode(), 1000);
    EXPECT_FALSE(more) << "exactly one close frame";
  }
  // Counted over both passes, so each disconnect must have logged at least once.
  EXPECT_GE(capture.count("Performed Socket Disconnect"), 2u);
  EXPECT_TRUE(capture.contains("Debugging WebSocketErrorCode: normalClosure"));
}

TEST_F(ConnectionTest, APeerCloseIsAnsweredAndReportedWithThePeersCode) {
  struct Case {
    const char* name;
    std::string frame;
    std::uint16_t reply;
    std::string reported;
  };
  // `reply` is the code the client sends back; `reported` is what the delegate sees. A close with
  // no code or a one-byte body is reported as 1005. The one-byte body and the reserved 1006 are
  // answered with 1002. A reason that is not UTF-8 is reported with its 1000 but answered with
  // 1007.
  const std::vector<Case> cases{
      {"going away with a reason", closeFrame(1001, "bye"), 1001, "closedAbnormally:1001:true"},
      {"no code", serverFrame(0x8, ""), 1000, "closedAbnormally:1005:true"},
      {"a one-byte payload", serverFrame(0x8, "\x03"), 1002, "closedAbnormally:1005:true"},
      {"the reserved code 1006", closeFrame(1006), 1002, "closedAbnormally:1006:true"},
      {"a private code", closeFrame(4000), 4000, "closedAbnormally:4000:true"},
      {"a reason that is not UTF-8", closeFrame(1000, "\xFF"), 1007, "closedAbnormally:1000:true"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    delegate = std::make_shared<RecordingDelegate>();
    std::optional<ClientFrame> reply;
    RawPeer peer([&](RawConnection& connection) {
      connection.acceptUpgrade(connection.readRequestHead(), c.frame);
      // Reads the client's answering close and then drops the connection, so the client sees its
      // close handshake finish.
      reply = connection.readFrame();
      connection.close();
    });
    auto client = makeClient(peer.port());
    run(client->connect());
    ASSERT_TRUE(delegate->waitForEvent(c.reported));
    ASSERT_TRUE(peer.finished());
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->opcode, 0x8);
    EXPECT_EQ(reply->closeCode(), c.reply);
    // Exactly two events must arrive: `connection:true` and the closure report. The answering
    // close and the dropped socket add nothing more.
    expectQuietAfter(2);
    // Once the peer has closed, a send fails with connectionClosed, unlike the socketIsNil
    // returned after a local disconnect.
    EXPECT_EQ(errorOf(client->sendText("late")), QORTSRawErrors::connectionClosed);
    run(client->disconnect());  // drops the closed connection, reports nothing more
    EXPECT_EQ(delegate->count(), 2u);
  }
  EXPECT_TRUE(capture.contains("Server sent close instructions"));
}

TEST_F(ConnectionTest, ProtocolFaultsCloseWithTheirCodeAfterTheFramesBeforeThem) {
  struct Case {
    const char* name;
    std::string bytes;
    std::uint16_t code;
  };
  // A binary frame header with the 64-bit length form, announcing a length just over 1 MiB. Only
  // the header is sent, so the client has to refuse it from the header alone.
  const std::string tooLarge = std::string("\x82\x7F\x00\x00\x00\x00\x00\x10\x00\x01", 10);
  const std::vector<Case> cases{
      {"masked frame", std::string("\x81\x81\x01\x02\x03\x04", 6) + "x", 1002},
      {"reserved opcode", std::string("\x83\x00", 2), 1002},
      {"continuation without a message", serverFrame(0x0, "x"), 1002},
      {"fragmented ping", serverFrame(0x9, "x", false), 1002},
      {"message over 1 MiB", tooLarge, 1009},
      {"text that is not UTF-8", serverFrame(0x1, "\xC3\x28"), 1007},
      {"delegate failure", serverFrame(0x1, "refuse") + serverFrame(0x1, "after"), 1002},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    delegate = std::make_shared<RecordingDelegate>();
    // Set in every case, but only the delegate-failure case sends the text `refuse`. A failing
    // delegate call must close with 1002, and the following `after` frame must not be delivered.
    delegate->failOnText = "refuse";
    std::optional<ClientFrame> reply;
    RawPeer peer([&](RawConnection& connection) {
      // Every case first sends a valid `before` text. The fault must be reported only after that
      // earlier frame has been delivered.
      connection.acceptUpgrade(connection.readRequestHead(), serverFrame(0x1, "before") + c.bytes);
      reply = connection.readFrame();
      // Echoes the client's own close code, or 1000 if no frame came, so that the client's close
      // handshake completes.
      connection.send(closeFrame(reply ? reply->closeCode() : 1000));
      connection.close();
    });
    auto client = makeClient(peer.port());
    run(client->connect());
    const std::string reported = "closedAbnormally:" + std::to_string(c.code) + ":true";
    ASSERT_TRUE(delegate->waitForEvent(reported)) << testing::PrintToString(delegate->events());
    ASSERT_TRUE(peer.finished());
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->closeCode(), c.code);
    auto events = delegate->events();
    ASSERT_GE(events.size(), 3u);
    EXPECT_EQ(events[0], "connection:true");
    EXPECT_EQ(events[1], "text:before");
    EXPECT_EQ(events.back(), reported);
    // Nothing may follow the closure report, whatever number of events came before it.
    expectQuietAfter(events.size());
  }
}

TEST_F(ConnectionTest, ADroppedConnectionIsReportedOnceAsAnError) {
  // The peer accepts the upgrade and then drops TCP without a close frame.
  RawPeer peer([](RawConnection& connection) {
    connection.acceptUpgrade(connection.readRequestHead());
    connection.close();
  });
  auto client = makeClient(peer.port());
  run(client->connect());
  ASSERT_TRUE(delegate->waitForCount(3));
  // A dropped connection brings `connection:false` and then a single closedWithError with 1006. It
  // is reported as an error rather than as a closure.
  EXPECT_EQ(delegate->events(),
            (std::vector<std::string>{"connection:true", "connection:false", "closedWithError:1006:false"}));
  ASSERT_EQ(delegate->reasons().size(), 1u);
  EXPECT_FALSE(delegate->reasons()[0].empty());
  expectQuietAfter(3);
  EXPECT_EQ(errorOf(client->sendText("late")), QORTSRawErrors::connectionClosed);
  run(client->disconnect());
  EXPECT_EQ(delegate->count(), 3u);
}

TEST_F(ConnectionTest, RefusedUpgradesAreThrownAndToldToNoOne) {
  struct Case {
    const char* name;
    std::string answer;
    std::vector<std::string> logged;
  };
  // Covers four failures: a non-101 status, a 101 whose accept value does not match the key, an
  // empty answer, and bytes that are not HTTP. All four must surface as upgradeRefused, and each
  // has its own expected log lines.
  const std::vector<Case> cases{
      {"404", "HTTP/1.1 404 Not Found\r\nContent-Length: 9\r\n\r\nNot Found",
       {"HTTPInitialRequest Received status: HTTP/1.1 404 Not Found",
        "HTTPInitialRequest Received: 'Not Found' back from the server.", "Closing HTTPInitialRequest channel."}},
      {"wrong accept value",
       "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
       "Sec-WebSocket-Accept: AAAAAAAAAAAAAAAAAAAAAAAAAAA=\r\n\r\n",
       {"Error Caught in HTTPInitialRequestHandler: the answer's accept value does not match the request key"}},
      {"closed without an answer", "", {"Error Caught in HTTPInitialRequestHandler: "}},
      {"not HTTP", "SSH-2.0-OpenSSH_9.2\r\n", {"Error Caught in HTTPInitialRequestHandler: "}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    capture.clear();
    RawPeer peer([&](RawConnection& connection) {
      connection.readRequestHead();
      connection.send(c.answer);
      connection.close();
    });
    auto client = makeClient(peer.port());
    EXPECT_EQ(errorOf(client->connect()), QORTSRawErrors::upgradeRefused);
    for (const auto& line : c.logged) EXPECT_TRUE(capture.contains(line)) << line;
    // A refused connect must leave no event-loop thread behind.
    EXPECT_EQ(TransportTestAccess::liveLoopThreads(), 0u);
  }
  // Checked once after all cases on the shared delegate, so no refused upgrade may call the
  // delegate at all.
  EXPECT_EQ(delegate->count(), 0u);
}

TEST_F(ConnectionTest, ASilentServerTimesOutWithinTheDeadline) {
  RawPeer peer([](RawConnection& connection) {
    connection.readRequestHead();
    // The peer reads the request and then stays silent for up to 5 s, well past the client's
    // one-second deadline.
    connection.waitForEnd(5s);
  });
  auto client = makeClient(peer.port(), "/", 1);
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(errorOf(client->connect()), QORTSRawErrors::connectionTimedOut);
  const auto took = std::chrono::steady_clock::now() - started;
  // The timeout must not fire early (below 900 ms) or hang much past the deadline (2.5 s).
  EXPECT_GE(took, 900ms);
  EXPECT_LT(took, 2500ms);
  EXPECT_EQ(delegate->count(), 0u);
}

TEST_F(ConnectionTest, SendsGoOutAsMaskedFinalFrames) {
  std::vector<ClientFrame> frames;
  RawPeer peer([&](RawConnection& connection) {
    connection.acceptUpgrade(connection.readRequestHead());
    // Reads exactly the six frames sent below. The client's scope ends afterwards, which ends
    // `waitForEnd`.
    for (int i = 0; i < 6; ++i) {
      if (auto frame = connection.readFrame()) frames.push_back(std::move(*frame));
    }
    connection.waitForEnd();
  });
  {
    auto client = makeClient(peer.port());
    run(client->connect());
    run(client->sendText("abc"));
    run(client->sendText(""));
    run(client->sendBinary({1, 2, 3}));
    run(client->sendPing({}));
    run(client->sendPong({'x', 'y', 'z'}));
    // A 125-byte ping is the largest payload a control frame may carry.
    run(client->sendPing(Bytes(125, 7)));
  }
  ASSERT_TRUE(peer.finished());
  struct Expected {
    std::uint8_t opcode;
    Bytes payload;
  };
  const std::vector<Expected> expected{{0x1, {'a', 'b', 'c'}}, {0x1, {}},           {0x2, {1, 2, 3}},
                                       {0x9, {}},              {0xA, {'x', 'y', 'z'}}, {0x9, Bytes(125, 7)}};
  ASSERT_EQ(frames.size(), expected.size());
  for (std::size_t i = 0; i < frames.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_TRUE(frames[i].fin);
    EXPECT_TRUE(frames[i].masked);
    EXPECT_EQ(frames[i].opcode, expected[i].opcode);
    EXPECT_EQ(frames[i].payload, expected[i].payload);
    // Each frame's masking key avoids the byte 255, the same rule the codec tests check on
    // MaskingKeySource.
    for (auto byte : frames[i].key) EXPECT_NE(byte, 255);
  }
}

TEST_F(ConnectionTest, AGroupRunsTheConnectionOnItsOwnersLoopWithNoThreadOfItsOwn) {
  std::vector<ClientFrame> frames;
  RawPeer peer([&](RawConnection& connection) {
    connection.acceptUpgrade(connection.readRequestHead(), serverFrame(0x1, "hello") + serverFrame(0x9, "p"));
    for (int i = 0; i < 4; ++i) {
      if (auto frame = connection.readFrame()) frames.push_back(std::move(*frame));
    }
    connection.waitForEnd();
  });
  {
    // Built on a group made over the harness executor's context. The connection then runs there,
    // and no loop thread of its own may exist.
    auto client = QORTransportServices::QORTransportServices::make(
        "ws://127.0.0.1:" + std::to_string(peer.port()), PeerType::client, std::nullopt, TLSConfiguration{},
        std::nullopt, std::nullopt, std::nullopt, HTTPVersion{}, platform::LogLevel::trace, 5, delegate,
        EventLoopGroup::over(executor.context()));
    run(client->connect());
    EXPECT_EQ(TransportTestAccess::liveLoopThreads(), 0u);
    // Three events are `connection:true`, the text and the ping. Waiting for them ensures the
    // automatic pong is written before the three sends below.
    ASSERT_TRUE(delegate->waitForCount(3));
    // Sends started together: the first goes out directly, the others queue behind it, in order.
    run([](Client c, platform::SerialExecutor& on) -> asio::awaitable<void> {
      const platform::Logger logger("test");
      platform::startTask(on.executor(), c->sendText("one"), logger);
      platform::startTask(on.executor(), c->sendText("two"), logger);
      // Tasks start behind the running one: let them start before the third send.
      co_await asio::post(on.executor(), asio::use_awaitable);
      co_await c->sendText("three");
    }(client, executor));
  }
  ASSERT_TRUE(peer.finished());
  EXPECT_EQ(delegate->events(), (std::vector<std::string>{"connection:true", "text:hello", "ping:0"}));
  EXPECT_EQ(delegate->callingThreads(), 1u);
  ASSERT_EQ(frames.size(), 4u);
  // The first frame the peer reads is the client's automatic pong to the server's ping. The three
  // texts follow in the order they were started.
  EXPECT_EQ(frames[0].opcode, 0xA);
  EXPECT_EQ(frames[1].payload, (Bytes{'o', 'n', 'e'}));
  EXPECT_EQ(frames[2].payload, (Bytes{'t', 'w', 'o'}));
  EXPECT_EQ(frames[3].payload, (Bytes{'t', 'h', 'r', 'e', 'e'}));
}

TEST_F(ConnectionTest, APingIsAnsweredWithAPongCarryingItsPayload) {
  std::optional<ClientFrame> pong;
  RawPeer peer([&](RawConnection& connection) {
    // An unsolicited pong after the ping must be delivered to the delegate and not answered.
    connection.acceptUpgrade(connection.readRequestHead(), serverFrame(0x9, "abc") + serverFrame(0xA, "ignored"));
    pong = connection.readFrame();
    connection.waitForEnd();
  });
  {
    auto client = makeClient(peer.port());
    run(client->connect());
    ASSERT_TRUE(delegate->waitForCount(3));
  }
  ASSERT_TRUE(peer.finished());
  ASSERT_TRUE(pong.has_value());
  EXPECT_EQ(pong->opcode, 0xA);
  EXPECT_TRUE(pong->masked);
  EXPECT_EQ(pong->payload, (Bytes{'a', 'b', 'c'}));
  EXPECT_EQ(delegate->events(), (std::vector<std::string>{"connection:true", "ping:0", "pong:0"}));
}

TEST_F(ConnectionTest, ReleasingAnOpenClientClosesAtOnceAndLeavesNothingRunning) {
  std::optional<ClientFrame> after;
  bool ended = false;
  RawPeer peer([&](RawConnection& connection) {
    connection.acceptUpgrade(connection.readRequestHead());
    // Waits up to 3 s for a frame. A release must send nothing, so `after` is expected to stay
    // empty.
    after = connection.readFrame(3s);
    // `ended` holds if the socket closed within 100 ms of the read, or if no frame came at all.
    ended = connection.waitForEnd(100ms) || !after;
  });
  auto client = makeClient(peer.port());
  run(client->connect());
  ASSERT_TRUE(delegate->waitForEvent("connection:true"));
  const auto started = std::chrono::steady_clock::now();
  client.reset();
  // Releasing the last reference must return at once and not wait for a close handshake.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 500ms);
  // The delegate's "connection" call may still be returning on the loop's thread when the event
  // is seen here: the release does not wait for a delegate call (it could be the one releasing),
  // and the loop ends as soon as that call returns.
  EXPECT_TRUE(testsupport::waitUntil([] { return TransportTestAccess::liveLoopThreads() == 0; }, 2s));
  EXPECT_TRUE(testsupport::waitUntil([] { return TransportTestAccess::liveCores() == 0; }, 2s));
  ASSERT_TRUE(peer.finished());
  EXPECT_FALSE(after.has_value()) << "no close handshake on release";
  EXPECT_TRUE(ended);
  // Only `connection:true` was reported; releasing reports no closure.
  expectQuietAfter(1);
}

TEST_F(ConnectionTest, ReleasingAClientWhileItConnectsEndsTheAttempt) {
  RawPeer peer([](RawConnection& connection) {
    connection.readRequestHead();
    connection.waitForEnd(5s);
  });
  auto client = makeClient(peer.port());
  std::promise<std::exception_ptr> outcome;
  // Runs the connect on the harness executor so that the test thread can release the client while
  // the upgrade is still pending.
  asio::co_spawn(executor.executor(), client->connect(),
                 [&outcome](std::exception_ptr error) { outcome.set_value(error); });
  // The request head in the log shows the upgrade is in flight before the client is released.
  ASSERT_TRUE(testsupport::waitUntil([&] { return capture.contains("HTTPRequestHead "); }));
  const auto started = std::chrono::steady_clock::now();
  client.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 500ms);
  auto future = outcome.get_future();
  // The pending connect must end, within 3 s, with connectionClosed rather than any other error.
  ASSERT_EQ(future.wait_for(3s), std::future_status::ready);
  try {
    std::rethrow_exception(future.get());
  } catch (const QORTSError& error) {
    EXPECT_EQ(error.code(), QORTSRawErrors::connectionClosed);
  } catch (...) {
    ADD_FAILURE() << "another error";
  }
  EXPECT_EQ(delegate->count(), 0u);
  ASSERT_TRUE(peer.finished());
}

TEST_F(ConnectionTest, ADelegateMayDisconnectFromInsideItsOwnCall) {
  RawPeer peer([](RawConnection& connection) {
    connection.acceptUpgrade(connection.readRequestHead(), serverFrame(0x1, "bye"));
    if (auto frame = connection.readFrame()) connection.send(closeFrame(frame->closeCode()));
    connection.waitForEnd();
  });
  auto client = makeClient(peer.port());
  // A weak reference keeps the delegate's handler from holding the client alive. It also lets the
  // handler skip the disconnect if the client is already gone.
  std::weak_ptr<QORTransportServices::QORTransportServices> weak = client;
  // When the text `bye` arrives, the handler awaits disconnect from inside the delegate call
  // itself. The peer answers with the same close code, giving one closure report with 1000.
  delegate->onFrame = [weak](const SocketFrameType& frame) -> asio::awaitable<void> {
    if (frame.kind() != SocketFrameType::Kind::text) co_return;
    if (auto locked = weak.lock()) co_await locked->disconnect();
  };
  run(client->connect());
  ASSERT_TRUE(delegate->waitForEvent("closedAbnormally:1000:true"));
  ASSERT_TRUE(peer.finished());
  client.reset();
  EXPECT_EQ(delegate->events(), (std::vector<std::string>{"connection:true", "text:bye", "closedAbnormally:1000:true"}));
}

// As the kit's wrapper does: the delegate moves to its own executor and there lets the
// client go while the client is still reporting its closure.
TEST_F(ConnectionTest, TheDelegateMayReleaseTheClientInsideItsClosureReport) {
  RawPeer peer([](RawConnection& connection) {
    connection.acceptUpgrade(connection.readRequestHead(), closeFrame(1000));
    connection.readFrame();
    connection.close();
  });
  auto client = makeClient(peer.port());
  // A second owning reference, shared with the closure handler. After the test's own reset below,
  // the handler's reset drops the last owner.
  auto holder = std::make_shared<Client>(client);
  auto& actor = executor;
  // The handler hops onto the harness executor and resets the held client there. The release
  // therefore happens on another executor while the client is still inside its closure report.
  delegate->onClosure = [holder, &actor]() -> asio::awaitable<void> {
    auto release = [](std::shared_ptr<Client> held) -> asio::awaitable<void> {
      held->reset();
      co_return;
    };
    const auto target = actor.executor();
    auto work = release(holder);
    auto hopped = platform::hop(target, std::move(work));
    co_await std::move(hopped);
  };
  run(client->connect());
  client.reset();
  ASSERT_TRUE(delegate->waitForEvent("closedAbnormally:1000:true"));
  // The loop thread must still end even though the client was released from within its own report.
  EXPECT_TRUE(testsupport::waitUntil([] { return TransportTestAccess::liveLoopThreads() == 0; }, 3s));
  ASSERT_TRUE(peer.finished());
}

}  // namespace
