/*
 * Runs a client WebSocket connection over plain TCP or TLS. It resolves the host, connects, runs
 * the TLS handshake when asked, sends the HTTP upgrade, then runs a frame read loop, all as
 * coroutines on the executor given to start. The public NWConnection methods read that executor
 * under the mutex and dispatch their work onto it. On the executor, Core holds the queue-only
 * state: decoded messages waiting for receivers, receivers waiting for messages, ping handlers
 * waiting for pongs, and encoded frames drained by a single writer task. State and viability
 * changes go to handlers copied under the mutex and called outside it, and end is the one-way exit
 * that fails every waiter and closes the socket.
 */
#include <platform/NWConnection.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <deque>
#include <mutex>
#include <string_view>
#include <utility>

#include <asio/bind_executor.hpp>
#include <asio/co_spawn.hpp>
#include <asio/connect.hpp>
#include <asio/dispatch.hpp>
#include <asio/ip/address.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/ssl/context.hpp>
#include <asio/ssl/stream.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <platform/Task.h>
#include <platform/TimeSource.h>

#include "Codec.h"

namespace platform {
namespace {

using tcp = asio::ip::tcp;
using Opcode = NWProtocolWebSocket::Opcode;

// Bytes offered to the decoder for each socket read in the frame loop.
constexpr std::size_t readChunk = 16 * 1024;
// The check in open runs before each 2048-byte read, so a head can grow to this size plus one
// chunk before it is refused.
constexpr std::size_t maxHeadSize = 16 * 1024;
// Whole messages read ahead of the receiver; reading waits while this many are waiting.
constexpr std::size_t maxWaitingMessages = 8;
// Set-up limit used when the TCP options give no connection timeout; watch fails the connection
// with ETIMEDOUT once it passes.
constexpr auto defaultTimeout = std::chrono::seconds(7);
// How long end lets an in-progress write run before the socket is closed anyway.
constexpr auto closeGrace = std::chrono::seconds(1);
// Trust roots tried first; if they fail to load, OpenSSL's default verify paths are used instead.
constexpr const char* systemTrustRootsFile = "/etc/ssl/certs/ca-certificates.crt";

// The most pong frames that waited to be written at once on any connection.
std::atomic<std::size_t> pendingPongsPeak{0};

// Why the answer head does not complete the upgrade; empty when it does.
std::string upgradeProblem(std::string_view head, const std::string& key) {
  const auto lineEnd = head.find("\r\n");
  const std::string_view statusLine = head.substr(0, lineEnd);
  // The status line must start with exactly "HTTP/1.1 101"; for example "HTTP/1.1 403 Forbidden"
  // is refused, and that line is quoted in the reason.
  if (statusLine.substr(0, 9) != "HTTP/1.1 " || statusLine.substr(9, 3) != "101") {
    return "The WebSocket upgrade was refused: " + std::string(statusLine);
  }
  bool upgrade = false;
  bool connection = false;
  bool accept = false;
  // The head given here always ends in a blank line, so a line end is found.
  std::string_view rest = head.substr(lineEnd + 2);
  while (!rest.empty()) {
    const auto end = rest.find("\r\n");
    const std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 2);
    const auto colon = line.find(':');
    // Lines without a colon are skipped, and a later header of the same name overwrites the
    // earlier verdict.
    if (colon == std::string_view::npos) continue;
    const auto name = codec::trimSpaces(line.substr(0, colon));
    const auto value = codec::trimSpaces(line.substr(colon + 1));
    if (codec::equalsIgnoringCase(name, "Upgrade")) upgrade = codec::equalsIgnoringCase(value, "websocket");
    if (codec::equalsIgnoringCase(name, "Sec-WebSocket-Accept")) accept = value == codec::acceptValue(key);
    if (codec::equalsIgnoringCase(name, "Connection")) connection = codec::listsToken(value, "upgrade");
  }
  // All three headers must be present and right: Upgrade names websocket, Connection lists
  // upgrade, and the accept value matches the one derived from our key.
  if (!upgrade || !connection || !accept) return "The WebSocket upgrade answer is not valid";
  return {};
}

// The connection's own tasks; an exception that escapes one is logged.
void spawn(const asio::any_io_executor& queue, asio::awaitable<void> work) {
  // One logger is shared by every connection task in the process.
  static const Logger logger("NWConnection");
  startTask(queue, std::move(work), logger, "A connection task");
}

// Any wire value at or above the TLS 1.3 constant sets TLS 1.3 as the minimum; every lower value
// sets TLS 1.2.
int protocolVersion(std::uint16_t wire) { return wire >= NWProtocolTLS::tlsProtocolVersion13 ? TLS1_3_VERSION : TLS1_2_VERSION; }

}  // namespace

