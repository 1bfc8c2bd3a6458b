// Fakes of the protocol handler's neighbours (the gateway message transport, the session, the
// phone and its calls) and a harness that wires a handler to them. Every fake writes what it is
// asked to do into one shared EventLog, so that tests can check the order of events across
// fakes. The fakes are thread-safe: the handler drives them on KorvelTransportActor while the test
// thread reads them.
#pragma once

#include <atomic>
#include <cstdint>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "connection/GatewayMessageTransport.h"
#include "protocol/GatewayProtocolHandlerCall.h"
#include "protocol/GatewayProtocolHandler.h"
#include "protocol/GatewayProtocolHandlerCommunicationDelegate.h"
#include "protocol/GatewayProtocolHandlerSessionDelegate.h"
#include "protocol/OfferTypeMachine.h"
#include "runtime/Actors.h"
#include "runtime/ZIVClientErrors.h"
#include "support/TestSupport.h"

namespace testsupport {

// The ordered list of events that the fakes saw.
class EventLog {
 public:
  void add(std::string event);
  std::vector<std::string> events() const;
  void clear();

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> events_;
};

// Lets other work queued on the caller's executor run, `times` times.
asio::awaitable<void> yieldTimes(int times);

// A transport whose socket the test controls. Events: "transport.send <type>", "transport.open
// <url> <cookies>", "transport.close", "transport.reset", "transport.multipart".
class FakeTransport final : public KorveliOS::GatewayMessageTransport,
                            public std::enable_shared_from_this<FakeTransport> {
 public:
  enum class Socket { connected, notConnected, none };

  explicit FakeTransport(std::shared_ptr<EventLog> log);

  // sendMessage fails with nilWebSocket (none) or notConnectedToSocket (notConnected).
  void setSocket(Socket socket) { socket_.store(socket); }
  Socket socket() const { return socket_.load(); }
  // When set, every send fails with this error, whatever the socket.
  void setSendError(std::exception_ptr error);
  // Sends of records of `type` fail with `error` (none: they follow the other rules again).
  void setSendErrorFor(std::string type, std::exception_ptr error);
  // Forgets the records sent so far.
  void clearSent();
  // When set, open() fails with this error; otherwise it succeeds and leaves the socket as it is.
  void setOpenError(std::exception_ptr error);

  // The records sent, parsed from their JSON text, in order.
  std::vector<nlohmann::json> sent() const;
  std::vector<std::pair<std::string, bool>> opens() const;
  std::vector<nlohmann::json> multiparts() const;
  // Whether any operation was called off KorvelTransportActor.
  bool calledOffActor() const { return calledOffActor_.load(); }

  asio::awaitable<void> sendMessage(KorveliOS::Gateway message) override;
  asio::awaitable<void> sendMessage(KorveliOS::Communication message) override;
  asio::awaitable<void> sendMessage(KorveliOS::Aed message) override;
  asio::awaitable<void> open(std::string url, bool withCookies) override;
  asio::awaitable<void> close() override;
  void reset() override;
  asio::awaitable<void> receivedMultipart(KorveliOS::Gateway part) override;

 private:
  asio::awaitable<void> deliver(std::string type, std::string text);
  void noteThread();

  std::shared_ptr<EventLog> log_;
  std::atomic<Socket> socket_{Socket::connected};
  std::atomic<bool> calledOffActor_{false};
  mutable std::mutex mutex_;
  std::exception_ptr sendError_;
  std::map<std::string, std::exception_ptr> typeErrors_;
  std::exception_ptr openError_;
  std::vector<nlohmann::json> sent_;
  std::vector<std::pair<std::string, bool>> opens_;
  std::vector<nlohmann::json> multiparts_;
};

// A session. Events: "session.registrationSucceeded <version> registered=<flag>" (the handler's
// registration flag when it is called), "session.sessionTerminated", "session.sessionFailedToStart",
// "session.sessionLostConnection", "session.sessionReceivedSystemFailure".
class FakeSession final : public KorveliOS::GatewayProtocolHandlerSessionDelegate {
 public:
  explicit FakeSession(std::shared_ptr<EventLog> log) : log_(std::move(log)) {}

