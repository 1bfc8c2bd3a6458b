/*
 * Implements the WebSocket gateway transport on KorvelTransportActor: it opens sockets, sends
 * records as one text frame or as a run of multipart parts, passes received texts to the
 * delegate's inbound stages, and reconnects on a backoff schedule. A socket's life runs from open
 * through openUrl and openGated to the wrapper's connect. The wrapper's reports (websocketDidOpen,
 * webSocket, the two closure callbacks) are honoured only while that wrapper is still websocket_
 * and not recorded in endedSocket_. Each end goes once through takeEnd and then afterSocketEnd,
 * which either fails the running reconnection attempt or starts a schedule. close and reset bump
 * openingGeneration_ so that openings under way come back superseded, and scheduleGeneration_ and
 * attempt_.token let stale schedule steps find that they are no longer current.
 */
#include "connection/GatewayMessageTransportImpl.h"

#include <type_traits>

#include <algorithm>
#include <chrono>
#include <charconv>
#include <cmath>
#include <numeric>
#include <stdexcept>
#include <utility>
#include <vector>

#include <KorveliOS/Constants.h>
#include <platform/Device.h>
#include <platform/Error.h>
#include <platform/LogText.h>
#include <platform/MainActor.h>
#include <platform/Task.h>
#include <QORHelpers/RunLoop.h>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/co_spawn.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>

#include "connection/GatewayURL.h"
#include "connection/GraphemeClusters.h"
#include "protocol/GatewayMessageBuilder.h"
#include "protocol/InboundMessage.h"
#include "protocol/GatewayMessageType.h"
#include "protocol/GatewayProtocolHandlerSessionDelegate.h"
#include "runtime/Actors.h"
#include "runtime/Labels.h"
#include "runtime/OnTransportActor.h"
#include "runtime/ZIVClientErrors.h"

namespace KorveliOS {
namespace {

using QORTransportServices::WebSocketErrorCode;

constexpr const char* componentName = "GatewayMessageTransport";

std::string boolText(bool value) { return value ? "true" : "false"; }

// Seconds as the platform writes a time interval: "7.0", "2.5".
std::string secondsText(double seconds) {
  // to_chars writes the shortest text that reads back as the same value, so 7.0 comes out as "7"
  // and gets ".0" appended, while "2.5", "1e+20", "inf" and "nan" already contain one of the
  // tested characters and are left as they are.
  char buffer[64];
  const auto written = std::to_chars(buffer, buffer + sizeof buffer, seconds);
  std::string text(buffer, written.ptr);
  if (text.find_first_of(".eEn") == std::string::npos) text += ".0";
  return text;
}

// "<device model> with iOS <system version>", read on the main actor.
asio::awaitable<std::string> userAgentString() {
  // Callers hop to the main actor before awaiting this, as openGated does.
  const auto& device = platform::Device::current();
  co_return device.machineIdentifier() + " with " + std::string(clientPlatformName) + " " + device.systemVersion();
}

// Only ASCII letters are folded; any other byte must match exactly. So "User-Agent" equals
// "user-agent", and strings of different lengths are unequal at once.
bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// Because the match ignores case, a caller-supplied "user-agent" entry keeps openGated from adding
// a second one.
bool hasHeader(const QORTransportServices::HTTPHeaders& headers, std::string_view name) {
  for (const auto& [field, value] : headers) {
    if (equalsIgnoringCase(field, name)) return true;
  }
  return false;
}

// The schemes a gateway connection can use, in any letter case.
bool usableScheme(std::string_view url) {
  const std::size_t colon = url.find(':');
  if (colon == std::string_view::npos) return false;
  const std::string_view scheme = url.substr(0, colon);
  for (const std::string_view known : {"ws", "http", "wss", "https"}) {
    if (equalsIgnoringCase(scheme, known)) return true;
  }
  return false;
}

std::string errorText(const std::exception_ptr& error) { return platform::loggable(platform::describeError(error)); }

// What a received text's log line at info level names it by: the value of its first "type"
// member when that is a plain name (letters, digits and "_", at most 64), otherwise "text". A
// scan, not a parse: the log line must not cost a decoding of the text.
std::string receivedType(std::string_view text) {
  // Only the first "type" key written with no spaces around its colon is found. For example,
  // {"type":"ANSWER",...} gives "ANSWER", while an empty value, an unclosed quote or a value such
  // as "a b" gives "text".
  constexpr std::string_view key = R"("type":")";
  const std::size_t at = text.find(key);
  if (at == std::string_view::npos) return "text";
  const std::string_view rest = text.substr(at + key.size());
  const std::size_t end = rest.find('"');
  if (end == std::string_view::npos || end == 0 || end > 64) return "text";
  const std::string_view type = rest.substr(0, end);
  for (const char c : type) {
    const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
    if (!plain) return "text";
  }
  return std::string(type);
}

}  // namespace

std::shared_ptr<GatewayMessageTransportImpl> GatewayMessageTransportImpl::make() {
  // Building through make gives every instance a shared owner, which the shared_from_this and
  // weak_from_this calls in the methods depend on.
  return std::make_shared<GatewayMessageTransportImpl>(Token{});
}

GatewayMessageTransportImpl::GatewayMessageTransportImpl(Token) : logger_(componentLogger(componentName)) {}

GatewayMessageTransportImpl::~GatewayMessageTransportImpl() {
  // Moving the socket out first leaves websocket_ empty. Only a wrapper that still has a client is
  // closed, in a task that owns the wrapper and runs after the transport is gone.
  auto wrapper = std::move(websocket_);
  if (!wrapper || !wrapper->qorts()) return;
  try {
    platform::startTask(KorvelTransportActor::shared().executor(), retire(std::move(wrapper)), logger_,
                        "Closing the WebSocket");
  } catch (...) {
    // Nothing can be started any more (the process is ending): the client closes when released.
  }
}