class NWConnection::Core : public std::enable_shared_from_this<Core> {
 public:
  // The first application protocol supplies the WebSocket options; with none, or a null first
  // entry, default options are made.
  Core(NWEndpoint to, NWParameters using_) : endpoint(std::move(to)), parameters(std::move(using_)) {
    webSocket = parameters.applicationProtocols.empty() || !parameters.applicationProtocols.front()
                    ? std::make_shared<NWProtocolWebSocket::Options>()
                    : parameters.applicationProtocols.front();
    // A maximum message size of 0 means the codec's default limit.
    const std::size_t limit = webSocket->maximumMessageSize == 0 ? codec::defaultMaxMessageSize : webSocket->maximumMessageSize;
    decoder.emplace(false, limit);
  }

  // A decoded message held until a receiver asks for it.
  struct Message {
    Data data;
    ContentContext context;
  };
  // One encoded frame waiting for the writer; completion may be empty, and pong marks frames that
  // queuePong may rewrite.
  struct Write {
    Data bytes;
    SendCompletion completion;
    bool pong = false;
  };
  // A sent ping waiting for its pong; pongs are matched to pings in send order, one per ping.
  struct Ping {
    asio::any_io_executor queue;
    std::function<void(std::optional<NWError>)> handler;
  };

  // Fixed at creation.
  const NWEndpoint endpoint;
  const NWParameters parameters;
  std::shared_ptr<NWProtocolWebSocket::Options> webSocket;

  // Read from any thread.
  mutable std::mutex mutex;
  State current;
  StateHandler stateHandler;
  FlagHandler betterPathHandler;
  FlagHandler viabilityHandler;
  // Set once by start; the public methods use its presence to tell whether the connection was
  // started.
  std::optional<asio::any_io_executor> queue;

  // On the queue only.
  bool ended = false;
  // Given to late receivers and to writes still queued at close; it stays ENOTCONN until end
  // records the real cause.
  NWError endError = NWError::posix(ENOTCONN);
  std::optional<tcp::resolver> resolver;
  std::optional<tcp::socket> socket;
  std::optional<asio::ssl::context> tlsContext;
  std::optional<asio::ssl::stream<tcp::socket>> tlsStream;
  std::optional<codec::FrameDecoder> decoder;
  codec::MaskingKeySource keys;
  std::deque<Message> messages;
  std::deque<ReceiveCompletion> receivers;
  std::deque<Ping> pings;
  std::deque<Write> writes;
  // Pong frames currently in writes; it feeds the process-wide peak.
  std::size_t pendingPongs = 0;
  // True while a writeFrames task runs; queueFrame starts a writer only when this is false, so
  // frames go out one at a time, in order.
  bool writing = false;
  // Once set, send refuses with EPIPE and pings are no longer answered.
  bool closeSent = false;
  // Once set, the read loop stops reading.
  bool closeReceived = false;
  // Tells the writer to close the socket when it finishes, after end deferred the close.
  bool closeAfterWrites = false;
  // Its expiry is time_point max, so it never fires on its own; receive and end cancel it to wake
  // a read loop paused on a full message queue.
  std::optional<asio::steady_timer> roomForMessages;
  std::optional<asio::steady_timer> grace;

  // The handler is called outside the lock, so it can call state() or set handlers without
  // deadlocking on the non-recursive mutex.
  void setState(State::Kind kind, std::optional<NWError> error = std::nullopt) {
    StateHandler handler;
    State state{kind, std::move(error)};
    {
      std::lock_guard lock(mutex);
      current = state;
      handler = stateHandler;
    }
    if (handler) handler(state);
  }

  void tellViability(bool viable) {
    FlagHandler handler;
    {
      std::lock_guard lock(mutex);
      handler = viabilityHandler;
    }
    if (handler) handler(viable);
  }

