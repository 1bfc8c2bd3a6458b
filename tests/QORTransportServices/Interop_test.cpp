// The client against two third-party WebSocket servers started by the tests: node "ws" and
// python "websockets"; and "wss" against the node server with a self-signed certificate.
#include <QORTransportServices/QORTransportServices.h>

#include <gtest/gtest.h>

#include <platform/LogCapture.h>
#include <platform/SerialExecutor.h>

#include "TransportTestAccess.h"
#include "TransportTestSupport.h"
#include "support/TestSupport.h"

namespace {

using namespace QORTransportServices;
using namespace transporttest;
using Client = std::shared_ptr<QORTransportServices::QORTransportServices>;

enum class Server { node, python };

// gtest prints the parameter through this overload in failure messages, naming the server rather
// than the enum's number.
void PrintTo(Server server, std::ostream* out) { *out << (server == Server::node ? "node ws" : "python websockets"); }

// Gives each instantiated test its readable suffix.
std::string nameOf(const testing::TestParamInfo<Server>& info) {
  return info.param == Server::node ? "NodeWs" : "PythonWebsockets";
}

// Each test gets a fresh peer process for its parameter, and TearDown requires nothingLeftRunning
// once the test body is done.
class InteropTest : public ::testing::TestWithParam<Server>, protected ClientHarness {
 protected:
  void SetUp() override { peer_ = GetParam() == Server::node ? startNodePeer() : startPythonPeer(); }

  void TearDown() override {
    EXPECT_TRUE(nothingLeftRunning());
  }

  // The path selects which scripted behaviour of the peer the client meets. The timeout is passed
  // to make unchanged, and the shared delegate records every event.
  Client makeClient(const std::string& path, std::int64_t timeout = 5) {
    return QORTransportServices::QORTransportServices::make(
        "ws://127.0.0.1:" + std::to_string(peer_->port()) + path, PeerType::client,
        HTTPHeaders{{"User-Agent", "KorveliOS-test/1.0"}}, TLSConfiguration{}, std::nullopt, std::nullopt,
        std::nullopt, HTTPVersion{}, platform::LogLevel::debug, timeout, delegate);
  }


  std::unique_ptr<PeerProcess> peer_;
};

TEST_P(InteropTest, EchoesTextAndBinaryOfEverySize) {
  auto client = makeClient("/echo");
  run(client->connect());
  // The first recorded event is connection:true, so after n echoes the delegate must hold n + 1
  // events.
  std::size_t expected = 1;  // connection:true
  // The sizes straddle the frame length forms: up to 125 fits the first length byte, 126 to 65535
  // take the 16-bit extension, and 65536 needs the 64-bit one.
  for (const std::size_t size : {0u, 125u, 126u, 65535u, 65536u}) {
    for (const bool binary : {false, true}) {
      SCOPED_TRACE(std::to_string(size) + (binary ? " binary" : " text"));
      std::string text(size, 'x');
      // The letter pattern shifts with size so that a misplaced byte shows up; for example, at
      // size 126, index 0 gives 'a' + 22, which is 'w'.
      for (std::size_t i = 0; i < size; ++i) text[i] = static_cast<char>('a' + (i * 7 + size) % 26);
      if (binary) {
        run(client->sendBinary(Bytes(text.begin(), text.end())));
      } else {
        run(client->sendText(text));
      }
      ++expected;
      ASSERT_TRUE(delegate->waitForCount(expected));
      const auto echoed = delegate->frames().back();
      EXPECT_EQ(echoed, binary ? SocketFrameType::binary(Bytes(text.begin(), text.end())) : SocketFrameType::text(text));
    }
  }
  run(client->disconnect());
  // The client's own disconnect is reported with code 1000 through closedAbnormally.
  EXPECT_EQ(delegate->events().back(), "closedAbnormally:1000:true");
  // The delegate was never entered by two calls at once during the whole exchange.
  EXPECT_EQ(delegate->mostConcurrentCalls(), 1);
}

TEST_P(InteropTest, AServerPingIsAnsweredWithItsPayload) {
  auto client = makeClient("/ping");
  run(client->connect());
  // The server answers our pong with "pong:<payload it received>".
  ASSERT_TRUE(delegate->waitForEvent("text:pong:ping-payload"));
  EXPECT_EQ(delegate->events(), (std::vector<std::string>{"connection:true", "ping:0", "text:pong:ping-payload"}));
}

TEST_P(InteropTest, AServerCloseIsReportedWithItsCode) {
  auto client = makeClient("/close1001");
  run(client->connect());
  ASSERT_TRUE(delegate->waitForEvent("closedAbnormally:1001:true"));
  // The pause gives any duplicate report time to arrive, so the exact list proves the close was
  // reported once.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(delegate->events(), (std::vector<std::string>{"connection:true", "closedAbnormally:1001:true"}));
}

TEST_P(InteropTest, ATcpDropIsReportedOnce) {
  auto client = makeClient("/drop");
  run(client->connect());
  ASSERT_TRUE(delegate->waitForEvent("closedWithError:1006:false"));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(delegate->events(),
            (std::vector<std::string>{"connection:true", "connection:false", "closedWithError:1006:false"}));
}

TEST_P(InteropTest, RefusedAndUnansweredUpgradesFailWithinTheDeadline) {
  {
    // With a timeout of 1, the silent peer must time out in under 2.5 seconds; the refusing peer
    // fails with upgradeRefused instead.
    auto client = makeClient("/refuse", 1);
    EXPECT_EQ(errorOf(client->connect()), QORTSRawErrors::upgradeRefused);
  }
  {
    auto client = makeClient("/silent", 1);
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(errorOf(client->connect()), QORTSRawErrors::connectionTimedOut);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 2500ms);
  }
  EXPECT_EQ(delegate->count(), 0u);
}