std::optional<std::string> GatewayMessageTransportImpl::requestURL() const {
  if (!urlRequest_) return std::nullopt;
  return urlRequest_->url;
}

// --- Opening.

asio::awaitable<void> GatewayMessageTransportImpl::open(std::string url, bool withCookies) {
  auto self = shared_from_this();
  // Called off the actor, the same call is run again on KorvelTransportActor and its result or
  // error is passed back. The other public entry points follow the same pattern.
  if (!isOnTransportActor()) co_return co_await onTransportActor(open(std::move(url), withCookies));
  std::exception_ptr refusal;
  const double timeout = static_cast<double>(Constants::WEBSOCKET_CONNECTION_TIMEOUT());
  if (!isGatewayURL(url)) {
    refusal = std::make_exception_ptr(ZIVClientError(ZIVClientErrors::nilTransportURL));
  } else if (!std::isfinite(timeout) || timeout < 0 || timeout >= 9.2e18) {
    refusal = std::make_exception_ptr(
        std::invalid_argument("The WebSocket connection time-out is not a usable number of seconds"));
  }
  if (refusal) {
    // thrownToCaller is true, so openingFailed writes no log line, because the error reaches the
    // caller. Until some socket has opened, it still tells the delegate transportFailed.
    co_await openingFailed(refusal, true);
    std::rethrow_exception(refusal);
  }
  logger_.info("Created URLRequest: " + platform::loggable(url) + " with timeout of: " + secondsText(timeout));
  // This is set before any wrapper is made, because openGated passes useCookies() to
  // WebSocketWrapper::make.
  setUseCookies(withCookies);
  Request request{std::move(url), timeout};
  // The stored request is the one that later reconnection attempts open. An opening that is still
  // reading the user agent picks it up as well, because openGated reads urlRequest_ only after
  // that hop.
  if (scheduleRunning_ || openingUnderWay()) {
    // The socket that the schedule or the opening under way brings up registers with it.
    urlRequest_ = std::move(request);
    co_return;
  }
  auto opening = openUrl(std::move(request));
  const OpeningResult result = co_await std::move(opening);
  // Only a failed outcome reaches the caller as an error. Stored (network unreachable), superseded
  // and refused all return normally, and refused has already reported transportFailed.
  if (result.outcome != Opening::failed) co_return;
  co_await openingFailed(result.error, true);
  std::rethrow_exception(result.error);
}

bool GatewayMessageTransportImpl::openingUnderWay() const noexcept {
  // openings_ counts openUrl calls that are between their increment and decrement. A current
  // wrapper that is still connecting also counts, even after its openUrl has returned.
  return openings_ > 0 || (websocket_ && websocket_->clientState() == WebSocketWrapper::ClientState::connecting);
}

asio::awaitable<GatewayMessageTransportImpl::OpeningResult> GatewayMessageTransportImpl::openUrl(Request request,
                                                                                             std::uint64_t attempt) {
  auto self = shared_from_this();
  // The request is replaced before the reachability test, so a request stored here is the one
  // setNetworkReachable(true) opens later.
  urlRequest_ = std::move(request);
  OpeningResult result;
  // This returns the default result, which attemptReconnect reads as the stored outcome.
  if (!networkSatisfied_) co_return result;  // stored
  // The generation is captured so that a close or reset arriving during the awaits below can be
  // detected.
  const std::uint64_t generation = openingGeneration_;
  ++openings_;
  // Any exception becomes a failed outcome, so the decrement of openings_ always runs.
  try {
    auto opening = openGated(attempt);
    result = co_await std::move(opening);
  } catch (...) {
    result.outcome = Opening::failed;
    result.error = std::current_exception();
  }
  --openings_;
  // close() or reset() came meanwhile: whatever became of the opening is no one's concern.
  if (generation != openingGeneration_ && result.outcome != Opening::refused) {
    result = OpeningResult{Opening::superseded, nullptr};
  }
  co_return result;
}

asio::awaitable<GatewayMessageTransportImpl::OpeningResult> GatewayMessageTransportImpl::openGated(std::uint64_t attempt) {
  OpeningResult result;
  // The user agent is read once per transport, until reset clears it. The test is repeated after
  // the hop because a concurrent opening may have filled it meanwhile, and the first value is
  // kept.
  if (!userAgentHeader_) {
    auto reading = platform::hop(platform::MainActor::shared().executor(), userAgentString());
    std::string agent = co_await std::move(reading);
    if (!userAgentHeader_) userAgentHeader_ = std::move(agent);
  }
  // headers_ persists across openings, so every later socket carries the same header.
  if (!hasHeader(headers_, "User-Agent")) headers_.emplace_back("User-Agent", *userAgentHeader_);

  // reset() may have run while the user agent was read.
  if (!urlRequest_) {
    result.outcome = Opening::superseded;
    co_return result;
  }
  // A copy is taken because urlRequest_ can change during the awaits that follow.
  const Request current = *urlRequest_;
  // A bad scheme closes the current socket and reports transportFailed before the error is logged.
  // The refused outcome makes open return normally and makes a reconnection schedule give up
  // without a further report.
  if (!usableScheme(current.url)) {
    co_await closeCurrent();
    co_await reportTransportFailure();
    logger_.error(componentLabel(componentName) + " - 1111",
                  {{"localizedDescriptionKey", "Invalid websocket URL: " + platform::loggable(current.url)}});
    result.outcome = Opening::refused;
    co_return result;
  }

  logger_.info("Creating websocket to " + platform::loggable(current.url));
  // The cookies kept for the gateway go out only when the session asked for them.
  auto wrapper = WebSocketWrapper::make(current.url, static_cast<std::int64_t>(std::trunc(current.timeout)), headers_,
                                        std::nullopt, anyCertificate_.load(), useCookies());
  // The wrapper gets only a weak reference, so it does not keep the transport alive.
  wrapper->setDelegate(weak_from_this());
  // The source's test turns false once this wrapper is replaced or recorded as ended (see
  // sourceOf).
  inboundSource_ = sourceOf(wrapper);
  // The new wrapper is installed before the old one is retired, so late reports from the old
  // wrapper fail their websocket_ comparison and are ignored.
  auto previous = std::exchange(websocket_, wrapper);
  // From here on every end of the new socket is the attempt's, whenever it is reported.
  if (attempt != 0 && attempt_.token == attempt) attempt_.socket = wrapper;
  // Parts buffered from the previous socket are dropped, so they cannot mix with parts from the
  // new one.
  assembler_.clear();
  if (previous) {
    auto retiring = retire(std::move(previous));
    co_await std::move(retiring);
  }
  // Another opening may have installed its own wrapper while the old one was being retired.
  if (websocket_ != wrapper) {
    result.outcome = Opening::superseded;
    co_return result;
  }
  // The failure is held until the supersession test has run: a replaced socket's connect error
  // counts as superseded, not as failed.
  std::exception_ptr failure;
  try {
    auto connecting = wrapper->connect();
    co_await std::move(connecting);
  } catch (...) {
    failure = std::current_exception();
  }
  if (websocket_ != wrapper) {
    result.outcome = Opening::superseded;
  } else if (failure) {
    result.outcome = Opening::failed;
    result.error = failure;
  } else {
    result.outcome = Opening::opened;
  }
  co_return result;
}

