/*
 * Builds the client's WebSocket upgrade request and checks the server's answer, and on the
 * listening side checks a client's request and writes the 101 answer. Each parser owns an llhttp
 * parser inside a heap-held Parser. Its static callbacks reach the owning object through llhttp's
 * `data` and the Parser's `owner`, and collect header pieces through HeaderCallbacks.
 * HTTPHeadParser::run drives llhttp, caps the head at maxHeadSize and turns a pause or an error
 * into the shared state. Once that state leaves needMore, feed uses no more bytes. The check
 * functions read a finished head and return the first problem they find.
 */
#include "HTTPInitialRequestHandler.h"

#include <array>
#include <cctype>

#include <llhttp.h>
#include <openssl/evp.h>

#include <platform/LogText.h>

#include <QORTransportServices/QORTSRawErrors.h>

#include "FrameCodec.h"
#include "TransportURL.h"

namespace QORTransportServices::detail {
namespace {

using WebSocketCodec::equalsIgnoringCase;
using WebSocketCodec::isHTTPToken;
using WebSocketCodec::isSendableHeaderValue;
using WebSocketCodec::listsToken;
using WebSocketCodec::trimSpaces;


// Refuses space, every byte below it and DEL. Bytes from 0x80 upward pass, so "/caf\xC3\xA9" is
// accepted while "/a b" is not.
bool isSendableTarget(std::string_view text) noexcept {
  for (char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u == 0x7F) return false;
  }
  return true;
}

[[noreturn]] void refuseRequest() { throw QORTSError(QORTSRawErrors::invalidRequest); }

// Each name and value is checked before it is appended. A throw discards the partly built request,
// because `out` is local to buildUpgradeRequest.
void appendHeader(std::string& out, std::string_view name, std::string_view value) {
  if (!isHTTPToken(name) || !isSendableHeaderValue(value)) refuseRequest();
  out.append(name).append(": ").append(value).append("\r\n");
}

}  // namespace

// Examples: "chat" gives "/chat", "/chat" stays as it is, and "" gives "/". The reserve covers the
// one '/' that may be added.
std::string requestTarget(std::string_view path) {
  std::string target;
  target.reserve(path.size() + 1);
  if (!path.starts_with("/")) target += '/';
  target.append(path);
  return target;
}

std::string buildUpgradeRequest(std::string_view host, std::string_view path, const HTTPHeaders& headers,
                                const std::vector<HTTPCookie>& cookies, HTTPVersion version,
                                std::string_view key) {
  const std::string target = requestTarget(path);
  // The check runs on the finished target, so the '/' that may be added is checked as well; "/a b"
  // throws invalidRequest.
  if (!isSendableTarget(target)) refuseRequest();
  std::string out;
  out.reserve(256);
  out.append("GET ").append(target).append(" HTTP/");
  // A version of {1, 1} writes "HTTP/1.1"; the numbers are written as given and are not checked.
  out.append(std::to_string(version.major)).append(".").append(std::to_string(version.minor)).append("\r\n");
  for (const auto& [name, value] : headers) appendHeader(out, name, value);
  appendHeader(out, "Content-Type", "text/plain; charset=utf-8");
  std::string hostValue;
  hostValue.reserve(host.size() + 2);
  // An IPv6 literal is bracketed, so "::1" is sent as "Host: [::1]"; a name or an IPv4 address
  // goes out unchanged.
  if (isIPv6Literal(host)) hostValue += '[';
  hostValue.append(host);
  if (isIPv6Literal(host)) hostValue += ']';
  appendHeader(out, "Host", hostValue);
  // Each cookie becomes a header of its own, named after the cookie, and goes through the same
  // token and value checks as the configured headers.
  for (const auto& cookie : cookies) appendHeader(out, cookie.name, cookie.value);
  appendHeader(out, "Connection", "upgrade");
  appendHeader(out, "Upgrade", "websocket");
  appendHeader(out, "Sec-WebSocket-Key", key);
  appendHeader(out, "Sec-WebSocket-Version", "13");
  out.append("\r\n");
  return out;
}

std::string HTTPResponseHead::statusLine() const {
  std::string line = "HTTP/" + std::to_string(major) + "." + std::to_string(minor) + " " + std::to_string(status);
  // When the reason is empty the trailing space is left out, so the line reads "HTTP/1.1 101".
  if (!reason.empty()) line += " " + reason;
  return line;
}

