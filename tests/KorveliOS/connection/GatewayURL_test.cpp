#include "connection/GatewayURL.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace KorveliOS {
namespace {

TEST(GatewayURLTest, AcceptsURIsWithASchemeAndAHost) {
  const std::vector<std::string> accepted{
      "wss://gateway.example/ws",
      "WSS://gateway.example:8443/ws?token=a%20b#frag",
      "ws://127.0.0.1:8080",
      "https://user:pass@gateway.example/a/b;c=d/",
      "ws://[::1]:9000/x",
      "ws://[v1.fe80::1]/x",
      "ftp://files.example/x",  // a URL; whether the connection can use its scheme is tested later
      "ws://host:/x",           // RFC 3986 allows an empty port
  };
  for (const auto& each : accepted) EXPECT_TRUE(isGatewayURL(each)) << each;
}

TEST(GatewayURLTest, RefusesEverythingElse) {
  const std::vector<std::string> refused{
      "",
      " ",
      "wss://gateway.example/a b",
      "wss://gateway example/",
      "gateway.example/ws",     // no scheme
      "wss:/gateway.example",   // no authority
      "wss://",                 // no host
      "wss://:443/ws",
      "wss://user@/ws",
      "1ws://host/",
      "ws s://host/",
      "wss://host/%zz",
      "wss://host/%4",
      "wss://[::1/x",
      "wss://[not-an-address]/",
      "wss://host:80a/",
      "wss://host/\xc3\xa9",    // not ASCII
      "wss://host/a\nb",
      "wss://host/#a#b",
      "wss://h@st@host/",
  };
  for (const auto& each : refused) EXPECT_FALSE(isGatewayURL(each)) << each;
}

}  // namespace
}  // namespace KorveliOS
