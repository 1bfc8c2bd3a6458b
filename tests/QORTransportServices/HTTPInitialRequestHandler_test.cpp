/*
 * Tests the client's opening handshake helpers: key generation, the accept value and base64, the
 * text of the upgrade request, and the refusal of requests that would be malformed. The rest
 * drives UpgradeAnswerParser, which takes the server's bytes in any split and reports needMore,
 * upgraded, complete or failed. Once a head is upgraded, upgradeAnswerProblem judges its headers
 * against the key that was sent. Two local helpers view strings as byte spans and decode base64
 * with OpenSSL, so generated keys can be inspected.
 */
#include "HTTPInitialRequestHandler.h"

#include <QORTransportServices/QORTSRawErrors.h>

#include <gtest/gtest.h>

#include <set>

#include <openssl/evp.h>

namespace {

using namespace QORTransportServices;
using namespace QORTransportServices::detail;

// EVP_DecodeBlock counts padding as zero bytes, so the result is cut by the number of trailing '='
// signs. For example, a 24-character key ending in '==' decodes to 18 bytes and is cut to 16. Four
// characters never yield more than three bytes, so a buffer of the input's length always suffices.
// A negative return gives an empty vector.
std::vector<std::uint8_t> base64Decode(const std::string& text) {
  std::vector<std::uint8_t> out(text.size());
  const int size = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(text.data()),
                                   static_cast<int>(text.size()));
  if (size < 0) return {};
  std::size_t padding = 0;
  if (text.size() >= 2 && text.ends_with("==")) padding = 2;
  else if (text.ends_with("=")) padding = 1;
  out.resize(static_cast<std::size_t>(size) - padding);
  return out;
}

// Views the characters as bytes without copying, so the span must not outlive the string it views.
std::span<const std::uint8_t> bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

TEST(HTTPInitialRequestHandler, RequestKeysAre16RandomBytesInBase64) {
  std::set<std::string> keys;
  for (int i = 0; i < 200; ++i) {
    const std::string key = makeRequestKey();
    // Sixteen bytes need 24 base64 characters, and the last two are padding.
    ASSERT_EQ(key.size(), 24u);
    ASSERT_TRUE(key.ends_with("=="));
    const auto decoded = base64Decode(key);
    ASSERT_EQ(decoded.size(), 16u);
    for (auto byte : decoded) ASSERT_NE(byte, 255);
    keys.insert(key);
  }
  // A repeated key would leave the set with fewer than 200 entries.
  EXPECT_EQ(keys.size(), 200u);
}

