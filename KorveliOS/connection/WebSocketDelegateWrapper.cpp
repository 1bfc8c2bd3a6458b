/*
 * Wraps one QORTransportServices WebSocket client. make sets up TLS, headers and optional stored
 * cookies and builds the client with the wrapper as its event delegate, on an event loop over the
 * transport actor. connect, closeSocket and the sends move to the actor first and keep
 * clientState_ current. The client's frames and closures pass through drainDeque and socketClosed
 * to the delegate unless detach has cut it off; connectionChanged reports the first connection
 * state and after it only closed ones, and posts each reported state as a notification.
 */
#include "connection/WebSocketDelegateWrapper.h"

#include <QORTransportServices/EventLoopGroup.h>

#include <exception>
#include <utility>

#include <platform/Error.h>
#include <platform/HTTPCookieStorage.h>
#include <platform/NotificationCenter.h>

#include "runtime/Labels.h"
#include "runtime/OnTransportActor.h"
#include "runtime/ZIVClientErrors.h"

namespace KorveliOS {
namespace {

using QORTransportServices::Bytes;
using QORTransportServices::QORTSError;
using QORTransportServices::QORTSRawErrors;
using QORTransportServices::SocketFrameType;
using QORTransportServices::WebSocketErrorCode;

// The client refused the write because its connection is not there (not yet, or no longer).
bool isMissingConnection(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const QORTSError& failure) {
    // Only these two client codes count as a missing connection; any other failure, or an
    // exception of another type, does not.
    return failure.code() == QORTSRawErrors::socketIsNil || failure.code() == QORTSRawErrors::connectionClosed;
  } catch (...) {
    return false;
  }
}

// The session's socket runs on KorvelTransportActor, where the gateway connection keeps its
// state: a send and a received frame cross no thread.
std::shared_ptr<QORTransportServices::EventLoopGroup> transportLoopGroup() {
  // Made once and shared by every wrapper, so all clients run their I/O on the transport actor's
  // context.
  static const auto group = QORTransportServices::EventLoopGroup::over(KorvelTransportActor::shared().context());
  return group;
}

// The cookies the shared storage keeps for `url`, asked for with "https" in place of "wss".
std::vector<QORTransportServices::HTTPCookie> storedCookies(const std::string& url) {
  std::string asked = url;
  if (const std::size_t colon = asked.find("://"); colon != std::string::npos && asked.compare(0, colon, "wss") == 0) {
    asked.replace(0, colon, "https");
  }
  std::vector<QORTransportServices::HTTPCookie> cookies;
  for (const auto& cookie : platform::HTTPCookieStorage::shared().cookies(asked)) {
    cookies.push_back(QORTransportServices::HTTPCookie{cookie.name, cookie.value});
  }
  return cookies;
}

}  // namespace

std::shared_ptr<WebSocketWrapper> WebSocketWrapper::make(std::string url, std::int64_t timeout,
                                                         QORTransportServices::HTTPHeaders headers,
                                                         std::optional<std::string> certificatePath,
                                                         bool acceptAnyCertificate, bool useCookies) {
  auto wrapper = std::make_shared<WebSocketWrapper>(Token{});
  QORTransportServices::TLSConfiguration tls;
  tls.minimumTLSVersion = QORTransportServices::TLSVersion::tlsv12;
  // With a certificate file the trust roots come from it and the host name is not verified.
  if (certificatePath && !certificatePath->empty()) {
    tls.certificateVerification = QORTransportServices::CertificateVerification::noHostnameVerification;
    tls.trustRoots = QORTransportServices::TrustRoots::file(*certificatePath);
  }
  // Accepting any certificate turns verification off, even when a certificate file was given.
  if (acceptAnyCertificate) tls.certificateVerification = QORTransportServices::CertificateVerification::none;
  wrapper->config_ = tls;
  wrapper->headers_ = headers;
  // Left empty (nullopt) when cookies are not used, so the client gets no cookie list at all.
  std::optional<std::vector<QORTransportServices::HTTPCookie>> cookies;
  if (useCookies) cookies = storedCookies(url);
  // The wrapper is the client's delegate, and the time-out given to make goes to the client
  // unchanged.
  wrapper->qorts_ = QORTransportServices::QORTransportServices::make(
      std::move(url), QORTransportServices::PeerType::client, std::move(headers), tls, std::nullopt, std::nullopt,
      std::move(cookies), QORTransportServices::HTTPVersion{1, 1}, platform::LogLevel::debug, timeout, wrapper, transportLoopGroup());
  return wrapper;
}

