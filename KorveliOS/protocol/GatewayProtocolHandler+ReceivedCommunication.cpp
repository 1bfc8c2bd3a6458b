// The inbound call stage: the received text read as call records, each handed to the phone, to
// a call, or kept in the handler.
#include "protocol/GatewayProtocolHandler.h"

#include <cstdint>
#include <limits>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include <platform/LogText.h>
#include <platform/MainActor.h>
#include <platform/Task.h>

#include "runtime/Actors.h"
#include "runtime/WaitOnClock.h"
#include "runtime/ZIVClientErrors.h"

#include "protocol/GatewayProtocolHandlerCall.h"
#include "protocol/CredentialDigest.h"
#include "protocol/InboundMessage.h"
#include "protocol/GatewayMessageType.h"
#include "protocol/GatewayProtocolHandlerSupport.h"
#include "runtime/OnTransportActor.h"

namespace KorveliOS {

namespace {

using handler_support::errorText;

// The first call of `calls`, in list order, whose identifier equals `callId`.
std::shared_ptr<GatewayProtocolHandlerCall> callWithId(const std::vector<std::shared_ptr<GatewayProtocolHandlerCall>>& calls,
                                          const std::string& callId) {
  for (const auto& call : calls) {
    if (call && call->callId() == callId) return call;
  }
  return nullptr;
}

// The current call of the phone behind `phone` with identifier `callId`; none when the phone is
// gone or has no such call.
std::shared_ptr<GatewayProtocolHandlerCall> currentCall(const std::weak_ptr<GatewayProtocolHandlerCommunicationDelegate>& phone,
                                           const std::string& callId) {
  const auto locked = phone.lock();
  return locked ? callWithId(locked->currentCalls(), callId) : nullptr;
}

// The media line index of an "ICE_CANDIDATE": an optional sign and one or more ASCII digits,
// nothing else, within the signed 32-bit range; any other text gives 0.
std::int32_t parseLineIndex(std::string_view text) {
  std::size_t position = 0;
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    position = 1;
  }
  if (position == text.size()) return 0;
  constexpr std::int64_t limit = std::int64_t{std::numeric_limits<std::int32_t>::max()} + 1;
  std::int64_t value = 0;
  for (; position < text.size(); ++position) {
    const char digit = text[position];
    if (digit < '0' || digit > '9') return 0;
    value = value * 10 + (digit - '0');
    if (value > limit) return 0;
  }
  if (negative) value = -value;
  if (value > std::numeric_limits<std::int32_t>::max() || value < std::numeric_limits<std::int32_t>::min()) return 0;
  return static_cast<std::int32_t>(value);
}

// The optional form of a text in a log line: Optional("text"), with quotes and backslashes
// escaped, control characters made visible and secrets redacted.
std::string optionalForm(std::string_view text) {
  std::string quoted;
  quoted.reserve(text.size() + 2);
  for (const char c : text) {
    if (c == '"' || c == '\\') quoted += '\\';
    quoted += c;
  }
  return "Optional(\"" + platform::loggable(quoted) + "\")";
}

// The ICE servers of one "CALL_CONFIG" entry's URL text: one server per ";"-separated URL, in
// order; empty pieces give no server.
void appendServers(std::vector<RTCIceServer>& servers, std::string_view urls, const std::string& username,
                   const std::string& credential) {
  std::size_t start = 0;
  while (start <= urls.size()) {
    const std::size_t end = std::min(urls.find(';', start), urls.size());
    if (end > start) {
      RTCIceServer server;
      server.urls.emplace_back(urls.substr(start, end - start));
      server.username = username;
      server.credential = credential;
      servers.push_back(std::move(server));
    }
    start = end + 1;
  }
}

asio::awaitable<void> assignRemoteDisplayName(std::shared_ptr<GatewayProtocolHandlerCall> call, std::string displayName) {
  call->setRemoteDisplayName(std::move(displayName));
  co_return;
}

}  // namespace

asio::awaitable<void> GatewayProtocolHandler::receivedCommunication(std::string message) {
  auto self = shared_from_this();
  if (!isOnTransportActor()) co_return co_await onTransportActor(receivedCommunication(std::move(message)));
  InboundMessage decoded(std::move(message));
  co_await callStage(decoded);
}