asio::awaitable<void> GatewayMessageTransportImpl::retire(std::shared_ptr<WebSocketWrapper> wrapper) {
  // Detaching first stops the old wrapper's reports. Its client is released only after the close
  // has completed.
  wrapper->detach();
  auto closing = wrapper->closeSocket();
  co_await std::move(closing);
  wrapper->releaseClient();
}

asio::awaitable<void> GatewayMessageTransportImpl::openingFailed(const std::exception_ptr& error, bool thrownToCaller) {
  auto self = shared_from_this();
  // setNetworkReachable has no caller to throw to, so it passes false here and the failure is
  // logged instead.
  if (!thrownToCaller) logger_.error("The WebSocket could not be opened: " + errorText(error));
  // Until a socket has opened, a failed opening is the session's failed start.
  if (!hasOpened_) co_await reportTransportFailure();
}

asio::awaitable<void> GatewayMessageTransportImpl::reportTransportFailure() {
  // self keeps the transport alive, because transportFailed may drop the handler's reference to
  // it.
  auto self = shared_from_this();
  auto delegate = this->delegate().lock();
  if (!delegate) co_return;
  auto failing = delegate->transportFailed();
  co_await std::move(failing);
}

asio::awaitable<void> GatewayMessageTransportImpl::setNetworkReachable(bool reachable) {
  auto self = shared_from_this();
  if (!isOnTransportActor()) co_return co_await onTransportActor(setNetworkReachable(reachable));
  logger_.info("***WEBSOCKET*** setNetworkReachable: " + boolText(reachable));
  // A repeated report changes nothing. Going unreachable only records the flag and leaves an open
  // socket alone.
  if (reachable == networkSatisfied_) {
    logger_.info("ignoring setNetworkReachable: " + boolText(reachable) + " because reachability is already " +
                 boolText(reachable));
    co_return;
  }
  networkSatisfied_ = reachable;
  if (!reachable || !urlRequest_) co_return;
  // Becoming reachable with a stored request cancels any schedule and restarts the attempt count
  // before opening directly.
  cancelReconnection();
  reconnectAttempt_ = 0;
  auto opening = openUrl(*urlRequest_);
  const OpeningResult result = co_await std::move(opening);
  if (result.outcome != Opening::failed) co_return;
  co_await openingFailed(result.error, false);
  // A session whose socket had opened before tries again as after a failed connection.
  if (hasOpened_) startReconnection();
}

void GatewayMessageTransportImpl::acceptAnyCertificate(bool accept) {
  logger_.info("***WEBSOCKET*** NTWK acceptAnyCertificate: " + boolText(accept));
  // The flag is atomic so that any thread can set it. It is read only when a wrapper is created.
  anyCertificate_.store(accept);
}

asio::awaitable<void> GatewayMessageTransportImpl::close() {
  auto self = shared_from_this();
  if (!isOnTransportActor()) co_return co_await onTransportActor(close());
  // Bumping the generation makes any opening under way come back superseded, so close never sees
  // it as failed.
  ++openingGeneration_;
  stopWatchingRegistration();
  cancelReconnection();
  // websocket_ stays set, so later reports from this wrapper still pass the currency test.
  co_await closeCurrent();
}

asio::awaitable<void> GatewayMessageTransportImpl::closeCurrent() {
  auto self = shared_from_this();
  // The line is logged even when there is no socket to close.
  logger_.info("***WEBSOCKET*** CLOSE");
  auto wrapper = websocket_;
  if (!wrapper) co_return;
  auto closing = wrapper->closeSocket();
  co_await std::move(closing);
}

void GatewayMessageTransportImpl::reset() {
  // reset runs synchronously. The wrapper is detached at once so it reports nothing more, and only
  // a wrapper that has a client gets a retiring task.
  ++openingGeneration_;
  stopWatchingRegistration();
  cancelReconnection();
  auto wrapper = std::exchange(websocket_, nullptr);
  if (wrapper) {
    wrapper->detach();
    if (wrapper->qorts()) {
      platform::startTask(KorvelTransportActor::shared().executor(), retire(std::move(wrapper)), logger_,
                          "Closing the WebSocket");
    }
  }
  urlRequest_.reset();
  userAgentHeader_.reset();
  assembler_.clear();
  // With hasOpened_ false, the next failed opening counts again as a failed start and reports
  // transportFailed.
  hasOpened_ = false;
}

