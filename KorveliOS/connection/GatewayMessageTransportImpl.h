// The gateway message transport over a WebSocket: the kit's one connection to the signalling
// gateway, owned by the protocol handler.
//
// - Opening: open() keeps the gateway request; the socket opens only while the application
//   reports the network reachable (setNetworkReachable(true)), at once or when that report comes.
//   Every opening makes a new WebSocketWrapper; the previous one is detached first (its events
//   are ignored from then on) and closed.
// - Sending: each record goes out as one compact JSON text frame; a text of more than 700
//   characters (extended grapheme clusters) goes as "MULTIPART" records of 500 characters, each
//   in one frame.
// - Receiving: each text frame is framed as a JSON array and handed to the protocol handler's
//   three stages (session, call, topic records) in that order; "MULTIPART" parts come back
//   through receivedMultipart() and are reassembled (MultipartAssembler).
// - Closures: a close with code 1000 ends the connection (when the gateway began it, the handler
//   hears transportFailed()); any other close, and a failed connection, start the reconnection
//   schedule: seven attempts after 0.5, 1, 2, 4, 4, 4 and 4 seconds, each announced to the
//   session, within 24.5 seconds; when none succeeds, the socket is closed and the handler hears
//   transportFailed(). At most one schedule runs at a time; its waits come from
//   platform::TimeSource.
// - Every end of the current socket is taken once, whichever report comes first (a close frame,
//   a failure, a send that finds it broken, a failed "INITIALISE", no answer to it in time), and
//   leads to exactly one next step: the attempt under way fails and the schedule goes on, or a
//   schedule starts. The records received on a socket that has ended and not handled yet are
//   dropped, with one log line that counts them.
//
// All state lives on KorvelTransportActor; every asynchronous operation moves there first.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>

#include <asio/awaitable.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/steady_timer.hpp>

#include <platform/Logger.h>
#include <platform/TimeSource.h>
#include <QORHelpers/QORStack.h>
#include <QORTransportServices/HTTPTypes.h>

#include "connection/GatewayMessageTransport.h"
#include "connection/MultipartAssembler.h"
#include "connection/WebSocketDelegateWrapper.h"
#include "protocol/InboundMessage.h"