asio::awaitable<void> GatewayProtocolHandler::callStage(InboundMessage& message) {
  // A text that is not an array of call records is not this stage's.
  if (!message.decodesAs<Communication>()) co_return;
  bool handledOne = false;
  for (std::size_t index = 0; index < message.size(); ++index) {
    const std::optional<GatewayMessageType> known = message.type(index);
    if (!known || stageOf(*known) != InboundStage::call) continue;
    if (!co_await takesRecord(message, index, handledOne)) co_return;
    const Communication record = message.take<Communication>(index);
    if (deferredToCallIdTask(*known, record)) continue;
    const Step step = co_await dispatchCallRecord(*known, record);
    if (step == Step::stop) co_return;
  }
}

asio::awaitable<GatewayProtocolHandler::Step> GatewayProtocolHandler::dispatchCallRecord(GatewayMessageType type,
                                                                                       const Communication& record) {
  switch (type) {
    case GatewayMessageType::answer: co_return co_await receivedAnswer(record);
    case GatewayMessageType::connect: co_return co_await receivedConnect(record);
    case GatewayMessageType::displayName: co_return co_await receivedDisplayName(record);
    case GatewayMessageType::error: co_return co_await receivedError(record);
    case GatewayMessageType::established: co_return co_await receivedEstablished(record);
    case GatewayMessageType::offer: co_return co_await receivedOffer(record);
    case GatewayMessageType::offerRequest: co_return co_await receivedOfferRequest(record);
    case GatewayMessageType::ringing: co_return co_await receivedRinging(record);
    case GatewayMessageType::iceCandidate: co_return co_await receivedIceCandidate(record);
    case GatewayMessageType::callConfig: co_return co_await receivedCallConfig(record);
    case GatewayMessageType::end: co_return co_await receivedEnd(record);
    case GatewayMessageType::provisionalResponse: co_return co_await receivedProvisionalResponse(record);
    default: co_return Step::next;
  }
}

// --- The wait for a call, in its identifier's own task.

bool GatewayProtocolHandler::deferredToCallIdTask(GatewayMessageType type, const Communication& record) {
  const std::optional<std::string>& id =
      type == GatewayMessageType::provisionalResponse ? record.provisionalCallId : record.callId;
  // The "CONNECT" that an identifier's task awaits goes on at once.
  if (!id || type == GatewayMessageType::connect) return false;
  if (const auto queued = callIdTasks_.find(*id); queued != callIdTasks_.end()) {
    queued->second.emplace_back(type, record);
    return true;
  }
  // An "OFFER" waits for the call it goes to (under the kept call configuration's identifier
  // while the offer type is inbound); a "CALL_CONFIG" waits for its outgoing call. Records the
  // stage would stop at are not deferred.
  std::string awaited = *id;
  bool waits = false;
  if (type == GatewayMessageType::offer) {
    waits = record.sdp && record.remoteParty;
    if (offerRoute(*id) == OfferRoute::byOfferType && offerTypeMachine_->state() == OfferType::inbound &&
        !inboundCallID_.empty()) {
      awaited = inboundCallID_;
    }
  } else if (type == GatewayMessageType::callConfig) {
    waits = dialledCalls_.contains(*id) ||
            (!incomingCalls_.contains(*id) && offerTypeMachine_->state() == OfferType::outbound);
  }
  if (!waits || currentCall(communicationDelegate_, awaited) || !communicationDelegate_.lock()) return false;
  callIdTasks_[*id];
  platform::startTask(KorvelTransportActor::shared().executor(), runCallIdTask(*id, std::move(awaited), type, record),
                      logger_, "Call wait");
  return true;
}

asio::awaitable<void> GatewayProtocolHandler::runCallIdTask(std::string callId, std::string awaited,
                                                            GatewayMessageType type, Communication record) {
  auto self = shared_from_this();
  const bool found = co_await waitOnClock([&] { return currentCall(communicationDelegate_, awaited) != nullptr; },
                                          std::chrono::seconds(5), std::chrono::milliseconds(50));
  if (stopped_) {
    callIdTasks_.erase(callId);  // the session has stopped: what waited here is dropped
    co_return;
  }
  if (!found && type == GatewayMessageType::offer) {
    // The offer's call never came: the offer fails as the phone would fail it.
    logger_.error(errorText(std::make_exception_ptr(ZIVClientError(ZIVClientErrors::nilCall))));
  } else {
    co_await dispatchCallRecord(type, record);
  }
  for (;;) {
    const auto queued = callIdTasks_.find(callId);
    if (queued == callIdTasks_.end()) co_return;
    if (queued->second.empty() || stopped_) {
      callIdTasks_.erase(queued);
      co_return;
    }
    auto [nextType, next] = std::move(queued->second.front());
    queued->second.pop_front();
    co_await dispatchCallRecord(nextType, next);
  }
}