  // Ends the connection with `kind` (failed or cancelled). Frames already queued go out first,
  // for a short while at most; then the socket closes.
  void end(State::Kind kind, NWError error) {
    // Second and later calls do nothing, so the first cause wins.
    if (ended) return;
    ended = true;
    endError = error;
    // Only a failure carries its error in the state and reports loss of viability; a cancellation
    // reports neither.
    setState(kind, kind == State::Kind::failed ? std::optional<NWError>(error) : std::nullopt);
    if (kind == State::Kind::failed) tellViability(false);
    // Each receiver is told through a post, so none runs inside end; it gets the ending error and
    // no data.
    for (auto& receiver : receivers) post([receiver = std::move(receiver), error] { receiver(std::nullopt, std::nullopt, true, error); });
    receivers.clear();
    for (auto& ping : pings) asio::post(ping.queue, [handler = std::move(ping.handler), error] { if (handler) handler(error); });
    pings.clear();
    // Wakes a read loop waiting for room, so it sees ended and returns.
    if (roomForMessages) roomForMessages->cancel();
    if (resolver) resolver->cancel();
    // With a write in progress on an open socket, the writer gets up to closeGrace to drain the
    // queue. Whichever finishes first closes the socket: the writer, which also cancels the timer,
    // or the timer itself.
    if (writing && socketOpen()) {
      closeAfterWrites = true;
      grace.emplace(*queue, closeGrace);
      // The timer holds only a weak pointer, so it does not keep Core alive.
      grace->async_wait([weak = weak_from_this()](std::error_code) {
        if (auto self = weak.lock()) self->closeSocket();
      });
    } else {
      closeSocket();
    }
  }

  bool socketOpen() {
    if (tlsStream) return tlsStream->next_layer().is_open();
    return socket && socket->is_open();
  }

  // Closing cancels pending socket operations. Frames still queued fail with endError, and the
  // pong count resets because the queue is now empty.
  void closeSocket() {
    std::error_code ignored;
    if (tlsStream) tlsStream->next_layer().close(ignored);
    if (socket) socket->close(ignored);
    for (auto& write : writes) {
      if (write.completion) post([completion = std::move(write.completion), error = endError] { completion(error); });
    }
    writes.clear();
    pendingPongs = 0;
  }

  template <class F>
  void post(F work) {
    asio::post(*queue, std::move(work));
  }

  static asio::awaitable<void> run(std::shared_ptr<Core> self) {
    // The watcher starts before open, so one timeout covers the resolve, connect, TLS and upgrade
    // steps together.
    self->setState(State::Kind::preparing);
    const auto timeout = self->parameters.tcpOptions.connectionTimeout.value_or(defaultTimeout);
    spawn(*self->queue, watch(self->weak_from_this(), timeout));
    co_await self->open();
  }

  // Fails a set-up that has not completed within `timeout`.
  static asio::awaitable<void> watch(std::weak_ptr<Core> weak, std::chrono::nanoseconds timeout) {
    try {
      co_await TimeSource::current()->sleep(timeout);
    } catch (const std::system_error&) {
      co_return;  // the time source went
    }
    // When it wakes, a connection that has reached ready or already ended is left alone.
    if (auto self = weak.lock(); self && !self->ended && !self->isReady()) {
      self->end(State::Kind::failed, NWError::posix(ETIMEDOUT));
    }
  }

  bool isReady() {
    std::lock_guard lock(mutex);
    return current.kind == State::Kind::ready;
  }