// Returns a view into `headers`; it stays valid only while this head is alive and unchanged.
std::optional<std::string_view> HTTPResponseHead::header(std::string_view name) const {
  for (const auto& [field, value] : headers) {
    if (equalsIgnoringCase(field, name)) return std::string_view(value);
  }
  return std::nullopt;
}

// The checks run in a fixed order and stop at the first failure. For example, a 200 answer reports
// only its status. Upgrade must equal "websocket" as a whole trimmed value, while Connection only
// has to list "upgrade" among its tokens.
std::optional<std::string> upgradeAnswerProblem(const HTTPResponseHead& head, std::string_view key) {
  if (head.status != 101) return "the server answered " + std::to_string(head.status) + " instead of 101";
  const auto upgrade = head.header("Upgrade");
  if (!upgrade || !equalsIgnoringCase(trimSpaces(*upgrade), "websocket")) return std::string("the answer does not upgrade to websocket");
  const auto connection = head.header("Connection");
  if (!connection || !listsToken(*connection, "upgrade")) return std::string("the answer's Connection header does not name upgrade");
  const auto accept = head.header("Sec-WebSocket-Accept");
  if (!accept || trimSpaces(*accept) != acceptValue(key)) return std::string("the answer's accept value does not match the request key");
  // The request offers no extension or subprotocol, so any non-empty value here is refused; an
  // empty header is tolerated.
  if (const auto extensions = head.header("Sec-WebSocket-Extensions"); extensions && !trimSpaces(*extensions).empty()) {
    return std::string("the answer names an extension that was not asked for");
  }
  if (const auto protocol = head.header("Sec-WebSocket-Protocol"); protocol && !trimSpaces(*protocol).empty()) {
    return std::string("the answer names a subprotocol that was not asked for");
  }
  return std::nullopt;
}

// The header callbacks both parsers share: `Owner` collects name and value pieces into
// `headerList()`.
template <class Owner, class Parser>
struct HeaderCallbacks {
  // `data` points to the Parser (set in each constructor), and its `owner` points to the parser
  // object whose fields the callbacks fill.
  static Owner& of(llhttp_t* p) { return *static_cast<Parser*>(p->data)->owner; }

  // llhttp may deliver a name or value in several pieces, and a header is complete only when the
  // next name starts or the head ends. A header with a name and an empty value is still kept.
  static void endHeader(Owner& self) {
    if (self.inValue_ || !self.field_.empty()) {
      self.headerList().emplace_back(std::move(self.field_), std::move(self.value_));
    }
    self.field_.clear();
    self.value_.clear();
    self.inValue_ = false;
  }
  static int onHeaderField(llhttp_t* p, const char* at, std::size_t length) {
    auto& self = of(p);
    // A name piece that follows a value piece starts a new header. For example, "Upg", "rade",
    // "web", "socket" becomes Upgrade: websocket.
    if (self.inValue_) endHeader(self);
    self.field_.append(at, length);
    return 0;
  }
  static int onHeaderValue(llhttp_t* p, const char* at, std::size_t length) {
    auto& self = of(p);
    self.inValue_ = true;
    self.value_.append(at, length);
    return 0;
  }
};

struct UpgradeAnswerParser::Parser : HeaderCallbacks<UpgradeAnswerParser, UpgradeAnswerParser::Parser> {
  llhttp_t parser{};
  llhttp_settings_t settings{};
  UpgradeAnswerParser* owner = nullptr;

  static int onStatus(llhttp_t* p, const char* at, std::size_t length) {
    of(p).head_.reason.append(at, length);
    return 0;
  }
  static int onHeadersComplete(llhttp_t* p) {
    auto& self = of(p);
    endHeader(self);
    self.head_.major = p->http_major;
    self.head_.minor = p->http_minor;
    self.head_.status = p->status_code;
    self.headComplete_ = true;
    // A 101 answer ends with its head: what follows is the WebSocket connection.
    return p->status_code == 101 ? 2 : 0;
  }
  static int onBody(llhttp_t* p, const char* at, std::size_t length) {
    auto& self = of(p);
    // Only the first maxKeptBody bytes are kept; the rest is parsed and dropped. With 65000 kept
    // and a 1000-byte piece, 536 are kept.
    if (self.keptBody_ < maxKeptBody) {
      const std::size_t keep = std::min(length, maxKeptBody - self.keptBody_);
      self.bodyParts_.emplace_back(at, keep);
      self.keptBody_ += keep;
    }
    return 0;
  }
  static int onMessageComplete(llhttp_t* p) {
    // A 101 answer ends with its head; llhttp then stops with HPE_PAUSED_UPGRADE.
    if (p->status_code == 101) return 0;
    of(p).state_ = State::complete;
    // Pausing makes run count only the bytes up to the message's end, so anything after the answer
    // is left to the caller.
    return HPE_PAUSED;
  }
};