WebSocketWrapper::WebSocketWrapper(Token) : logger_(componentLogger("WebSocketWrapper")) {}

// --- Connecting and closing.

asio::awaitable<void> WebSocketWrapper::connect() {
  // The strong reference keeps the wrapper alive across each suspension below.
  auto self = shared_from_this();
  if (!isOnTransportActor()) co_return co_await onTransportActor(connect());
  auto client = qorts_;
  if (!client) throw ZIVClientError(ZIVClientErrors::nilWebSocket);
  clientState_ = ClientState::connecting;
  std::exception_ptr failure;
  try {
    auto connecting = client->connect(false);
    co_await std::move(connecting);
  } catch (...) {
    failure = std::current_exception();
  }
  if (!failure) {
    // The state moves only if it is still connecting: a closeSocket during the connect has already
    // set it to closed.
    if (clientState_ == ClientState::connecting) clientState_ = ClientState::connected;
    co_return;
  }
  if (clientState_ == ClientState::connecting) clientState_ = ClientState::failed;
  // The delegate hears the closed state before the failure is rethrown to the caller.
  co_await markClosed();
  std::rethrow_exception(failure);
}

asio::awaitable<void> WebSocketWrapper::closeSocket() {
  auto self = shared_from_this();
  if (!isOnTransportActor()) co_return co_await onTransportActor(closeSocket());
  // Set even when there is nothing to close.
  closedByClient_ = true;
  auto client = qorts_;
  // There is nothing to disconnect before connect, or after a failed or earlier close.
  if (!client || clientState_ == ClientState::idle || clientState_ == ClientState::failed ||
      clientState_ == ClientState::closed) {
    co_return;
  }
  // Set before the await, so a second closeSocket meanwhile returns at once.
  clientState_ = ClientState::closed;
  std::exception_ptr failure;
  try {
    auto disconnecting = client->disconnect();
    co_await std::move(disconnecting);
  } catch (...) {
    failure = std::current_exception();
  }
  // A failed disconnect is logged and not thrown.
  if (failure) logger_.critical(platform::describeError(failure));
}

void WebSocketWrapper::detach() noexcept {
  // Every event path checks detached_, so from here on no frame or closure reaches a delegate.
  detached_ = true;
  delegate_.reset();
}

void WebSocketWrapper::releaseClient() {
  config_.reset();
  auto client = std::move(qorts_);
  qorts_.reset();
  headers_.reset();
  // Clearing the client's delegate stops its callbacks into this wrapper.
  if (client) client->setWebSocketDelegate(nullptr);
}

// --- Sending.

asio::awaitable<void> WebSocketWrapper::sending(asio::awaitable<void> write) {
  std::exception_ptr failure;
  try {
    co_await std::move(write);
  } catch (...) {
    failure = std::current_exception();
  }
  if (!failure) co_return;
  // A connection that has closed or failed is what the sender must hear of: it may reopen.
  if (isMissingConnection(failure) || !connectionStatus_) throw ZIVClientError(ZIVClientErrors::notConnectedToSocket);
  std::rethrow_exception(failure);
}

asio::awaitable<void> WebSocketWrapper::sendText(std::string text) {
  auto self = shared_from_this();
  if (!isOnTransportActor()) co_return co_await onTransportActor(sendText(std::move(text)));
  auto client = qorts_;
  if (!client) throw ZIVClientError(ZIVClientErrors::notConnectedToSocket);
  auto write = client->sendText(std::move(text));
  co_await sending(std::move(write));
}

asio::awaitable<void> WebSocketWrapper::sendBinary(Bytes binary) {
  auto self = shared_from_this();
  if (!isOnTransportActor()) co_return co_await onTransportActor(sendBinary(std::move(binary)));
  auto client = qorts_;
  if (!client) throw ZIVClientError(ZIVClientErrors::notConnectedToSocket);
  auto write = client->sendBinary(std::move(binary));
  co_await sending(std::move(write));
}

