/*
 * Tests the text helpers used for logging: control-character escaping, redaction of secrets,
 * SHA-256 hex digests, and a Logger whose entries a LogCapture collects by label.
 */
#include <platform/LogText.h>

#include <gtest/gtest.h>
#include <platform/LogCapture.h>
#include <platform/Logger.h>

namespace {

// name becomes each test's parameter name through the lambda given to the instantiation, so it
// must be usable in a test name.
struct TextCase {
  const char* name;
  std::string input;
  std::string expected;
};

class EscapeTest : public testing::TestWithParam<TextCase> {};

// Only control bytes change: \r, \n and \t get short escapes, others such as NUL, ESC and DEL
// become \x with two upper-case hex digits, and bytes of 0x80 and above pass through, which keeps
// UTF-8 intact.
TEST_P(EscapeTest, EscapesControlCharactersOnly) {
  EXPECT_EQ(platform::escapeControlCharacters(GetParam().input), GetParam().expected);
}

// The nul_and_escape input is built with an explicit length of 7 so that its NUL byte stays in the
// string.
INSTANTIATE_TEST_SUITE_P(Texts, EscapeTest,
                         testing::Values(TextCase{"plain", "PING", "PING"},
                                         TextCase{"newlines", "a\r\nb\tc", "a\\r\\nb\\tc"},
                                         TextCase{"nul_and_escape", std::string("x\0y\x1b[2J", 7), "x\\x00y\\x1B[2J"},
                                         TextCase{"delete", "a\x7f", "a\\x7F"},
                                         TextCase{"utf8_kept", "caf\xC3\xA9 \xF0\x9F\x98\x80", "caf\xC3\xA9 \xF0\x9F\x98\x80"}),
                         [](const auto& param) { return std::string(param.param.name); });

class RedactTest : public testing::TestWithParam<TextCase> {};

TEST_P(RedactTest, ReplacesSecretsAndKeepsTheRest) {
  EXPECT_EQ(platform::redactSecrets(GetParam().input), GetParam().expected);
}

// In URLs the password runs from the colon after the user name to the last @ of the authority, so
// turn:v:q@@u.example keeps turn:v: and @u.example. A colon or @ after the first slash, as in
// /a:b@c or ?a=b@c, belongs to the path or query and stays. The scheme is matched in any case, as
// TURNS shows.
INSTANTIATE_TEST_SUITE_P(
    Texts, RedactTest,
    testing::Values(
        TextCase{"turn_credential",
                 R"([{"type":"CALL_CONFIG","iceServers":[{"username":"u","credential":"s3cr\"et","urls":["turn:a"]}]}])",
                 R"([{"type":"CALL_CONFIG","iceServers":[{"username":"u","credential":"<redacted>","urls":["turn:a"]}]}])"},
        TextCase{"password_any_case", R"({"Password" : "hunter2", "user":"bob"})",
                 R"({"Password" : "<redacted>", "user":"bob"})"},
        TextCase{"dtmf_code", R"({"type":"DTMF","callId":"CL-1","code":"1234#"})",
                 R"({"type":"DTMF","callId":"CL-1","code":"<redacted>"})"},
        TextCase{"code_elsewhere_kept", R"({"type":"ERROR","code":"486"})", R"({"type":"ERROR","code":"486"})"},
        TextCase{"ice_pwd_raw_sdp", "a=ice-ufrag:abc\r\na=ice-pwd:p4ssw0rd\r\na=setup:actpass",
                 "a=ice-ufrag:<redacted>\r\na=ice-pwd:<redacted>\r\na=setup:actpass"},
        TextCase{"ice_pwd_in_json", R"({"sdp":"v=0\r\na=ice-pwd:p4ss\r\n"})", R"({"sdp":"v=0\r\na=ice-pwd:<redacted>\r\n"})"},
        TextCase{"headers", "GET / HTTP/1.1\r\nHost: a\r\nCookie: id=1\r\nauthorization: Bearer x\r\n\r\n",
                 "GET / HTTP/1.1\r\nHost: a\r\nCookie: <redacted>\r\nauthorization: <redacted>\r\n\r\n"},
        TextCase{"escaped_key", R"({"pass\u0077ord":"hunter2","cr\u0065dential":"x"})",
                 R"({"pass\u0077ord":"<redacted>","cr\u0065dential":"<redacted>"})"},
        TextCase{"multipart_content",
                 R"([{"type":"MULTIPART","multipartID":1,"content":"{\"credential\":\"s3cret\",\"urls\":[\"turn:a\"]"}])",
                 R"([{"type":"MULTIPART","multipartID":1,"content":"{\"credential\":\"<redacted>\",\"urls\":[\"turn:a\"]"}])"},
        TextCase{"multipart_content_cut_in_a_secret", R"({"type":"MULTIPART","content":"[{\"password\":\"hun"})",
                 R"({"type":"MULTIPART","content":"[{\"password\":\"<redacted>\""})"},
        TextCase{"unterminated_string", R"({"credential":"abc)", R"({"credential":"<redacted>")"},
        TextCase{"nothing_secret", R"([{"type":"PING"}])", R"([{"type":"PING"}])"},
        // The password of a URL's user information; the user name and the host stay.
        TextCase{"ice_url_password", R"({"urls":["turn:alice:pa55@turn.example:3478?transport=tcp","stun:s.example"]})",
                 R"({"urls":["turn:alice:<redacted>@turn.example:3478?transport=tcp","stun:s.example"]})"},
        TextCase{"ice_urls_in_one_text", "TURNS:u:p/w+d=@t.example;turn:v:q@@u.example;turn:w@x.example",
                 "TURNS:u:<redacted>@t.example;turn:v:<redacted>@u.example;turn:w@x.example"},
        TextCase{"url_password_with_slashes", "Creating websocket to wss://bob:se:cret@gw.example/path?a=b@c",
                 "Creating websocket to wss://bob:<redacted>@gw.example/path?a=b@c"},
        TextCase{"no_user_information", "mailto:bob@example.com https://gw.example/a:b@c turn:host:3478",
                 "mailto:bob@example.com https://gw.example/a:b@c turn:host:3478"},
        TextCase{"ice_url_in_escaped_json", R"({"content":"[{\"urls\":[\"turn:u:pw@h\"]}]"})",
                 R"({"content":"[{\"urls\":[\"turn:u:<redacted>@h\"]}]"})"}),
    [](const auto& param) { return std::string(param.param.name); });

// Hex digests are 64 lower-case characters; the empty text has a digest too.
TEST(DigestTest, Sha256OfKnownTexts) {
  EXPECT_EQ(platform::sha256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(platform::sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

// The logger's threshold is info, so debug is dropped and warning is kept. The entry's metadata is
// the logger's own merged with the call's, and its file and line are the calling site in this
// file.
TEST(LoggerTest, EntriesCarryLabelLevelSourceAndMetadata) {
  platform::LogCapture capture;
  platform::Logger logger("app - Component", platform::LogLevel::info, {{"component", "c"}});
  logger.debug("below the threshold");
  logger.warning("kept", {{"extra", "1"}});
  auto entries = capture.entries("app - Component");
  ASSERT_EQ(entries.size(), 1U);
  EXPECT_EQ(entries[0].message, "kept");
  EXPECT_EQ(entries[0].level, platform::LogLevel::warning);
  EXPECT_TRUE(entries[0].file.ends_with("LogText_test.cpp"));
  EXPECT_GT(entries[0].line, 0U);
  EXPECT_EQ(entries[0].metadata, (platform::LogMetadata{{"component", "c"}, {"extra", "1"}}));
  // Lowering the threshold to trace takes effect on the next call.
  logger.setLogLevel(platform::LogLevel::trace);
  logger.trace("now visible");
  EXPECT_EQ(capture.count("now visible"), 1U);
}

}  // namespace