// The Parser lives on the heap so that its address, which llhttp holds through `data`, stays
// fixed. `owner` ties it to this object, whose copies are deleted.
UpgradeAnswerParser::UpgradeAnswerParser() : parser_(std::make_unique<Parser>()) {
  parser_->owner = this;
  llhttp_settings_init(&parser_->settings);
  parser_->settings.on_status = &Parser::onStatus;
  parser_->settings.on_header_field = &Parser::onHeaderField;
  parser_->settings.on_header_value = &Parser::onHeaderValue;
  parser_->settings.on_headers_complete = &Parser::onHeadersComplete;
  parser_->settings.on_body = &Parser::onBody;
  parser_->settings.on_message_complete = &Parser::onMessageComplete;
  llhttp_init(&parser_->parser, HTTP_RESPONSE, &parser_->settings);
  parser_->parser.data = parser_.get();
}

UpgradeAnswerParser::~UpgradeAnswerParser() = default;

std::size_t HTTPHeadParser::run(void* handle, std::span<const std::uint8_t> bytes, const char* what) {
  // Once the state is settled, or when the input is empty, nothing is used; an end of input is
  // reported through finish instead.
  if (state_ != State::needMore || bytes.empty()) return 0;
  auto* parser = static_cast<llhttp_t*>(handle);
  // The head may not grow past its limit: parse no more than the room it has left.
  const std::size_t size = headComplete_ ? bytes.size() : std::min(bytes.size(), maxHeadSize - headBytes_);
  const char* data = reinterpret_cast<const char*>(bytes.data());
  const llhttp_errno_t result = llhttp_execute(parser, data, size);
  std::size_t used = size;
  if (result == HPE_PAUSED_UPGRADE || result == HPE_PAUSED) {
    // On a pause, llhttp's error position marks where parsing stopped. The bytes behind it are
    // reported as unused.
    used = static_cast<std::size_t>(llhttp_get_error_pos(parser) - data);
    state_ = result == HPE_PAUSED_UPGRADE ? State::upgraded : State::complete;
  } else if (result != HPE_OK) {
    state_ = State::failed;
    error_ = std::string("the ") + what + " is not valid HTTP: " + llhttp_errno_name(result);
    // On an error the whole slice counts as used. The failed state makes every later feed return
    // 0.
    return size;
  }
  if (!headComplete_) {
    headBytes_ += used;
    // The head reached the limit without completing, so the message is refused rather than read
    // further.
    if (headBytes_ >= maxHeadSize) {
      state_ = State::failed;
      error_ = std::string("the ") + what + "'s head is longer than " + std::to_string(maxHeadSize) + " bytes";
    }
  }
  return used;
}

std::size_t UpgradeAnswerParser::feed(std::span<const std::uint8_t> bytes) {
  return run(&parser_->parser, bytes, "answer");
}

// Only an unsettled parser is finished. llhttp_finish may itself complete an answer whose body
// runs to the close, through onMessageComplete.
void UpgradeAnswerParser::finish() {
  if (state_ != State::needMore) return;
  const llhttp_errno_t result = llhttp_finish(&parser_->parser);
  if (state_ == State::needMore) {
    // An answer whose head arrived, and which llhttp accepts as ending at the close, counts as
    // complete. A close in the middle of the head fails.
    if (result == HPE_OK && headComplete_) {
      state_ = State::complete;
    } else {
      state_ = State::failed;
      error_ = "the server closed the connection before its answer was complete";
    }
  }
}

std::string HTTPRequestHead::requestLine() const {
  return method + " " + target + " HTTP/" + std::to_string(major) + "." + std::to_string(minor);
}

std::optional<std::string_view> HTTPRequestHead::header(std::string_view name) const {
  for (const auto& [field, value] : headers) {
    if (equalsIgnoringCase(field, name)) return std::string_view(value);
  }
  return std::nullopt;
}