// --- Sending.

void GatewayMessageTransportImpl::checkSocket() const {
  if (!websocket_) throw ZIVClientError(ZIVClientErrors::nilWebSocket);
  if (!websocket_->connectionStatus()) throw ZIVClientError(ZIVClientErrors::notConnectedToSocket);
}

template <class Record>
asio::awaitable<void> GatewayMessageTransportImpl::sendRecord(Record message) {
  auto self = shared_from_this();
  if (!isOnTransportActor()) co_return co_await onTransportActor(sendRecord(std::move(message)));
  // The socket checks come before encoding, which keeps the order of errors given in the header.
  checkSocket();
  std::string text = message.encode();
  // A part goes out whole: splitting it again could go on without end.
  bool isPart = false;
  // Only a Gateway record can be a multipart part, and a part is sent whole and never split again.
  if constexpr (std::is_same_v<Record, Gateway>) {
    isPart = message.type && *message.type == rawValue(GatewayMessageType::multipart);
  }
  // The record's type names the frame in the info log line. A record without a type is logged as
  // "record".
  std::string type = message.type.value_or("record");
  auto sending = sendText(std::move(text), std::move(type), isPart);
  co_await std::move(sending);
}

asio::awaitable<void> GatewayMessageTransportImpl::sendMessage(Gateway message) {
  return sendRecord(std::move(message));
}

asio::awaitable<void> GatewayMessageTransportImpl::sendMessage(Communication message) {
  return sendRecord(std::move(message));
}

asio::awaitable<void> GatewayMessageTransportImpl::sendMessage(Aed message) {
  return sendRecord(std::move(message));
}

asio::awaitable<void> GatewayMessageTransportImpl::sendText(std::string text, std::string type, bool isPart) {
  // A text of no more bytes than the threshold has no more characters either: nothing to count.
  if (!isPart && text.size() > multipartThreshold &&
      graphemes::count(text, multipartThreshold + 1) > multipartThreshold) {
    auto sending = sendMultipartMessage(std::move(text));
    co_await std::move(sending);
    co_return;
  }
  logFrame("***WEBSOCKET*** SEND: ", text, type);
  // The wrapper is captured before the write, so sendFailed judges the socket that was actually
  // written to even if websocket_ changes meanwhile.
  auto wrapper = websocket_;
  std::exception_ptr failure;
  try {
    auto writing = wrapper->sendText(std::move(text));
    co_await std::move(writing);
  } catch (...) {
    failure = std::current_exception();
  }
  if (!failure) co_return;
  // sendFailed may end the socket and start a reconnection before the error is thrown to the
  // sender.
  co_await sendFailed(wrapper, failure);
  std::rethrow_exception(failure);
}

asio::awaitable<void> GatewayMessageTransportImpl::sendMultipartMessage(std::string text) {
  // Each piece holds multipartCharacters characters, cut at grapheme boundaries. Three pieces go
  // out as parts 1, 2 and 3, each with finalMultipartID 3.
  const std::vector<std::string_view> pieces = graphemes::split(text, multipartCharacters);
  const auto total = static_cast<std::int64_t>(pieces.size());
  for (std::int64_t index = 0; index < total; ++index) {
    Gateway part;
    part.type = std::string(rawValue(GatewayMessageType::multipart));
    part.multipartID = index + 1;
    part.finalMultipartID = total;
    part.content = std::string(pieces[static_cast<std::size_t>(index)]);
    std::exception_ptr failure;
    try {
      // Each part goes through sendMessage, so checkSocket runs before every part and a part is
      // never split again.
      auto sending = sendMessage(std::move(part));
      co_await std::move(sending);
    } catch (...) {
      failure = std::current_exception();
    }
    if (failure) {
      // The rest of the message would be of no use to the gateway: the sender hears of it.
      logger_.error("There was an error sending a message via WebSocket- Error: " + errorText(failure));
      // Parts already sent stay sent, and no later part goes out.
      std::rethrow_exception(failure);
    }
  }
}

void GatewayMessageTransportImpl::logFrame(std::string_view prefix, const std::string& text,
                                           std::string_view type) const {
  // Tested first: most sends and receives log nothing, and then build nothing.
  if (logger_.enabled(platform::LogLevel::trace)) {
    // At trace level the whole text is logged. At info level only its type and byte count are
    // logged, and a received text, which has an empty type, is named by scanning it with
    // receivedType.
    logger_.trace(std::string(prefix) + platform::loggable(text));
  } else if (logger_.enabled(platform::LogLevel::info)) {
    const std::string what = type.empty() ? receivedType(text) : std::string(type);
    logger_.info(std::string(prefix) + platform::loggable(what) + " (" + std::to_string(text.size()) + " bytes)");
  }
}

// --- Receiving.

asio::awaitable<void> GatewayMessageTransportImpl::webSocket(std::shared_ptr<WebSocketWrapper> wrapper,
                                                             std::string message) {
  auto self = shared_from_this();
  if (!isOnTransportActor()) co_return co_await onTransportActor(webSocket(std::move(wrapper), std::move(message)));
  // The texts of a socket that has ended are not read any more.
  if (wrapper != websocket_ || endedSocket_.lock() == wrapper) co_return;
  logFrame("***WEBSOCKET*** RECEIVED: ", message);
  // framedAsArray adds the brackets described for the delegate's inbound stages.
  std::string framed = graphemes::framedAsArray(message);
  // The source is captured before the await, so records decoded from this text stay tied to this
  // socket.
  auto source = inboundSource_;
  auto dispatching = dispatch(std::move(framed), source);
  co_await std::move(dispatching);
  // One line for all that the text (with the messages it completed) left unhandled.
  if (const std::size_t dropped = source->takeDropped(); dropped > 0) {
    logger_.warning("Dropped " + std::to_string(dropped) +
                    " received records that were not handled before their socket ended or the session stopped");
  }
}

