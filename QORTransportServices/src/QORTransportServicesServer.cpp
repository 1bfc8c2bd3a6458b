// The listening side: a server bound to the URL's host and port, two loops that serve the
// connections it accepts, the upgrade of each (TLS first when the server has a certificate),
// and the shutdown that closes every connection with going away (1001).
#include <array>
#include <atomic>

#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include <platform/Completion.h>
#include <platform/Deliver.h>
#include <platform/Error.h>
#include <platform/Task.h>

#include "HTTPInitialRequestHandler.h"
#include "TLSOptions.h"
#include "TransportCore.h"

namespace QORTransportServices::detail {
namespace {

// Backlog of the listening socket.
constexpr int listenBacklog = 256;
// Loops that serve the accepted connections.
constexpr std::size_t listeningLoops = 2;
// A failed accept (no descriptor left, say) is tried again after this pause.
constexpr std::chrono::milliseconds acceptRetryPause{50};

// The answer to a request that is refused. Connection: close tells the peer the socket ends after
// it, and Content-Length: 0 marks the body as empty.
constexpr std::string_view badRequestAnswer =
    "HTTP/1.1 400 Bad Request\r\nConnection: close\r\nContent-Length: 0\r\n\r\n";

// On the first loop: binds to the host (that host only) and port; returns the bound address.
asio::awaitable<std::string> bindListener(std::string host, int port, std::shared_ptr<ListeningState> server) {
  // The acceptor is made on the first loop's executor, and acceptLoop later runs on that same
  // loop, so every use of the acceptor stays on the loop that owns it.
  const auto executor = server->loops.front()->executor();
  asio::ip::tcp::endpoint endpoint;
  std::error_code notAddress;
  const auto address = asio::ip::make_address(host, notAddress);
  if (!notAddress) {
    endpoint = asio::ip::tcp::endpoint(address, static_cast<std::uint16_t>(port));
  } else {
    asio::ip::tcp::resolver resolver(executor);
    auto results = co_await resolver.async_resolve(host, std::to_string(port),
                                                   asio::ip::resolver_base::passive |
                                                       asio::ip::resolver_base::numeric_service,
                                                   asio::use_awaitable);
    if (results.empty()) throw std::system_error(std::make_error_code(std::errc::address_not_available));
    // Only the first resolved endpoint is bound. A name with several addresses listens on just one
    // of them.
    endpoint = results.begin()->endpoint();
  }
  auto& acceptor = server->acceptor.emplace(executor);
  acceptor.open(endpoint.protocol());
  // reuse_address lets the port be bound again right after an earlier listener on it has closed.
  acceptor.set_option(asio::socket_base::reuse_address(true));
  acceptor.bind(endpoint);
  acceptor.listen(listenBacklog);
  // With port 0 the system picks a free port. local_endpoint reports the port actually bound, and
  // listeningPort returns it from then on.
  const auto local = acceptor.local_endpoint();
  server->localPort = local.port();
  co_return endpointText(local);
}

// Closing the acceptor cancels the pending async_accept, so acceptLoop sees operation_aborted and
// ends. It runs on the first loop, where the acceptor lives.
asio::awaitable<void> stopAccepting(std::shared_ptr<ListeningState> server) {
  std::error_code ignored;
  if (server->acceptor) server->acceptor->close(ignored);
  co_return;
}

// Takes a strong reference to each connection still alive, under the server's mutex, so the caller
// can close them after the lock is released. Expired entries are skipped here, not removed.
std::vector<std::shared_ptr<Connection>> liveConnections(ListeningState& server) {
  std::vector<std::shared_ptr<Connection>> live;
  std::lock_guard lock(server.mutex);
  for (const auto& weak : server.connections) {
    if (auto connection = weak.lock()) live.push_back(std::move(connection));
  }
  return live;
}

}  // namespace

std::uint16_t TransportCore::listeningPort() const {
  std::lock_guard lock(mutex_);
  return listening_ ? listening_->localPort : 0;
}

// The server pointer is copied under mutex_ and counted after that lock is released, so mutex_ and
// the server's mutex are never held together here.
std::size_t TransportCore::listeningConnections() const {
  std::shared_ptr<ListeningState> server;
  {
    std::lock_guard lock(mutex_);
    server = listening_;
  }
  return server ? liveConnections(*server).size() : 0;
}

asio::awaitable<void> TransportCore::listen(std::shared_ptr<TransportCore> self) {
  auto server = std::make_shared<ListeningState>();
  std::optional<TLSConfiguration> configuration;
  {
    std::lock_guard lock(self->mutex_);
    configuration = self->serverConfiguration_;
  }
  self->logger.info("Your OS doesn't support Network.framework, you are using BSD Sockets");
  std::exception_ptr failure;
  std::string address;
  try {
    if (configuration) server->tls.emplace(makeServerContext(*configuration));
    server->upgradeTimeout = deadlineFor(self->timeout);
    server->stopped = std::make_shared<platform::detail::CompletionCore>();
    server->acceptEnded = std::make_shared<platform::detail::CompletionCore>();
    for (std::size_t i = 0; i < listeningLoops; ++i) {
      server->loops.push_back(std::make_shared<EventLoop>("qor-listen-" + std::to_string(i)));
    }
    {
      // listening_ is published before the bind, under the same lock that checks abandoned_, so a
      // shutdown or abandon from elsewhere can find the server while it is still binding.
      std::lock_guard lock(self->mutex_);
      if (self->abandoned_) throw QORTSError(QORTSRawErrors::connectionClosed);
      self->listening_ = server;
    }
    auto binding = platform::hop(server->loops.front()->executor(), bindListener(self->host, self->port, server));
    address = co_await std::move(binding);
  } catch (...) {
    failure = std::current_exception();
  }
  // The cleanup runs outside the catch block because a coroutine may not co_await inside an
  // exception handler.
  if (failure) {
    self->logger.error("We have an error binding the server - Error: " + platform::describeError(failure));
    {
      std::lock_guard lock(self->mutex_);
      // The pointer is compared first, so a different server stored in listening_ since then is
      // left in place.
      if (self->listening_ == server) self->listening_.reset();
      if (self->phase_ == Phase::connecting) self->phase_ = Phase::idle;
    }
    server->acceptor.reset();
    // Each loop created above is retired before the error is passed on to the caller.
    for (auto& loop : server->loops) {
      auto retiring = self->retire(loop);
      co_await std::move(retiring);
    }
    std::rethrow_exception(failure);
  }
  {
    std::lock_guard lock(self->mutex_);
    if (self->phase_ == Phase::connecting) self->phase_ = Phase::connected;
  }
  self->logger.info("Server started and listening on " + address);
  // acceptLoop fires stopped when it ends, and that is what listen waits for below.
  platform::startTask(server->loops.front()->executor(), acceptLoop(self, server), self->logger, "Listener");
  // Returns once the listening socket has closed (shutdown, or the client let go).
  auto stopped = platform::awaitCompletion(server->stopped);
  co_await std::move(stopped);
}

asio::awaitable<void> TransportCore::acceptLoop(std::shared_ptr<TransportCore> self,
                                                std::shared_ptr<ListeningState> server) {
  // Connections are spread over the loops in turn: with two loops, the first, third and fifth go
  // to loop 0. A failed accept also uses up a turn, because the counter advances before the
  // accept.
  std::size_t next = 0;
  for (;;) {
    // Connections go to the loops in turn.
    const auto& loop = server->loops[next++ % server->loops.size()];
    // The connection is made on the chosen loop's context before the accept, so the accepted
    // socket belongs to that loop.
    auto connection = std::make_shared<Connection>(loop->context(), true);
    std::error_code error;
    co_await server->acceptor->async_accept(connection->tcpSocket, asio::redirect_error(asio::use_awaitable, error));
    {
      std::lock_guard lock(server->mutex);
      // Once shutdown or abandon has set stopping, a socket that was just accepted is dropped with
      // its connection, because it was never registered.
      if (server->stopping) break;
    }
    // An aborted accept or a closed acceptor means stopAccepting or abandonListening has closed
    // the acceptor.
    if (error == asio::error::operation_aborted || !server->acceptor->is_open()) break;
    // Any other failure, such as running out of descriptors, is logged, and the loop pauses 50 ms
    // before accepting again. An error from the pause is overwritten on the next accept.
    if (error) {
      self->logger.error("Accepting a connection failed: " + error.message());
      asio::steady_timer pause(server->loops.front()->executor(), acceptRetryPause);
      co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, error));
      continue;
    }
    std::error_code ignored;
    connection->tcpSocket.set_option(asio::socket_base::reuse_address(true), ignored);
    {
      std::lock_guard lock(server->mutex);
      // Pruning on each accept stops the list from growing with connections that have ended. The
      // list holds weak pointers, so it never keeps a connection alive.
      std::erase_if(server->connections, [](const std::weak_ptr<Connection>& weak) { return weak.expired(); });
      server->connections.push_back(connection);
    }
    platform::startTask(connection->executor, serveConnection(self, server, connection), self->logger,
                        "WebSocket server connection");
  }
  // acceptEnded fires first, for shutdown, which waits on it. stopped fires next, for listen.
  server->acceptEnded->fire();
  server->stopped->fire();
}

