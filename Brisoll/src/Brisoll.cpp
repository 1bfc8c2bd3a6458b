/*
 * Implements the client. The public operations take a strong reference and hop onto the one serial
 * executor, where all connection state lives. connectOnQueue builds WebSocket options and TCP or
 * TLS parameters, then starts an NWConnection whose handlers feed connectionState_, and waits in
 * observeConnectionState until the set-up succeeds or ends. Once the connection is ready, a
 * separate receiveLoop task asks for one message at a time, passes it through the ListenerConsumer
 * to consumeFrames and publishes what it finds. Every write to the receiver goes through publish,
 * which hops to the main actor and awaits the write. The generation counters make loops and
 * observers from earlier connect or ping calls return without publishing.
 */
#include <Brisoll/Brisoll.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <stdexcept>

#include <asio/async_result.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

#include <platform/MainActor.h>
#include <platform/SerialExecutor.h>
#include <platform/Task.h>
#include <platform/TimeSource.h>

#include <TamoHelpers/RunLoop.h>
#include <TamoHelpers/TLSConfiguration.h>

#include "Codec.h"

namespace Brisoll {
namespace {

using platform::NWConnection;
using platform::NWError;
using platform::NWProtocolWebSocket;
using State = NWConnection::State;

// The executor of every client, its connections and their handlers.
platform::SerialExecutor& nwQueue() {
  // Initialized once, on the first call from any thread, and then the same reference serves every
  // client and connection.
  static platform::SerialExecutor& queue = platform::SerialExecutor::forProcess(new platform::SerialExecutor("TamoK"));
  return queue;
}

// Builds the context for one send with a single metadata entry, whose opcode (text, binary, ping,
// close) selects the kind of frame.
NWConnection::ContentContext contextFor(std::string identifier, std::shared_ptr<NWProtocolWebSocket::Metadata> metadata) {
  NWConnection::ContentContext context;
  context.identifier = std::move(identifier);
  context.protocolMetadata.push_back(std::move(metadata));
  return context;
}

// Prefers the platform's description when the exception carries one, so trust failures are logged
// and reported with it; any other exception gives what().
std::string errorText(const std::exception& error) {
  if (const auto* described = dynamic_cast<const platform::DescribedError*>(&error)) return described->description();
  return error.what();
}

}  // namespace

// One answer to a receive request.
struct Brisoll::Received {
  // The completion's four arguments, kept as they came so the receive loop can read them after the
  // await.
  std::optional<platform::Data> data;
  std::optional<NWConnection::ContentContext> context;
  bool isComplete = false;
  std::optional<NWError> error;
};


// Token is private, so only this function can reach the constructor, and every client lives in a
// shared_ptr, as shared_from_this() in each operation requires.
std::shared_ptr<Brisoll> Brisoll::make(std::optional<Headers> headers, std::optional<platform::URLRequest> urlRequest,
                                       std::optional<platform::HTTPCookie> cookies) {
  return std::make_shared<Brisoll>(Token{}, std::move(headers), std::move(urlRequest), std::move(cookies));
}

Brisoll::Brisoll(Token, std::optional<Headers> headers, std::optional<platform::URLRequest> urlRequest,
                 std::optional<platform::HTTPCookie> cookies)
    : headers_(std::move(headers)),
      urlRequest_(std::move(urlRequest)),
      cookies_(std::move(cookies)),
      logger_("Brisoll", platform::LogLevel::debug, {{"category", "NWConnection"}}) {
  // Makes the shared executor exist before any operation hops to it.
  nwQueue();
}

Brisoll::~Brisoll() = default;

std::optional<Brisoll::Headers> Brisoll::headers() const {
  std::lock_guard lock(mutex_);
  return headers_;
}
void Brisoll::setHeaders(std::optional<Headers> headers) {
  std::lock_guard lock(mutex_);
  headers_ = std::move(headers);
}
std::optional<platform::URLRequest> Brisoll::urlRequest() const {
  std::lock_guard lock(mutex_);
  return urlRequest_;
}
void Brisoll::setUrlRequest(std::optional<platform::URLRequest> request) {
  std::lock_guard lock(mutex_);
  urlRequest_ = std::move(request);
}
std::optional<platform::HTTPCookie> Brisoll::cookies() const {
  std::lock_guard lock(mutex_);
  return cookies_;
}
void Brisoll::setCookies(std::optional<platform::HTTPCookie> cookie) {
  std::lock_guard lock(mutex_);
  cookies_ = std::move(cookie);
}
std::shared_ptr<BrisollReciever> Brisoll::receiver() const {
  std::lock_guard lock(mutex_);
  return receiver_;
}
void Brisoll::setReceiver(std::shared_ptr<BrisollReciever> receiver) {
  std::lock_guard lock(mutex_);
  // A null receiver is replaced by a fresh one, so publish always has an object to write to.
  receiver_ = receiver ? std::move(receiver) : std::make_shared<BrisollReciever>();
}

// ---- Connection set-up ----

// Every operation takes its strong reference when it is called (in the frame of the task it
// hands to the client's executor), so a client released right after the call outlives the
// operation's start.
asio::awaitable<void> Brisoll::onQueue(asio::awaitable<void> task) {
  // The task's arguments, the strong reference among them, were bound into its frame when the
  // coroutine was created, before this hop, so they travel with it.
  co_await platform::hop(nwQueue().executor(), std::move(task));
}

asio::awaitable<void> Brisoll::connect(std::string url, bool trustAll, std::optional<std::vector<std::string>> certificates,
                                       std::optional<std::chrono::nanoseconds> timeout) {
  // The strong reference is bound at the call, so the client lives until connectOnQueue finishes
  // even if the caller drops it at once.
  return onQueue(connectOnQueue(shared_from_this(), std::move(url), trustAll, std::move(certificates), timeout));
}

asio::awaitable<void> Brisoll::connectOnQueue(std::shared_ptr<Brisoll> self, std::string url, bool trustAll,
                                              std::optional<std::vector<std::string>> certificates,
                                              std::optional<std::chrono::nanoseconds> timeout) {
  // Re-enables pinging after an earlier disconnect turned it off; pingLoop checks canRun_ before
  // each ping.
  self->canRun_ = true;
  // Each connect gets a new generation; receive loops and state observers started for earlier ones
  // compare theirs with generation_ and return without publishing once it has moved on.
  const std::uint64_t generation = ++self->generation_;
  // The handlers are cleared before cancel, so the old connection's cancelled state cannot
  // overwrite the fresh state record this connect sets below.
  if (auto earlier = std::exchange(self->connection_, nullptr)) {
    earlier->setStateUpdateHandler(nullptr);
    earlier->setBetterPathUpdateHandler(nullptr);
    earlier->setViabilityUpdateHandler(nullptr);
    earlier->cancel();
  }
  self->parameters_.reset();
  // An unusable URL leaves endpoint_ empty; the attempt then ends with EINVAL published as
  // abnormal closure and status false, without any connection.
  self->endpoint_ = platform::NWEndpoint::url(url);
  if (!self->endpoint_) {
    self->logger_.error("Connection not made - Error: the URL cannot be used");
    const NWError invalid = NWError::posix(EINVAL);
    co_return co_await self->setUpFailed(invalid);
  }

  auto options = std::make_shared<NWProtocolWebSocket::Options>();
  // Protocol version 13; pings from the peer are answered by the framework, which is why
  // consumeFrames only logs them.
  options->version = 13;
  options->autoReplyPing = true;
  options->maximumMessageSize = maximumMessageSize;
  std::vector<std::pair<std::string, std::string>> handshakeHeaders;
  // Request fields come first and the headers map is appended after them, so a name present in
  // both goes into the list twice, in that order.
  if (auto request = self->urlRequest()) handshakeHeaders = request->allHTTPHeaderFields;
  if (auto headers = self->headers()) handshakeHeaders.insert(handshakeHeaders.end(), headers->begin(), headers->end());
  options->setAdditionalHeaders(std::move(handshakeHeaders));

  // Only "ws" and "http" stay on plain TCP; every other scheme the endpoint accepts gets TLS.
  const std::string scheme = self->endpoint_->scheme;
  platform::NWParameters parameters = platform::NWParameters::tcp();
  if (scheme != "ws" && scheme != "http") {
    if (trustAll) {
      std::optional<std::string> failure;
      try {
        // The trust set-up may throw; its error is kept as text inside the catch and handled after
        // it, because co_await is not allowed inside a handler.
        auto trust = TamoHelpers::TLSConfiguration::trustSelfSigned(nwQueue().executor(), std::move(certificates),
                                                                    self->logger_);
        parameters = co_await std::move(trust);
      } catch (const std::exception& error) {
        failure = errorText(error);
      }
      if (failure) {
        self->logger_.error("Trust set-up failed - Error: " + *failure);
        // A trust failure becomes a TLS error carrying that text and follows the same set-up
        // failure path as an unusable URL.
        const NWError untrusted = NWError::tls(*failure);
        co_return co_await self->setUpFailed(untrusted);
      }
    } else {
      parameters = platform::NWParameters::tls();
    }
  }
  // Without a timeout the parameters keep their own connection timeout.
  if (timeout) parameters.tcpOptions.connectionTimeout = *timeout;
  // The WebSocket options go to the front of the application protocols, above TLS and TCP.
  parameters.applicationProtocols.insert(parameters.applicationProtocols.begin(), options);
  self->parameters_ = parameters;

  // A fresh record for this connection: its first state is preparing.
  self->connectionState_.setCurrentState(State{State::Kind::preparing, std::nullopt});
  // The stream is taken before start, so the states the handlers set from then on reach it.
  auto states = self->connectionState_.currentStatePublisher().values();
  self->connection_ = NWConnection::make(*self->endpoint_, parameters);
  self->installConnectionHandlers();
  self->connection_->start(nwQueue().executor());

  // A later connect can change generation_ during this wait; then nothing more is done for this
  // one.
  const bool ready = co_await self->observeConnectionState(generation, states);
  if (generation != self->generation_) co_return;
  // The path flags are published after the set-up outcome, whether it succeeded or not.
  co_await self->observePaths();
  // The receive loop gets weak references to the client and the connection plus this generation,
  // and runs as its own task, so connect completes as soon as the set-up does.
  if (ready && self->connection_) {
    platform::startTask(nwQueue().executor(), receiveLoop(self, self->connection_, generation), self->logger_,
                        "Receive loop");
  }
}

void Brisoll::installConnectionHandlers() {
  if (!connection_) return;
  // The handlers hold the client weakly, so a connection never keeps its client alive; each only
  // updates connectionState_, which observeConnectionState and observePaths read.
  std::weak_ptr<Brisoll> weak = shared_from_this();
  connection_->setStateUpdateHandler([weak](const State& state) {
    if (auto self = weak.lock()) self->connectionState_.setCurrentState(state);
  });
  connection_->setBetterPathUpdateHandler([weak](bool flag) {
    if (auto self = weak.lock()) self->connectionState_.setBetterPath(flag);
  });
  connection_->setViabilityUpdateHandler([weak](bool flag) {
    if (auto self = weak.lock()) self->connectionState_.setViablePath(flag);
  });
}

asio::awaitable<bool> Brisoll::observeConnectionState(std::uint64_t generation,
                                                      platform::Published<State>::Stream& states) {
  // Keeps the client alive across the awaits below.
  auto self = shared_from_this();
  for (;;) {
    // An ended stream or a newer connect ends the wait with false and publishes nothing.
    const auto next = co_await states.next();
    if (!next || generation != generation_) co_return false;
    const State& state = *next;
    switch (state.kind) {
      // Waiting, setup and preparing are only logged; the loop goes on until ready, failed or
      // cancelled.
      case State::Kind::waiting:
        logger_.debug("Connection waiting with status - Status: " + (state.error ? state.error->localizedDescription() : ""));
        break;
      case State::Kind::setup:
        logger_.debug("Connection setup");
        break;
      case State::Kind::preparing:
        logger_.debug("Connection preparing");
        break;
      case State::Kind::ready:
        logger_.debug("Connection established");
        // Status true is published before returning, so it reaches the receiver before any
        // message, because the receive loop starts only afterwards.
        co_await publish(&BrisollReciever::connectionStatusPublisher, true);
        co_return true;
      case State::Kind::failed:
        co_await connectionEnded(state.error);
        co_return false;
      case State::Kind::cancelled:
        logger_.debug("Connection cancelled");
        // A cancellation during set-up is reported as a normal end with no error.
        co_await publishDisconnection(std::nullopt, CloseCode::normalClosure);
        co_await publish(&BrisollReciever::connectionStatusPublisher, false);
        co_return false;
    }
  }
}

asio::awaitable<void> Brisoll::connectionEnded(const std::optional<NWError>& failure) {
  auto self = shared_from_this();
  // Without an error ENOTCONN stands in for the log and the close code only; the published result
  // keeps the original failure, possibly empty.
  const NWError error = failure.value_or(NWError::posix(ENOTCONN));
  logger_.debug("Connection failed with error - Error: " + error.localizedDescription());
  // The connection is cancelled before its end is published.
  if (connection_) connection_->cancel();
  // The close code comes from the error when it carries one; otherwise it is abnormal closure,
  // 1006.
  const auto code = static_cast<CloseCode>(error.closeCode().value_or(platform::rawValue(CloseCode::abnormalClosure)));
  co_await publishDisconnection(failure, code);
  co_await publish(&BrisollReciever::connectionStatusPublisher, false);
}

asio::awaitable<void> Brisoll::setUpFailed(const NWError& error) {
  auto self = shared_from_this();
  const std::optional<NWError> failure = error;
  // A set-up failure always publishes abnormal closure, whatever the error.
  co_await publishDisconnection(failure, CloseCode::abnormalClosure);
  co_await publish(&BrisollReciever::connectionStatusPublisher, false);
}

asio::awaitable<void> Brisoll::observePaths() {
  auto self = shared_from_this();
  // Reads the last flags the handlers stored; these flags are published only here, once per
  // connect.
  const bool betterPath = connectionState_.betterPath();
  co_await publish(&BrisollReciever::betterPathReceivedPublisher, betterPath);
  const bool viablePath = connectionState_.viablePath();
  co_await publish(&BrisollReciever::viablePathReceivedPublisher, viablePath);
}

// ---- Publishing ----

// One awaited write to the receiver, on the main actor. `value` lives in the caller's frame.
template <class T>
asio::awaitable<void> Brisoll::publish(platform::Published<T>& (BrisollReciever::*publisher)() noexcept, const T& value) {
  // Holds the client until the write finishes; the receiver is read once, so a receiver replaced
  // meanwhile gets only later writes.
  auto self = shared_from_this();
  // Passes a pointer to `value`: the caller's frame stays suspended on this await, so the value
  // outlives the write.
  auto writing = write(receiver(), publisher, &value);
  // Returns to the client's executor after the write, so one client's writes reach the receiver in
  // the order they were awaited.
  co_await platform::hop(platform::MainActor::shared().executor(), std::move(writing));
}

// Static and given the receiver explicitly, so the write needs nothing from the client while it
// runs on the main actor.
template <class T>
asio::awaitable<void> Brisoll::write(std::shared_ptr<BrisollReciever> receiver,
                                     platform::Published<T>& (BrisollReciever::*publisher)() noexcept, const T* value) {
  ((*receiver).*publisher)().set(*value);
  co_return;
}

asio::awaitable<void> Brisoll::publishDisconnection(const std::optional<NWError>& error, CloseCode code) {
  // The result is a local of this frame, which stays suspended until publish has written it.
  const std::optional<DisconnectResult> result = DisconnectResult{error, code};
  co_await publish(&BrisollReciever::disconnectionPacketReceivedPublisher, result);
}

// ---- Receiving ----

namespace {

// Asks `connection` for its next message; resumes on the awaiting coroutine's executor. The
// connection is held only while it is asked, not while the request waits. The initiation
// holds plain pointers (the caller keeps both alive): g++ 12 can destroy temporaries of a
// co_await operand twice, so none of them may own anything.
template <class Received>
asio::awaitable<void> receiveOne(const std::weak_ptr<NWConnection>* connection, Received* slot) {
  // Completes once per request, after the four arguments have been stored in *slot.
  co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
      [connection, slot](auto handler) {
        // The handler is move-only; keeping it in a shared_ptr lets the completion be copied.
        auto shared = std::make_shared<decltype(handler)>(std::move(handler));
        auto completion = [shared, slot](std::optional<platform::Data> data,
                                         std::optional<NWConnection::ContentContext> context, bool isComplete,
                                         std::optional<NWError> error) {
          *slot = Received{std::move(data), std::move(context), isComplete, std::move(error)};
          (*shared)();
        };
        if (auto strong = connection->lock()) {
          strong->receiveMessage(std::move(completion));
        } else {
          // The connection has gone: the request ends as a cancelled one.
          slot->isComplete = true;
          // The loop then finds no connection, counts the state as cancelled and publishes only
          // status false.
          slot->error = NWError::posix(ECANCELED);
          auto executor = asio::get_associated_executor(*shared);
          // Posted rather than called, so the handler never runs inside its own initiation.
          asio::post(executor, [shared] { (*shared)(); });
        }
      },
      asio::use_awaitable);
}

}  // namespace

