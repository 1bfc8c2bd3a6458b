/*
 * Implements the fakes. Each fake records its calls in the shared EventLog and keeps its own
 * captured state under a mutex. Setters let a test inject errors that a later call rethrows. Most
 * coroutines yield to the executor after logging, so any handler stage that fails to await them
 * lets other work interleave visibly. ProtocolHarness builds one of each fake and creates the
 * handler with a transport factory that returns the fake. It attaches the session and phone as
 * delegates, then drives the handler's inbound stages on KorvelTransportActor through run().
 */
#include "support/ProtocolFakes.h"

#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <platform/MainActor.h>

namespace testsupport {

using namespace KorveliOS;

void EventLog::add(std::string event) {
  std::lock_guard lock(mutex_);
  events_.push_back(std::move(event));
}

// Returns a copy, so the test thread can inspect the log while fakes keep appending.
std::vector<std::string> EventLog::events() const {
  std::lock_guard lock(mutex_);
  return events_;
}

void EventLog::clear() {
  std::lock_guard lock(mutex_);
  events_.clear();
}

// Each post reschedules the coroutine behind work already queued on the same executor. With times
// at 0 or below it does not yield at all.
asio::awaitable<void> yieldTimes(int times) {
  const auto executor = co_await asio::this_coro::executor;
  for (int i = 0; i < times; ++i) co_await asio::post(executor, asio::use_awaitable);
}

// --- FakeTransport

FakeTransport::FakeTransport(std::shared_ptr<EventLog> log) : log_(std::move(log)) {}

void FakeTransport::setSendError(std::exception_ptr error) {
  std::lock_guard lock(mutex_);
  sendError_ = std::move(error);
}

void FakeTransport::setSendErrorFor(std::string type, std::exception_ptr error) {
  std::lock_guard lock(mutex_);
  if (error) {
    typeErrors_[std::move(type)] = std::move(error);
  } else {
    typeErrors_.erase(type);
  }
}

void FakeTransport::clearSent() {
  std::lock_guard lock(mutex_);
  sent_.clear();
}

void FakeTransport::setOpenError(std::exception_ptr error) {
  std::lock_guard lock(mutex_);
  openError_ = std::move(error);
}

std::vector<nlohmann::json> FakeTransport::sent() const {
  std::lock_guard lock(mutex_);
  return sent_;
}

std::vector<std::pair<std::string, bool>> FakeTransport::opens() const {
  std::lock_guard lock(mutex_);
  return opens_;
}

std::vector<nlohmann::json> FakeTransport::multiparts() const {
  std::lock_guard lock(mutex_);
  return multiparts_;
}

// The flag is sticky: once set it is never cleared for the life of the fake.
void FakeTransport::noteThread() {
  if (!KorvelTransportActor::shared().isCurrent()) calledOffActor_.store(true);
}

// The order of checks is injected error, then socket state, then recording. A failed send adds
// nothing to sent_ or to the log. A text that is not valid JSON makes parse throw.
asio::awaitable<void> FakeTransport::deliver(std::string type, std::string text) {
  noteThread();
  std::exception_ptr error;
  {
    std::lock_guard lock(mutex_);
    error = sendError_;
    // A per-type error overrides the global send error for records of that type.
    if (const auto found = typeErrors_.find(type); found != typeErrors_.end()) error = found->second;
  }
  if (error) std::rethrow_exception(error);
  // Socket checks come after the injected errors, so an injected error wins even when the socket
  // is missing.
  if (socket() == Socket::none) throw ZIVClientError(ZIVClientErrors::nilWebSocket);
  if (socket() == Socket::notConnected) throw ZIVClientError(ZIVClientErrors::notConnectedToSocket);
  {
    std::lock_guard lock(mutex_);
    sent_.push_back(nlohmann::json::parse(text));
  }
  log_->add("transport.send " + type);
  co_await yieldTimes(1);
}

asio::awaitable<void> FakeTransport::sendMessage(Gateway message) {
  // A message without a type is looked up and logged with an empty type string.
  std::string type = message.type.value_or("");
  std::string text = message.encode();
  co_await deliver(std::move(type), std::move(text));
}

asio::awaitable<void> FakeTransport::sendMessage(Communication message) {
  std::string type = message.type.value_or("");
  std::string text = message.encode();
  co_await deliver(std::move(type), std::move(text));
}

asio::awaitable<void> FakeTransport::sendMessage(Aed message) {
  std::string type = message.type.value_or("");
  std::string text = message.encode();
  co_await deliver(std::move(type), std::move(text));
}

asio::awaitable<void> FakeTransport::open(std::string url, bool withCookies) {
  noteThread();
  // Holds a strong reference so the fake outlives the suspension below. The fake must be owned by
  // a shared_ptr for this to work.
  auto self = shared_from_this();
  std::exception_ptr error;
  {
    std::lock_guard lock(mutex_);
    // The open is recorded and logged before the injected error is thrown, so failed opens still
    // appear in opens() and in the log.
    opens_.emplace_back(url, withCookies);
    error = openError_;
  }
  log_->add("transport.open " + url + (withCookies ? " cookies" : " no-cookies"));
  co_await yieldTimes(1);
  if (error) std::rethrow_exception(error);
  // Reached only when open succeeds; it leaves the socket state unchanged.
  setUseCookies(withCookies);
}

asio::awaitable<void> FakeTransport::close() {
  noteThread();
  auto self = shared_from_this();
  log_->add("transport.close");
  co_await yieldTimes(1);
}

// Synchronous, so reset has no yield.
void FakeTransport::reset() {
  noteThread();
  log_->add("transport.reset");
}

asio::awaitable<void> FakeTransport::receivedMultipart(Gateway part) {
  noteThread();
  auto self = shared_from_this();
  {
    std::lock_guard lock(mutex_);
    // Stored by encoding then parsing, so tests compare JSON values rather than text.
    multiparts_.push_back(nlohmann::json::parse(part.encode()));
  }
  log_->add("transport.multipart");
  co_await yieldTimes(1);
}

// --- FakeSession

void FakeSession::setHandler(std::weak_ptr<GatewayProtocolHandler> handler) {
  std::lock_guard lock(mutex_);
  handler_ = std::move(handler);
}

void FakeSession::setTerminateError(std::exception_ptr error) {
  std::lock_guard lock(mutex_);
  terminateError_ = std::move(error);
}

// Takes the handler under the lock and calls it outside the lock. It reads the registration flag
// before logging, then awaits sendCapabilities as a real session would. If the handler is gone it
// only logs registered=false.
asio::awaitable<void> FakeSession::registrationSucceeded(std::int64_t version) {
  std::shared_ptr<GatewayProtocolHandler> handler;
  {
    std::lock_guard lock(mutex_);
    handler = handler_.lock();
  }
  const bool registered = handler && handler->receivedRegisterSuccess();
  log_->add("session.registrationSucceeded " + std::to_string(version) + " registered=" + (registered ? "true" : "false"));
  co_await yieldTimes(1);
  if (handler) co_await handler->sendCapabilities();
}

asio::awaitable<void> FakeSession::sessionTerminated() {
  std::exception_ptr error;
  {
    std::lock_guard lock(mutex_);
    error = terminateError_;
  }
  log_->add("session.sessionTerminated");
  co_await yieldTimes(1);
  // The event and the yield happen before the injected error is thrown, so a failing termination
  // is still logged.
  if (error) std::rethrow_exception(error);
}

asio::awaitable<void> FakeSession::sessionFailedToStart() {
  log_->add("session.sessionFailedToStart");
  co_await yieldTimes(1);
}

asio::awaitable<void> FakeSession::sessionLostConnection() {
  log_->add("session.sessionLostConnection");
  co_await yieldTimes(1);
}

asio::awaitable<void> FakeSession::sessionReceivedSystemFailure() {
  log_->add("session.sessionReceivedSystemFailure");
  co_await yieldTimes(1);
}

// Logs without yielding.
asio::awaitable<void> FakeSession::willRetryConnection(std::int64_t number, double delay) {
  log_->add("session.willRetryConnection " + std::to_string(number) + " " + std::to_string(delay));
  co_return;
}

asio::awaitable<void> FakeSession::didReestablishConnection() {
  log_->add("session.didReestablishConnection");
  co_return;
}

// --- Calls

asio::awaitable<void> FakeCallStatusMachine::transition(ZIVClientCallStatus to) {
  // Logs first, stores the new state, then yields twice.
  log_->add("call " + callId_ + " transition " + std::string(describe(to)));
  state_.store(to);
  co_await yieldTimes(2);
}

// callId_ and log_ are declared before machine_, so they are already initialised when the machine
// is built from them.
FakeCall::FakeCall(std::string callId, std::shared_ptr<EventLog> log, ZIVClientCallStatus status)
    : callId_(std::move(callId)),
      log_(std::move(log)),
      machine_(std::make_shared<FakeCallStatusMachine>(callId_, log_, status)) {}

std::string FakeCall::remoteDisplayName() const {
  std::lock_guard lock(mutex_);
  return remoteDisplayName_;
}

void FakeCall::setRemoteDisplayName(std::string displayName) {
  // Records whether the setter ran on the main actor, so tests can check which thread the handler
  // used.
  const bool onMain = platform::MainActor::shared().isCurrent();
  log_->add("call " + callId_ + " remoteDisplayName " + displayName + " onMain=" + (onMain ? "true" : "false"));
  std::lock_guard lock(mutex_);
  remoteDisplayName_ = std::move(displayName);
}

void FakeCall::receivedRemoteICECandidate(const RTCIceCandidate& candidate) {
  log_->add("call " + callId_ + " receivedRemoteICECandidate " + candidate.sdp + " " +
            std::to_string(candidate.sdpMLineIndex) + " " + candidate.sdpMid.value_or("<none>"));
}

asio::awaitable<void> FakeCall::notifyRemoteDisplayNameChange(std::string displayName) {
  // Without the delegate it returns at once, with no event and no yield.
  if (!hasDelegate_.load()) co_return;
  log_->add("call " + callId_ + " notifyRemoteDisplayNameChange " + displayName);
  co_await yieldTimes(2);
}

// --- FakePhone

std::string describeServers(const std::vector<RTCIceServer>& servers) {
  std::string text = "[";
  for (std::size_t i = 0; i < servers.size(); ++i) {
    if (i > 0) text += ",";
    std::string urls;
    for (std::size_t u = 0; u < servers[i].urls.size(); ++u) urls += (u > 0 ? "+" : "") + servers[i].urls[u];
    text += urls + "|" + servers[i].username.value_or("<none>") + "|" + servers[i].credential.value_or("<none>");
  }
  return text + "]";
}

void FakePhone::addCall(std::shared_ptr<GatewayProtocolHandlerCall> call) {
  std::lock_guard lock(mutex_);
  calls_.push_back(std::move(call));
}

void FakePhone::setOfferError(std::exception_ptr error) {
  std::lock_guard lock(mutex_);
  offerError_ = std::move(error);
}

std::vector<std::shared_ptr<GatewayProtocolHandlerCall>> FakePhone::currentCalls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

asio::awaitable<void> FakePhone::operation(std::string event) {
  // fetch_add returns the earlier count, so a value above 0 means another operation is still
  // between its log and its decrement. Running off the transport actor sets the same sticky flag.
  if (running_.fetch_add(1) > 0) overlapped_.store(true);
  if (!KorvelTransportActor::shared().isCurrent()) overlapped_.store(true);
  log_->add(std::move(event));
  co_await yieldTimes(3);
  running_.fetch_sub(1);
}

asio::awaitable<void> FakePhone::receivedAnswer(std::string sdp, std::string callId) {
  std::string event = "phone.receivedAnswer " + sdp + " " + callId;
  co_await operation(std::move(event));
}

asio::awaitable<std::shared_ptr<GatewayProtocolHandlerCall>> FakePhone::createIncomingCall(std::string callId) {
  std::string event = "phone.createIncomingCall " + callId;
  co_await operation(std::move(event));
  // Never creates a call; it always returns null.
  co_return nullptr;
}

asio::awaitable<void> FakePhone::receivedErrorForCall(std::string callId, std::string errorType,
                                                      std::optional<std::string> reason) {
  std::string event = "phone.receivedErrorForCall " + callId + " " + errorType + " " +
                     (reason ? "\"" + *reason + "\"" : std::string("<none>"));
  co_await operation(std::move(event));
}

asio::awaitable<void> FakePhone::receivedOfferRequestForCall(std::string callId, std::string caller) {
  std::string event = "phone.receivedOfferRequestForCall " + callId + " " + caller;
  co_await operation(std::move(event));
}

asio::awaitable<void> FakePhone::receivedEndForCall(std::string callId) {
  std::string event = "phone.receivedEndForCall " + callId;
  co_await operation(std::move(event));
}

asio::awaitable<void> FakePhone::receivedProvisionalResponseForCall(std::string callId, std::int64_t status,
                                                                    std::string reason) {
  std::string event = "phone.receivedProvisionalResponseForCall " + callId + " " + std::to_string(status) + " " + reason;
  co_await operation(std::move(event));
}

asio::awaitable<std::string> FakePhone::receivedOffer(std::string sdp, std::string callId, std::string caller) {
  std::string event = "phone.receivedOffer " + sdp + " " + callId + " " + caller;
  co_await operation(std::move(event));
  // The error is read after the event and the yields, so a failing offer is still logged. On
  // success, sdp "x" returns "processed x".
  std::exception_ptr error;
  {
    std::lock_guard lock(mutex_);
    error = offerError_;
  }
  if (error) std::rethrow_exception(error);
  co_return "processed " + sdp;
}

asio::awaitable<void> FakePhone::processOffer(std::string callId, std::string sdp) {
  std::string event = "phone.processOffer " + callId + " " + sdp;
  co_await operation(std::move(event));
}

asio::awaitable<void> FakePhone::receivedCallConfigForCall(std::string callId, std::vector<RTCIceServer> iceServers) {
  std::string event = "phone.receivedCallConfigForCall " + callId + " " + describeServers(iceServers);
  co_await operation(std::move(event));
}

asio::awaitable<std::optional<RTCIceCandidate>> FakePhone::receivedIceCandidateForCall(std::string callId,
                                                                                      RTCIceCandidate iceCandidate) {
  std::string event = "phone.receivedIceCandidateForCall " + callId + " " + iceCandidate.sdp + " " +
                     std::to_string(iceCandidate.sdpMLineIndex) + " " + iceCandidate.sdpMid.value_or("<none>");
  co_await operation(std::move(event));
  // The reply is read after yielding, so a change made meanwhile applies. With accept, the
  // candidate's sdp gains " accepted".
  switch (candidateReply_.load()) {
    case CandidateReply::accept:
      iceCandidate.sdp += " accepted";
      co_return iceCandidate;
    case CandidateReply::unknownCall:
      co_return std::nullopt;
    case CandidateReply::terminated:
      throw ZIVClientError(ZIVClientErrors::terminatedCall);
  }
  // Reached only if the atomic holds a value outside the three enumerators.
  co_return std::nullopt;
}

// --- ProtocolHarness

ProtocolHarness::ProtocolHarness(std::string url)
    : log(std::make_shared<EventLog>()),
      transport(std::make_shared<FakeTransport>(log)),
      session(std::make_shared<FakeSession>(log)),
      phone(std::make_shared<FakePhone>(log)),
      offerTypeMachine(std::make_shared<OfferTypeMachine>()) {
  // The factory returns this same fake on every call, so each transport the handler asks for is
  // the one tests inspect.
  auto fake = transport;
  handler = GatewayProtocolHandler::create(std::move(url), offerTypeMachine, [fake] { return fake; });
  handler->setSessionDelegate(session);
  handler->setCommunicationDelegate(phone);
  // Gives the session the handler, so registrationSucceeded can call sendCapabilities back on it.
  session->setHandler(handler);
}

void ProtocolHarness::receive(const std::string& text) {
  // Each stage runs to completion on the transport actor before the next one starts, always in the
  // order gateway, communication, AED.
  run(handler->receivedGateway(text));
  run(handler->receivedCommunication(text));
  run(handler->receivedAed(text));
}

void ProtocolHarness::registerHandler() {
  auto keepSession = session;
  // Detaches the session while the record is handled, so FakeSession logs nothing and sends no
  // capabilities. The local copy keeps the session to attach again afterwards.
  handler->setSessionDelegate(std::weak_ptr<GatewayProtocolHandlerSessionDelegate>());
  run(handler->receivedGateway(R"([{"type":"INITIALISATION_SUCCESS","swift-version":7}])"));
  handler->setSessionDelegate(keepSession);
}

}  // namespace testsupport