asio::awaitable<void> WebSocketWrapper::sendPing(std::optional<Bytes> data) {
  // A ping without data sends nothing.
  if (!data) co_return;
  auto self = shared_from_this();
  if (!isOnTransportActor()) co_return co_await onTransportActor(sendPing(std::move(data)));
  auto client = qorts_;
  if (!client) throw ZIVClientError(ZIVClientErrors::notConnectedToSocket);
  auto write = client->sendPing(std::move(*data));
  co_await sending(std::move(write));
}

// --- Events of the client.

asio::awaitable<void> WebSocketWrapper::socketReceived(SocketFrameType frame) {
  auto self = shared_from_this();
  co_await onTransportActor(drainDeque(std::move(frame)));
}

asio::awaitable<void> WebSocketWrapper::drainDeque(SocketFrameType frame) {
  auto self = shared_from_this();
  if (!isOnTransportActor()) co_return co_await onTransportActor(drainDeque(std::move(frame)));
  switch (frame.kind()) {
    case SocketFrameType::Kind::text: {
      // Text frames are dropped when the wrapper is detached or its delegate is gone.
      auto delegate = detached_ ? nullptr : delegate_.lock();
      if (!delegate) co_return;
      auto received = delegate->webSocket(self, frame.string());
      co_await std::move(received);
      break;
    }
    case SocketFrameType::Kind::ping:
      logger_.trace("ping");
      break;
    case SocketFrameType::Kind::connection: {
      auto changed = connectionChanged(frame.isOpen());
      co_await std::move(changed);
      break;
    }
    case SocketFrameType::Kind::binary:
    case SocketFrameType::Kind::pong:
      break;
  }
}

asio::awaitable<void> WebSocketWrapper::socketClosedAbnormally(bool status, WebSocketErrorCode code, std::string reason) {
  auto closed = socketClosed(ClosureKind::abnormal, status, code, std::move(reason));
  co_await std::move(closed);
}

asio::awaitable<void> WebSocketWrapper::socketClosedWithError(bool status, WebSocketErrorCode code, std::string reason) {
  auto closed = socketClosed(ClosureKind::withError, status, code, std::move(reason));
  co_await std::move(closed);
}

asio::awaitable<void> WebSocketWrapper::socketClosed(ClosureKind kind, bool status, WebSocketErrorCode code,
                                                     std::string reason) {
  auto self = shared_from_this();
  if (!isOnTransportActor()) co_return co_await onTransportActor(socketClosed(kind, status, code, std::move(reason)));
  // When no closed state has been reported yet, the delegate hears websocketDidOpen(false) first,
  // then the closure.
  co_await markClosed();
  auto delegate = detached_ ? nullptr : delegate_.lock();
  if (!delegate) co_return;
  auto reported = kind == ClosureKind::abnormal
                      ? delegate->webSocketClosedAbnormally(self, code, std::move(reason), status)
                      : delegate->webSocketClosedWithError(self, code, std::move(reason), status);
  co_await std::move(reported);
}

asio::awaitable<void> WebSocketWrapper::connectionChanged(bool open) {
  auto self = shared_from_this();
  connectionStatus_ = open;
  // After the first event only closed states are reported.
  if (registered_ && open) co_return;
  registered_ = true;
  if (detached_) co_return;
  auto delegate = delegate_.lock();
  if (delegate) {
    auto reported = delegate->websocketDidOpen(self, open);
    co_await std::move(reported);
  }
  // Skipped when the delegate's call detached the wrapper.
  if (!detached_) postStatus(open);
}

asio::awaitable<void> WebSocketWrapper::markClosed() {
  // Once a closed state has been reported, a further closure reports nothing again.
  if (registered_ && !connectionStatus_) co_return;
  auto changed = connectionChanged(false);
  co_await std::move(changed);
}

void WebSocketWrapper::postStatus(bool open) const {
  platform::Notification notification;
  notification.name = std::string(webSocketActiveNotification);
  notification.userInfo.emplace(std::string(connectionStatusKey), open);
  platform::NotificationCenter::defaultCenter().post(notification);
}

}  // namespace KorveliOS