asio::awaitable<void> TransportCore::serveConnection(std::shared_ptr<TransportCore> self,
                                                     std::shared_ptr<ListeningState> server,
                                                     std::shared_ptr<Connection> connection) {
  auto& c = *connection;
  // The TLS handshake and the request must come within the client's time-out.
  c.deadline.expires_after(server->upgradeTimeout);
  // The timer holds only a weak pointer, so it never keeps the connection alive. A cancel delivers
  // an error, so expire runs only when the deadline really passes.
  c.deadline.async_wait([weak = std::weak_ptr<Connection>(connection)](std::error_code error) {
    if (error) return;
    if (auto locked = weak.lock()) locked->expire();
  });
  std::error_code error;
  std::string layers = "[TCP, WebSocket]";
  if (server->tls) {
    // A reference to the TLS stream is kept before ownership moves into c.stream, so the handshake
    // can run on it. Every connection shares the server's single TLS context.
    auto tls = std::make_unique<TLSStream>(std::move(c.tcpSocket), shareContext(*server->tls));
    TLSStream& stream = *tls;
    c.stream = std::move(tls);
    layers = "[TCP, TLS, WebSocket]";
    co_await stream.handshake(error, asio::ssl::stream_base::server);
    if (error) {
      self->logger.debug("TLS handshake failed with " + c.stream->describe() + ": " + error.message());
      c.shutdown();
      co_return;
    }
  } else {
    c.stream = std::make_unique<PlainStream>(std::move(c.tcpSocket));
  }

  UpgradeRequestParser parser;
  std::array<std::uint8_t, 4096> buffer{};
  std::span<const std::uint8_t> leftover;
  // Reads go into the 4096-byte buffer until the parser stops asking for more. On a failed read or
  // a failed handshake above, the connection is shut down without any answer.
  while (parser.state() == UpgradeRequestParser::State::needMore) {
    const std::size_t count = co_await c.stream->readSome(asio::buffer(buffer), error);
    if (error) {
      c.shutdown();
      co_return;
    }
    const std::span<const std::uint8_t> received(buffer.data(), count);
    const std::size_t used = parser.feed(received);
    // Bytes after the end of the request in the same read are kept as leftover. They stay valid in
    // buffer, because the loop ends right after this read.
    if (parser.state() == UpgradeRequestParser::State::upgraded) leftover = received.subspan(used);
  }
  std::optional<std::string> problem;
  if (parser.state() == UpgradeRequestParser::State::upgraded) {
    problem = upgradeRequestProblem(parser.head());
  } else {
    // The parser ended in some state other than upgraded. When it gives no reason, a fixed one is
    // used.
    problem = parser.error().empty() ? std::string("the request does not ask for an upgrade") : parser.error();
  }
  if (problem) {
    self->logger.error("Refused a connection without a WebSocket upgrade request: " + *problem);
    const std::vector<asio::const_buffer> answer{asio::buffer(badRequestAnswer)};
    // A failed write of the 400 answer changes nothing, since the connection is shut down either
    // way.
    co_await c.stream->write(answer, error);
    c.shutdown();
    co_return;
  }

  self->logger.trace("Upgrade context Pipeling: " + layers);
  const std::string answer = switchingProtocolsAnswer(*parser.head().header("Sec-WebSocket-Key"));
  {
    const std::vector<asio::const_buffer> buffers{asio::buffer(answer)};
    co_await c.stream->write(buffers, error);
  }
  if (error) {
    c.shutdown();
    co_return;
  }
  // The deadline is cancelled only after the 101 answer has been written. From here on, the
  // connection has no time limit for the upgrade.
  c.deadline.cancel();
  self->logger.trace("Server Channel on Upgrade true");
  if (self->logger.enabled(platform::LogLevel::trace)) {
    self->logger.trace("Server Request on Upgrade " + parser.head().describeForLog());
  }
  // Frames that came right behind the request belong to the WebSocket connection.
  c.decoder.feed(leftover);
  c.state = Connection::State::open;
  {
    std::lock_guard lock(server->mutex);
    // Checked under the same mutex that shutdown uses to set stopping, so the writer, reader and
    // consumer are never started on a connection once shutdown has begun.
    if (server->stopping) {
      // The shutdown has already closed the connections it found.
      c.shutdown();
      co_return;
    }
  }
  // All three tasks run on the connection's executor, the same one that served the upgrade.
  platform::startTask(c.executor, writeLoop(self, connection), self->logger, "WebSocket writer");
  platform::startTask(c.executor, readLoop(self, connection), self->logger, "WebSocket reader");
  platform::startTask(c.executor, consumeInboundFrames(self, connection), self->logger, "WebSocket frame consumer");
}