TEST(HTTPInitialRequestHandler, AcceptValueFollowsTheRfcExample) {
  // The key and accept pair is checked against a fixed value. The base64 cases cover each padding
  // length: one leftover byte gives two '=' signs, two give one, three give none, and empty input
  // gives an empty string.
  EXPECT_EQ(acceptValue("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
  EXPECT_EQ(base64Encode(bytes("")), "");
  EXPECT_EQ(base64Encode(bytes("f")), "Zg==");
  EXPECT_EQ(base64Encode(bytes("fo")), "Zm8=");
  EXPECT_EQ(base64Encode(bytes("foo")), "Zm9v");
}

// The expected text fixes the order: caller headers as given, then Content-Type, then the Host
// built from the host argument, then each cookie on its own line, then the upgrade fields. The
// caller's own Host does not replace the generated one; both are written.
TEST(HTTPInitialRequestHandler, RequestGoesOutInItsFixedOrder) {
  const std::string request =
      buildUpgradeRequest("gateway.example", "/ws?token=a%20b", {{"User-Agent", "Kit/1.0 (Linux)"}, {"Host", "other"}},
                          {{"session", "s1"}, {"region", "eu"}}, HTTPVersion{1, 1}, "dGhlIHNhbXBsZSBub25jZQ==");
  EXPECT_EQ(request,
            "GET /ws?token=a%20b HTTP/1.1\r\n"
            "User-Agent: Kit/1.0 (Linux)\r\n"
            "Host: other\r\n"
            "Content-Type: text/plain; charset=utf-8\r\n"
            "Host: gateway.example\r\n"
            "session: s1\r\n"
            "region: eu\r\n"
            "Connection: upgrade\r\n"
            "Upgrade: websocket\r\n"
            "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
            "Sec-WebSocket-Version: 13\r\n"
            "\r\n");
}

TEST(HTTPInitialRequestHandler, TargetsAndVersions) {
  // An empty path becomes '/', a missing leading '/' is added, and a query string is left as it
  // is.
  EXPECT_EQ(requestTarget(""), "/");
  EXPECT_EQ(requestTarget("chat"), "/chat");
  EXPECT_EQ(requestTarget("/a/b?x=1"), "/a/b?x=1");
  const std::string request = buildUpgradeRequest("::1", "", {}, {}, HTTPVersion{1, 0}, "k");
  // With no caller headers, Content-Type directly follows the request line. An IPv6 literal host
  // is bracketed, and HTTPVersion{1, 0} is written as HTTP/1.0.
  EXPECT_TRUE(request.starts_with("GET / HTTP/1.0\r\nContent-Type: text/plain; charset=utf-8\r\nHost: [::1]\r\n"));
}

TEST(HTTPInitialRequestHandler, RefusesWhatWouldBreakTheRequest) {
  struct Case {
    const char* name;
    std::string path;
    HTTPHeaders headers;
    std::vector<HTTPCookie> cookies;
  };
  const std::vector<Case> cases{
      {"space in the target", "/a b", {}, {}},
      {"line break in the target", "/a\r\nX: y", {}, {}},
      {"NUL in the target", std::string("/a\0b", 4), {}, {}},
      {"line break in a value", "/", {{"User-Agent", "a\r\nInjected: yes"}}, {}},
      {"NUL in a value", "/", {{"User-Agent", std::string("a\0b", 3)}}, {}},
      {"space in a name", "/", {{"User Agent", "a"}}, {}},
      {"colon in a name", "/", {{"X:Y", "a"}}, {}},
      {"empty name", "/", {{"", "a"}}, {}},
      {"line break in a cookie", "/", {}, {{"id", "1\n2"}}},
  };
  // Each case must throw QORTSError with invalidRequest. A return without a throw is recorded as a
  // failure, and any other exception type escapes the try and fails the test.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      buildUpgradeRequest("host", c.path, c.headers, c.cookies, HTTPVersion{}, "k");
      ADD_FAILURE() << "not refused";
    } catch (const QORTSError& error) {
      EXPECT_EQ(error.code(), QORTSRawErrors::invalidRequest);
    }
  }
  // Spaces and tabs inside a value are ordinary HTTP.
  EXPECT_NO_THROW(buildUpgradeRequest("host", "/", {{"User-Agent", "a b\tc"}}, {}, HTTPVersion{}, "k"));
}

// A 101 head whose accept value matches the key used throughout these tests, so
// upgradeAnswerProblem finds nothing wrong with it.
constexpr std::string_view acceptedAnswer =
    "HTTP/1.1 101 Switching Protocols\r\n"
    "Upgrade: websocket\r\n"
    "Connection: Upgrade\r\n"
    "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n";