// --- Calls forwarded to the phone.

asio::awaitable<GatewayProtocolHandler::Step> GatewayProtocolHandler::receivedAnswer(const Communication& record) {
  if (!record.callId || !record.sdp) co_return Step::stop;
  if (auto phone = communicationDelegate_.lock()) co_await phone->receivedAnswer(*record.sdp, *record.callId);
  co_return Step::next;
}

asio::awaitable<GatewayProtocolHandler::Step> GatewayProtocolHandler::receivedConnect(const Communication& record) {
  if (!record.callId || !record.remoteAddress) co_return Step::stop;
  if (auto phone = communicationDelegate_.lock()) {
    if (co_await phone->createIncomingCall(*record.callId)) incomingCalls_[*record.callId] = true;
  }
  co_return Step::next;
}

void GatewayProtocolHandler::forgetCall(const std::string& callId) {
  dialledCalls_.erase(callId);
  incomingCalls_.erase(callId);
}

GatewayProtocolHandler::OfferRoute GatewayProtocolHandler::offerRoute(const std::string& callId) const {
  const auto incoming = incomingCalls_.find(callId);
  if (incoming != incomingCalls_.end() && incoming->second) return OfferRoute::incoming;
  const bool known = incoming != incomingCalls_.end() || dialledCalls_.contains(callId);
  if (known && currentCall(communicationDelegate_, callId)) return OfferRoute::withinCall;
  return OfferRoute::byOfferType;
}

asio::awaitable<GatewayProtocolHandler::Step> GatewayProtocolHandler::receivedError(const Communication& record) {
  if (!record.callId || !record.errorType || !record.reasonPhrase) co_return Step::stop;
  if (auto phone = communicationDelegate_.lock()) {
    std::optional<std::string> reason = *record.reasonPhrase;
    co_await phone->receivedErrorForCall(*record.callId, *record.errorType, std::move(reason));
  }
  forgetCall(*record.callId);
  co_return Step::next;
}

asio::awaitable<GatewayProtocolHandler::Step> GatewayProtocolHandler::receivedOfferRequest(const Communication& record) {
  if (!record.callId || !record.remoteParty) co_return Step::stop;
  // This side makes the offer: no first offer comes for the call.
  if (const auto incoming = incomingCalls_.find(*record.callId); incoming != incomingCalls_.end()) {
    incoming->second = false;
  }
  if (auto phone = communicationDelegate_.lock()) {
    co_await phone->receivedOfferRequestForCall(*record.callId, *record.remoteParty);
  }
  co_return Step::next;
}

asio::awaitable<GatewayProtocolHandler::Step> GatewayProtocolHandler::receivedEnd(const Communication& record) {
  if (!record.callId) co_return Step::stop;
  if (auto phone = communicationDelegate_.lock()) co_await phone->receivedEndForCall(*record.callId);
  // The kept inbound call configuration, and the answer kept for a reconnection, go with their
  // own call only.
  if (inboundCallID_ == *record.callId) {
    inboundServers_.clear();
    inboundCallID_.clear();
  }
  if (callId_ == *record.callId) clearKeptAnswer();
  forgetCall(*record.callId);
  co_return Step::next;
}

asio::awaitable<GatewayProtocolHandler::Step> GatewayProtocolHandler::receivedProvisionalResponse(
    const Communication& record) {
  if (!record.provisionalReason || !record.provisionalCallId || !record.provisionalStatus) co_return Step::stop;
  logger_.info("Received Provisional Response " + std::to_string(*record.provisionalStatus) + " " +
               platform::loggable(*record.provisionalReason) + " " + platform::loggable(*record.provisionalCallId));
  if (auto phone = communicationDelegate_.lock()) {
    co_await phone->receivedProvisionalResponseForCall(*record.provisionalCallId, *record.provisionalStatus,
                                                       *record.provisionalReason);
  }
  co_return Step::next;
}

// --- Call progress.