// Order matters. Setting stopping first makes acceptLoop drop new sockets and serveConnection
// refuse to finish upgrades. Then open connections are closed, the acceptor is closed, and
// shutdown waits for acceptLoop to end. A second round closes connections accepted in between, and
// the loops are retired last. Whatever happens, listening_ is cleared and phase_ becomes idle.
asio::awaitable<void> TransportCore::shutdown(std::shared_ptr<TransportCore> self) {
  std::shared_ptr<ListeningState> server;
  {
    std::lock_guard lock(self->mutex_);
    server = self->listening_;
  }
  if (!server) co_return;
  {
    std::lock_guard lock(server->mutex);
    server->stopping = true;
  }
  std::exception_ptr failure;
  try {
    // Every connection hears going away; one that is not open yet is only closed.
    auto closing = closeAll(self, liveConnections(*server));
    co_await std::move(closing);
    auto stopping = platform::hop(server->loops.front()->executor(), stopAccepting(server));
    co_await std::move(stopping);
    auto ended = platform::awaitCompletion(server->acceptEnded);
    co_await std::move(ended);
    // Connections accepted meanwhile have not been upgraded: they are only closed.
    auto ending = closeAll(self, liveConnections(*server));
    co_await std::move(ending);
    for (auto& loop : server->loops) {
      auto retiring = self->retire(loop);
      co_await std::move(retiring);
    }
  } catch (...) {
    failure = std::current_exception();
  }
  {
    std::lock_guard lock(self->mutex_);
    if (self->listening_ == server) self->listening_.reset();
    self->phase_ = Phase::idle;
  }
  if (failure) {
    self->logger.critical("Could not gracefully shutdown, Forcing the exit (" + platform::describeError(failure));
    co_return;
  }
  self->logger.info("Shutdown the server");
  self->logger.info("closed server");
}