std::shared_ptr<InboundSource> GatewayMessageTransportImpl::sourceOf(const std::shared_ptr<WebSocketWrapper>& wrapper) {
  // Weak references keep the source from holding either the transport or the socket alive. The
  // test is true only while both exist, the socket is current, and it has not been recorded as
  // ended.
  return std::make_shared<InboundSource>([weak = weak_from_this(), socket = std::weak_ptr(wrapper)] {
    const auto self = weak.lock();
    const auto current = socket.lock();
    return self && current && current == self->websocket_ && self->endedSocket_.lock() != current;
  });
}

asio::awaitable<void> GatewayMessageTransportImpl::dispatch(std::string framed, std::shared_ptr<InboundSource> source) {
  InboundMessage message(std::move(framed));
  message.setSource(std::move(source));
  // The registration check runs before the stages, so the registration wait and any reconnection
  // attempt are settled before the handler reads the text.
  if (message.acceptsRegistration()) registrationAccepted();
  // One reference serves all three stages, even when the handler is let go meanwhile.
  auto delegate = this->delegate().lock();
  // With no handler, the text is dropped.
  if (!delegate) co_return;
  std::exception_ptr failure;
  try {
    auto stages = delegate->receivedText(message);
    co_await std::move(stages);
  } catch (...) {
    failure = std::current_exception();
  }
  // Stage failures are logged and not thrown, so webSocket and receivedMultipart finish normally.
  if (failure) logger_.error("An inbound stage failed: " + errorText(failure));
}

asio::awaitable<void> GatewayMessageTransportImpl::receivedMultipart(Gateway part) {
  auto self = shared_from_this();
  if (!isOnTransportActor()) co_return co_await onTransportActor(receivedMultipart(std::move(part)));
  // While a reassembled message is being dispatched, joining_ is above zero, and a part arriving
  // then is refused so that reassembly does not nest.
  if (joining_ > 0) {
    logger_.error("A MULTIPART part inside a reassembled message is ignored");
    co_return;
  }
  MultipartAssembler::Result result = assembler_.add(part);
  switch (result.outcome) {
    case MultipartAssembler::Outcome::buffered:
    case MultipartAssembler::Outcome::duplicate:
      co_return;
    case MultipartAssembler::Outcome::refused:
    case MultipartAssembler::Outcome::overflow:
      logger_.error("A MULTIPART part was dropped: " + result.reason);
      co_return;
    case MultipartAssembler::Outcome::completed:
      break;
  }
  std::string framed = graphemes::framedAsArray(result.message);
  ++joining_;
  // The parts came on the current socket: the message is read while that socket lasts.
  auto dispatching = dispatch(std::move(framed), inboundSource_);
  co_await std::move(dispatching);
  --joining_;
}

asio::awaitable<void> GatewayMessageTransportImpl::websocketDidOpen(std::shared_ptr<WebSocketWrapper> wrapper,
                                                                    bool opened) {
  auto self = shared_from_this();
  if (!isOnTransportActor()) co_return co_await onTransportActor(websocketDidOpen(std::move(wrapper), opened));
  // A stale wrapper's report is ignored without even the log line.
  if (wrapper != websocket_) co_return;
  // The test is re-evaluated after each await, because the socket may end or be replaced while
  // initialise runs.
  const auto current = [&] { return wrapper == websocket_ && endedSocket_.lock() != wrapper; };
  if (opened && current()) {
    hasOpened_ = true;
    auto delegate = this->delegate().lock();
    bool initialised = false;
    if (delegate) {
      try {
        auto registering = delegate->initialise();
        co_await std::move(registering);
        initialised = true;
      } catch (...) {
        // The handler has logged the failed "INITIALISE".
      }
    }
    // A handler whose initialise threw ends the socket. That either fails the reconnection attempt
    // or starts a schedule.
    if (delegate && !initialised) {
      // A socket that cannot carry "INITIALISE" ends here, whatever its own report says later.
      if (takeEnd(wrapper)) afterSocketEnd(wrapper);
    } else if (current()) {
      // Whether this was a reconnection is read before the count is reset, and it decides whether
      // the session hears didReestablishConnection.
      const bool retrying = reconnectAttempt_ > 0;
      reconnectAttempt_ = 0;
      if (initialised) {
        // The registration wait starts only after "INITIALISE" has gone out.
        watchRegistration(wrapper);
        auto session = retrying ? delegate->sessionDelegate().lock() : nullptr;
        if (session) {
          auto reporting = session->didReestablishConnection();
          co_await std::move(reporting);
        }
      } else if (isAttemptSocket(wrapper)) {
        endAttempt(true);  // no handler registers: the open socket is all there is
      }
    }
  }
  // This line is logged for every report from the current wrapper, including opened false, which
  // does nothing else.
  logger_.info("Is websocket open?, The answer: " + boolText(opened));
}

// --- Closures and the reconnection schedule.