  asio::awaitable<void> open() {
    std::error_code error;
    // The resolver is kept as a member so that end can cancel a lookup in progress.
    resolver.emplace(*queue);
    const std::string service = std::to_string(endpoint.port);
    const auto results = co_await resolver->async_resolve(endpoint.host, service,
                                                          asio::redirect_error(asio::use_awaitable, error));
    // After each await the connection may already have ended, through cancel or the timeout; ended
    // is checked first so the work stops even when the await succeeded.
    if (ended) co_return;
    if (error) co_return end(State::Kind::failed, NWError::dns(error));
    socket.emplace(*queue);
    co_await asio::async_connect(*socket, results, asio::redirect_error(asio::use_awaitable, error));
    if (ended) co_return;
    if (error) co_return end(State::Kind::failed, NWError::posix(error));
    socket->set_option(tcp::no_delay(true), error);

    if (parameters.tlsOptions) {
      // startTLS moves the socket into the TLS stream, so from here on readSome and writeAll use
      // tlsStream.
      if (auto failure = startTLS()) co_return end(State::Kind::failed, *failure);
      co_await tlsStream->async_handshake(asio::ssl::stream_base::client, asio::redirect_error(asio::use_awaitable, error));
      if (ended) co_return;
      if (error) co_return end(State::Kind::failed, NWError::tls(tlsFailure(error)));
    }

    std::string key;
    std::string request;
    if (auto failure = upgradeRequest(key, request)) co_return end(State::Kind::failed, *failure);
    co_await writeAll(asio::buffer(request), error);
    if (ended) co_return;
    if (error) co_return end(State::Kind::failed, NWError::posix(error));

    std::string head;
    // Reads until the blank line that ends the head. Bytes after it are already frames; they go to
    // the decoder before the head is checked, so readFrames sees them first.
    for (;;) {
      if (const auto at = head.find("\r\n\r\n"); at != std::string::npos) {
        const std::string_view behind = std::string_view(head).substr(at + 4);
        decoder->feed(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(behind.data()), behind.size()));
        head.resize(at + 4);
        break;
      }
      if (head.size() > maxHeadSize) co_return end(State::Kind::failed, NWError::webSocket(EPROTO, 1002, "The WebSocket upgrade answer is too long"));
      char chunk[2048];
      const std::size_t read = co_await readSome(asio::buffer(chunk), error);
      if (ended) co_return;
      // End of stream before a whole head has arrived is reported as a connection reset.
      if (error) co_return end(State::Kind::failed, NWError::posix(error == asio::error::eof ? std::make_error_code(std::errc::connection_reset) : error));
      head.append(chunk, read);
    }
    if (auto problem = upgradeProblem(head, key); !problem.empty()) {
      co_return end(State::Kind::failed, NWError::webSocket(EPROTO, 1002, std::move(problem)));
    }
    setState(State::Kind::ready);
    tellViability(true);
    // The read loop's wait timer is made only now, since no messages can queue before the
    // connection is ready.
    roomForMessages.emplace(*queue, asio::steady_timer::time_point::max());
    // From here the open coroutine is the read loop for the rest of the connection's life.
    co_await readFrames();
  }

  // Builds a client context that requires peer verification through verify, then chooses what the
  // certificate must match. A host that parses as an IP address is checked as an IP. Any other
  // host is sent as SNI and checked as a DNS name, with partial wildcards disabled.
  std::optional<NWError> startTLS() {
    const auto& options = *parameters.tlsOptions;
    tlsContext.emplace(asio::ssl::context::tls_client);
    SSL_CTX* context = tlsContext->native_handle();
    SSL_CTX_set_min_proto_version(context, protocolVersion(options.minimumTLSProtocolVersion));
    SSL_CTX_set_verify(context, SSL_VERIFY_PEER, nullptr);
    if (SSL_CTX_load_verify_locations(context, systemTrustRootsFile, nullptr) != 1) {
      ERR_clear_error();
      SSL_CTX_set_default_verify_paths(context);
    }
    SSL_CTX_set_cert_verify_callback(context, &Core::verify, this);
    // The TCP socket moves into the stream and the emptied optional is reset, so socket and
    // tlsStream are not both set from here on.
    tlsStream.emplace(std::move(*socket), *tlsContext);
    socket.reset();
    SSL* ssl = tlsStream->native_handle();
    std::error_code notAddress;
    // Only the parse error is used: it tells an IP literal from a host name.
    asio::ip::make_address(endpoint.host, notAddress);
    X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    if (notAddress) {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wold-style-cast"
      SSL_set_tlsext_host_name(ssl, endpoint.host.c_str());
#pragma GCC diagnostic pop
      X509_VERIFY_PARAM_set1_host(param, endpoint.host.c_str(), endpoint.host.size());
    } else {
      X509_VERIFY_PARAM_set1_ip_asc(param, endpoint.host.c_str());
    }
    return std::nullopt;
  }

  // The handshake's certificate check: the verification step when one is set, else the
  // chain against the system roots and the host name.
  static int verify(X509_STORE_CTX* context, void* argument) {
    auto* self = static_cast<Core*>(argument);
    const auto& options = *self->parameters.tlsOptions;
    SecTrust trust(context);
    // Without a verify block, the result of evaluating the trust decides alone.
    if (!options.verifyBlock) return trust.evaluate().trusted ? 1 : 0;
    // A verify block tied to a queue other than the connection's is not run; the handshake fails
    // with an application verification error instead.
    if (options.verifyQueue && *options.verifyQueue != *self->queue) {
      X509_STORE_CTX_set_error(context, X509_V_ERR_APPLICATION_VERIFICATION);
      return 0;
    }
    const bool trusted = options.verifyBlock(trust);
    // A refusal keeps any more specific error already in the store context; otherwise it records
    // the generic application error, so tlsFailure has a reason to report.
    if (!trusted && X509_STORE_CTX_get_error(context) == X509_V_OK) {
      X509_STORE_CTX_set_error(context, X509_V_ERR_APPLICATION_VERIFICATION);
    }
    return trusted ? 1 : 0;
  }

  // Prefers the certificate verification reason over the stream error's message, and clears
  // OpenSSL's error queue so stale entries are not left behind.
  std::string tlsFailure(const std::error_code& error) {
    const long result = SSL_get_verify_result(tlsStream->native_handle());
    ERR_clear_error();
    if (result != X509_V_OK) return X509_verify_cert_error_string(result);
    return error.message();
  }

  std::optional<NWError> upgradeRequest(std::string& key, std::string& request) {
    // A fresh key is made for each request and handed back, so upgradeProblem can check the answer
    // against it.
    key = codec::makeRequestKey();
    request = "GET " + endpoint.target + " HTTP/1.1\r\nHost: " + endpoint.hostHeader() +
              "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: " + key +
              "\r\nSec-WebSocket-Version: " + std::to_string(webSocket->version) + "\r\n";
    for (const auto& [name, value] : webSocket->additionalHeaders) {
      // An extra header whose name is not a token, or whose value cannot be sent, fails the
      // connection with EINVAL before anything is written.
      if (!codec::isHTTPToken(name) || !codec::isSendableHeaderValue(value)) return NWError::posix(EINVAL);
      request += name + ": " + value + "\r\n";
    }
    request += "\r\n";
    return std::nullopt;
  }

  asio::awaitable<std::size_t> readSome(asio::mutable_buffer buffer, std::error_code& error) {
    // Reads and writes go through the TLS stream when one exists, otherwise through the plain
    // socket.
    if (tlsStream) co_return co_await tlsStream->async_read_some(buffer, asio::redirect_error(asio::use_awaitable, error));
    co_return co_await socket->async_read_some(buffer, asio::redirect_error(asio::use_awaitable, error));
  }

  asio::awaitable<void> writeAll(asio::const_buffer buffer, std::error_code& error) {
    if (tlsStream) {
      co_await asio::async_write(*tlsStream, buffer, asio::redirect_error(asio::use_awaitable, error));
    } else {
      co_await asio::async_write(*socket, buffer, asio::redirect_error(asio::use_awaitable, error));
    }
  }

  asio::awaitable<void> readFrames() {
    // The local shared_ptr keeps Core alive for as long as the loop runs.
    auto self = shared_from_this();
    std::error_code error;
    for (;;) {
      // What is buffered first (frames may have come with the upgrade answer), then more.
      while (!ended && !closeReceived) {
        auto result = decoder->next();
        // monostate means the decoder needs more bytes before it can yield another frame.
        if (std::holds_alternative<std::monostate>(result)) break;
        if (const auto* failure = std::get_if<codec::DecodeError>(&result)) {
          // A decode failure answers with a close frame carrying the failure's code. Because that
          // frame was just queued, end finds a write in progress and lets it out within
          // closeGrace. Close code 1009 maps to EMSGSIZE; every other code maps to EPROTO.
          queueFrame(Opcode::close, codec::closePayload(failure->closeCode), nullptr);
          closeSent = true;
          const int posixCode = failure->closeCode == 1009 ? EMSGSIZE : EPROTO;
          co_return end(State::Kind::failed, NWError::webSocket(posixCode, failure->closeCode, failure->reason));
        }
        handleFrame(std::get<codec::DecodedFrame>(std::move(result)));
      }
      // Back-pressure: while maxWaitingMessages messages are held, nothing more is read until
      // receive takes one or end runs, either of which cancels the timer.
      while (messages.size() >= maxWaitingMessages && !ended) {
        co_await roomForMessages->async_wait(asio::redirect_error(asio::use_awaitable, error));
      }
      if (ended || closeReceived) co_return;
      // The decoder offers up to readChunk bytes of room; commit then records how many were
      // actually read.
      auto room = decoder->prepare(readChunk);
      const std::size_t read = co_await readSome(asio::buffer(room.data(), room.size()), error);
      if (ended) co_return;
      // A TLS stream cut off without close_notify counts the same as a plain end of stream.
      if (error == asio::error::eof || error == asio::ssl::error::stream_truncated) {
        // The peer closed its side without a close frame: an abnormal closure, not a reset.
        co_return end(State::Kind::failed,
                      NWError::webSocket(ENODATA, 1006, "The connection ended without a close frame (end of stream)"));
      }
      if (error) co_return end(State::Kind::failed, NWError::posix(error));
      decoder->commit(read);
    }
  }

  // Handles control frames first, then delivers every frame that does not end the connection,
  // ping, pong and close included, as a message whose metadata carries the opcode.
  void handleFrame(codec::DecodedFrame frame) {
    const auto opcode = static_cast<Opcode>(frame.opcode);
    auto metadata = std::make_shared<NWProtocolWebSocket::Metadata>(opcode);
    switch (frame.opcode) {
      case codec::Opcode::ping:
        // Once we have sent close, pings are still delivered but no longer answered.
        if (webSocket->autoReplyPing && !closeSent) queuePong(frame.payload.bytes());
        break;
      case codec::Opcode::pong:
        // A pong with no ping waiting is still delivered, but it completes no handler.
        if (!pings.empty()) {
          auto ping = std::move(pings.front());
          pings.pop_front();
          asio::post(ping.queue, [handler = std::move(ping.handler)] { if (handler) handler(std::nullopt); });
        }
        break;
      case codec::Opcode::close: {
        std::uint16_t code = rawValue(NWProtocolWebSocket::CloseCode::noStatusReceived);
        // The code is big-endian in the first two bytes; for example, bytes 0x03 0xE8 give 1000.
        if (frame.payload.size() >= 2) code = static_cast<std::uint16_t>(frame.payload[0] << 8 | frame.payload[1]);
        // A one-byte payload, or a code that may not be received, is a protocol error.
        if (frame.payload.size() == 1 || (frame.payload.size() >= 2 && !codec::isValidReceivedCloseCode(code))) {
          queueFrame(Opcode::close, codec::closePayload(1002), nullptr);
          closeSent = true;
          end(State::Kind::failed, NWError::webSocket(EPROTO, 1002, "A close frame carries an invalid code"));
          return;
        }
        // What follows the code is the reason, in UTF-8 (the payload is empty or holds a code).
        const std::span<const std::uint8_t> payload = frame.payload;
        // A non-empty payload here has at least two bytes, so subspan(2) is exactly the reason
        // text.
        if (!payload.empty() && !codec::isValidUtf8(payload.subspan(2))) {
          queueFrame(Opcode::close, codec::closePayload(1007), nullptr);
          closeSent = true;
          end(State::Kind::failed, NWError::webSocket(EPROTO, 1007, "A close frame carries a reason that is not UTF-8"));
          return;
        }
        closeReceived = true;
        metadata->closeCode = static_cast<NWProtocolWebSocket::CloseCode>(code);
        // If we had already sent close, this frame is the peer's answer, and nothing more is sent.
        if (!closeSent) {
          // The answer echoes the peer's code (a close without code is answered with none).
          queueFrame(Opcode::close, frame.payload.size() >= 2 ? codec::closePayload(code) : Data{}, nullptr);
          closeSent = true;
        }
        break;
      }
      default:
        break;
    }
    deliver(Message{frame.payload.bytes(), ContentContext{"", {metadata}, 0.5, false}});
  }

  // A waiting receiver gets the message through a post; otherwise the message queues for the next
  // receive call.
  void deliver(Message message) {
    if (!receivers.empty()) {
      auto receiver = std::move(receivers.front());
      receivers.pop_front();
      post([receiver = std::move(receiver), message = std::move(message)]() mutable {
        receiver(std::move(message.data), std::move(message.context), true, std::nullopt);
      });
      return;
    }
    messages.push_back(std::move(message));
  }

  void receive(ReceiveCompletion completion) {
    if (!messages.empty()) {
      auto message = std::move(messages.front());
      messages.pop_front();
      // Taking a message frees room, so cancelling wakes a read loop paused on a full queue.
      if (roomForMessages) roomForMessages->cancel();
      post([completion = std::move(completion), message = std::move(message)]() mutable {
        completion(std::move(message.data), std::move(message.context), true, std::nullopt);
      });
      return;
    }
    // Messages already queued are still handed out after the connection ended; only an empty queue
    // reports endError.
    if (ended) {
      post([completion = std::move(completion), error = endError] { completion(std::nullopt, std::nullopt, true, error); });
      return;
    }
    receivers.push_back(std::move(completion));
  }

  // Checks run in this order: ended, not ready, bad opcode or oversized control payload, close
  // already sent. Only the first failing check is reported, through a posted completion.
  void send(std::optional<Data> content, const ContentContext& context, SendCompletion completion) {
    const auto refuse = [&](NWError error) {
      if (completion) post([completion = std::move(completion), error] { completion(error); });
    };
    if (ended) return refuse(endError);
    if (current.kind != State::Kind::ready) return refuse(NWError::posix(ENOTCONN));
    const auto metadata = context.protocolMetadata.empty() ? nullptr : context.protocolMetadata.front();
    // Close and ping can only be chosen through metadata, so metadata is non-null on those paths
    // below.
    const Opcode opcode = metadata ? metadata->opcode : Opcode::binary;
    Data payload = content.value_or(Data{});
    // A close ignores the content and sends the metadata's close code instead.
    if (opcode == Opcode::close) payload = codec::closePayload(rawValue(metadata->closeCode));
    const bool control = opcode == Opcode::close || opcode == Opcode::ping || opcode == Opcode::pong;
    // A continuation frame cannot be sent on its own; every frame here goes out as a complete
    // final frame.
    if (opcode == Opcode::cont || (control && payload.size() > codec::maxControlPayload)) return refuse(NWError::posix(EINVAL));
    if (closeSent) return refuse(NWError::posix(EPIPE));
    if (opcode == Opcode::close) closeSent = true;
    if (opcode == Opcode::ping) {
      // The pong handler runs on the metadata's queue, or on the connection's queue when none is
      // given.
      pings.push_back(Ping{metadata->pongQueue.value_or(*queue), metadata->pongHandler});
    }
    queueFrame(opcode, payload, std::move(completion));
  }

  // Answers a ping. A pong that has not started out yet is replaced by the answer to the later
  // ping, so a flood of pings holds one waiting pong at most.
  void queuePong(const Data& payload) {
    // The front write is on the wire only while the writer runs, and it is left alone. For
    // example, with writes [pong A in flight, text, pong B], a new ping C re-encodes B in place
    // with C's payload and a fresh mask.
    const bool started = writing && !writes.empty();
    for (auto it = writes.begin(); it != writes.end(); ++it) {
      if (!it->pong || (started && it == writes.begin())) continue;
      it->bytes.clear();
      codec::encodeFrame(it->bytes, codec::Opcode::pong, true, payload, keys.next());
      return;
    }
    queueFrame(Opcode::pong, payload, nullptr, true);
  }

  // Each frame is encoded at once with a fresh masking key and appended; a writer is started if
  // none is running.
  void queueFrame(Opcode opcode, const Data& payload, SendCompletion completion, bool pong = false) {
    Write write{{}, std::move(completion), pong};
    if (pong) {
      ++pendingPongs;
      std::size_t peak = pendingPongsPeak.load();
      // The compare-exchange loop only ever raises the peak, retrying until it is at least
      // pendingPongs.
      while (pendingPongs > peak && !pendingPongsPeak.compare_exchange_weak(peak, pendingPongs)) {
      }
    }
    codec::encodeFrame(write.bytes, static_cast<codec::Opcode>(opcode), true, payload, keys.next());
    writes.push_back(std::move(write));
    if (!writing) {
      writing = true;
      // The writer holds a shared_ptr, so queued frames keep Core alive until they are written.
      spawn(*queue, writeFrames(shared_from_this()));
    }
  }

  static asio::awaitable<void> writeFrames(std::shared_ptr<Core> self) {
    std::error_code error;
    while (!self->writes.empty() && self->socketOpen()) {
      // The frame stays in writes during the await, so queuePong can see that it has started and
      // closeSocket can fail it.
      co_await self->writeAll(asio::buffer(self->writes.front().bytes), error);
      if (self->writes.empty()) break;  // the socket closed meanwhile
      auto done = std::move(self->writes.front());
      self->writes.pop_front();
      if (done.pong) --self->pendingPongs;
      // A write error fails that frame's completion and ends the connection. Because writing is
      // still set, end defers the close to the closeAfterWrites step below, which fails the
      // remaining frames.
      if (error) {
        const NWError failure = NWError::posix(error);
        if (done.completion) done.completion(failure);
        self->end(State::Kind::failed, failure);
        break;
      }
      if (done.completion) done.completion(std::nullopt);
    }
    self->writing = false;
    // A deferred close from end happens here; the grace timer is cancelled because the drain has
    // finished first.
    if (self->closeAfterWrites) {
      if (self->grace) self->grace->cancel();
      self->closeSocket();
    }
  }
};