// One receive request at a time: each message is queued and dispatched before the next is
// asked for, so messages reach the receiver in the order they arrived. The end of the
// connection comes through the same requests (after every message received before it), and
// is published from here: how it ended, then that it is no longer connected.
asio::awaitable<void> Brisoll::receiveLoop(std::weak_ptr<Brisoll> weak, std::weak_ptr<NWConnection> weakConnection,
                                           std::uint64_t generation) {
  for (;;) {
    // Neither the client nor the connection is held while the request waits: releasing the
    // client ends its connection, which answers the request.
    auto slot = std::make_shared<Received>();
    // The slot belongs to the loop's frame, so the pointer given to receiveOne stays valid until
    // the request completes.
    co_await receiveOne(&weakConnection, slot.get());
    auto self = weak.lock();
    // A later connect owns the receiver now.
    if (!self || generation != self->generation_) co_return;
    // The error is copied out before data and context are moved into the consumer.
    const std::optional<NWError> failure = slot->error;
    // Each answer is fed to the consumer, and consumeFrames then takes one result from it and
    // dispatches it by opcode.
    auto feeding = self->consumer_->feed(
        TamoHelpers::ListenerStruct{std::move(slot->data), std::move(slot->context), slot->isComplete, nullptr});
    co_await std::move(feeding);
    co_await self->consumeFrames();
    // A failed request ends the loop after its message, if any, has been dispatched.
    if (failure) {
      // Dispatching awaited, so a later connect may have taken over meanwhile; then nothing is
      // published.
      if (generation != self->generation_) co_return;
      const auto connection = weakConnection.lock();
      // A released connection counts as cancelled. Only a failed state publishes a disconnection
      // result here; a cancelled one, as after a peer close or disconnect(1000), gets only status
      // false, since those paths publish their own result.
      const State state = connection ? connection->state() : State{State::Kind::cancelled, std::nullopt};
      if (state.kind == State::Kind::failed) {
        // The connection's own error is preferred over the request's.
        co_await self->connectionEnded(state.error ? state.error : failure);
      } else {
        co_await self->publish(&BrisollReciever::connectionStatusPublisher, false);
      }
      co_return;
    }
    // A consumer that is behind holds the next request back.
    auto pace = self->receiver()->pace();
    // The strong reference is dropped before pacing, so a slow consumer never keeps a released
    // client alive.
    self.reset();
    if (pace) co_await pace();
  }
}