asio::awaitable<void> GatewayMessageTransportImpl::webSocketClosedAbnormally(std::shared_ptr<WebSocketWrapper> wrapper,
                                                                             WebSocketErrorCode code, std::string reason,
                                                                             bool status) {
  auto self = shared_from_this();
  if (!isOnTransportActor()) {
    co_return co_await onTransportActor(webSocketClosedAbnormally(std::move(wrapper), code, std::move(reason), status));
  }
  if (wrapper != websocket_) co_return;
  logger_.trace("Websocket closed with code: WebSocketWrapper " + describe(code),
                {{"reason", platform::loggable(reason)}, {"status", boolText(status)}});
  // After a normal closure the client is released even when the end was already taken.
  const bool normal = code == WebSocketErrorCode::normalClosure;
  const bool attempt = isAttemptSocket(wrapper);
  if (normal) wrapper->releaseClient();
  if (!takeEnd(wrapper)) co_return;
  // An attempt's socket, or any code other than normal closure, goes through afterSocketEnd.
  if (attempt || !normal) {
    afterSocketEnd(wrapper);
    co_return;
  }
  // The gateway ended the session's connection: the application must hear of it.
  if (!wrapper->closedByClient()) co_await reportTransportFailure();
}

asio::awaitable<void> GatewayMessageTransportImpl::webSocketClosedWithError(std::shared_ptr<WebSocketWrapper> wrapper,
                                                                            WebSocketErrorCode code, std::string reason,
                                                                            bool status) {
  auto self = shared_from_this();
  if (!isOnTransportActor()) {
    co_return co_await onTransportActor(webSocketClosedWithError(std::move(wrapper), code, std::move(reason), status));
  }
  if (wrapper != websocket_) co_return;
  logger_.error("Websocket failed with error",
                {{"code", describe(code)}, {"reason", platform::loggable(reason)}, {"status", boolText(status)}});
  // Any error code ends the socket and goes through afterSocketEnd.
  if (takeEnd(wrapper)) afterSocketEnd(wrapper);
}

bool GatewayMessageTransportImpl::takeEnd(const std::shared_ptr<WebSocketWrapper>& wrapper) noexcept {
  // This marks an end at most once per socket. It refuses a null, stale or already-ended wrapper,
  // and it stops only that socket's registration wait.
  if (!wrapper || wrapper != websocket_ || endedSocket_.lock() == wrapper) return false;
  endedSocket_ = wrapper;
  stopWatchingRegistration(wrapper);
  return true;
}

void GatewayMessageTransportImpl::afterSocketEnd(const std::shared_ptr<WebSocketWrapper>& wrapper) {
  // The running attempt's own socket fails the attempt. Any other socket's end starts or flags a
  // schedule.
  if (isAttemptSocket(wrapper)) {
    endAttempt(false);  // the schedule goes on with its next attempt, or gives up
  } else {
    startReconnection();
  }
}

void GatewayMessageTransportImpl::startReconnection() {
  if (scheduleRunning_) {
    // Only a socket that reconnected can end while a schedule runs (the attempt's own socket
    // fails the attempt): the schedule starts again once it has ended.
    failedDuringSchedule_ = true;
    return;
  }
  // Each schedule starts with clean end-state flags.
  scheduleRunning_ = true;
  failedDuringSchedule_ = false;
  scheduleEnd_ = ScheduleEnd::none;
  intervalTaken_ = false;
  // The new generation identifies this schedule. Any step carrying an older one finds it is not
  // current.
  const std::uint64_t generation = ++scheduleGeneration_;
  stack_ = QORHelpers::QORStack<double>();
  stack_.enqueue(std::nullopt, std::vector<double>(reconnectIntervals.begin(), reconnectIntervals.end()));
  // The task holds the transport only weakly, so a schedule does not keep the transport alive.
  platform::startTask(KorvelTransportActor::shared().executor(), reconnectWithBackoff(weak_from_this(), generation),
                      logger_, "Reconnection");
}

void GatewayMessageTransportImpl::cancelReconnection() noexcept {
  // An attempt under way is given up: its wait ends at once.
  attempt_ = Attempt{};
  if (attemptSignal_) attemptSignal_->cancel();
  if (!scheduleRunning_) return;
  scheduleRunning_ = false;
  // The generation bump makes the running task's steps return 0 or false, and makes
  // finishReconnection return without acting.
  ++scheduleGeneration_;
  failedDuringSchedule_ = false;
  stack_ = QORHelpers::QORStack<double>();
}

asio::awaitable<void> GatewayMessageTransportImpl::reconnectWithBackoff(std::weak_ptr<GatewayMessageTransportImpl> weak,
                                                                        std::uint64_t generation) {
  // The window is the sum of all intervals plus a margin, the time the schedule may run in all.
  const double window =
      std::accumulate(reconnectIntervals.begin(), reconnectIntervals.end(), 0.0) + reconnectWindowMargin;
  // The sleep step yields the next delay in nanoseconds, or 0 once the transport is gone.
  QORHelpers::RunLoop::SleepStep sleep = [weak, generation]() -> asio::awaitable<std::uint64_t> {
    auto self = weak.lock();
    if (!self) co_return 0;
    auto delay = self->nextReconnectDelay(generation);
    co_return co_await std::move(delay);
  };
  // The step returns attemptReconnect's verdict, true while attempts remain, and any error counts
  // as false.
  QORHelpers::RunLoop::StopRunning keepRunning = [weak, generation]() -> asio::awaitable<bool> {
    auto self = weak.lock();
    if (!self) co_return false;
    bool again = false;
    try {
      auto attempt = self->attemptReconnect(generation);
      again = co_await std::move(attempt);
    } catch (...) {
      again = false;
    }
    co_return again;
  };
  bool waitFailed = false;
  try {
    auto running = QORHelpers::RunLoop::runAndSleep(window, sleep, keepRunning);
    co_await std::move(running);
  } catch (...) {
    waitFailed = true;  // the wait was cancelled: the schedule ends without a report
  }
  // The transport may have been released during the schedule, in which case nothing is finished.
  auto self = weak.lock();
  if (!self) co_return;
  auto finishing = self->finishReconnection(generation, waitFailed);
  co_await std::move(finishing);
}

