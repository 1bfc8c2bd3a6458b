// Connecting: settings checked, the event loop made, TCP (and TLS) opened within the
// deadline, the upgrade request written and its answer read; and disconnecting.
#include <algorithm>
#include <array>
#include <cerrno>
#include <limits>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <asio/connect.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>

#include <platform/Error.h>
#include <platform/LogText.h>
#include <platform/Task.h>

#include "HTTPInitialRequestHandler.h"
#include "TLSOptions.h"
#include "TransportCore.h"

namespace QORTransportServices::detail {
// Turns the timeout setting into a clock duration. Negative seconds become 0, which makes the
// deadline expire at once. Anything past a century is cut to 3,153,600,000 seconds, so INT64_MAX
// also becomes that value, which steady_clock can hold without overflow.
std::chrono::steady_clock::duration deadlineFor(std::int64_t seconds) {
  // Long enough to mean "no deadline", short enough not to overflow the clock.
  constexpr std::int64_t longest = std::int64_t{100} * 365 * 24 * 3600;
  return std::chrono::seconds(std::clamp<std::int64_t>(seconds, 0, longest));
}

namespace {

// Every refusal below is raised as a QORTSError. Those thrown inside connect's try block reach the
// caller only after the loop made for that attempt has been cleaned up.
[[noreturn]] void fail(QORTSRawErrors error) { throw QORTSError(error); }

// Sets the socket options that `options` names; returns them as the socket then holds them, as
// a trace line shows them.
std::string applyTCPOptions(asio::ip::tcp::socket& socket, const platform::NWProtocolTCP::Options& options) {
  const int fd = socket.native_handle();
  std::string described;
  // Each option is set and then read back. A refused option is recorded with the text of errno. An
  // accepted one is recorded with the value read back from the socket, or with the requested value
  // if the read-back fails.
  const auto set = [&](int level, int name, int value, const char* label) {
    if (::setsockopt(fd, level, name, &value, sizeof value) != 0) {
      described += std::string(label) + " refused (" + std::error_code(errno, std::generic_category()).message() + ") ";
      return;
    }
    int held = 0;
    socklen_t size = sizeof held;
    if (::getsockopt(fd, level, name, &held, &size) != 0) held = value;
    described += std::string(label) + "=" + std::to_string(held) + " ";
  };
  set(IPPROTO_TCP, TCP_NODELAY, options.noDelay ? 1 : 0, "TCP_NODELAY");
  set(IPPROTO_TCP, TCP_CORK, options.noPush ? 1 : 0, "TCP_CORK");
  set(SOL_SOCKET, SO_KEEPALIVE, options.enableKeepalive ? 1 : 0, "SO_KEEPALIVE");
  if (options.keepaliveIdle) set(IPPROTO_TCP, TCP_KEEPIDLE, *options.keepaliveIdle, "TCP_KEEPIDLE");
  if (options.keepaliveInterval) set(IPPROTO_TCP, TCP_KEEPINTVL, *options.keepaliveInterval, "TCP_KEEPINTVL");
  if (options.keepaliveCount) set(IPPROTO_TCP, TCP_KEEPCNT, *options.keepaliveCount, "TCP_KEEPCNT");
  if (options.maximumSegmentSize) set(IPPROTO_TCP, TCP_MAXSEG, *options.maximumSegmentSize, "TCP_MAXSEG");
  // Drops the trailing space left after the last entry.
  if (!described.empty()) described.pop_back();
  return described;
}

}  // namespace

// Snapshots everything the connect needs while the mutex is held, so open can run on the loop
// without reading the core's settings again. The upgrade request is built twice with the same key:
// once to send, and once with the cookie values replaced, for the log.
ConnectPlan TransportCore::makePlan() {
  // Called with mutex_ held.
  ConnectPlan plan;
  plan.host = host;
  plan.port = static_cast<std::uint16_t>(port);
  plan.secure = isSecureScheme(scheme);
  // A fresh key is made for each attempt. open checks the server's answer against this same key.
  plan.key = makeRequestKey();
  const auto headers = headers_.value_or(HTTPHeaders{});
  const auto version = httpVersion_.value_or(HTTPVersion{});
  auto cookies = cookies_.value_or(std::vector<HTTPCookie>{});
  plan.request = buildUpgradeRequest(host, path, headers, cookies, version, plan.key);
  // Cookies go out as headers of their own names, which no log filter knows: their values
  // never reach a log.
  for (auto& cookie : cookies) cookie.value = "<redacted>";
  plan.loggedRequest = platform::loggable(buildUpgradeRequest(host, path, headers, cookies, version, plan.key));
  // A TLS configuration is required here. connect builds a plan only after refusing a missing
  // configuration with nilTLSConfig.
  plan.tls = *tlsConfiguration_;
  plan.tcpOptions = nwTCPOptions_;
  plan.timeout = deadlineFor(timeout);
  plan.layers = plan.secure ? "[TCP, TLS, WebSocket]" : "[TCP, WebSocket]";
  return plan;
}

// The checks run in this order under the mutex, so a bad URL reports invalidURL before any scheme
// problem is seen. Only when all checks pass does the phase become connecting, and a second
// connect then fails with alreadyConnected. Only the client path builds a plan and a loop in this
// method.
asio::awaitable<void> TransportCore::connect(std::shared_ptr<TransportCore> self, bool pure) {
  auto plan = std::make_shared<ConnectPlan>();
  {
    std::lock_guard lock(self->mutex_);
    if (!self->url.valid) fail(QORTSRawErrors::invalidURL);
    if (!self->url.scheme || !isKnownScheme(*self->url.scheme)) fail(QORTSRawErrors::invalidScheme);
    // A server that is given pure is not treated as listening. It takes the direct path below and,
    // like any pure connect, needs no TLS configuration.
    const bool listening = self->peerType == PeerType::server && !pure;
    if (!listening && !pure && !self->tlsConfiguration_) fail(QORTSRawErrors::nilTLSConfig);
    // Any phase other than idle, or an abandoned core, counts as already connected.
    if (self->phase_ != Phase::idle || self->abandoned_) fail(QORTSRawErrors::alreadyConnected);
    if (!listening && !pure) *plan = self->makePlan();
    // Only a connect that goes ahead changes the mode: a refused one leaves the client as it was.
    self->isPure_ = pure;
    self->phase_ = Phase::connecting;
  }
  // The direct and listening paths finish inside their own coroutines. The loop cleanup below
  // serves only the client path.
  if (pure) {
    auto direct = connectDirect(self);
    co_await std::move(direct);
    co_return;
  }
  if (self->peerType == PeerType::server) {
    auto listening = listen(self);
    co_await std::move(listening);
    co_return;
  }
  std::exception_ptr failure;
  std::shared_ptr<EventLoop> loop;
  try {
    // The TLS context is made before any loop exists, so a bad TLS setting fails with no loop to
    // retire.
    if (plan->secure) plan->tlsContext.emplace(makeClientContext(plan->tls));
    // A group supplies the next of its loops. Without a group a new loop is created, and the
    // cleanup below retires it if the attempt fails.
    loop = self->group ? std::make_shared<EventLoop>(self->group->next()) : std::make_shared<EventLoop>("qor-transport");
    auto manager = std::make_shared<EventLoopGroupManager>(EventLoopGroupManager::Provider::shared(loop), plan->tls,
                                                           std::nullopt, self->scheme, self->logger, plan->tcpOptions);
    auto connection = std::make_shared<Connection>(manager->group()->context());
    {
      std::lock_guard lock(self->mutex_);
      // This is checked again under the mutex. An abandon that arrived while the loop was being
      // set up fails the attempt with connectionClosed before the core refers to the new loop.
      if (self->abandoned_) fail(QORTSRawErrors::connectionClosed);
      self->loop_ = loop;
      self->connection_ = connection;
      self->groupManager_ = manager;
    }
    // platform::hop keeps a reference to its executor: the executor must outlive the await.
    const auto executor = loop->executor();
    auto work = open(self, connection, plan);
    // open must run on the loop's thread. It is awaited directly when the caller is already on
    // that thread, and otherwise it is hopped onto the loop's executor.
    if (loop->isCurrent()) {
      co_await std::move(work);
    } else {
      auto hopped = platform::hop(executor, std::move(work));
      co_await std::move(hopped);
    }
  } catch (...) {
    failure = std::current_exception();
  }
  if (!failure) co_return;

  // Nothing was told to the delegate: end the loop that was made for this attempt.
  std::shared_ptr<EventLoop> retired;
  {
    std::lock_guard lock(self->mutex_);
    // Only a connecting phase drops back to idle, which lets a later connect try again. A phase
    // that another call has already moved on is left alone.
    if (self->phase_ == Phase::connecting) self->phase_ = Phase::idle;
    // The core's loop, connection and manager are cleared only if they still belong to this
    // attempt and have not been replaced by another one.
    if (loop && self->loop_ == loop) {
      retired = std::move(self->loop_);
      self->loop_.reset();
      self->connection_.reset();
      self->groupManager_.reset();
    }
  }
  if (retired) {
    auto retiring = self->retire(std::move(retired));
    co_await std::move(retiring);
  }
  // The original failure reaches the caller after the loop has been retired.
  std::rethrow_exception(failure);
}

// Runs on the connection's loop. It arms the deadline, opens TCP, performs the TLS handshake when
// the scheme is secure, writes the upgrade request and reads the answer, then starts the writer,
// reader and frame-consumer tasks. The deadline handler holds only a weak reference, so it does
// not keep the connection alive; a cancelled timer reaches it with an error set and does nothing.
asio::awaitable<void> TransportCore::open(std::shared_ptr<TransportCore> self, std::shared_ptr<Connection> connection,
                                          std::shared_ptr<ConnectPlan> plan) {
  using asio::use_awaitable;
  auto& c = *connection;
  c.deadline.expires_after(plan->timeout);
  c.deadline.async_wait([weak = std::weak_ptr<Connection>(connection)](std::error_code error) {
    if (error) return;
    if (auto locked = weak.lock()) locked->expire();
  });

  // Every failure before the upgrade has completed is thrown; a closed socket that the
  // deadline (or a disconnect) caused is reported as such.
  auto failed = [&c](std::error_code error) -> std::exception_ptr {
    // The timeout is tested first, so a socket that the deadline closed reports connectionTimedOut
    // rather than connectionClosed or the raw system error.
    if (c.timedOut) return std::make_exception_ptr(QORTSError(QORTSRawErrors::connectionTimedOut));
    if (c.aborted || c.state == Connection::State::closed) {
      return std::make_exception_ptr(QORTSError(QORTSRawErrors::connectionClosed));
    }
    return std::make_exception_ptr(std::system_error(error));
  };

  std::error_code error;
  std::error_code notAddress;
  // A literal IPv4 or IPv6 address skips the lookup. Any other host is resolved, and
  // asio::async_connect tries each resolved endpoint in turn.
  const auto address = asio::ip::make_address(plan->host, notAddress);
  if (!notAddress) {
    // An address needs no lookup.
    const asio::ip::tcp::endpoint endpoint(address, plan->port);
    co_await c.tcpSocket.async_connect(endpoint, asio::redirect_error(use_awaitable, error));
  } else {
    const std::string service = std::to_string(plan->port);
    auto endpoints = co_await c.resolver.async_resolve(plan->host, service, asio::redirect_error(use_awaitable, error));
    if (error) std::rethrow_exception(failed(error));
    co_await asio::async_connect(c.tcpSocket, endpoints, asio::redirect_error(use_awaitable, error));
  }
  if (error) std::rethrow_exception(failed(error));
  {
    // When no options are given, default-constructed Options are used, so the three flags are
    // still written.
    const std::string options = applyTCPOptions(c.tcpSocket, plan->tcpOptions.value_or(platform::NWProtocolTCP::Options{}));
    self->logger.trace("Setting TCP options: " + options);
  }
  // TCP no-delay on every client connection, whatever the options say.
  c.tcpSocket.set_option(asio::ip::tcp::no_delay(true), error);

  if (plan->secure) {
    // The TCP socket and the plan's TLS context are moved into the stream. That leaves c.tcpSocket
    // moved-from and uses up the context, so one plan serves only one attempt.
    auto tls = std::make_unique<TLSStream>(std::move(c.tcpSocket), std::move(*plan->tlsContext));
    TLSStream& stream = *tls;
    c.stream = std::move(tls);
    self->logger.info("Client connected to " + c.stream->describe());
    prepareClientSession(stream.native(), plan->host, plan->tls);
    if (!verifiesPeer(plan->tls)) {
      self->logger.warning("TLS certificate verification is off: the server's certificate is accepted unchecked");
    }
    co_await stream.handshake(error);
    if (error) {
      // The verification reason is logged only when the TLS settings ask for it and a non-empty
      // reason can be read from the session.
      if (logsTrustFailure(plan->tls)) {
        if (const std::string refused = verificationFailure(stream.native()); !refused.empty()) {
          self->logger.critical("Trust failed: " + refused);
        }
      }
      std::rethrow_exception(failed(error));
    }
  } else {
    c.stream = std::make_unique<PlainStream>(std::move(c.tcpSocket));
    self->logger.info("Client connected to " + c.stream->describe());
  }

  // The check skips building the trace text when trace logging is off.
  if (self->logger.enabled(platform::LogLevel::trace)) {
    self->logger.trace("HTTPRequestHead " + plan->loggedRequest);
  }
  {
    const std::vector<asio::const_buffer> request{asio::buffer(plan->request)};
    co_await c.stream->write(request, error);
  }
  if (error) std::rethrow_exception(failed(error));
  self->logger.trace("HTTP Channel Active Status: " + plan->layers);

  // Reads the answer in chunks of 4096 bytes until the parser has all of it. EOF before that point
  // lets the parser finish with what it has. Any other error is treated as a refusal whose body
  // ended early when the head is already complete; otherwise it is thrown.
  UpgradeAnswerParser parser;
  std::array<std::uint8_t, 4096> buffer{};
  std::span<const std::uint8_t> leftover;
  bool ended = false;
  while (parser.state() == UpgradeAnswerParser::State::needMore && !ended) {
    const std::size_t count = co_await c.stream->readSome(asio::buffer(buffer), error);
    if (error) {
      if (parser.headComplete()) break;  // a refusal whose body did not come to its end
      if (error == asio::error::eof) {
        parser.finish();
        ended = true;
        continue;
      }
      std::rethrow_exception(failed(error));
    }
    const std::span<const std::uint8_t> received(buffer.data(), count);
    const std::size_t used = parser.feed(received);
    // Bytes that follow the 101 answer in the same read are kept in leftover. The span points into
    // buffer, which is not read into again once the loop stops at the upgraded state.
    if (parser.state() == UpgradeAnswerParser::State::upgraded) leftover = received.subspan(used);
  }

  const auto& head = parser.head();
  // A complete head with any status other than 101 is a refusal. Its status line and body parts
  // are traced in redacted form, the stream is closed and upgradeRefused is thrown.
  if (parser.headComplete() && head.status != 101) {
    if (self->logger.enabled(platform::LogLevel::trace)) {
      self->logger.trace("HTTPInitialRequest Received status: " + platform::loggable(head.statusLine()));
      for (const auto& part : parser.bodyParts()) {
        self->logger.trace("HTTPInitialRequest Received: '" + platform::loggable(part) + "' back from the server.");
      }
      self->logger.trace("Closing HTTPInitialRequest channel.");
    }
    c.stream->close();
    fail(QORTSRawErrors::upgradeRefused);
  }
  // A deadline that fired during the reads is reported as a timeout before any parse problem is
  // considered.
  if (c.timedOut) fail(QORTSRawErrors::connectionTimedOut);
  std::optional<std::string> problem;
  if (parser.state() == UpgradeAnswerParser::State::upgraded) {
    problem = upgradeAnswerProblem(head, plan->key);
  } else {
    // When parsing ended without an upgrade, the problem is the parser's own error, or a fixed
    // text when the parser recorded none, for example when the server closed without sending a
    // byte.
    problem = parser.error().empty() ? std::string("the server sent no answer") : parser.error();
  }
  if (problem) {
    self->logger.error("Error Caught in HTTPInitialRequestHandler: " + *problem);
    c.stream->close();
    fail(QORTSRawErrors::upgradeRefused);
  }

  // Cancelling makes the deadline handler run with an error set, so expire is never called on the
  // now-open connection.
  c.deadline.cancel();
  self->logger.info("Client Upgraders Completion Handler " + plan->layers);
  self->logger.info("HTTPInitialRequestHandler removed: " + c.stream->describe());
  self->logger.info("HTTPResponseHead on Upgrade " + head.statusLine());
  // Frames that came right behind the answer belong to the WebSocket connection.
  c.decoder.feed(leftover);
  c.state = Connection::State::open;
  {
    std::lock_guard lock(self->mutex_);
    if (self->phase_ == Phase::connecting) self->phase_ = Phase::connected;
  }
  // All three tasks run on the connection's executor and share its queues and signals.
  platform::startTask(c.executor, writeLoop(self, connection), self->logger, "WebSocket writer");
  platform::startTask(c.executor, readLoop(self, connection), self->logger, "WebSocket reader");
  platform::startTask(c.executor, consumeInboundFrames(self, connection), self->logger, "WebSocket frame consumer");
}

// Chooses the path by the mode the last connect set: the direct path, a server shutdown, or a
// client close. The client path takes a ticket, fails with socketIsNil when none is available,
// closes on the loop, clears the core's state, and retires the loop only after the ticket is
// released.
asio::awaitable<void> TransportCore::disconnect(std::shared_ptr<TransportCore> self) {
  bool pure = false;
  {
    std::lock_guard lock(self->mutex_);
    pure = self->isPure_;
  }
  if (pure) {
    auto direct = disconnectDirect(self);
    co_await std::move(direct);
    co_return;
  }
  if (self->peerType == PeerType::server) {
    auto stopping = shutdown(self);
    co_await std::move(stopping);
    co_return;
  }
  auto ticket = self->acquire();
  if (!ticket) fail(QORTSRawErrors::socketIsNil);
  {
    auto work = disconnectOnLoop(self, ticket->connection);
    auto hopped = platform::hop(ticket->executor, std::move(work));
    co_await std::move(hopped);
  }
  self->performDisconnect();
  auto loop = self->resetState();
  // The ticket is released before retiring, so it no longer holds the connection when the loop
  // ends.
  ticket.reset();
  self->logger.trace("Performed Socket Disconnect");
  auto retiring = self->retire(std::move(loop));
  co_await std::move(retiring);
}

// Brings the connection to closed from whatever state it is in, then shuts it down once more at
// the end. The given code goes out in the close frame, while 1000 is the code reported.
asio::awaitable<void> TransportCore::disconnectOnLoop(std::shared_ptr<TransportCore> self,
                                                      std::shared_ptr<Connection> connection, std::uint16_t code) {
  switch (connection->state) {
    case Connection::State::connecting:
      // The connect under way fails (connectionClosed).
      connection->aborted = true;
      connection->shutdown();
      break;
    case Connection::State::open: {
      auto closing = closeHandshake(self, connection, code, 1000, false);
      co_await std::move(closing);
      break;
    }
    case Connection::State::closing:
      // Another close is under way (the peer's, or a failure's); it reports the closure.
      while (connection->state != Connection::State::closed) co_await connection->closeProgress.wait();
      break;
    case Connection::State::closed:
      break;
  }
  connection->shutdown();
}

}  // namespace QORTransportServices::detail