std::shared_ptr<NWConnection> NWConnection::make(NWEndpoint endpoint, NWParameters parameters) {
  return std::make_shared<NWConnection>(Token{}, std::move(endpoint), std::move(parameters));
}

NWConnection::NWConnection(Token, NWEndpoint endpoint, NWParameters parameters)
    : core_(std::make_shared<Core>(std::move(endpoint), std::move(parameters))) {}

NWConnection::~NWConnection() {
  // Handlers are cleared under the lock before ending, so the end that follows reaches no handler.
  // The dispatched lambda holds core, which keeps it alive until that end runs. A connection that
  // never started does nothing more.
  std::optional<asio::any_io_executor> queue;
  {
    std::lock_guard lock(core_->mutex);
    queue = core_->queue;
    core_->stateHandler = nullptr;
    core_->betterPathHandler = nullptr;
    core_->viabilityHandler = nullptr;
  }
  // Nobody can reach the connection any more: end it, telling no one.
  if (queue) asio::dispatch(*queue, [core = core_] { core->end(State::Kind::cancelled, NWError::posix(ECANCELED)); });
}

void NWConnection::setStateUpdateHandler(StateHandler handler) {
  std::lock_guard lock(core_->mutex);
  core_->stateHandler = std::move(handler);
}

void NWConnection::setBetterPathUpdateHandler(FlagHandler handler) {
  std::lock_guard lock(core_->mutex);
  core_->betterPathHandler = std::move(handler);
}