  // The handler whose sendCapabilities() registrationSucceeded awaits, as the session does.
  void setHandler(std::weak_ptr<KorveliOS::GatewayProtocolHandler> handler);
  // sessionTerminated() throws this error when set.
  void setTerminateError(std::exception_ptr error);

  asio::awaitable<void> registrationSucceeded(std::int64_t version) override;
  asio::awaitable<void> sessionTerminated() override;
  asio::awaitable<void> sessionFailedToStart() override;
  asio::awaitable<void> sessionLostConnection() override;
  asio::awaitable<void> sessionReceivedSystemFailure() override;
  asio::awaitable<void> willRetryConnection(std::int64_t number, double delay) override;
  asio::awaitable<void> didReestablishConnection() override;

 private:
  std::shared_ptr<EventLog> log_;
  mutable std::mutex mutex_;
  std::weak_ptr<KorveliOS::GatewayProtocolHandler> handler_;
  std::exception_ptr terminateError_;
};

// A call-status machine that takes every step it is asked for. Events: "call <id> transition
// <status>".
class FakeCallStatusMachine final : public KorveliOS::GatewayProtocolHandlerCallStatusMachine {
 public:
  FakeCallStatusMachine(std::string callId, std::shared_ptr<EventLog> log, KorveliOS::ZIVClientCallStatus state)
      : callId_(std::move(callId)), log_(std::move(log)), state_(state) {}

  KorveliOS::ZIVClientCallStatus state() const override { return state_.load(); }
  asio::awaitable<void> transition(KorveliOS::ZIVClientCallStatus to) override;

 private:
  std::string callId_;
  std::shared_ptr<EventLog> log_;
  std::atomic<KorveliOS::ZIVClientCallStatus> state_;
};

// A call that has its internal delegate once `setHasDelegate(true)`. Events: "call <id>
// remoteDisplayName <name> onMain=<flag>", "call <id> notifyRemoteDisplayNameChange <name>",
// "call <id> receivedRemoteICECandidate <sdp> <index> <mid>".
class FakeCall final : public KorveliOS::GatewayProtocolHandlerCall {
 public:
  FakeCall(std::string callId, std::shared_ptr<EventLog> log,
           KorveliOS::ZIVClientCallStatus status = KorveliOS::ZIVClientCallStatus::setup);

  void setHasDelegate(bool hasDelegate) { hasDelegate_.store(hasDelegate); }
  std::string remoteDisplayName() const;

  std::string callId() const override { return callId_; }
  void setRemoteDisplayName(std::string displayName) override;
  std::shared_ptr<KorveliOS::GatewayProtocolHandlerCallStatusMachine> callStatusMachine() const override {
    return machine_;
  }
  void receivedRemoteICECandidate(const KorveliOS::RTCIceCandidate& candidate) override;
  // Writes the event only when the call has its internal delegate.
  asio::awaitable<void> notifyRemoteDisplayNameChange(std::string displayName) override;

 private:
  std::string callId_;
  std::shared_ptr<EventLog> log_;
  std::shared_ptr<FakeCallStatusMachine> machine_;
  std::atomic<bool> hasDelegate_{false};
  mutable std::mutex mutex_;
  std::string remoteDisplayName_;
};

// A phone. Every operation writes one event ("phone.<operation> <arguments, space-separated>")
// and yields to the actor before it returns, so that a stage that did not await it would let the
// next record start meanwhile; overlapped() reports that.
class FakePhone final : public KorveliOS::GatewayProtocolHandlerCommunicationDelegate {
 public:
  enum class CandidateReply { accept, unknownCall, terminated };

