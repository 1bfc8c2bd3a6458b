// The machinery behind a QORTransportServices client: its configuration, its connection on
// an event loop of its own, the inbound frame bridge with its watermarks, the writer, and the
// closing handshake.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ssl/context.hpp>
#include <asio/steady_timer.hpp>

#include <platform/Logger.h>

#include <QORTransportServices/HTTPTypes.h>
#include <QORTransportServices/QORTSRawErrors.h>
#include <QORTransportServices/TLSConfiguration.h>
#include <QORTransportServices/WebSocketDelegate.h>

#include "ByteStream.h"
#include "EventLoop.h"
#include "FrameCodec.h"
#include <QORTransportServices/EventLoopGroup.h>
#include "Notifier.h"
#include "TransportURL.h"

namespace QORTransportServices::detail {

// The inbound bridge stops reading once this many decoded frames wait for the consumer, and
// reads again once fewer than the low watermark are left.
inline constexpr std::size_t lowWatermark = 2;
inline constexpr std::size_t highWatermark = 10;
inline constexpr std::size_t readChunkSize = 16 * 1024;
// How long a closing side waits for the peer's close frame (or for the peer to close).
inline constexpr std::chrono::milliseconds closeGrace{1000};

inline constexpr const char* loggerLabel = "qor-transport-services";
inline constexpr const char* normalClosureReason = "The WebSocket performed a noraml closure";

// One element of the inbound bridge, in arrival order.
struct InboundItem {
  enum class Kind { frame, protocolError, end };
  Kind kind = Kind::frame;
  DecodedFrame frame;
  DecodeError error;
  std::error_code endError;
};

struct PendingWrite {
  FrameBuffer frame;
  bool done = false;
  bool refused = false;  // the connection closed before the frame could be written
  std::error_code error;
};

// One connection. Every field is read and written on the loop's thread only, except
// `context` (fixed) and what the fields' own types make safe.
class Connection {
 public:
  enum class State { connecting, open, closing, closed };

  explicit Connection(std::shared_ptr<asio::io_context> context);
  ~Connection();

  // Connection attempt ran out of time: close what is being opened.
  void expire() noexcept;
  // Ends everything at once: socket closed, writer stopped, pending writes refused, timers
  // cancelled, every waiter woken. The state becomes closed.
  void shutdown() noexcept;

  std::shared_ptr<asio::io_context> context;  // first: outlives the I/O objects below
  asio::io_context::executor_type executor;
  asio::ip::tcp::resolver resolver;
  asio::ip::tcp::socket tcpSocket;  // until the stream takes it
  asio::steady_timer deadline;
  asio::steady_timer graceTimer;
  std::unique_ptr<ByteStream> stream;

  State state = State::connecting;
  bool timedOut = false;
  bool aborted = false;

  FrameDecoder decoder;
  MaskingKeySource keys;
  bool decoderFailed = false;
  std::deque<InboundItem> inbound;
  Notifier inboundChanged;
  Notifier produceMore;

  bool readerEnded = false;
  bool peerCloseReceived = false;
  bool waitingForClose = false;
  std::optional<std::uint16_t> closeCode;
  Notifier closeProgress;

  std::deque<std::shared_ptr<PendingWrite>> writes;
  // A write is on the socket (the writer's batch or a frame written directly).
  bool writing = false;
  bool writerStopped = false;
  Notifier writeQueued;
  Notifier writesDone;
};

// What connect needs, taken from the client's settings when it starts.
struct ConnectPlan {
  std::string host;
  std::uint16_t port = 80;
  bool secure = false;
  std::string key;
  std::string request;
  std::string loggedRequest;  // cookie values redacted
  TLSConfiguration tls;
  std::optional<asio::ssl::context> tlsContext;
  std::chrono::steady_clock::duration timeout{};
  std::string layers;
};

class TransportCore : public std::enable_shared_from_this<TransportCore> {
 public:
  TransportCore(std::string url, PeerType peerType, std::optional<HTTPHeaders> headers,
                std::optional<TLSConfiguration> tlsConfiguration, std::optional<TLSConfiguration> serverConfiguration,
                std::optional<std::vector<HTTPCookie>> cookies, std::optional<HTTPVersion> httpVersion,
                std::optional<platform::LogLevel> logLevel, std::int64_t timeout,
                std::shared_ptr<WebSocketDelegate> delegate);
  ~TransportCore();

  static asio::awaitable<void> connect(std::shared_ptr<TransportCore> self, bool pure);
  static asio::awaitable<void> disconnect(std::shared_ptr<TransportCore> self);
  // `payload` must stay alive until the send has ended.
  static asio::awaitable<void> send(std::shared_ptr<TransportCore> self, Opcode opcode,
                                    std::span<const std::uint8_t> payload);
  // The client's owner let it go: close the connection at once, tell no one, end the loop.
  void abandon() noexcept;