void NWConnection::setViabilityUpdateHandler(FlagHandler handler) {
  std::lock_guard lock(core_->mutex);
  core_->viabilityHandler = std::move(handler);
}

void NWConnection::start(asio::any_io_executor queue) {
  {
    std::lock_guard lock(core_->mutex);
    // Only the first call takes effect; later calls return at once, whatever executor they pass.
    if (core_->queue) return;
    core_->queue = queue;
  }
  spawn(queue, Core::run(core_));
}

void NWConnection::cancel() {
  std::optional<asio::any_io_executor> queue;
  {
    std::lock_guard lock(core_->mutex);
    queue = core_->queue;
  }
  // Before start there is no queue to run on, so cancel marks the connection ended and reports
  // cancelled directly, on the caller's thread.
  if (!queue) {
    core_->ended = true;
    core_->setState(State::Kind::cancelled);
    return;
  }
  asio::dispatch(*queue, [core = core_] { core->end(State::Kind::cancelled, NWError::posix(ECANCELED)); });
}

void NWConnection::receiveMessage(ReceiveCompletion completion) {
  std::optional<asio::any_io_executor> queue;
  {
    std::lock_guard lock(core_->mutex);
    queue = core_->queue;
  }
  // Before start the completion is called inline with ENOTCONN; after start, receive runs on the
  // queue, inline when the caller is already on it, as dispatch allows.
  if (!queue) {
    completion(std::nullopt, std::nullopt, true, NWError::posix(ENOTCONN));
    return;
  }
  asio::dispatch(*queue, [core = core_, completion = std::move(completion)]() mutable { core->receive(std::move(completion)); });
}

// The unnamed bool parameter is not used.
void NWConnection::send(std::optional<Data> content, ContentContext context, bool, SendCompletion completion) {
  std::optional<asio::any_io_executor> queue;
  {
    std::lock_guard lock(core_->mutex);
    queue = core_->queue;
  }
  if (!queue) {
    if (completion) completion(NWError::posix(ENOTCONN));
    return;
  }
  asio::dispatch(*queue, [core = core_, content = std::move(content), context = std::move(context),
                          completion = std::move(completion)]() mutable {
    core->send(std::move(content), context, std::move(completion));
  });
}

NWConnection::State NWConnection::state() const {
  std::lock_guard lock(core_->mutex);
  return core_->current;
}

const NWEndpoint& NWConnection::endpoint() const noexcept { return core_->endpoint; }

// The peak is shared by every connection in the process and is never reset here.
std::size_t NWConnection::mostPendingPongs() noexcept { return pendingPongsPeak.load(); }

}  // namespace platform
