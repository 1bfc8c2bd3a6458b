// The one object between the session, the phone and the topics on one side and the gateway
// message transport on the other: it builds and sends every outbound gateway message, reads every
// received text in its inbound stages, and reports a failed transport to the session. It keeps
// what must outlive a broken socket: an answer that could not go out (with its local ICE
// candidates), and the ICE servers that arrived for an inbound call before its offer.
//
// Every asynchronous operation first moves onto KorvelTransportActor and keeps the handler alive
// while it runs; the handler's state is read and written only there. No operation throws, except
// initialise(). Delegates are held weakly and locked for each use.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <set>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include <platform/Logger.h>

#include "protocol/OfferTypeMachine.h"
#include "connection/GatewayMessageTransport.h"
#include "protocol/Aed.h"
#include "protocol/Communication.h"
#include "protocol/Gateway.h"
#include "protocol/GatewayProtocolHandlerAedDelegate.h"
#include "protocol/GatewayProtocolHandlerCommunicationDelegate.h"
#include "protocol/GatewayProtocolHandlerSessionDelegate.h"
#include "protocol/IceTypes.h"
#include "protocol/InboundMessage.h"

namespace KorveliOS {

class GatewayProtocolHandler final : public GatewayMessageTransportDelegate,
                                     public std::enable_shared_from_this<GatewayProtocolHandler> {
  struct Token {};

 public:
  using TransportFactory = std::function<std::shared_ptr<GatewayMessageTransport>()>;

  // A handler for the gateway at `urlString`, sharing the session's offer-type machine. It makes
  // its transport with `makeTransport` and becomes the transport's delegate. Not registered, no
  // delegates, nothing kept.
  static std::shared_ptr<GatewayProtocolHandler> create(std::string urlString,
                                                        std::shared_ptr<OfferTypeMachine> offerTypeMachine,
                                                        const TransportFactory& makeTransport);
  // The same with the kit's own transport over a WebSocket (GatewayMessageTransportImpl).
  static std::shared_ptr<GatewayProtocolHandler> create(std::string urlString,
                                                        std::shared_ptr<OfferTypeMachine> offerTypeMachine);

  GatewayProtocolHandler(Token, std::string urlString, std::shared_ptr<OfferTypeMachine> offerTypeMachine);
  GatewayProtocolHandler(const GatewayProtocolHandler&) = delete;
  GatewayProtocolHandler& operator=(const GatewayProtocolHandler&) = delete;

  // Delegates, held weakly. Set and read on KorvelTransportActor (or before any work starts).
  std::weak_ptr<GatewayProtocolHandlerCommunicationDelegate> communicationDelegate() const { return communicationDelegate_; }
  void setCommunicationDelegate(std::weak_ptr<GatewayProtocolHandlerCommunicationDelegate> delegate);
  std::weak_ptr<GatewayProtocolHandlerAedDelegate> aedDelegate() const { return aedDelegate_; }
  void setAedDelegate(std::weak_ptr<GatewayProtocolHandlerAedDelegate> delegate);
  std::weak_ptr<GatewayProtocolHandlerSessionDelegate> sessionDelegate() const override { return sessionDelegate_; }
  void setSessionDelegate(std::weak_ptr<GatewayProtocolHandlerSessionDelegate> delegate);

  // State, read on KorvelTransportActor.
  // The transport; none once transportFailed() has run after registration, for good.
  std::shared_ptr<GatewayMessageTransport> transport() const { return transport_; }
  // The gateway accepted the registration, and the session has not ended or lost its connection since.
  bool receivedRegisterSuccess() const noexcept { return receivedRegisterSuccess_; }
  std::string urlString() const { return urlString_; }
  std::shared_ptr<OfferTypeMachine> offerTypeMachine() const { return offerTypeMachine_; }
  // Whether a reopening of the transport sends stored cookies; the session sets it when it starts.
  bool cookies() const noexcept { return cookies_; }
  void setCookies(bool cookies) noexcept { cookies_ = cookies; }

  // The kept answer: the call identifier and SDP of an "ANSWER" that met a socket that was not
  // connected, and the local ICE candidates of that call that met it too, in order. Empty texts
  // and no candidates when nothing is kept.
  std::string callId() const { return callId_; }
  std::string callSDP() const { return callSDP_; }
  std::vector<RTCIceCandidate> iceCandidates() const { return iceCandidates_; }

  // The kept inbound call configuration: the call identifier and ICE servers of the last
  // "CALL_CONFIG" received while the offer type was inbound.
  std::string inboundCallID() const { return inboundCallID_; }
  std::vector<RTCIceServer> inboundServers() const { return inboundServers_; }

  // --- What the transport calls.
  // The three inbound stages below, in order, over the records of `message`.
  asio::awaitable<void> receivedText(InboundMessage& message) override;
  // The inbound session stage: "PING", "INITIALISATION_SUCCESS", "INITIALISATION_ERROR",
  // "SYSTEM_FAILURE" and "MULTIPART".
  asio::awaitable<void> receivedGateway(std::string message) override;
  // The inbound call stage: the twelve call message types.
  asio::awaitable<void> receivedCommunication(std::string message) override;
  // The inbound topic stage: the topic records of the text, acted on through aedDelegate().
  // Defined with the topics, in session/.
  asio::awaitable<void> receivedAed(std::string message) override;
  // Sends "INITIALISE"; throws the send's error (after one error log line).
  asio::awaitable<void> initialise() override;
  // Before registration: the session hears that it failed to start, and the transport stays.
  // After: the session hears that the connection is lost, is terminated, and the transport is
  // released for good.
  asio::awaitable<void> transportFailed() override;

  // --- What the session calls.
  // Terminates the session, then closes and resets the transport; sends nothing. From its start
  // on, the records received before it and not handled yet are dropped, not acted on, as are
  // those of a text whose socket has ended.
  asio::awaitable<void> unregister();
  // unregister() has begun: the inbound stages take no more records.
  bool stopped() const noexcept { return stopped_; }
  // Releases the transport for good, with the kept local ICE candidates (the session's stop).
  // On KorvelTransportActor.
  void dropTransport();
  // Sends "CAPABILITIES"; then, when the transport is marked as answering and an answer is kept,
  // that "ANSWER" and the kept candidates of its call.
  asio::awaitable<void> sendCapabilities();

  // --- Outbound call messages (the phone and the calls).
  // True when the "CONNECT" went out; false, sending nothing, once the session has begun to stop,
  // and false when there is no transport or the send failed (logged).
  asio::awaitable<bool> connect(std::string callId, std::string remoteAddress);
  asio::awaitable<void> offer(std::string callId, std::string sdp);
  // Keeps the answer and reopens the transport when the socket is not connected.
  asio::awaitable<void> answerCall(std::string callId, std::string sdp);
  // Refuses tones with a character outside "0123456789*#,ABCDabcd" (after trimming white space
  // at both ends); sends the tones unchanged otherwise.
  asio::awaitable<void> sendDTMFCode(std::string code, std::string callId);
  // Marks the transport as ending, then sends "END".
  asio::awaitable<void> hangUpCall(std::string callId);
  asio::awaitable<void> sendRingingForCall(std::string callId);
  asio::awaitable<void> acknowledgeEstablishedCall(std::string callId);
  asio::awaitable<void> sendErrorForCall(std::string callId, std::string errorType, std::string reasonPhrase);
  // Keeps the candidate with the kept answer when the socket is not connected. A candidate that
  // comes before its call's "OFFER" or "ANSWER" (`beforeDescription`, and no such record of the
  // call has gone out yet) is kept the same way and goes out right after that record, in order.
  asio::awaitable<void> sendICECandidate(std::string callId, RTCIceCandidate candidate, bool beforeDescription = false);

  // --- Outbound topic messages (the topic factory and the topics).
  // "timeout" is sent unless `expiryTime` is 0.
  asio::awaitable<void> createTopic(std::string name, std::int64_t expiryTime);
  asio::awaitable<void> subscribeToTopic(std::string name);
  asio::awaitable<void> getAllTopicDataFromTopic(std::string name);
  asio::awaitable<void> unsubscribeFromTopic(std::string name);
  // "DELETE_TOPIC" when `deleteTopic`, otherwise the whole of unsubscribeFromTopic.
  asio::awaitable<void> disconnectFromTopic(std::string name, bool deleteTopic);
  asio::awaitable<void> submitDataToTopic(std::string name, std::string key, std::string value);
  asio::awaitable<void> deleteDataFromTopic(std::string name, std::string key);
  asio::awaitable<void> sendMessageToTopic(std::string name, std::string message);

 private:
  // How one record of the call stage ends: the stage goes on with the next record, or stops.
  enum class Step { next, stop };

  // What became of one record handed to the transport: dropped (no transport), sent, or failed.
  struct SendResult {
    bool attempted = false;
    std::exception_ptr error;
    bool sent() const noexcept { return attempted && !error; }
    bool failed() const noexcept { return attempted && error; }
  };

  // Hands one record (Gateway, Communication or Aed) to the transport, when there is one.
  template <class Record>
  asio::awaitable<SendResult> send(Record record);
  // The common send path: a failed send writes `fixedText` followed by the error's description.
  asio::awaitable<SendResult> sendLoggingFailure(Communication record, std::string fixedText);
  asio::awaitable<SendResult> sendLoggingFailure(Aed record, std::string fixedText);
  // answerCall's work; true when the "ANSWER" went out.
  asio::awaitable<bool> sendAnswer(std::string callId, std::string sdp);
  bool holdsKeptAnswer() const noexcept { return !callId_.empty() && !callSDP_.empty(); }
  void clearKeptAnswer();

  // The inbound stages over a decoded text: each reads the text only when all of it decodes as its
  // record type, and then only the records of its own types. Defined beside the public forms.
  // Whether the stage takes record `index` of `message`: not once the session's stop has begun
  // or the socket the text came from has ended; the stage's records left from `index` on are then
  // counted as dropped. Between two records (`handledOne`) the actor's other work (a stop, a
  // send, a closure) gets its turn first.
  asio::awaitable<bool> takesRecord(InboundMessage& message, std::size_t index, bool& handledOne);
  asio::awaitable<void> sessionStage(InboundMessage& message);
  asio::awaitable<void> callStage(InboundMessage& message);
  // One call record handed to its handler.
  asio::awaitable<Step> dispatchCallRecord(GatewayMessageType type, const Communication& record);
  // True when the record goes to the task of its call identifier: an "OFFER" or "CALL_CONFIG"
  // whose call is not current yet, or any record of an identifier whose task is running.
  bool deferredToCallIdTask(GatewayMessageType type, const Communication& record);
  // The task of a call identifier: waits (up to 5 s, on the kit's clock) for the call `awaited`
  // (the identifier's own, or the kept inbound one), then runs
  // the first record and those queued behind it, in arrival order.
  asio::awaitable<void> runCallIdTask(std::string callId, std::string awaited, GatewayMessageType type,
                                      Communication record);
  asio::awaitable<void> topicStage(InboundMessage& message);

  // Steps of the inbound call stage, one per message type.
  asio::awaitable<Step> receivedAnswer(const Communication& record);
  asio::awaitable<Step> receivedConnect(const Communication& record);
  asio::awaitable<Step> receivedDisplayName(const Communication& record);
  asio::awaitable<Step> receivedError(const Communication& record);
  asio::awaitable<Step> receivedEstablished(const Communication& record);
  asio::awaitable<Step> receivedOffer(const Communication& record);
  asio::awaitable<Step> receivedOfferRequest(const Communication& record);
  asio::awaitable<Step> receivedRinging(const Communication& record);
  asio::awaitable<Step> receivedIceCandidate(const Communication& record);
  asio::awaitable<Step> receivedCallConfig(const Communication& record);
  asio::awaitable<Step> receivedEnd(const Communication& record);
  asio::awaitable<Step> receivedProvisionalResponse(const Communication& record);
  asio::awaitable<void> processOutboundOffer(std::string sdp, std::string callId, std::string remoteParty);
  asio::awaitable<void> processInboundAnswer(std::string sdp, std::string remoteParty, std::string callId,
                                             std::vector<RTCIceServer> servers);
  // The phone's SDP for the offer `sdp`; nothing when the phone fails, after `failurePrefix` and
  // the failure are logged as an error.
  asio::awaitable<std::optional<std::string>> sdpFromPhone(GatewayProtocolHandlerCommunicationDelegate& phone,
                                                           const std::string& sdp, const std::string& callId,
                                                           const std::string& remoteParty,
                                                           std::string_view failurePrefix);

  std::weak_ptr<GatewayProtocolHandlerCommunicationDelegate> communicationDelegate_;
  std::weak_ptr<GatewayProtocolHandlerAedDelegate> aedDelegate_;
  std::weak_ptr<GatewayProtocolHandlerSessionDelegate> sessionDelegate_;
  std::shared_ptr<GatewayMessageTransport> transport_;
  bool receivedRegisterSuccess_ = false;
  bool stopped_ = false;
  platform::Logger logger_;
  std::string urlString_;
  std::shared_ptr<OfferTypeMachine> offerTypeMachine_;
  bool cookies_ = false;
  std::string callId_;
  std::string callSDP_;
  std::vector<RTCIceCandidate> iceCandidates_;
  std::string describedCallId_;  // the call whose "OFFER" or "ANSWER" went out last
  // Keeps a local candidate of `callId` with the kept answer of that call, or as the start of a
  // new set when no answer is kept; never under another call's kept answer.
  void keepCandidate(std::string callId, RTCIceCandidate candidate);
  // Sends the candidates kept for `callId` when no answer of it is kept.
  asio::awaitable<void> sendEarlierCandidates(const std::string& callId);
  std::string inboundCallID_;
  // Call identifiers whose task waits for their call, each with the records queued behind it.
  std::map<std::string, std::deque<std::pair<GatewayMessageType, Communication>>> callIdTasks_;
  std::vector<RTCIceServer> inboundServers_;
  // Which side made each live call: the identifiers this phone sent "CONNECT" for, and those a
  // received "CONNECT" made (true while that call still awaits its first offer). Records of a
  // call are routed by these, never by another call's state.
  std::set<std::string> dialledCalls_;
  std::map<std::string, bool> incomingCalls_;
  // Forgets a call that has ended.
  void forgetCall(const std::string& callId);
  // The route of an "OFFER" for `callId`: the first offer of its own incoming call, an offer
  // within its own current call, or, for a call the handler does not know, by the offer type.
  enum class OfferRoute { incoming, withinCall, byOfferType };
  OfferRoute offerRoute(const std::string& callId) const;
};

}  // namespace KorveliOS