asio::awaitable<void> Brisoll::consumeFrames() {
  auto self = shared_from_this();
  // A fresh iterator over the shared consumer on each call, from which one result is taken.
  auto iterator = TamoHelpers::ListenerSequence(consumer_).makeAsyncIterator();
  const auto result = co_await iterator.next();
  // No result, retry or finished dispatches nothing; the receive loop decides on its own whether
  // to go on.
  if (!result || result->kind == TamoHelpers::SequenceResult::Kind::retry) {
    logger_.debug("Will retry");
    co_return;
  }
  if (result->kind == TamoHelpers::SequenceResult::Kind::finished) {
    logger_.debug("Finished");
    co_return;
  }
  const auto& message = *result->message;
  // Only the first metadata entry is read; a message without WebSocket metadata is dropped.
  if (!message.context || message.context->protocolMetadata.empty() || !message.context->protocolMetadata.front()) {
    co_return;
  }
  const auto& metadata = *message.context->protocolMetadata.front();
  switch (metadata.opcode) {
    // Continuation frames are only logged.
    case NWProtocolWebSocket::Opcode::cont:
      logger_.debug("Received continuous WebSocketFrame");
      break;
    case NWProtocolWebSocket::Opcode::text:
      logger_.debug("Received text WebSocketFrame");
      // A text without payload or with invalid UTF-8 is not published; an empty valid payload
      // publishes an empty string.
      if (message.data && codec::isValidUtf8(*message.data)) {
        const std::string text(message.data->begin(), message.data->end());
        co_await publish(&BrisollReciever::textReceivedPublisher, text);
      }
      break;
    case NWProtocolWebSocket::Opcode::binary:
      logger_.debug("Received binary WebSocketFrame");
      if (message.data) {
        co_await publish(&BrisollReciever::binaryReceivedPublisher, *message.data);
      }
      break;
    case NWProtocolWebSocket::Opcode::close: {
      logger_.debug("Received close WebSocketFrame");
      // Cancels first; status false is left to the receive loop, which publishes it when a request
      // reports the end.
      if (connection_) connection_->cancel();
      const CloseCode code = metadata.closeCode;
      co_await publishDisconnection(std::nullopt, code);
      break;
    }
    case NWProtocolWebSocket::Opcode::ping:
      // Answered by the framework because autoReplyPing is set; nothing is published.
      logger_.debug("Received ping WebSocketFrame");
      break;
    case NWProtocolWebSocket::Opcode::pong:
      logger_.debug("Received pong WebSocketFrame");
      if (message.data) co_await publish(&BrisollReciever::pongReceivedPublisher, *message.data);
      break;
  }
}