asio::awaitable<std::uint64_t> GatewayMessageTransportImpl::nextReconnectDelay(std::uint64_t generation) {
  auto self = shared_from_this();
  // A schedule that was ended meanwhile does not wait again: its test ends it at once.
  if (!isCurrentSchedule(generation)) co_return 0;
  // The attempt count goes up once per delay, before the session is told of the attempt.
  ++reconnectAttempt_;
  const std::optional<double> interval = stack_.dequeue();
  // When the stack is empty, a 1 ns delay follows, and attemptReconnect then reports the schedule
  // exhausted.
  intervalTaken_ = interval.has_value();
  if (!interval) co_return 1;
  const std::int64_t attempt = reconnectAttempt_;
  auto delegate = this->delegate().lock();
  auto session = delegate ? delegate->sessionDelegate().lock() : nullptr;
  if (session) {
    // The session hears the attempt number and its interval before the wait begins.
    auto announcing = session->willRetryConnection(attempt, *interval);
    co_await std::move(announcing);
  }
  // Seconds are converted to nanoseconds, so 2.5 becomes 2,500,000,000.
  co_return static_cast<std::uint64_t>(*interval * 1e9);
}

asio::awaitable<bool> GatewayMessageTransportImpl::attemptReconnect(std::uint64_t generation) {
  auto self = shared_from_this();
  if (!isCurrentSchedule(generation)) co_return false;
  if (!intervalTaken_) {
    scheduleEnd_ = ScheduleEnd::exhausted;
    co_return false;
  }
  bool reopened = false;
  // With no stored request nothing is opened, and the schedule goes on while intervals remain.
  if (urlRequest_) {
    const std::uint64_t token = ++attemptTokens_;
    attempt_ = Attempt{};
    attempt_.token = token;
    // The attempt's number is kept because websocketDidOpen may reset reconnectAttempt_ while the
    // attempt is under way.
    attempt_.number = reconnectAttempt_;
    auto opening = openUrl(*urlRequest_, token);
    const OpeningResult result = co_await std::move(opening);
    // A cancel or a newer attempt during the opening ends this step without touching the newer
    // state.
    if (!isCurrentSchedule(generation) || attempt_.token != token) co_return false;
    if (result.outcome == Opening::refused || result.outcome == Opening::superseded) {
      attempt_ = Attempt{};
      scheduleEnd_ = ScheduleEnd::abandoned;
      co_return false;
    }
    // With the network reported unreachable the request is only kept: the report of the network's
    // return opens it.
    reopened = result.outcome == Opening::stored;
    if (result.outcome == Opening::opened) {
      // An open socket is not yet a connection: the attempt succeeds when the gateway accepts
      // the registration, and fails when the socket ends or no answer comes in time. The wait
      // for the answer starts now, in case the socket's open event never comes.
      auto socket = attempt_.socket.lock();
      if (socket && !attempt_.registered) watchRegistration(socket);
      // The wait ends when endAttempt resolves this attempt or cancelReconnection clears it.
      reopened = co_await attemptOutcome(token);
      if (!isCurrentSchedule(generation) || attempt_.token != token) co_return false;
    } else if (result.outcome == Opening::failed) {
      endAttempt(false);  // a late report of the failed socket changes nothing
    }
    // A failed attempt restores the count. For example, if attempt 2 opened and its initialise
    // reset the count to 0, but the registration then timed out, the count goes back to 2 and the
    // next announcement is attempt 3.
    if (!reopened) reconnectAttempt_ = std::max(reconnectAttempt_, attempt_.number);
    attempt_ = Attempt{};
  }
  if (reopened) {
    scheduleEnd_ = ScheduleEnd::succeeded;
    co_return false;
  }
  // Intervals remain, so the loop runs again.
  if (!stack_.isEmpty()) co_return true;
  scheduleEnd_ = ScheduleEnd::exhausted;
  co_return false;
}

asio::awaitable<void> GatewayMessageTransportImpl::finishReconnection(std::uint64_t generation, bool waitFailed) {
  auto self = shared_from_this();
  // A schedule that has been replaced or cancelled leaves the state alone.
  if (!isCurrentSchedule(generation)) co_return;
  scheduleRunning_ = false;
  stack_ = QORHelpers::QORStack<double>();
  // A cancelled wait, or a schedule abandoned because of a refused or superseded opening, ends
  // without a report: a refusal has already been reported.
  if (waitFailed || scheduleEnd_ == ScheduleEnd::abandoned) co_return;
  if (scheduleEnd_ == ScheduleEnd::succeeded) {
    // A reconnected socket that ended while the schedule ran gets a fresh schedule now.
    if (failedDuringSchedule_) {
      failedDuringSchedule_ = false;
      startReconnection();
    }
    co_return;
  }
  // Every attempt failed, or the window ran out: give up.
  co_await closeCurrent();
  reconnectAttempt_ = 0;
  co_await reportTransportFailure();
}

// --- Registration.

void GatewayMessageTransportImpl::watchRegistration(const std::shared_ptr<WebSocketWrapper>& wrapper) {
  // One wait per socket: the first of its opening and its "INITIALISE" starts it.
  if (registrationWatch_ && watchedSocket_.lock() == wrapper) return;
  // Any wait on another socket stops, so at most one registration wait runs at a time.
  stopWatchingRegistration();
  auto signal = std::make_shared<asio::cancellation_signal>();
  registrationWatch_ = signal;
  watchedSocket_ = wrapper;
  const auto timeout = std::chrono::duration_cast<platform::TimeSource::duration>(
      std::chrono::duration<double>(static_cast<double>(Constants::WEBSOCKET_CONNECTION_TIMEOUT())));
  // The deadline runs as its own coroutine, bound to the signal. The completion handler only logs
  // unexpected errors.
  asio::co_spawn(KorvelTransportActor::shared().executor(), registrationDeadline(weak_from_this(), wrapper, timeout),
                 asio::bind_cancellation_slot(signal->slot(), [signal, logger = logger_](std::exception_ptr error) {
                   if (error) logger.error("The registration time-out ended with an error: " + errorText(error));
                 }));
}

