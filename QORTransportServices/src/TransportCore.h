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
#include <platform/NWParameters.h>

#include <QORTransportServices/HTTPTypes.h>
#include <QORTransportServices/QORTSRawErrors.h>
#include <QORTransportServices/TLSConfiguration.h>
#include <QORTransportServices/WebSocketDelegate.h>

#include "ByteStream.h"
#include "EventLoop.h"
#include "EventLoopGroupManager.h"
#include "FrameCodec.h"
#include <QORTransportServices/EventLoopGroup.h>
#include "Notifier.h"
#include "QORReceiver.h"

namespace platform::detail {
class CompletionCore;
}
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

  // `serverSide`: an accepted connection of the listening side, whose frames go out unmasked
  // and come in masked.
  explicit Connection(std::shared_ptr<asio::io_context> context, bool serverSide = false);
  ~Connection();

  // Connection attempt ran out of time: close what is being opened.
  void expire() noexcept;
  // Ends everything at once: socket closed, writer stopped, pending writes refused, timers
  // cancelled, every waiter woken. The state becomes closed.
  void shutdown() noexcept;

  std::shared_ptr<asio::io_context> context;  // first: outlives the I/O objects below
  const bool serverSide;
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

// The listening side of a server: its two loops, the listening socket and the connections it
// accepted. `connections` and `stopping` are guarded by `mutex`; the acceptor lives on the first
// loop.
struct ListeningState {
  std::vector<std::shared_ptr<EventLoop>> loops;
  std::optional<asio::ip::tcp::acceptor> acceptor;
  std::optional<asio::ssl::context> tls;
  std::chrono::steady_clock::duration upgradeTimeout{};
  // Fired when the accept loop has ended: one for connect, one for shutdown (a completion
  // resumes one waiter).
  std::shared_ptr<platform::detail::CompletionCore> stopped;
  std::shared_ptr<platform::detail::CompletionCore> acceptEnded;
  std::mutex mutex;
  std::vector<std::weak_ptr<Connection>> connections;
  bool stopping = false;
  std::uint16_t localPort = 0;
};

// The connection deadline for a time-out in seconds (negative: none at all; very long: about a
// century).
std::chrono::steady_clock::duration deadlineFor(std::int64_t seconds);

// What connect needs, taken from the client's settings when it starts.
struct ConnectPlan {
  std::string host;
  std::uint16_t port = 80;
  bool secure = false;
  std::string key;
  std::string request;
  std::string loggedRequest;  // cookie values redacted
  std::optional<platform::NWProtocolTCP::Options> tcpOptions;
  TLSConfiguration tls;
  std::optional<asio::ssl::context> tlsContext;
  std::chrono::steady_clock::duration timeout{};
  std::string layers;
};

class TransportCore : public std::enable_shared_from_this<TransportCore> {
 public:
  TransportCore(std::string url, PeerType peerType, std::optional<HTTPHeaders> headers,
                std::optional<TLSConfiguration> tlsConfiguration, std::optional<TLSConfiguration> serverConfiguration,
                std::optional<platform::NWProtocolTCP::Options> nwTCPOptions, std::optional<std::vector<HTTPCookie>> cookies, std::optional<HTTPVersion> httpVersion,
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
  std::string urlText;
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

  // The port the listening side is bound to; 0 when it is not listening (tests).
  std::uint16_t listeningPort() const;
  // Connections the listening side holds that have not ended (tests).
  std::size_t listeningConnections() const;

  Bytes receviedPong() const;
  void setReceviedPong(Bytes value);
  std::optional<Brisoll::DisconnectResult> receivedDisconnection() const;
  void setReceivedDisconnection(std::optional<Brisoll::DisconnectResult> value);
  bool betterPath() const;
  void setBetterPath(bool value);
  bool viablePath() const;
  void setViablePath(bool value);
  bool isPure() const;
  std::shared_ptr<QORReceiver> receiver() const;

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
  // Releases the group manager's hold on the loop; a failure is logged and the disconnect goes on.
  void performDisconnect() noexcept;
  // Lets the loop end; joins its thread when that cannot wait for a delegate call.
  asio::awaitable<void> retire(std::shared_ptr<EventLoop> loop);
  ConnectPlan makePlan();

  // Delegate calls: counted, and refused once the client is abandoned.
  std::shared_ptr<WebSocketDelegate> beginDelegateCall();
  void endDelegateCall() noexcept;
  struct DelegateCall {
    TransportCore& core;
    ~DelegateCall() { core.endDelegateCall(); }
  };
  static asio::awaitable<void> report(std::shared_ptr<TransportCore> self, std::shared_ptr<Connection> connection,
                                      SocketFrameType frame, bool whileOpenOnly = true);
  static asio::awaitable<void> reportClosure(std::shared_ptr<TransportCore> self, bool withError, bool status,
                                             std::uint16_t code, std::string reason);

  // Direct-client mode (QORTransportServicesDirect.cpp).
  static asio::awaitable<void> connectDirect(std::shared_ptr<TransportCore> self);
  static asio::awaitable<void> disconnectDirect(std::shared_ptr<TransportCore> self);
  static asio::awaitable<void> sendDirect(std::shared_ptr<TransportCore> self, Opcode opcode,
                                          std::span<const std::uint8_t> payload);

  // The listening side (QORTransportServicesServer.cpp).
  static asio::awaitable<void> listen(std::shared_ptr<TransportCore> self);
  static asio::awaitable<void> acceptLoop(std::shared_ptr<TransportCore> self,
                                          std::shared_ptr<ListeningState> server);
  static asio::awaitable<void> serveConnection(std::shared_ptr<TransportCore> self,
                                               std::shared_ptr<ListeningState> server,
                                               std::shared_ptr<Connection> connection);
  // Closes `connections` with going away (1001) side by side; returns once all have closed.
  static asio::awaitable<void> closeAll(std::shared_ptr<TransportCore> self,
                                        std::vector<std::shared_ptr<Connection>> connections);
  // Closes every connection with going away (1001), stops listening and ends the loops.
  static asio::awaitable<void> shutdown(std::shared_ptr<TransportCore> self);
  // Ends the listening side at once, without closing handshakes (the client was let go).
  void abandonListening(std::shared_ptr<ListeningState> server) noexcept;

  // On the loop.
  static asio::awaitable<void> open(std::shared_ptr<TransportCore> self, std::shared_ptr<Connection> connection,
                                    std::shared_ptr<ConnectPlan> plan);
  // Closes with `code` (the closure is reported as normal), or ends a connection that is not
  // open yet.
  static asio::awaitable<void> disconnectOnLoop(std::shared_ptr<TransportCore> self,
                                                std::shared_ptr<Connection> connection, std::uint16_t code = 1000);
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
  std::optional<platform::NWProtocolTCP::Options> nwTCPOptions_;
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
  std::shared_ptr<EventLoopGroupManager> groupManager_;
  std::shared_ptr<ListeningState> listening_;
  std::shared_ptr<QORReceiver> receiver_;
  // Public fields that the module itself never writes (only the reset clears the disconnection).
  Bytes receviedPong_;
  std::optional<Brisoll::DisconnectResult> receivedDisconnection_;
  bool betterPath_ = false;
  bool viablePath_ = false;
};

}  // namespace QORTransportServices::detail