TEST(UpgradeAnswerParser, StopsAfterA101HeadAndLeavesTheFramesBehindIt) {
  const std::string wire = std::string(acceptedAnswer) + "\x81\x02hi";
  // The wire is fed in 1-byte pieces, 7-byte pieces and one whole piece. In every split, the
  // summed returns of feed must equal the head's length, so the four frame bytes after it stay
  // unconsumed even when they arrive in the same call.
  for (std::size_t step : {std::size_t{1}, std::size_t{7}, wire.size()}) {
    SCOPED_TRACE(step);
    UpgradeAnswerParser parser;
    std::size_t at = 0;
    std::size_t consumed = 0;
    while (at < wire.size() && parser.state() == UpgradeAnswerParser::State::needMore) {
      const std::size_t count = std::min(step, wire.size() - at);
      consumed += parser.feed(bytes(std::string_view(wire).substr(at, count)));
      at += count;
    }
    ASSERT_EQ(parser.state(), UpgradeAnswerParser::State::upgraded);
    EXPECT_EQ(consumed, acceptedAnswer.size());
    EXPECT_EQ(parser.head().status, 101u);
    EXPECT_EQ(parser.head().statusLine(), "HTTP/1.1 101 Switching Protocols");
    // The lower-case name still finds the header, so lookup ignores case.
    EXPECT_EQ(parser.head().header("sec-websocket-accept").value_or(""), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
    EXPECT_FALSE(upgradeAnswerProblem(parser.head(), "dGhlIHNhbXBsZSBub25jZQ==").has_value());
  }
}

TEST(UpgradeAnswerParser, ReadsARefusalToItsEnd) {
  const std::string wire = "HTTP/1.1 404 Not Found\r\nContent-Length: 9\r\n\r\nNot Found";
  UpgradeAnswerParser parser;
  // The first 47 bytes are the 45-byte head plus two body bytes. The head is complete, but
  // Content-Length 9 asks for seven more, so the state stays needMore.
  parser.feed(bytes(std::string_view(wire).substr(0, 47)));
  EXPECT_EQ(parser.state(), UpgradeAnswerParser::State::needMore);
  EXPECT_TRUE(parser.headComplete());
  parser.feed(bytes(std::string_view(wire).substr(47)));
  ASSERT_EQ(parser.state(), UpgradeAnswerParser::State::complete);
  EXPECT_EQ(parser.head().statusLine(), "HTTP/1.1 404 Not Found");
  std::string body;
  for (const auto& part : parser.bodyParts()) body += part;
  EXPECT_EQ(body, "Not Found");

  UpgradeAnswerParser untilClosed;  // no length: the body ends with the connection
  untilClosed.feed(bytes("HTTP/1.0 403 Forbidden\r\n\r\nno"));
  EXPECT_EQ(untilClosed.state(), UpgradeAnswerParser::State::needMore);
  // Here finish alone moves the parser to complete; the two body bytes by themselves do not.
  untilClosed.finish();
  EXPECT_EQ(untilClosed.state(), UpgradeAnswerParser::State::complete);
}

TEST(UpgradeAnswerParser, FailsOnGarbageAnEarlyEndAndAnOverlongHead) {
  UpgradeAnswerParser garbage;
  // A first line that is not an HTTP status line fails after a single feed.
  garbage.feed(bytes("SSH-2.0-OpenSSH\r\n"));
  EXPECT_EQ(garbage.state(), UpgradeAnswerParser::State::failed);

  UpgradeAnswerParser cut;
  cut.feed(bytes("HTTP/1.1 101 Switching"));
  // Ending the stream before the blank line fails the parser and leaves headComplete false.
  cut.finish();
  EXPECT_EQ(cut.state(), UpgradeAnswerParser::State::failed);
  EXPECT_FALSE(cut.headComplete());

  UpgradeAnswerParser overlong;
  overlong.feed(bytes("HTTP/1.1 101 Switching Protocols\r\n"));
  const std::string header = "X-Filler: " + std::string(1000, 'x') + "\r\n";
  // Each filler line is 1012 bytes, so twenty of them plus the 34-byte status line come to 20274
  // bytes. The parser must give up within that amount, and the loop stops feeding once it has
  // failed.
  for (int i = 0; i < 20 && overlong.state() == UpgradeAnswerParser::State::needMore; ++i) overlong.feed(bytes(header));
  EXPECT_EQ(overlong.state(), UpgradeAnswerParser::State::failed);
}

TEST(UpgradeAnswerParser, AnswersThatDoNotCompleteTheUpgrade) {
  const std::string key = "dGhlIHNhbXBsZSBub25jZQ==";
  const std::string accept = "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n";
  struct Case {
    const char* name;
    std::string headers;
    bool accepted;
  };
  const std::vector<Case> cases{
      {"complete", "Upgrade: WebSocket\r\nConnection: keep-alive, Upgrade\r\n" + accept, true},
      {"no Upgrade header", "Connection: Upgrade\r\n" + accept, false},
      {"another protocol", "Upgrade: h2c\r\nConnection: Upgrade\r\n" + accept, false},
      {"no Connection header", "Upgrade: websocket\r\n" + accept, false},
      {"wrong accept value", "Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: AAAA\r\n", false},
      {"no accept value", "Upgrade: websocket\r\nConnection: Upgrade\r\n", false},
      {"extension not asked for",
       "Upgrade: websocket\r\nConnection: Upgrade\r\n" + accept + "Sec-WebSocket-Extensions: permessage-deflate\r\n",
       false},
      {"subprotocol not asked for",
       "Upgrade: websocket\r\nConnection: Upgrade\r\n" + accept + "Sec-WebSocket-Protocol: chat\r\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    UpgradeAnswerParser parser;
    parser.feed(bytes("HTTP/1.1 101 Switching Protocols\r\n" + c.headers + "\r\n"));
    // Every case is a well-formed 101 head, so the parser reports upgraded for all of them. Only
    // upgradeAnswerProblem checks Upgrade, Connection, the accept value and unrequested extensions
    // or subprotocols.
    ASSERT_EQ(parser.state(), UpgradeAnswerParser::State::upgraded);
    // No problem means the upgrade is accepted. The complete case shows that the Upgrade value is
    // matched regardless of case, and that Upgrade may be one token in a Connection list.
    EXPECT_EQ(!upgradeAnswerProblem(parser.head(), key).has_value(), c.accepted);
  }
}

}  // namespace