std::string HTTPRequestHead::describeForLog() const {
  std::string text = requestLine();
  for (const auto& [field, value] : headers) {
    // The names are compared without regard to case, so "cookie" is redacted too; every other
    // header value is logged as received.
    const bool secret = equalsIgnoringCase(field, "Cookie") || equalsIgnoringCase(field, "Authorization") ||
                        equalsIgnoringCase(field, "Proxy-Authorization");
    text.append("\r\n").append(field).append(": ").append(secret ? std::string_view("<redacted>") : value);
  }
  return platform::loggable(text);
}

std::optional<std::string> upgradeRequestProblem(const HTTPRequestHead& head) {
  if (head.method != "GET") return "the request's method is " + head.method + ", not GET";
  // HTTP/1.0 and 0.9 are refused; any 2.x or later version passes this check.
  if (head.major < 1 || (head.major == 1 && head.minor < 1)) return std::string("the request is older than HTTP/1.1");
  const auto upgrade = head.header("Upgrade");
  if (!upgrade || !listsToken(*upgrade, "websocket")) return std::string("the request does not upgrade to websocket");
  const auto connection = head.header("Connection");
  if (!connection || !listsToken(*connection, "upgrade")) {
    return std::string("the request's Connection header does not name upgrade");
  }
  const auto version = head.header("Sec-WebSocket-Version");
  if (!version || trimSpaces(*version) != "13") return std::string("the request does not ask for version 13");
  const auto key = head.header("Sec-WebSocket-Key");
  if (!key) return std::string("the request has no key");
  const std::string_view text = trimSpaces(*key);
  // 16 bytes in Base64: 22 characters of the alphabet and "==".
  bool wellFormed = text.size() == 24 && text.ends_with("==");
  for (std::size_t i = 0; wellFormed && i < 22; ++i) {
    const char c = text[i];
    wellFormed = std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '+' || c == '/';
  }
  if (!wellFormed) return std::string("the request's key is not 16 bytes in Base64");
  return std::nullopt;
}

std::string switchingProtocolsAnswer(std::string_view key) {
  return "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
         "Sec-WebSocket-Accept: " +
         acceptValue(trimSpaces(key)) + "\r\n\r\n";
}

struct UpgradeRequestParser::Parser : HeaderCallbacks<UpgradeRequestParser, UpgradeRequestParser::Parser> {
  llhttp_t parser{};
  llhttp_settings_t settings{};
  UpgradeRequestParser* owner = nullptr;

  static int onUrl(llhttp_t* p, const char* at, std::size_t length) {
    auto& head = of(p).head_;
    // A target that would pass maxHeadSize makes the callback fail with -1. llhttp then returns an
    // error, and run marks the request as failed.
    if (head.target.size() + length > maxHeadSize) return -1;
    head.target.append(at, length);
    return 0;
  }
  static int onHeadersComplete(llhttp_t* p) {
    auto& self = of(p);
    endHeader(self);
    self.head_.method = llhttp_method_name(static_cast<llhttp_method_t>(p->method));
    self.head_.major = p->http_major;
    self.head_.minor = p->http_minor;
    self.headComplete_ = true;
    return 0;
  }
  static int onMessageComplete(llhttp_t* p) {
    // An upgrade request stops llhttp with HPE_PAUSED_UPGRADE right after this; any other
    // request is complete here.
    if (p->upgrade != 0) return 0;
    of(p).state_ = State::complete;
    return HPE_PAUSED;
  }
};

UpgradeRequestParser::UpgradeRequestParser() : parser_(std::make_unique<Parser>()) {
  parser_->owner = this;
  llhttp_settings_init(&parser_->settings);
  parser_->settings.on_url = &Parser::onUrl;
  parser_->settings.on_header_field = &Parser::onHeaderField;
  parser_->settings.on_header_value = &Parser::onHeaderValue;
  parser_->settings.on_headers_complete = &Parser::onHeadersComplete;
  parser_->settings.on_message_complete = &Parser::onMessageComplete;
  llhttp_init(&parser_->parser, HTTP_REQUEST, &parser_->settings);
  parser_->parser.data = parser_.get();
}

UpgradeRequestParser::~UpgradeRequestParser() = default;

std::size_t UpgradeRequestParser::feed(std::span<const std::uint8_t> bytes) {
  return run(&parser_->parser, bytes, "request");
}

}  // namespace QORTransportServices::detail
