/*
 * Implements teardown for a single connection, plus construction, locked accessors and end-of-life
 * paths for the client core. The constructor derives scheme, host, port and request path from the
 * parsed URL, and the mutable settings sit behind one mutex. There are two teardown routes.
 * resetState hands the loop back to a caller that then retires it. abandon clears everything at
 * once, shuts the connection down on its own loop and joins the loop's thread only when that is
 * possible. Delegate calls are counted through beginDelegateCall and the DelegateCall guard, so
 * that retire and abandon can avoid joining a loop whose thread may be the caller.
 */
#include "TransportCore.h"

#include <platform/Error.h>
#include <platform/LogText.h>
#include <platform/Task.h>

#include "HTTPInitialRequestHandler.h"
#include "TLSOptions.h"

namespace QORTransportServices::detail {
namespace {
// Counts TransportCore objects alive in the process: raised in the constructor, lowered in the
// destructor, read by liveCores.
std::atomic<std::size_t> liveCoreCount{0};
}  // namespace

// Every I/O object and notifier is bound to the executor of the shared io_context. `context` is
// declared first, so it is initialised before the members that take its executor.
Connection::Connection(std::shared_ptr<asio::io_context> io, bool server)
    : context(std::move(io)),
      serverSide(server),
      executor(context->get_executor()),
      resolver(executor),
      tcpSocket(executor),
      deadline(executor),
      graceTimer(executor),
      decoder(server),
      inboundChanged(executor),
      produceMore(executor),
      closeProgress(executor),
      writeQueued(executor),
      writesDone(executor) {}

Connection::~Connection() = default;

// Acts only while connecting, so a late deadline leaves an open or closing connection alone. The
// stream is closed if one has taken the socket; otherwise the raw socket is closed, and its error
// is ignored.
void Connection::expire() noexcept {
  if (state != State::connecting) return;
  timedOut = true;
  resolver.cancel();
  std::error_code ignored;
  if (stream) {
    stream->close();
  } else {
    tcpSocket.close(ignored);
  }
}

// The state becomes closed before any waiter is woken, so each task woken below already sees the
// closed state.
void Connection::shutdown() noexcept {
  state = State::closed;
  resolver.cancel();
  deadline.cancel();
  graceTimer.cancel();
  std::error_code ignored;
  if (stream) {
    stream->close();
  } else {
    tcpSocket.close(ignored);
  }
  writerStopped = true;
  // Frames decoded but not yet delivered are dropped here.
  inbound.clear();
  inboundChanged.notifyAll();
  produceMore.notifyAll();
  closeProgress.notifyAll();
  writeQueued.notifyAll();
  writesDone.notifyAll();
}

TransportCore::TransportCore(std::string text, PeerType role, std::optional<HTTPHeaders> headers,
                             std::optional<TLSConfiguration> tlsConfiguration,
                             std::optional<TLSConfiguration> serverConfiguration,
                             std::optional<platform::NWProtocolTCP::Options> nwTCPOptions,
                             std::optional<std::vector<HTTPCookie>> cookies, std::optional<HTTPVersion> httpVersion,
                             std::optional<platform::LogLevel> logLevel, std::int64_t timeoutSeconds,
                             std::shared_ptr<WebSocketDelegate> delegate)
    : urlText(text),
      url(parseTransportURL(text)),
      peerType(role),
      timeout(timeoutSeconds),
      logger(loggerLabel, logLevel.value_or(platform::LogLevel::debug)),
      delegate_(std::move(delegate)),
      headers_(std::move(headers)),
      tlsConfiguration_(std::move(tlsConfiguration)),
      serverConfiguration_(std::move(serverConfiguration)),
      nwTCPOptions_(std::move(nwTCPOptions)),
      cookies_(std::move(cookies)),
      httpVersion_(httpVersion) {
  liveCoreCount.fetch_add(1);
  scheme = url.scheme.value_or("ws");
  host = url.host.empty() ? "localhost" : url.host;
  port = url.port ? *url.port : (isSecureScheme(scheme) ? 443 : 80);
  query = url.query.value_or("");
  path = url.path;
  // A trailing slash is dropped unless the path is just "/". An empty path stays empty.
  if (path.size() > 1 && path.back() == '/') path.pop_back();
  if (!query.empty()) path += "?" + query;
}

TransportCore::~TransportCore() { liveCoreCount.fetch_sub(1); }

std::size_t TransportCore::liveCores() noexcept { return liveCoreCount.load(); }

std::shared_ptr<WebSocketDelegate> TransportCore::delegate() const {
  std::lock_guard lock(mutex_);
  return delegate_;
}

void TransportCore::setDelegate(std::shared_ptr<WebSocketDelegate> delegate) {
  std::lock_guard lock(mutex_);
  delegate_ = std::move(delegate);
}

std::optional<TransportCore::Ticket> TransportCore::acquire() {
  std::lock_guard lock(mutex_);
  // Gives nothing once abandoned or before a loop and connection exist. The ticket's work guard
  // keeps the loop's io_context from running out of work while the caller uses it.
  if (!loop_ || !connection_ || abandoned_) return std::nullopt;
  return Ticket{connection_, loop_->executor(), asio::make_work_guard(loop_->executor())};
}

// Clears the per-connection settings and takes loop_ out. releaseWork lets the loop end once its
// tasks finish, and the caller gets the loop to retire it. A second call finds loop_ empty and
// returns null.
std::shared_ptr<EventLoop> TransportCore::resetState() {
  std::lock_guard lock(mutex_);
  receivedDisconnection_.reset();
  headers_.reset();
  tlsConfiguration_.reset();
  serverConfiguration_.reset();
  nwTCPOptions_.reset();
  cookies_.reset();
  httpVersion_.reset();
  connection_.reset();
  groupManager_.reset();
  auto loop = std::move(loop_);
  loop_.reset();
  if (loop) loop->releaseWork();
  directClients::remove(this);
  return loop;
}

Bytes TransportCore::receviedPong() const {
  std::lock_guard lock(mutex_);
  return receviedPong_;
}
void TransportCore::setReceviedPong(Bytes value) {
  std::lock_guard lock(mutex_);
  receviedPong_ = std::move(value);
}
std::optional<Brisoll::DisconnectResult> TransportCore::receivedDisconnection() const {
  std::lock_guard lock(mutex_);
  return receivedDisconnection_;
}
void TransportCore::setReceivedDisconnection(std::optional<Brisoll::DisconnectResult> value) {
  std::lock_guard lock(mutex_);
  receivedDisconnection_ = std::move(value);
}
bool TransportCore::betterPath() const {
  std::lock_guard lock(mutex_);
  return betterPath_;
}
void TransportCore::setBetterPath(bool value) {
  std::lock_guard lock(mutex_);
  betterPath_ = value;
}
bool TransportCore::viablePath() const {
  std::lock_guard lock(mutex_);
  return viablePath_;
}
void TransportCore::setViablePath(bool value) {
  std::lock_guard lock(mutex_);
  viablePath_ = value;
}
bool TransportCore::isPure() const {
  std::lock_guard lock(mutex_);
  return isPure_;
}
std::shared_ptr<QORReceiver> TransportCore::receiver() const {
  std::lock_guard lock(mutex_);
  return receiver_;
}

// Copies the manager under the lock and calls syncShutdown outside it, so the mutex is not held
// during the shutdown. Since the function is noexcept, any exception is logged and swallowed.
void TransportCore::performDisconnect() noexcept {
  std::shared_ptr<EventLoopGroupManager> manager;
  {
    std::lock_guard lock(mutex_);
    manager = groupManager_;
  }
  if (!manager) return;
  try {
    manager->syncShutdown();
  } catch (...) {
    logger.critical("We could not disconnect gracefully, Forcing the disconnect, Here is the error: " +
                    platform::describeError(std::current_exception()));
  }
}

// Waits for the loop to finish and joins its thread only when no delegate call is counted and the
// caller is not on that loop. Otherwise the loop is kept in retiredLoops_.
asio::awaitable<void> TransportCore::retire(std::shared_ptr<EventLoop> loop) {
  if (!loop) co_return;
  loop->releaseWork();
  bool wait = false;
  {
    std::lock_guard lock(mutex_);
    // A delegate call still under way may be the very caller of this operation; the loop
    // then ends after it, and its thread is joined when the client is released.
    wait = delegateCalls_ == 0 && !loop->isCurrent();
    if (!wait) retiredLoops_.push_back(loop);
  }
  if (!wait) co_return;
  co_await loop->finished();
  loop->join();
}

void TransportCore::abandon() noexcept {
  std::shared_ptr<EventLoop> loop;
  std::shared_ptr<Connection> connection;
  std::shared_ptr<ListeningState> listening;
  std::shared_ptr<QORReceiver> receiver;
  bool callUnderWay = false;
  {
    std::lock_guard lock(mutex_);
    // Everything is moved out under the lock, so later acquire and beginDelegateCall calls see
    // abandoned_ and refuse. The remaining steps run without the lock.
    abandoned_ = true;
    listening = std::move(listening_);
    listening_.reset();
    receiver = std::move(receiver_);
    receiver_.reset();
    loop = std::move(loop_);
    loop_.reset();
    connection = std::move(connection_);
    connection_.reset();
    callUnderWay = delegateCalls_ > 0;
    // A loop that cannot be joined now stays owned through retiredLoops_.
    if (loop && (callUnderWay || loop->isCurrent())) retiredLoops_.push_back(loop);
  }
  // A released client's network-level client goes with it; its table entry would otherwise
  // outlive it under an identity that a later client may reuse. A direct connect registers its
  // client only while the client is not abandoned, under the same lock.
  directClients::remove(this);
  receiver.reset();
  if (listening) abandonListening(std::move(listening));
  if (!loop) return;
  // The shutdown is posted because Connection fields are touched on the loop's thread only.
  // aborted is set before shutdown runs, and releaseWork then drops this client's hold on the
  // loop.
  asio::post(loop->executor(), [connection, loop] {
    if (connection) {
      connection->aborted = true;
      connection->shutdown();
    }
    loop->releaseWork();
  });
  // Nothing can call the delegate any more, so the loop ends as soon as its tasks have
  // seen the shutdown.
  if (!callUnderWay && !loop->isCurrent()) loop->join();
}

// Returns null, without counting, once abandoned or when no delegate is set. Each non-null return
// must be matched by endDelegateCall, which DelegateCall does on scope exit.
std::shared_ptr<WebSocketDelegate> TransportCore::beginDelegateCall() {
  std::lock_guard lock(mutex_);
  if (abandoned_ || !delegate_) return nullptr;
  ++delegateCalls_;
  return delegate_;
}

void TransportCore::endDelegateCall() noexcept {
  std::lock_guard lock(mutex_);
  --delegateCalls_;
}

asio::awaitable<void> TransportCore::report(std::shared_ptr<TransportCore> self, std::shared_ptr<Connection> connection,
                                            SocketFrameType frame, bool whileOpenOnly) {
  // With whileOpenOnly, a frame that arrives after the connection left the open state is not
  // reported.
  if (whileOpenOnly && connection->state != Connection::State::open) co_return;
  auto delegate = self->beginDelegateCall();
  if (!delegate) co_return;
  // The guard keeps the call counted until the delegate's awaitable completes or throws.
  DelegateCall call{*self};
  auto received = delegate->socketReceived(std::move(frame));
  co_await std::move(received);
}

// withError selects socketClosedWithError over socketClosedAbnormally. The raw code is cast to
// WebSocketErrorCode without a range check. A failure in the delegate is caught and logged, not
// propagated.
asio::awaitable<void> TransportCore::reportClosure(std::shared_ptr<TransportCore> self, bool withError, bool status,
                                                   std::uint16_t code, std::string reason) {
  auto delegate = self->beginDelegateCall();
  if (!delegate) co_return;
  DelegateCall call{*self};
  std::exception_ptr failure;
  try {
    const auto closeCode = static_cast<WebSocketErrorCode>(code);
    auto closed = withError ? delegate->socketClosedWithError(status, closeCode, std::move(reason))
                            : delegate->socketClosedAbnormally(status, closeCode, std::move(reason));
    co_await std::move(closed);
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) self->logger.error(platform::describeError(failure));
}

}  // namespace QORTransportServices::detail