asio::awaitable<void> TransportCore::closeAll(std::shared_ptr<TransportCore> self,
                                              std::vector<std::shared_ptr<Connection>> connections) {
  // With no connections, nothing would ever fire done, so the function returns at once.
  if (connections.empty()) co_return;
  // The closing handshakes run side by side, each on its connection's loop: a peer that does not
  // answer holds up only its own.
  auto remaining = std::make_shared<std::atomic<std::size_t>>(connections.size());
  auto done = std::make_shared<platform::detail::CompletionCore>();
  for (auto& connection : connections) {
    asio::co_spawn(connection->executor, disconnectOnLoop(self, connection, 1001),
                   [self, remaining, done](std::exception_ptr error) {
                     if (error) self->logger.error(platform::describeError(error));
                     // The handler whose fetch_sub sees 1 is the last one to finish. With three
                     // connections, the third completion fires done. A connection whose close
                     // failed is still counted, so one failure never stalls the wait.
                     if (remaining->fetch_sub(1) == 1) done->fire();
                   });
  }
  auto closed = platform::awaitCompletion(done);
  co_await std::move(closed);
}

// Never waits for the close. It posts the acceptor close and each connection's shutdown to the
// loop that owns that object.
void TransportCore::abandonListening(std::shared_ptr<ListeningState> server) noexcept {
  {
    std::lock_guard lock(server->mutex);
    server->stopping = true;
  }
  if (server->loops.empty()) return;
  asio::post(server->loops.front()->executor(), [server] {
    std::error_code ignored;
    if (server->acceptor) server->acceptor->close(ignored);
  });
  for (auto& connection : liveConnections(*server)) {
    asio::post(connection->executor, [connection] {
      connection->aborted = true;
      connection->shutdown();
    });
  }
  for (auto& loop : server->loops) {
    loop->releaseWork();
    bool join = false;
    {
      std::lock_guard lock(mutex_);
      // A loop is joined only when no delegate call is in progress and the caller is not running
      // on that loop, since joining its own loop could never return. Otherwise the loop is kept in
      // retiredLoops_.
      join = delegateCalls_ == 0 && !loop->isCurrent();
      if (!join) retiredLoops_.push_back(loop);
    }
    if (join) loop->join();
  }
}

}  // namespace QORTransportServices::detail