asio::awaitable<GatewayProtocolHandler::Step> GatewayProtocolHandler::receivedDisplayName(const Communication& record) {
  if (!record.displayName || !record.callId) co_return Step::stop;
  const auto call = currentCall(communicationDelegate_, *record.callId);
  if (!call) co_return Step::next;
  const std::string displayName = *record.displayName;
  const auto mainActor = platform::MainActor::shared().executor();
  co_await platform::hop(mainActor, assignRemoteDisplayName(call, displayName));
  co_await call->notifyRemoteDisplayNameChange(displayName);
  co_return Step::next;
}

asio::awaitable<GatewayProtocolHandler::Step> GatewayProtocolHandler::receivedEstablished(const Communication& record) {
  if (!record.callId) co_return Step::stop;
  const auto call = currentCall(communicationDelegate_, *record.callId);
  if (!call) co_return Step::next;
  if (const auto machine = call->callStatusMachine()) co_await machine->transition(ZIVClientCallStatus::inCall);
  co_return Step::next;
}

asio::awaitable<GatewayProtocolHandler::Step> GatewayProtocolHandler::receivedRinging(const Communication& record) {
  if (!record.callId) co_return Step::stop;
  const auto call = currentCall(communicationDelegate_, *record.callId);
  if (!call) co_return Step::next;
  const auto machine = call->callStatusMachine();
  if (machine && machine->state() != ZIVClientCallStatus::ringing) {
    co_await machine->transition(ZIVClientCallStatus::ringing);
  }
  co_return Step::next;
}

// --- Offers.

asio::awaitable<GatewayProtocolHandler::Step> GatewayProtocolHandler::receivedOffer(const Communication& record) {
  if (!record.sdp || !record.remoteParty || !record.callId) co_return Step::stop;
  const OfferType dispatchType = offerTypeMachine_->state();
  // The record goes to the call it names; only an offer naming no current call falls back to the
  // kept incoming call, or to the offer type.
  const OfferRoute route = offerRoute(*record.callId);
  const bool inbound =
      route == OfferRoute::incoming || (route == OfferRoute::byOfferType && dispatchType == OfferType::inbound);
  if (route == OfferRoute::byOfferType && dispatchType == OfferType::none) co_return Step::next;
  if (inbound) {
    if (transport_) transport_->setInboundAnswerState(GatewayMessageTransport::InboundAnswerState::isAnswering);
    // Under the record's own call when a "CONNECT" made it; otherwise under the call identifier of
    // the kept call configuration, or the record's own without one.
    std::string callId = route == OfferRoute::incoming || inboundCallID_.empty() ? *record.callId : inboundCallID_;
    // The kept configuration serves its own call's offer only.
    std::vector<RTCIceServer> servers;
    if (inboundCallID_.empty() || inboundCallID_ == callId) {
      servers = std::exchange(inboundServers_, {});
      inboundCallID_.clear();
    }
    if (const auto incoming = incomingCalls_.find(callId); incoming != incomingCalls_.end()) incoming->second = false;
    co_await processInboundAnswer(*record.sdp, *record.remoteParty, std::move(callId), std::move(servers));
    offerTypeMachine_->transition(OfferType::hold);
    co_return Step::next;
  }
  co_await processOutboundOffer(*record.sdp, *record.callId, *record.remoteParty);
  offerTypeMachine_->transition(dispatchType == OfferType::hold ? OfferType::resume : OfferType::hold);
  co_return Step::next;
}

asio::awaitable<void> GatewayProtocolHandler::processOutboundOffer(std::string sdp, std::string callId,
                                                                   std::string remoteParty) {
  auto self = shared_from_this();
  if (!isOnTransportActor()) {
    co_return co_await onTransportActor(processOutboundOffer(std::move(sdp), std::move(callId), std::move(remoteParty)));
  }
  const auto phone = communicationDelegate_.lock();
  if (!phone) co_return;
  auto offerSDP = co_await sdpFromPhone(*phone, sdp, callId, remoteParty, "");
  if (!offerSDP) co_return;
  co_await phone->processOffer(callId, std::move(*offerSDP));
}