namespace KorveliOS {

class GatewayMessageTransportImpl final : public GatewayMessageTransport,
                                          public WebSocketWrapperDelegate,
                                          public std::enable_shared_from_this<GatewayMessageTransportImpl> {
  struct Token {};

 public:
  // The waits of the reconnection schedule, in seconds, and the window around them.
  static constexpr std::array<double, 7> reconnectIntervals{0.5, 1, 2, 4, 4, 4, 4};
  static constexpr double reconnectWindowMargin = 5.0;
  // Texts longer than this many characters go out as parts of `multipartCharacters` each.
  static constexpr std::size_t multipartThreshold = 700;
  static constexpr std::size_t multipartCharacters = 500;

  static std::shared_ptr<GatewayMessageTransportImpl> make();

  explicit GatewayMessageTransportImpl(Token);
  // Closes the current socket, if any, in a task of its own.
  ~GatewayMessageTransportImpl() override;
  GatewayMessageTransportImpl(const GatewayMessageTransportImpl&) = delete;
  GatewayMessageTransportImpl& operator=(const GatewayMessageTransportImpl&) = delete;

  // --- GatewayMessageTransport.
  asio::awaitable<void> sendMessage(Gateway message) override;
  asio::awaitable<void> sendMessage(Communication message) override;
  asio::awaitable<void> sendMessage(Aed message) override;
  // Throws ZIVClientError(nilTransportURL), with nothing stored, for a text that is not a URL
  // (isGatewayURL); otherwise keeps the request and opens it when the network is reachable.
  // While a reconnection schedule runs or an opening is under way it only keeps the request,
  // which the next socket of the schedule or of that opening registers with. A failed opening is
  // thrown; until a socket has opened (the session's start) it is also reported to the handler as
  // transportFailed().
  asio::awaitable<void> open(std::string url, bool withCookies) override;
  // Ends a running schedule and closes the current socket, which stays referenced.
  asio::awaitable<void> close() override;
  // Ends a running schedule, lets the wrapper go (closing it in the background when it is still
  // connected), and forgets the request, the user agent and any buffered parts.
  void reset() override;
  asio::awaitable<void> receivedMultipart(Gateway part) override;
  // A change to true opens the kept request at once (ending a running schedule); false only
  // closes the gate for later openings.
  asio::awaitable<void> setNetworkReachable(bool reachable) override;
  // Applies to the wrappers made from now on. Safe from any thread.
  void acceptAnyCertificate(bool accept) override;

  // --- WebSocketWrapperDelegate.
  asio::awaitable<void> webSocket(std::shared_ptr<WebSocketWrapper> wrapper, std::string message) override;
  asio::awaitable<void> websocketDidOpen(std::shared_ptr<WebSocketWrapper> wrapper, bool opened) override;
  asio::awaitable<void> webSocketClosedAbnormally(std::shared_ptr<WebSocketWrapper> wrapper,
                                                  QORTransportServices::WebSocketErrorCode code, std::string reason,
                                                  bool status) override;
  asio::awaitable<void> webSocketClosedWithError(std::shared_ptr<WebSocketWrapper> wrapper,
                                                 QORTransportServices::WebSocketErrorCode code, std::string reason,
                                                 bool status) override;

  // --- State, read on KorvelTransportActor.
  std::shared_ptr<WebSocketWrapper> websocket() const { return websocket_; }
  // The URL of the kept request.
  std::optional<std::string> requestURL() const;
  std::optional<std::string> userAgentHeader() const { return userAgentHeader_; }
  const QORTransportServices::HTTPHeaders& headers() const noexcept { return headers_; }
  bool networkSatisfied() const noexcept { return networkSatisfied_; }
  bool anyCertificate() const noexcept { return anyCertificate_.load(); }
  std::int64_t reconnectAttempt() const noexcept { return reconnectAttempt_; }
  bool reconnecting() const noexcept { return scheduleRunning_; }
  std::size_t bufferedParts() const noexcept { return assembler_.bufferedParts(); }

 private:
  struct Request {
    std::string url;
    double timeout = 0;  // seconds
  };

  // How an opening ended.
  enum class Opening {
    opened,      // the upgrade completed
    stored,      // the network is not reachable: the request is kept
    superseded,  // another opening, or reset(), took over meanwhile
    refused,     // the request cannot be used: transportFailed() has been reported
    failed,      // the connect failed (`error`)
  };
  struct OpeningResult {
    Opening outcome = Opening::stored;
    std::exception_ptr error;
  };

  enum class ScheduleEnd { none, succeeded, exhausted, abandoned };

  // Keeps `request` and, with the network reachable, opens a new wrapper with it; the wrapper
  // becomes the socket of the schedule's attempt `attempt` when that attempt is still under way.
  // Never throws.
  asio::awaitable<OpeningResult> openUrl(Request request, std::uint64_t attempt = 0);
  // openUrl's work past the network gate: the user agent, the scheme test, the new wrapper.
  asio::awaitable<OpeningResult> openGated(std::uint64_t attempt);
  // Detaches `wrapper`, closes its connection and lets its client go.
  static asio::awaitable<void> retire(std::shared_ptr<WebSocketWrapper> wrapper);
  // Logs "***WEBSOCKET*** CLOSE" and closes the current wrapper's socket.
  asio::awaitable<void> closeCurrent();
  // Reports transportFailed() to the handler when there is one.
  asio::awaitable<void> reportTransportFailure();
  // A failed opening outside the schedule: reported when no socket has opened yet.
  asio::awaitable<void> openingFailed(const std::exception_ptr& error, bool thrownToCaller);
  bool openingUnderWay() const noexcept;

  // The common send path of the three record types: `type` names the record in the log line.
  void checkSocket() const;
  // The send path of every record type: on the actor, the socket checked, encoded and sent.
  template <class Record>
  asio::awaitable<void> sendRecord(Record message);
  asio::awaitable<void> sendText(std::string text, std::string type, bool isPart);
  asio::awaitable<void> sendMultipartMessage(std::string text);
  // Decodes `framed` once, notes an accepted registration and hands the records to the three
  // inbound stages, which take them while `source` is open.
  asio::awaitable<void> dispatch(std::string framed, std::shared_ptr<InboundSource> source);
  // The source of the texts of `wrapper`: open while it is the current socket and has not ended.
  std::shared_ptr<InboundSource> sourceOf(const std::shared_ptr<WebSocketWrapper>& wrapper);

  // Registration: a socket counts as reestablished only once the gateway accepts "INITIALISE".
  // The answer is awaited for the connection time-out on the kit's clock, from the first of the
  // socket's "INITIALISE" and (for an attempt of the schedule) its opening; without it the socket
  // is closed and counts as failed.
  void watchRegistration(const std::shared_ptr<WebSocketWrapper>& wrapper);
  void stopWatchingRegistration(const std::shared_ptr<WebSocketWrapper>& wrapper = nullptr) noexcept;
  static asio::awaitable<void> registrationDeadline(std::weak_ptr<GatewayMessageTransportImpl> weak,
                                                    std::weak_ptr<WebSocketWrapper> socket,
                                                    platform::TimeSource::duration timeout);
  asio::awaitable<void> registrationTimedOut(std::shared_ptr<WebSocketWrapper> wrapper);
  // A send on the current socket `wrapper` failed: a socket whose upgrade had completed is
  // broken, and ends here as when its failure is reported.
  asio::awaitable<void> sendFailed(std::shared_ptr<WebSocketWrapper> wrapper, std::exception_ptr error);
  // The next step after the end of `wrapper`, taken by this side, and the close of its socket
  // (which drops the frames it still holds).
  asio::awaitable<void> closeEndedSocket(std::shared_ptr<WebSocketWrapper> wrapper);
  void registrationAccepted();
  // The socket of the schedule's attempt under way, the attempt not decided yet.
  bool isAttemptSocket(const std::shared_ptr<WebSocketWrapper>& wrapper) const noexcept;
  // Decides the attempt under way (registered or not), once, and wakes the schedule waiting for
  // it. A failed attempt's socket counts as ended.
  void endAttempt(bool registered) noexcept;
  // Waits until attempt `token` is decided; false when it failed or was given up.
  asio::awaitable<bool> attemptOutcome(std::uint64_t token);
  // Takes the end of `wrapper`, the current socket, and stops waiting for its registration;
  // false when the socket is not the current one or its end was taken already.
  bool takeEnd(const std::shared_ptr<WebSocketWrapper>& wrapper) noexcept;
  // The one next step after the end of the current socket `wrapper`: the attempt under way
  // fails, or a schedule starts.
  void afterSocketEnd(const std::shared_ptr<WebSocketWrapper>& wrapper);
  // The frame log line: the text itself at trace level, otherwise at info its type (`type`, or
  // the received text's own "type") and its length.
  void logFrame(std::string_view prefix, const std::string& text, std::string_view type = {}) const;

  // The reconnection schedule.
  // Starts the schedule, or, while one runs, has it start again once it has reconnected.
  void startReconnection();
  void cancelReconnection() noexcept;
  static asio::awaitable<void> reconnectWithBackoff(std::weak_ptr<GatewayMessageTransportImpl> weak,
                                                    std::uint64_t generation);
  asio::awaitable<std::uint64_t> nextReconnectDelay(std::uint64_t generation);
  asio::awaitable<bool> attemptReconnect(std::uint64_t generation);
  // After the schedule's loop: gives up (close, transportFailed()) unless it succeeded, was
  // abandoned or its wait was cancelled (`waitFailed`).
  asio::awaitable<void> finishReconnection(std::uint64_t generation, bool waitFailed);
  bool isCurrentSchedule(std::uint64_t generation) const noexcept {
    return scheduleRunning_ && generation == scheduleGeneration_;
  }

  std::shared_ptr<WebSocketWrapper> websocket_;
  // The source of the current socket's texts, made with it.
  std::shared_ptr<InboundSource> inboundSource_;
  std::optional<Request> urlRequest_;
  std::optional<std::string> userAgentHeader_;
  bool networkSatisfied_ = false;
  std::atomic<bool> anyCertificate_{false};
  std::int64_t reconnectAttempt_ = 0;
  QORTransportServices::HTTPHeaders headers_;
  platform::Logger logger_;
  MultipartAssembler assembler_;
  int joining_ = 0;   // reassembled messages being dispatched
  int openings_ = 0;  // openUrl calls past the network gate, not finished yet
  QORHelpers::QORStack<double> stack_;
  // A socket has opened since the transport was made or reset: failures are no longer the start's.
  bool hasOpened_ = false;
  bool scheduleRunning_ = false;
  std::uint64_t scheduleGeneration_ = 0;
  ScheduleEnd scheduleEnd_ = ScheduleEnd::none;
  bool intervalTaken_ = false;
  // A socket that reconnected during a running schedule ended before the schedule did.
  bool failedDuringSchedule_ = false;
  // The current socket whose end has been taken: later reports of its end change nothing.
  std::weak_ptr<WebSocketWrapper> endedSocket_;

  // close() and reset() count up: an opening that began before them is superseded.
  std::uint64_t openingGeneration_ = 0;
  // The socket whose "INITIALISE" awaits its answer, and the wait's cancellation.
  std::weak_ptr<WebSocketWrapper> watchedSocket_;
  std::shared_ptr<asio::cancellation_signal> registrationWatch_;
  // The attempt of the schedule under way (token 0: none): the socket it opened, from the moment
  // its wrapper was made, the attempt's number, and how it ended.
  struct Attempt {
    std::uint64_t token = 0;
    std::weak_ptr<WebSocketWrapper> socket;
    std::int64_t number = 0;
    std::optional<bool> registered;
  };
  Attempt attempt_;
  std::uint64_t attemptTokens_ = 0;
  std::optional<asio::steady_timer> attemptSignal_;
};

}  // namespace KorveliOS