void GatewayMessageTransportImpl::stopWatchingRegistration(const std::shared_ptr<WebSocketWrapper>& wrapper) noexcept {
  // Given a wrapper, only that socket's wait stops. Given none, any wait stops.
  if (wrapper && watchedSocket_.lock() != wrapper) return;
  watchedSocket_.reset();
  // The wait ends at once: it holds no sleeper on the clock any more.
  if (auto signal = std::exchange(registrationWatch_, nullptr)) signal->emit(asio::cancellation_type::terminal);
}

asio::awaitable<void> GatewayMessageTransportImpl::registrationDeadline(std::weak_ptr<GatewayMessageTransportImpl> weak,
                                                                        std::weak_ptr<WebSocketWrapper> socket,
                                                                        platform::TimeSource::duration timeout) {
  try {
    // Cancellation surfaces as a system_error and ends the wait quietly.
    co_await platform::TimeSource::current()->sleep(timeout);
  } catch (const std::system_error&) {
    co_return;  // the answer came, or the socket or the transport ended
  }
  auto self = weak.lock();
  auto wrapper = socket.lock();
  // A time-out counts only if the transport and the socket both still exist, the socket is
  // current, and it is still the watched one.
  if (!self || !wrapper || wrapper != self->websocket_ || self->watchedSocket_.lock() != wrapper) co_return;
  co_await self->registrationTimedOut(std::move(wrapper));
}

asio::awaitable<void> GatewayMessageTransportImpl::registrationTimedOut(std::shared_ptr<WebSocketWrapper> wrapper) {
  auto self = shared_from_this();
  // This wait has ended: nothing is left to cancel.
  watchedSocket_.reset();
  registrationWatch_.reset();
  // An end already taken, for example by a closure report, makes the time-out do nothing.
  if (!takeEnd(wrapper)) co_return;
  logger_.error("***WEBSOCKET*** The gateway did not answer INITIALISE within " +
                secondsText(static_cast<double>(Constants::WEBSOCKET_CONNECTION_TIMEOUT())) + " seconds");
  // The socket is ended first and then closed, so the closure report that follows finds it ended.
  co_await closeEndedSocket(std::move(wrapper));
}

asio::awaitable<void> GatewayMessageTransportImpl::sendFailed(std::shared_ptr<WebSocketWrapper> wrapper,
                                                              std::exception_ptr error) {
  auto self = shared_from_this();
  // A write fails only on a connection that is gone: what it still holds is of no use.
  if (wrapper->clientState() != WebSocketWrapper::ClientState::connected || !takeEnd(wrapper)) co_return;
  // The failure is logged as an abnormal closure, like a socket error report.
  logger_.error("Websocket failed with error", {{"code", describe(WebSocketErrorCode::abnormalClosure)},
                                                {"reason", errorText(error)},
                                                {"status", "false"}});
  co_await closeEndedSocket(std::move(wrapper));
}

asio::awaitable<void> GatewayMessageTransportImpl::closeEndedSocket(std::shared_ptr<WebSocketWrapper> wrapper) {
  auto self = shared_from_this();
  // The attempt's outcome or the new schedule is settled before the close is awaited, so the
  // closure's own report is refused by takeEnd.
  afterSocketEnd(wrapper);
  logger_.info("***WEBSOCKET*** CLOSE");
  auto closing = wrapper->closeSocket();
  co_await std::move(closing);
}

// This is called from dispatch when a received text accepts the registration. The wait stops and
// an unresolved attempt succeeds.
void GatewayMessageTransportImpl::registrationAccepted() {
  stopWatchingRegistration();
  if (isAttemptSocket(websocket_)) endAttempt(true);
}

bool GatewayMessageTransportImpl::isAttemptSocket(const std::shared_ptr<WebSocketWrapper>& wrapper) const noexcept {
  // This is true only while an attempt is unresolved and the given socket is its socket.
  return attempt_.token != 0 && !attempt_.registered && wrapper && attempt_.socket.lock() == wrapper;
}

void GatewayMessageTransportImpl::endAttempt(bool registered) noexcept {
  // An attempt is resolved once. On failure its socket, if still current, is recorded as ended so
  // that its later reports do nothing.
  if (attempt_.token == 0 || attempt_.registered) return;
  attempt_.registered = registered;
  if (!registered) {
    if (auto socket = attempt_.socket.lock(); socket && socket == websocket_) endedSocket_ = socket;
  }
  // The cancel wakes attemptOutcome so it can read the result.
  if (attemptSignal_) attemptSignal_->cancel();
}

asio::awaitable<bool> GatewayMessageTransportImpl::attemptOutcome(std::uint64_t token) {
  auto self = shared_from_this();
  // The timer serves only as a wake-up signal: it expires at the far future and is woken by
  // cancel.
  if (!attemptSignal_) attemptSignal_.emplace(KorvelTransportActor::shared().executor());
  // The loop re-checks after every wake, since a cancel may come before the attempt is resolved. A
  // cleared token also ends the loop.
  while (attempt_.token == token && !attempt_.registered) {
    attemptSignal_->expires_at(asio::steady_timer::time_point::max());
    std::error_code ignored;
    co_await attemptSignal_->async_wait(asio::redirect_error(asio::use_awaitable, ignored));
  }
  // The result is true only when the same attempt is still current and resolved as registered, so
  // a cancelled attempt yields false.
  co_return attempt_.token == token && attempt_.registered.value_or(false);
}

}  // namespace KorveliOS