  explicit FakePhone(std::shared_ptr<EventLog> log) : log_(std::move(log)) {}

  void addCall(std::shared_ptr<KorveliOS::GatewayProtocolHandlerCall> call);
  // receivedOffer throws this error when set; otherwise it returns "processed " and the SDP.
  void setOfferError(std::exception_ptr error);
  // What receivedIceCandidateForCall answers: the candidate with " accepted" added to its line,
  // nothing, or ZIVClientError(terminatedCall).
  void setCandidateReply(CandidateReply reply) { candidateReply_.store(reply); }
  bool overlapped() const { return overlapped_.load(); }

  std::vector<std::shared_ptr<KorveliOS::GatewayProtocolHandlerCall>> currentCalls() const override;
  std::string description() const override { return "<FakePhone>"; }
  asio::awaitable<void> receivedAnswer(std::string sdp, std::string callId) override;
  asio::awaitable<std::shared_ptr<KorveliOS::GatewayProtocolHandlerCall>> createIncomingCall(std::string callId) override;
  asio::awaitable<void> receivedErrorForCall(std::string callId, std::string errorType,
                                             std::optional<std::string> reason) override;
  asio::awaitable<void> receivedOfferRequestForCall(std::string callId, std::string caller) override;
  asio::awaitable<void> receivedEndForCall(std::string callId) override;
  asio::awaitable<void> receivedProvisionalResponseForCall(std::string callId, std::int64_t status,
                                                           std::string reason) override;
  asio::awaitable<std::string> receivedOffer(std::string sdp, std::string callId, std::string caller) override;
  asio::awaitable<void> processOffer(std::string callId, std::string sdp) override;
  asio::awaitable<void> receivedCallConfigForCall(std::string callId,
                                                  std::vector<KorveliOS::RTCIceServer> iceServers) override;
  asio::awaitable<std::optional<KorveliOS::RTCIceCandidate>> receivedIceCandidateForCall(
      std::string callId, KorveliOS::RTCIceCandidate iceCandidate) override;

 private:
  // Writes the event and yields; notes an operation that starts while another is running.
  asio::awaitable<void> operation(std::string event);

  std::shared_ptr<EventLog> log_;
  std::atomic<int> running_{0};
  std::atomic<bool> overlapped_{false};
  std::atomic<CandidateReply> candidateReply_{CandidateReply::accept};
  mutable std::mutex mutex_;
  std::vector<std::shared_ptr<KorveliOS::GatewayProtocolHandlerCall>> calls_;
  std::exception_ptr offerError_;
};

// The text of an ICE server list as the fake phone writes it: "[url|user|credential,...]".
std::string describeServers(const std::vector<KorveliOS::RTCIceServer>& servers);

// A handler wired to a fake transport, session and phone, with a fresh offer-type machine.
struct ProtocolHarness {
  explicit ProtocolHarness(std::string url = "wss://gateway.example/ws");

  // Runs `work` on KorvelTransportActor and waits for it.
  template <class T>
  T run(asio::awaitable<T> work) {
    return runOn(KorveliOS::KorvelTransportActor::shared().executor(), std::move(work));
  }
  // Hands `text` to the three inbound stages in order, as the transport does for a received frame.
  void receive(const std::string& text);
  // Marks the handler registered: an "INITIALISATION_SUCCESS" through the session stage.
  void registerHandler();

  std::shared_ptr<EventLog> log;
  std::shared_ptr<FakeTransport> transport;
  std::shared_ptr<FakeSession> session;
  std::shared_ptr<FakePhone> phone;
  std::shared_ptr<KorveliOS::OfferTypeMachine> offerTypeMachine;
  std::shared_ptr<KorveliOS::GatewayProtocolHandler> handler;
};

inline std::exception_ptr kitError(KorveliOS::ZIVClientErrors code) {
  return std::make_exception_ptr(KorveliOS::ZIVClientError(code));
}

}  // namespace testsupport
