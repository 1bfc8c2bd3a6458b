/*
 * Checks that sha256HexDigest returns a string's SHA-256 as 64 lower-case hex characters. It pins
 * two exact outputs and shows that a two-byte UTF-8 character changes the digest.
 */
#include "protocol/CredentialDigest.h"

#include <gtest/gtest.h>

namespace KorveliOS {
namespace {

TEST(CredentialDigest, IsLowerCaseHexSha256OfTheUtf8Bytes) {
  EXPECT_EQ(sha256HexDigest(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256HexDigest("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  const auto nonAscii = sha256HexDigest("p\xC3\xA4ss");  // "päss" in UTF-8
  EXPECT_EQ(nonAscii.size(), 64U);
  EXPECT_EQ(nonAscii.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(nonAscii, sha256HexDigest("pass"));
}

}  // namespace
}  // namespace KorveliOS