  std::shared_ptr<WebSocketDelegate> delegate() const;
  void setDelegate(std::shared_ptr<WebSocketDelegate> delegate);

  // Fixed at creation.
  TransportURL url;
  std::string scheme;
  std::string host;
  int port = 80;
  std::string path;
  std::string query;
  PeerType peerType;
  std::int64_t timeout;
  platform::Logger logger;
  // The group whose loop connections run on; none: a loop of their own.
  std::shared_ptr<EventLoopGroup> group;

  // Decoded frames held by the inbound bridge at most, over the client's life (tests).
  std::atomic<std::size_t> inboundPeak{0};
  static std::size_t liveCores() noexcept;

 private:
  enum class Phase { idle, connecting, connected };

  // The work guard goes first, so that the connection (and its io_context) outlive it.
  struct Ticket {
    std::shared_ptr<Connection> connection;
    asio::io_context::executor_type executor;
    asio::executor_work_guard<asio::io_context::executor_type> guard;
  };

  // The connection's loop with work held on it, unless there is no connection.
  std::optional<Ticket> acquire();
  // Takes the loop and the connection from the client and clears the settings a finished
  // connection no longer needs. Returns the loop (none when another path took it).
  std::shared_ptr<EventLoop> resetState();
  // Lets the loop end; joins its thread when that cannot wait for a delegate call.
  asio::awaitable<void> retire(std::shared_ptr<EventLoop> loop);
  ConnectPlan makePlan();

  // Delegate calls: counted, and refused once the client is abandoned.
  std::shared_ptr<WebSocketDelegate> beginDelegateCall();
  void endDelegateCall() noexcept;
  struct DelegateCall;
  static asio::awaitable<void> report(std::shared_ptr<TransportCore> self, std::shared_ptr<Connection> connection,
                                      SocketFrameType frame, bool whileOpenOnly = true);
  static asio::awaitable<void> reportClosure(std::shared_ptr<TransportCore> self, bool withError, bool status,
                                             std::uint16_t code, std::string reason);

  // On the loop.
  static asio::awaitable<void> open(std::shared_ptr<TransportCore> self, std::shared_ptr<Connection> connection,
                                    std::shared_ptr<ConnectPlan> plan);
  static asio::awaitable<void> disconnectOnLoop(std::shared_ptr<TransportCore> self,
                                                std::shared_ptr<Connection> connection);
  static asio::awaitable<void> readLoop(std::shared_ptr<TransportCore> self, std::shared_ptr<Connection> connection);
  void decodeAvailable(Connection& connection);
  static asio::awaitable<void> consumeInboundFrames(std::shared_ptr<TransportCore> self,
                                                    std::shared_ptr<Connection> connection);
  static asio::awaitable<void> handleFrame(std::shared_ptr<TransportCore> self, std::shared_ptr<Connection> connection,
                                           DecodedFrame frame);
  static asio::awaitable<void> receivedClosed(std::shared_ptr<TransportCore> self,
                                              std::shared_ptr<Connection> connection, FramePayload payload);
  // Runs the closing handshake: sends `sendCode`, waits a short while for the peer, closes
  // and reports `reportCode`. Does nothing when the connection is not open.
  static asio::awaitable<void> closeHandshake(std::shared_ptr<TransportCore> self,
                                              std::shared_ptr<Connection> connection, std::uint16_t sendCode,
                                              std::uint16_t reportCode, bool peerBegan);
  static asio::awaitable<void> endAbnormally(std::shared_ptr<TransportCore> self,
                                             std::shared_ptr<Connection> connection, std::error_code error);
  static asio::awaitable<void> writeLoop(std::shared_ptr<TransportCore> self, std::shared_ptr<Connection> connection);
  // Writes one final frame; `closing` lets the close frame out while the connection closes.
  // `payload` must stay alive until the write has ended.
  static asio::awaitable<void> writeFrame(std::shared_ptr<Connection> connection, Opcode opcode,
                                          std::span<const std::uint8_t> payload, bool closing = false);

  mutable std::mutex mutex_;
  std::shared_ptr<WebSocketDelegate> delegate_;
  std::optional<HTTPHeaders> headers_;
  std::optional<TLSConfiguration> tlsConfiguration_;
  std::optional<TLSConfiguration> serverConfiguration_;
  std::optional<std::vector<HTTPCookie>> cookies_;
  std::optional<HTTPVersion> httpVersion_;
  bool isPure_ = false;
  Phase phase_ = Phase::idle;
  int delegateCalls_ = 0;
  bool abandoned_ = false;
  // Loops come before the connection so that the connection goes first.
  std::vector<std::shared_ptr<EventLoop>> retiredLoops_;
  std::shared_ptr<EventLoop> loop_;
  std::shared_ptr<Connection> connection_;
};

}  // namespace QORTransportServices::detail