// ---- Sending ----

asio::awaitable<void> Brisoll::sendAsync(std::optional<platform::Data> data, NWConnection::ContentContext context) {
  auto self = shared_from_this();
  // Without a connection the send is dropped and the call succeeds.
  if (!connection_) co_return;
  // The local copy keeps this connection alive until the send completes, even if a connect
  // replaces connection_ meanwhile.
  auto connection = connection_;
  struct Pending {
    std::optional<platform::Data> data;
    NWConnection::ContentContext context;
    std::optional<NWError> outcome;
  };
  // Data and context stay in Pending until the initiation moves them into send, and the outcome
  // comes back through the same object.
  auto pending = std::make_shared<Pending>(Pending{std::move(data), std::move(context), std::nullopt});
  // The initiation holds plain pointers (the frame keeps both alive): g++ 12 can destroy
  // temporaries of a co_await operand twice, so none of them may own anything.
  NWConnection* raw = connection.get();
  Pending* state = pending.get();
  co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
      [raw, state](auto handler) {
        auto shared = std::make_shared<decltype(handler)>(std::move(handler));
        // `true` marks the content as complete, so each call sends one whole message.
        raw->send(std::move(state->data), std::move(state->context), true, [shared, state](std::optional<NWError> error) {
          state->outcome = std::move(error);
          (*shared)();
        });
      },
      asio::use_awaitable);
  // The error reaches the caller of the public operation through the hop.
  if (state->outcome) throw *state->outcome;
}

