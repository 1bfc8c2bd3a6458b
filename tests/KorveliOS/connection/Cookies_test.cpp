// Cookies of the gateway connection: the shared cookie storage's matching, and the cookies kept
// for the gateway's host going into the upgrade request only when the session asks for them.
#include <platform/HTTPCookieStorage.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "TransportFixture.h"
#include "TransportTestSupport.h"

namespace connectiontest {
namespace {

using platform::HTTPCookie;
using platform::HTTPCookieStorage;

std::vector<std::string> namesOf(const std::vector<HTTPCookie>& cookies) {
  std::vector<std::string> names;
  for (const auto& cookie : cookies) names.push_back(cookie.name);
  return names;
}

TEST(HTTPCookieStorageTest, HandsOutTheCookiesThatMatchAURLsHostPathAndScheme) {
  HTTPCookieStorage storage;
  storage.setCookies({{"host", "1", "", "/", false},
                      {"sub", "2", ".example.com", "/", false},
                      {"chat", "3", "", "/chat", false},
                      {"secure", "4", "", "/", true},
                      {"foreign", "5", "other.example", "/", false}},
                     "https://Gateway.Example.com/chat/room", "https://gateway.example.com/");
  struct Case {
    const char* url;
    std::vector<std::string> names;
  };
  const std::vector<Case> cases{
      {"wss://gateway.example.com/chat/room?x=1", {"host", "sub", "chat", "secure"}},
      {"ws://gateway.example.com/chat", {"host", "sub", "chat"}},
      {"https://gateway.example.com/chatter", {"host", "sub", "secure"}},
      {"https://example.com/", {"sub"}},
      {"https://other.example/", {}},
      {"not a url", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(namesOf(storage.cookies(c.url)), c.names) << c.url;
  // A cookie for another host is not kept, and one of the same domain, path and name replaces.
  EXPECT_EQ(storage.cookies().size(), 4u);
  storage.setCookies({{"host", "new", "", "/", false}}, "http://gateway.example.com/", "");
  EXPECT_EQ(storage.cookies("http://gateway.example.com/").front().value, "new");
  storage.deleteCookie({"host", "", "gateway.example.com", "/", false});
  EXPECT_EQ(namesOf(storage.cookies("http://gateway.example.com/")), (std::vector<std::string>{"sub"}));
}

using CookieTest = TransportFixture;

TEST_F(CookieTest, CookiesKeptForTheGatewaysHostGoOutOnlyWhenTheSessionAsks) {
  auto& storage = HTTPCookieStorage::shared();
  storage.removeAllCookies();
  storage.setCookies({{"session", "abc", "", "/", false}, {"secureOnly", "s", "", "/", true}}, "http://127.0.0.1/",
                     "http://127.0.0.1/");
  storage.setCookies({{"elsewhere", "x", "", "/", false}}, "http://gateway.example/", "http://gateway.example/");
  run(transport->setNetworkReachable(true));
  for (const bool withCookies : {true, false}) {
    SCOPED_TRACE(withCookies);
    std::string head;
    transporttest::RawPeer gatewayPeer([&](transporttest::RawConnection& connection) {
      head = connection.readRequestHead();
      connection.acceptUpgrade(head);
      connection.waitForEnd();
    });
    run(transport->open("ws://127.0.0.1:" + std::to_string(gatewayPeer.port()) + "/gateway", withCookies));
    run(transport->close());
    onActor([t = transport] { t->reset(); });
    ASSERT_TRUE(gatewayPeer.finished());
    EXPECT_EQ(head.find("session: abc\r\n") != std::string::npos, withCookies) << head;
    EXPECT_EQ(head.find("elsewhere"), std::string::npos) << head;
    EXPECT_EQ(head.find("secureOnly"), std::string::npos) << head;
  }
  // Opening only reads the storage: no cookie of its own (such as a placeholder "key=value")
  // is stored for the gateway or sent to it.
  EXPECT_EQ(namesOf(storage.cookies()), (std::vector<std::string>{"session", "secureOnly", "elsewhere"}));
  storage.removeAllCookies();
}

}  // namespace
}  // namespace connectiontest