asio::awaitable<void> GatewayProtocolHandler::processInboundAnswer(std::string sdp, std::string remoteParty,
                                                                   std::string callId,
                                                                   std::vector<RTCIceServer> servers) {
  auto self = shared_from_this();
  if (!isOnTransportActor()) {
    co_return co_await onTransportActor(
        processInboundAnswer(std::move(sdp), std::move(remoteParty), std::move(callId), std::move(servers)));
  }
  const auto phone = communicationDelegate_.lock();
  if (!phone) co_return;
  co_await phone->receivedCallConfigForCall(callId, std::move(servers));
  auto offerSDP = co_await sdpFromPhone(*phone, sdp, callId, remoteParty,
                                        "processInboundAnswer(sdp:remoteParty:callId:servers:) falied receiving offer - "
                                        "Error: ");
  if (!offerSDP) co_return;
  co_await phone->processOffer(callId, std::move(*offerSDP));
}

asio::awaitable<std::optional<std::string>> GatewayProtocolHandler::sdpFromPhone(
    GatewayProtocolHandlerCommunicationDelegate& phone, const std::string& sdp, const std::string& callId,
    const std::string& remoteParty, std::string_view failurePrefix) {
  std::exception_ptr failure;
  try {
    co_return co_await phone.receivedOffer(sdp, callId, remoteParty);
  } catch (...) {
    failure = std::current_exception();
  }
  logger_.error(std::string(failurePrefix) + errorText(failure));
  co_return std::nullopt;
}

// --- ICE candidates and call configuration.

asio::awaitable<GatewayProtocolHandler::Step> GatewayProtocolHandler::receivedIceCandidate(const Communication& record) {
  if (!record.callId || !record.candidate || !record.sdpMLineIndex || !record.sdpMid) co_return Step::stop;
  RTCIceCandidate candidate;
  candidate.sdp = *record.candidate;
  candidate.sdpMLineIndex = parseLineIndex(*record.sdpMLineIndex);
  candidate.sdpMid = *record.sdpMid;
  auto phone = communicationDelegate_.lock();
  if (!phone) co_return Step::next;
  std::optional<RTCIceCandidate> accepted;
  std::exception_ptr failure;
  try {
    accepted = co_await phone->receivedIceCandidateForCall(*record.callId, std::move(candidate));
  } catch (...) {
    failure = std::current_exception();
  }
  phone.reset();
  if (failure) {
    logger_.error("Call has been terminated so no need to set remote ICE candidate.");
    co_return Step::next;
  }
  // No current call with that identifier: the candidate has nowhere to go.
  if (!accepted) co_return Step::next;
  const auto phoneNow = communicationDelegate_.lock();
  if (!phoneNow) co_return Step::next;
  if (const auto call = callWithId(phoneNow->currentCalls(), *record.callId)) call->receivedRemoteICECandidate(*accepted);
  co_return Step::next;
}

asio::awaitable<GatewayProtocolHandler::Step> GatewayProtocolHandler::receivedCallConfig(const Communication& record) {
  if (!record.callId) co_return Step::stop;
  logger_.info("CALL_CONFIG received.");
  std::vector<RTCIceServer> servers;
  if (record.iceServers) {
    for (const CallConfig& entry : *record.iceServers) {
      const std::string username = entry.username.value_or(std::string());
      const std::string credential = entry.credential.value_or(std::string());
      // The credential itself never reaches a log: only its digest does.
      logger_.info("CALL_CONFIG", {{"username", platform::loggable(username)},
                                   {"credential", "Optional(\"" + sha256HexDigest(credential) + "\")"}});
      if (!entry.urls) continue;
      for (const std::string& urls : *entry.urls) {
        logger_.info("CALL_CONFIG urls " + optionalForm(urls) + ")");
        appendServers(servers, urls, username, credential);
      }
    }
  }
  {
    const auto phone = communicationDelegate_.lock();
    logger_.info("CALL_CONFIG delegate " +
                 (phone ? "Optional(" + platform::loggable(phone->description()) + ")" : std::string("nil")));
  }
  // The configuration of a call a "CONNECT" made is kept for its offer; that of a call this phone
  // dialled prepares it; any other goes by the offer type.
  const OfferType type = offerTypeMachine_->state();
  const bool dialled = dialledCalls_.contains(*record.callId);
  if (incomingCalls_.contains(*record.callId) || (!dialled && type == OfferType::inbound)) {
    inboundCallID_ = *record.callId;
    inboundServers_ = std::move(servers);
    co_return Step::next;
  }
  if (!dialled && type != OfferType::outbound) co_return Step::next;
  const auto phone = communicationDelegate_.lock();
  if (!phone) co_return Step::stop;
  co_await phone->receivedCallConfigForCall(*record.callId, std::move(servers));
  co_return Step::next;
}

}  // namespace KorveliOS