asio::awaitable<void> Brisoll::sendText(std::string text) {
  // Checked in the caller's thread; an invalid text still goes through the executor but sends
  // nothing and succeeds.
  const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
  if (!codec::isValidUtf8(bytes)) return onQueue(nothing());  // a text frame carries UTF-8 only
  auto metadata = std::make_shared<NWProtocolWebSocket::Metadata>(NWProtocolWebSocket::Opcode::text);
  return onQueue(sendOnQueue(shared_from_this(), platform::Data(text.begin(), text.end()),
                             contextFor("text", std::move(metadata))));
}

asio::awaitable<void> Brisoll::sendBinary(platform::Data data) {
  auto metadata = std::make_shared<NWProtocolWebSocket::Metadata>(NWProtocolWebSocket::Opcode::binary);
  // Binary payloads are sent as given, without any check.
  return onQueue(sendOnQueue(shared_from_this(), std::move(data), contextFor("text", std::move(metadata))));
}

// A task that does nothing, so an early return keeps the same hop-and-return shape as the other
// operations.
asio::awaitable<void> Brisoll::nothing() { co_return; }

asio::awaitable<void> Brisoll::sendOnQueue(std::shared_ptr<Brisoll> self, std::optional<platform::Data> data,
                                           NWConnection::ContentContext context) {
  co_await self->sendAsync(std::move(data), std::move(context));
}