TEST_P(InteropTest, AFragmentedMessageArrivesWhole) {
  auto client = makeClient("/fragmented");
  run(client->connect());
  ASSERT_TRUE(delegate->waitForEvent("text:Hello, fragmented world"));
  const auto events = delegate->events();
  // The fragments reach the delegate as a single text event.
  EXPECT_EQ(std::count_if(events.begin(), events.end(), [](const auto& e) { return e.starts_with("text:"); }), 1);
}

TEST_P(InteropTest, BackPressureKeepsEveryFrameInOrderWithinTheWatermark) {
  // Each frame holds the delegate for at least 300 microseconds, so frames queue behind it.
  delegate->frameDelay = 300us;
  auto client = makeClient("/burst");
  run(client->connect());
  // The 1001 events are the connection report plus the 1000 numbered texts, so frames[i] holds
  // text i - 1.
  ASSERT_TRUE(delegate->waitForCount(1001, 20s));
  const auto frames = delegate->frames();
  ASSERT_EQ(frames.size(), 1001u);
  for (std::size_t i = 1; i < frames.size(); ++i) {
    ASSERT_EQ(frames[i], SocketFrameType::text(std::to_string(i - 1)));
  }
  // The peak must show both that frames did wait and that reading was held back before the queue
  // grew past 10.
  const std::size_t peak = TransportTestAccess::inboundPeak(*client);
  EXPECT_LE(peak, 10u) << "the high watermark";
  EXPECT_GE(peak, 2u) << "the slow consumer let frames queue";
}

INSTANTIATE_TEST_SUITE_P(Servers, InteropTest, ::testing::Values(Server::node, Server::python), nameOf);

class SecureInteropTest : public ::testing::Test, protected ClientHarness {
 protected:
  void TearDown() override {
    EXPECT_TRUE(nothingLeftRunning());
  }

  // This is declared before peer so that the certificate files exist when the peer's initializer
  // starts the node server with them.
  SelfSignedCertificate certificate;
  std::unique_ptr<PeerProcess> peer = startNodePeer(&certificate.certificate, &certificate.key);
  platform::LogCapture capture;
};

TEST_F(SecureInteropTest, SelfSignedCertificatesAreTrustedOnlyAsRootsAndForTheirHost) {
  TLSConfiguration rootFile;  // as the kit sets it up for a certificate path
  rootFile.certificateVerification = CertificateVerification::noHostnameVerification;
  rootFile.trustRoots = TrustRoots::file(certificate.certificate.string());
  TLSConfiguration anyCertificate;
  anyCertificate.certificateVerification = CertificateVerification::none;
  // Only the minimum version differs from rootFile, and this case must still connect.
  TLSConfiguration oldVersion = rootFile;
  oldVersion.minimumTLSVersion = TLSVersion::tlsv1;

  struct Case {
    const char* name;
    std::string host;
    TLSConfiguration tls;
    bool connects;
    const char* logged;
  };
  const std::vector<Case> cases{
      {"default settings", "localhost", TLSConfiguration{}, false, "Trust failed: "},
      {"the certificate as root", "localhost", rootFile, true, nullptr},
      {"the certificate as root, wrong host name", "127.0.0.1", rootFile, false, "Trust failed: "},
      {"verification off", "127.0.0.1", anyCertificate, true, "TLS certificate verification is off"},
      {"TLS 1.0 asked for", "localhost", oldVersion, true, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    capture.clear();
    // A fresh delegate for each case keeps one case's events out of the next case's counts.
    delegate = std::make_shared<RecordingDelegate>();
    auto client = QORTransportServices::QORTransportServices::make(
        "wss://" + c.host + ":" + std::to_string(peer->port()) + "/echo", PeerType::client, std::nullopt, c.tls,
        std::nullopt, std::nullopt, std::nullopt, std::nullopt, platform::LogLevel::info, 5, delegate);
    if (c.connects) {
      run(client->connect());
      run(client->sendText("over TLS"));
      EXPECT_TRUE(delegate->waitForEvent("text:over TLS"));
      run(client->disconnect());
    } else {
      // A refused handshake makes connect throw and reports nothing to the delegate.
      EXPECT_ANY_THROW(run(client->connect()));
      EXPECT_EQ(delegate->count(), 0u);
    }
    if (c.logged) {
      const auto entries = capture.entries("qor-transport-services");
      const bool found = std::any_of(entries.begin(), entries.end(),
                                     [&](const auto& e) { return e.message.starts_with(c.logged); });
      EXPECT_TRUE(found) << c.logged;
    }
  }
}

TEST_F(SecureInteropTest, TrustFailuresAreLoggedAsCritical) {
  auto client = QORTransportServices::QORTransportServices::make(
      "wss://localhost:" + std::to_string(peer->port()) + "/echo", PeerType::client, std::nullopt, TLSConfiguration{},
      std::nullopt, std::nullopt, std::nullopt, std::nullopt, platform::LogLevel::info, 5, std::make_shared<RecordingDelegate>());
  EXPECT_ANY_THROW(run(client->connect()));
  const auto entries = capture.entries("qor-transport-services");
  const auto trust = std::find_if(entries.begin(), entries.end(),
                                  [](const auto& e) { return e.message.starts_with("Trust failed: "); });
  ASSERT_NE(trust, entries.end());
  // The trust failure is logged at critical level, with the certificate problem after the prefix.
  EXPECT_EQ(trust->level, platform::LogLevel::critical);
  EXPECT_EQ(trust->message, "Trust failed: self-signed certificate");
}

}  // namespace