asio::awaitable<void> Brisoll::sendPingFrame() {
  auto self = shared_from_this();
  auto metadata = std::make_shared<NWProtocolWebSocket::Metadata>(NWProtocolWebSocket::Opcode::ping);
  std::weak_ptr<Brisoll> weak = self;
  // The pong handler holds the client weakly and only logs errors; pong payloads are published
  // from consumeFrames.
  metadata->setPongHandler(nwQueue().executor(), [weak](std::optional<NWError> error) {
    auto client = weak.lock();
    if (client && error) client->logger_.error("Error: " + error->debugDescription());
  });
  // Every ping carries the same four-byte payload.
  const std::string payload = "ping";
  auto sending = sendAsync(platform::Data(payload.begin(), payload.end()), contextFor("ping", std::move(metadata)));
  co_await std::move(sending);
}

asio::awaitable<void> Brisoll::ping(double interval) { return onQueue(pingLoop(shared_from_this(), interval)); }

// Holds the client only until the loop has started: releasing the client ends the loop.
asio::awaitable<void> Brisoll::pingLoop(std::shared_ptr<Brisoll> client, double interval) {
  // NaN, infinity, zero and negatives are rejected before the loop holds anything.
  if (!std::isfinite(interval) || interval <= 0) {
    throw std::invalid_argument("The ping interval must be a positive number");
  }
  const std::weak_ptr<Brisoll> weak = client;
  // A new generation stops any earlier loop at its next wake-up: ping(5) then ping(2) makes the
  // first loop see 2 against its 1 and return.
  const std::uint64_t generation = ++client->pingGeneration_;
  // Dropping the strong reference means the loop alone never keeps the client alive.
  client.reset();
  // Seconds become the time source's ticks: 0.5 becomes half a second.
  const auto period = std::chrono::duration_cast<platform::TimeSource::duration>(std::chrono::duration<double>(interval));
  for (;;) {
    try {
      co_await platform::TimeSource::current()->sleep(period);
    } catch (const std::system_error&) {
      co_return;  // the loop's task was cancelled
    }
    auto self = weak.lock();
    if (!self || generation != self->pingGeneration_) co_return;
    // No ping is sent while canRun_ is false.
    if (self->canRun_) co_await self->sendPingFrame();
    const auto deadline = TamoHelpers::RunLoop::timeInterval(interval);
    // A false result from RunLoop::execute, given this deadline and canRun_, ends the loop.
    if (!co_await TamoHelpers::RunLoop::execute(deadline, self->canRun_)) co_return;
  }
}

asio::awaitable<void> Brisoll::disconnect(CloseCode code) {
  return onQueue(disconnectOnQueue(shared_from_this(), code));
}

asio::awaitable<void> Brisoll::disconnectOnQueue(std::shared_ptr<Brisoll> self, CloseCode code) {
  // Cleared first, so the ping loop sends no more pings even if the close frame fails.
  self->canRun_ = false;
  auto metadata = std::make_shared<NWProtocolWebSocket::Metadata>(NWProtocolWebSocket::Opcode::close);
  metadata->closeCode = code;
  std::exception_ptr failure;
  try {
    // Without a connection sendAsync returns at once, and the result is still published.
    auto sending = self->sendAsync(std::nullopt, contextFor("close", std::move(metadata)));
    co_await std::move(sending);
  } catch (const NWError&) {
    failure = std::current_exception();
  }
  // Only normal closure cancels at once; any other code leaves the connection open for the peer's
  // close frame, which consumeFrames publishes.
  if (code == CloseCode::normalClosure && self->connection_) self->connection_->cancel();
  co_await self->publishDisconnection(std::nullopt, code);
  // Rethrown after the publish, on the client's executor.
  if (failure) std::rethrow_exception(failure);
}

}  // namespace Brisoll
