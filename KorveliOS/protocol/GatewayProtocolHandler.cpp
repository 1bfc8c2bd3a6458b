/*
 * Implements the handler's outbound side and its lifetime. Each public operation first re-enters
 * itself on the transport actor and holds `self` for its whole run. Every record goes out through
 * send(), which hands it to the current transport and turns a thrown error into a SendResult
 * instead of letting it escape. callId_, callSDP_ and iceCandidates_ hold either a whole kept
 * answer with its candidates, or only a call identifier with candidates waiting for that call's
 * description. sendAnswer, keepCandidate, sendICECandidate, sendCapabilities and hangUpCall share
 * this state, and describedCallId_ decides when a candidate may go out. unregister() sets stopped_
 * first, then terminates the session, waits for calls to end, and closes the transport.
 */
#include "protocol/GatewayProtocolHandler.h"

#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

#include <stdexcept>
#include <string_view>
#include <utility>

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <platform/Error.h>
#include <platform/LogText.h>

#include "protocol/CommunicationMessageBuilder.h"
#include "protocol/GatewayMessageBuilder.h"
#include "protocol/GatewayProtocolHandlerSupport.h"
#include "runtime/Labels.h"
#include "runtime/OnTransportActor.h"
#include "runtime/WaitOnClock.h"
#include "runtime/ZIVClientErrors.h"

namespace KorveliOS {

namespace handler_support {

// Turns a captured exception into the platform's description made loggable, so failure logs can
// add it after a fixed prefix.
std::string errorText(const std::exception_ptr& error) { return platform::loggable(platform::describeError(error)); }

bool isKitError(const std::exception_ptr& error, ZIVClientErrors code) {
  try {
    // Rethrows only to inspect the type: a ZIVClientError matches on its code, and any other
    // exception type gives false.
    std::rethrow_exception(error);
  } catch (const ZIVClientError& kitError) {
    return kitError.code() == code;
  } catch (...) {
    return false;
  }
}

}  // namespace handler_support

namespace {

using handler_support::errorText;
using handler_support::isKitError;
using InboundAnswerState = GatewayMessageTransport::InboundAnswerState;

// The readable text of an error: the fixed message of a kit error, what() of any other.
std::string localizedDescription(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& exception) {
    return platform::loggable(exception.what());
  } catch (...) {
    // An exception that does not derive from std::exception has no what(), so it gets this fixed
    // text instead.
    return "unknown error";
  }
}

// Unicode white space and line breaks: category Zs, Zl or Zp, and tab, line feed, vertical tab,
// form feed, carriage return and next line.
bool isWhiteSpaceOrNewline(UChar32 c) {
  // Tab, line feed through carriage return, and next line are ICU control characters rather than
  // separators, so they are tested by code point before the category check.
  if (c == 0x09 || (c >= 0x0A && c <= 0x0D) || c == 0x85) return true;
  const auto type = u_charType(c);
  return type == U_SPACE_SEPARATOR || type == U_LINE_SEPARATOR || type == U_PARAGRAPH_SEPARATOR;
}

// ICU's UTF-8 stepping macros use C casts.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wold-style-cast"
// `text` without white space and line breaks at either end. Bytes that are not UTF-8 end the
// trimming where they stand.
std::string_view trimmedWhiteSpaceAndNewlines(std::string_view text) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto length = static_cast<std::int32_t>(text.size());
  std::int32_t begin = 0;
  while (begin < length) {
    std::int32_t next = begin;
    UChar32 c = 0;
    // U8_NEXT gives a negative c for an ill-formed sequence, so trimming stops at the first byte
    // that is not valid UTF-8.
    U8_NEXT(bytes, next, length, c);
    if (c < 0 || !isWhiteSpaceOrNewline(c)) break;
    begin = next;
  }
  std::int32_t end = length;
  while (end > begin) {
    std::int32_t previous = end;
    UChar32 c = 0;
    // U8_PREV steps back no further than `begin`, so the backward scan never re-reads the prefix
    // that was already trimmed.
    U8_PREV(bytes, begin, previous, c);
    if (c < 0 || !isWhiteSpaceOrNewline(c)) break;
    end = previous;
  }
  // Example: for "  12#\n", begin is 2 and end is 5, so the result is "12#".
  return text.substr(static_cast<std::size_t>(begin), static_cast<std::size_t>(end - begin));
}
#pragma GCC diagnostic pop

bool validDTMFTones(std::string_view code) {
  // Only the trimmed text is checked, so "1 2" is refused because of its inner space. An empty or
  // all-blank code has nothing left to check and is accepted.
  return trimmedWhiteSpaceAndNewlines(code).find_first_not_of("0123456789*#,ABCDabcd") == std::string_view::npos;
}

template <class Record>
asio::awaitable<std::exception_ptr> sendThrough(std::shared_ptr<GatewayMessageTransport> transport, Record record) {
  std::exception_ptr error;
  try {
    // A failure is caught and returned as an exception_ptr, so callers inspect it instead of
    // unwinding.
    co_await transport->sendMessage(std::move(record));
  } catch (...) {
    error = std::current_exception();
  }
  co_return error;
}

}  // namespace

std::shared_ptr<GatewayProtocolHandler> GatewayProtocolHandler::create(std::string urlString,
                                                                       std::shared_ptr<OfferTypeMachine> offerTypeMachine,
                                                                       const TransportFactory& makeTransport) {
  // A null machine is the only input that makes create throw.
  if (!offerTypeMachine) throw std::invalid_argument("GatewayProtocolHandler needs the session's offer-type machine");
  auto handler = std::make_shared<GatewayProtocolHandler>(Token{}, std::move(urlString), std::move(offerTypeMachine));
  // With no factory there is no transport, and every later send reports not attempted.
  handler->transport_ = makeTransport ? makeTransport() : nullptr;
  // The delegate is set after make_shared because it needs the owning shared_ptr, which the
  // constructor cannot supply.
  if (handler->transport_) handler->transport_->setDelegate(handler);
  return handler;
}

GatewayProtocolHandler::GatewayProtocolHandler(Token, std::string urlString,
                                               std::shared_ptr<OfferTypeMachine> offerTypeMachine)
    : logger_(componentLogger("GatewayProtocolHandler")),
      urlString_(std::move(urlString)),
      offerTypeMachine_(std::move(offerTypeMachine)) {}

void GatewayProtocolHandler::setCommunicationDelegate(std::weak_ptr<GatewayProtocolHandlerCommunicationDelegate> delegate) {
  communicationDelegate_ = std::move(delegate);
}

void GatewayProtocolHandler::setAedDelegate(std::weak_ptr<GatewayProtocolHandlerAedDelegate> delegate) {
  aedDelegate_ = std::move(delegate);
}

void GatewayProtocolHandler::setSessionDelegate(std::weak_ptr<GatewayProtocolHandlerSessionDelegate> delegate) {
  sessionDelegate_ = std::move(delegate);
}

// --- The send path.

template <class Record>
asio::awaitable<GatewayProtocolHandler::SendResult> GatewayProtocolHandler::send(Record record) {
  SendResult result;
  // The local copy keeps this send's transport alive even if transport_ is reset while the send is
  // suspended.
  auto transport = transport_;
  // With no transport the result is neither sent() nor failed(), so callers neither log nor count
  // it as done.
  if (!transport) co_return result;
  result.attempted = true;
  result.error = co_await sendThrough(std::move(transport), std::move(record));
  co_return result;
}

// These explicit instantiations are needed because the template body lives in this file while
// other files call send() with these three record types.
template asio::awaitable<GatewayProtocolHandler::SendResult> GatewayProtocolHandler::send(Gateway);
template asio::awaitable<GatewayProtocolHandler::SendResult> GatewayProtocolHandler::send(Communication);
template asio::awaitable<GatewayProtocolHandler::SendResult> GatewayProtocolHandler::send(Aed);

asio::awaitable<bool> GatewayProtocolHandler::takesRecord(InboundMessage& message, std::size_t index,
                                                         bool& handledOne) {
  // The first call only sets the flag. Each later call posts itself back to the executor, so
  // queued actor work runs before the next record.
  if (std::exchange(handledOne, true)) co_await asio::post(asio::use_awaitable);
  if (!stopped_ && message.sourceOpen()) co_return true;
  // Once stopped or the source has closed, this record and every later one of the stage are
  // dropped, and the caller ends its loop.
  message.dropFrom(index);
  co_return false;
}

asio::awaitable<GatewayProtocolHandler::SendResult> GatewayProtocolHandler::sendLoggingFailure(Communication record,
                                                                                            std::string fixedText) {
  const SendResult result = co_await send(std::move(record));
  if (result.failed()) logger_.error(fixedText + errorText(result.error));
  co_return result;
}

asio::awaitable<GatewayProtocolHandler::SendResult> GatewayProtocolHandler::sendLoggingFailure(Aed record,
                                                                                            std::string fixedText) {
  const SendResult result = co_await send(std::move(record));
  if (result.failed()) logger_.error(fixedText + errorText(result.error));
  co_return result;
}

// Clears the call identifier, the SDP and the candidates together, whether they form a whole
// answer or only a candidate set.
void GatewayProtocolHandler::clearKeptAnswer() {
  callId_.clear();
  callSDP_.clear();
  iceCandidates_.clear();
}

// --- Ending the session, a failed transport, registration.

asio::awaitable<void> GatewayProtocolHandler::unregister() {
  auto self = shared_from_this();
  if (!isOnTransportActor()) co_return co_await onTransportActor(unregister());
  // Set before anything is awaited, so inbound stages that resume during the termination already
  // refuse their records.
  stopped_ = true;
  if (auto session = sessionDelegate_.lock()) {
    std::exception_ptr failure;
    try {
      co_await session->sessionTerminated();
    } catch (...) {
      failure = std::current_exception();
    }
    if (failure) {
      logger_.error("There was an error unregistering - Error: " + errorText(failure));
      // A failed termination returns here: the transport is not closed and
      // receivedRegisterSuccess_ stays as it was.
      co_return;
    }
  }
  // The calls that the session's end ended send their "END" before the socket closes: the close
  // waits for them, 2 s at most in all.
  co_await waitOnClock(
      [this] {
        // The wait also ends when the phone delegate is gone, because then no call can still need
        // to send its "END".
        const auto phone = communicationDelegate_.lock();
        return !phone || phone->currentCalls().empty();
      },
      std::chrono::seconds(2), std::chrono::milliseconds(20));
  // transport_ is read again after each await, because transportFailed() may have reset it in
  // between.
  if (auto transport = transport_) co_await transport->close();
  if (auto transport = transport_) transport->reset();
  receivedRegisterSuccess_ = false;
}

void GatewayProtocolHandler::dropTransport() {
  transport_.reset();
  iceCandidates_.clear();
}

asio::awaitable<void> GatewayProtocolHandler::transportFailed() {
  auto self = shared_from_this();
  if (!isOnTransportActor()) co_return co_await onTransportActor(transportFailed());
  // Before registration the transport is kept, so a later attempt can reuse it.
  if (!receivedRegisterSuccess_) {
    if (auto session = sessionDelegate_.lock()) co_await session->sessionFailedToStart();
    co_return;
  }
  if (auto session = sessionDelegate_.lock()) co_await session->sessionLostConnection();
  if (auto session = sessionDelegate_.lock()) {
    // A throwing termination is swallowed, so the flag reset and the transport release below
    // always run.
    try {
      co_await session->sessionTerminated();
    } catch (...) {
      // Losing the connection ends the session whatever the termination reports.
    }
  }
  receivedRegisterSuccess_ = false;
  // From here on every send reports not attempted.
  transport_.reset();
}

asio::awaitable<void> GatewayProtocolHandler::initialise() {
  auto self = shared_from_this();
  if (!isOnTransportActor()) co_return co_await onTransportActor(initialise());
  Gateway record;
  record.type = "INITIALISE";
  const SendResult result = co_await send(std::move(record));
  if (result.failed()) {
    logger_.error("There was an error sending INITIALISE message - Error: " + errorText(result.error));
    // initialise() is the only operation that rethrows. With no transport nothing is attempted, so
    // nothing is thrown.
    std::rethrow_exception(result.error);
  }
}

asio::awaitable<void> GatewayProtocolHandler::sendCapabilities() {
  auto self = shared_from_this();
  if (!isOnTransportActor()) co_return co_await onTransportActor(sendCapabilities());
  Gateway record = co_await GatewayMessageBuilder::capabilitiesMessage();
  const SendResult result = co_await send(std::move(record));
  // With no transport nothing was sent, so no kept answer is tried either.
  if (!result.attempted) co_return;
  if (result.error) {
    logger_.error("Error sendingCapabilities " + errorText(result.error));
    co_return;
  }
  // isAnswering is set only by sendAnswer after it reopened the socket for a kept answer.
  const bool answering = transport_ && transport_->inboundAnswerState() == InboundAnswerState::isAnswering;
  // Only a whole answer goes out again: never an "ANSWER" with an empty call identifier or SDP.
  if (!answering || !holdsKeptAnswer()) co_return;
  // Copies are needed because sendAnswer clears the kept state on success and overwrites it on a
  // second not-connected failure.
  const std::string keptCallId = callId_;
  const std::string keptSDP = callSDP_;
  const std::vector<RTCIceCandidate> keptCandidates = iceCandidates_;
  const bool answered = co_await sendAnswer(keptCallId, keptSDP);
  // An answer that did not go out keeps its candidates for the next registration.
  if (!answered) co_return;
  for (const RTCIceCandidate& candidate : keptCandidates) {
    // beforeDescription defaults to false, so each candidate goes out at once. One that meets an
    // unconnected socket again is kept again by keepCandidate.
    co_await sendICECandidate(keptCallId, candidate);
  }
}

// --- Outbound call messages.

asio::awaitable<bool> GatewayProtocolHandler::connect(std::string callId, std::string remoteAddress) {
  auto self = shared_from_this();
  if (!isOnTransportActor()) co_return co_await onTransportActor(connect(std::move(callId), std::move(remoteAddress)));
  // A stopped session (stopSession() has begun) places no call, even while its socket is still open.
  if (stopped_) co_return false;
  // The call is recorded before the send and erased again below if the "CONNECT" fails.
  dialledCalls_.insert(callId);
  Communication record{.type = "CONNECT", .callId = callId, .remoteAddress = std::move(remoteAddress)};
  const SendResult result =
      co_await sendLoggingFailure(std::move(record), "There was an error sending CONNECT message - Error: ");
  if (result.sent()) co_return true;
  // The gateway knows nothing of a call whose "CONNECT" did not go out: nothing of it will come.
  dialledCalls_.erase(callId);
  co_return false;
}

asio::awaitable<void> GatewayProtocolHandler::offer(std::string callId, std::string sdp) {
  auto self = shared_from_this();
  if (!isOnTransportActor()) co_return co_await onTransportActor(offer(std::move(callId), std::move(sdp)));
  Communication record{.type = "OFFER", .callId = callId, .sdp = std::move(sdp)};
  const SendResult result =
      co_await sendLoggingFailure(std::move(record), "There was an error sending OFFER message - Error: ");
  if (!result.sent()) co_return;
  // Only an "OFFER" that went out marks its call as described. Candidates sent with
  // beforeDescription before this point were kept by keepCandidate.
  describedCallId_ = callId;
  // The offer being out, candidates held back for this call can follow it.
  co_await sendEarlierCandidates(callId);
}

asio::awaitable<void> GatewayProtocolHandler::sendEarlierCandidates(const std::string& callId) {
  // Sends only when the kept set belongs to this call and holds no answer. An empty callSDP_ means
  // the set was built by keepCandidate, not by a kept answer.
  if (callId_ != callId || !callSDP_.empty()) co_return;
  // The kept set is emptied before sending, so a candidate that gets kept again during these sends
  // starts a fresh set.
  const std::vector<RTCIceCandidate> earlier = std::exchange(iceCandidates_, {});
  callId_.clear();
  for (const RTCIceCandidate& candidate : earlier) co_await sendICECandidate(callId, candidate);
}

asio::awaitable<void> GatewayProtocolHandler::answerCall(std::string callId, std::string sdp) {
  auto self = shared_from_this();
  if (!isOnTransportActor()) co_return co_await onTransportActor(answerCall(std::move(callId), std::move(sdp)));
  // Candidates of this call kept before its answer was made go out right after the answer.
  std::vector<RTCIceCandidate> earlier;
  // This is a copy, not a move: if the answer meets an unconnected socket, iceCandidates_ must
  // still hold these for the same call.
  if (callId_ == callId && callSDP_.empty()) earlier = iceCandidates_;
  if (!co_await sendAnswer(callId, std::move(sdp))) co_return;
  describedCallId_ = callId;
  for (RTCIceCandidate& candidate : earlier) co_await sendICECandidate(callId, std::move(candidate));
}

asio::awaitable<bool> GatewayProtocolHandler::sendAnswer(std::string callId, std::string sdp) {
  // callId and sdp are copied rather than moved, because a not-connected failure stores them as
  // the kept answer below.
  Communication record{.type = "ANSWER", .callId = callId, .sdp = sdp};
  const SendResult result = co_await send(std::move(record));
  if (!result.attempted) co_return false;
  if (!result.error) {
    // A delivered answer clears the answering mark, so sendCapabilities will not resend it.
    if (transport_) transport_->setInboundAnswerState(InboundAnswerState::none);
    // The answer is out: nothing of a kept answer is to be sent again.
    clearKeptAnswer();
    co_return true;
  }
  // Only a not-connected error leads to a reopen. Any other error is logged and nothing is kept.
  if (!isKitError(result.error, ZIVClientErrors::notConnectedToSocket)) {
    logger_.error("There was an error sending ANSWER message - Error: " + errorText(result.error));
    co_return false;
  }
  // The socket is there but not connected: reopen it and keep the answer for the next registration.
  bool reopened = true;
  // With no transport, reopened stays true and the answer is still kept.
  if (auto transport = transport_) {
    try {
      co_await transport->open(urlString_, cookies_);
    } catch (...) {
      reopened = false;
    }
  }
  if (!reopened) {
    // A failed reopen drops the answer but leaves iceCandidates_ and the answering mark as they
    // were.
    callId_.clear();
    callSDP_.clear();
    co_return false;
  }
  if (transport_) transport_->setInboundAnswerState(InboundAnswerState::isAnswering);
  // Candidates kept for another call never go out under this answer's call identifier.
  if (callId_ != callId) iceCandidates_.clear();
  callId_ = std::move(callId);
  callSDP_ = std::move(sdp);
  // The answer is kept for the next sendCapabilities, but the caller is still told it did not go
  // out.
  co_return false;
}

asio::awaitable<void> GatewayProtocolHandler::sendDTMFCode(std::string code, std::string callId) {
  auto self = shared_from_this();
  if (!isOnTransportActor()) co_return co_await onTransportActor(sendDTMFCode(std::move(code), std::move(callId)));
  // Refused tones are only logged. The code itself is sent untrimmed.
  if (!validDTMFTones(code)) {
    logger_.error("ERROR: DTMF is not Valid. Not sending Message");
    co_return;
  }
  Communication record{.type = "DTMF", .callId = std::move(callId), .code = std::move(code)};
  // The empty prefix makes the log line the bare error description.
  co_await sendLoggingFailure(std::move(record), "");
}

asio::awaitable<void> GatewayProtocolHandler::hangUpCall(std::string callId) {
  auto self = shared_from_this();
  if (!isOnTransportActor()) co_return co_await onTransportActor(hangUpCall(std::move(callId)));
  // The ending mark is set before the send, whether or not the "END" goes out.
  if (transport_) transport_->setInboundAnswerState(InboundAnswerState::isEnding);
  // The answer kept for this call goes with it.
  if (callId_ == callId) clearKeptAnswer();
  // The call is forgotten before its "END" is sent, so records for it that arrive meanwhile are no
  // longer routed to it.
  forgetCall(callId);
  Communication record{.type = "END", .callId = std::move(callId)};
  co_await sendLoggingFailure(std::move(record), "There was an error sending HANGUP message - Error: ");
}

asio::awaitable<void> GatewayProtocolHandler::sendRingingForCall(std::string callId) {
  auto self = shared_from_this();
  if (!isOnTransportActor()) co_return co_await onTransportActor(sendRingingForCall(std::move(callId)));
  Communication record{.type = "RINGING", .callId = std::move(callId)};
  co_await sendLoggingFailure(std::move(record), "There was an error sending RINGING message - Error: ");
}

asio::awaitable<void> GatewayProtocolHandler::acknowledgeEstablishedCall(std::string callId) {
  auto self = shared_from_this();
  if (!isOnTransportActor()) co_return co_await onTransportActor(acknowledgeEstablishedCall(std::move(callId)));
  Communication record{.type = "OK", .callId = std::move(callId)};
  co_await sendLoggingFailure(std::move(record), "There was an error sending ACK message - Error: ");
}

asio::awaitable<void> GatewayProtocolHandler::sendErrorForCall(std::string callId, std::string errorType,
                                                               std::string reasonPhrase) {
  auto self = shared_from_this();
  if (!isOnTransportActor()) {
    co_return co_await onTransportActor(sendErrorForCall(std::move(callId), std::move(errorType), std::move(reasonPhrase)));
  }
  Communication record{.type = "ERROR",
                       .callId = std::move(callId),
                       .errorType = std::move(errorType),
                       .reasonPhrase = std::move(reasonPhrase)};
  co_await sendLoggingFailure(std::move(record), "There was an error sending ERROR message - Error: ");
}

void GatewayProtocolHandler::keepCandidate(std::string callId, RTCIceCandidate candidate) {
  // While another call's answer is kept, the candidate is silently dropped.
  if (holdsKeptAnswer() && callId_ != callId) return;
  // A different call starts a fresh set, which drops any candidates of the previous call that were
  // kept without an answer.
  if (callId_ != callId) {
    callId_ = std::move(callId);
    callSDP_.clear();
    iceCandidates_.clear();
  }
  iceCandidates_.push_back(std::move(candidate));
}

asio::awaitable<void> GatewayProtocolHandler::sendICECandidate(std::string callId, RTCIceCandidate candidate,
                                                               bool beforeDescription) {
  auto self = shared_from_this();
  if (!isOnTransportActor()) {
    co_return co_await onTransportActor(sendICECandidate(std::move(callId), std::move(candidate), beforeDescription));
  }
  // A peer takes a candidate only after the description it belongs to.
  if (beforeDescription && describedCallId_ != callId) {
    keepCandidate(std::move(callId), std::move(candidate));
    co_return;
  }
  Communication record = CommunicationMessageBuilder::iceCandidateMessage(callId, candidate);
  const SendResult result = co_await send(std::move(record));
  if (result.sent()) {
    // A candidate that goes out leaves a kept answer alone; otherwise nothing stays kept.
    if (!holdsKeptAnswer()) clearKeptAnswer();
    co_return;
  }
  // A not-connected failure keeps the candidate so sendCapabilities or sendEarlierCandidates can
  // send it later.
  if (result.failed() && isKitError(result.error, ZIVClientErrors::notConnectedToSocket)) {
    keepCandidate(std::move(callId), std::move(candidate));
    co_return;
  }
  // Another failure drops what was kept for this call only, never another call's kept answer.
  if (!holdsKeptAnswer() || callId_ == callId) clearKeptAnswer();
  if (result.failed()) logger_.error("There was an error sending ICE Candidate message - Error: " + errorText(result.error));
}

// --- Outbound topic messages.

asio::awaitable<void> GatewayProtocolHandler::createTopic(std::string name, std::int64_t expiryTime) {
  auto self = shared_from_this();
  if (!isOnTransportActor()) co_return co_await onTransportActor(createTopic(std::move(name), expiryTime));
  Aed record;
  record.type = "CREATE_TOPIC";
  record.topic = std::move(name);
  // An expiryTime of 0 leaves the timeout field unset.
  if (expiryTime != 0) record.timeout = expiryTime;
  co_await send(std::move(record));  // a failure is dropped without a log line
}

asio::awaitable<void> GatewayProtocolHandler::subscribeToTopic(std::string name) {
  auto self = shared_from_this();
  if (!isOnTransportActor()) co_return co_await onTransportActor(subscribeToTopic(std::move(name)));
  Aed record;
  record.type = "SUBSCRIBE";
  record.topic = std::move(name);
  co_await sendLoggingFailure(std::move(record), "There was an error sending Subscribe to topic - Error: ");
}

asio::awaitable<void> GatewayProtocolHandler::getAllTopicDataFromTopic(std::string name) {
  auto self = shared_from_this();
  if (!isOnTransportActor()) co_return co_await onTransportActor(getAllTopicDataFromTopic(std::move(name)));
  Aed record;
  record.type = "GET_ALL_TOPIC_DATA";
  record.topic = std::move(name);
  co_await sendLoggingFailure(std::move(record), "There was an error sending get All Topic Data - Error: ");
}

asio::awaitable<void> GatewayProtocolHandler::unsubscribeFromTopic(std::string name) {
  auto self = shared_from_this();
  if (!isOnTransportActor()) co_return co_await onTransportActor(unsubscribeFromTopic(std::move(name)));
  Aed record;
  record.type = "UNSUBSCRIBE";
  record.topic = std::move(name);
  co_await sendLoggingFailure(std::move(record), "There was an error sending Unsubscribe from topic - Error: ");
}

asio::awaitable<void> GatewayProtocolHandler::disconnectFromTopic(std::string name, bool deleteTopic) {
  auto self = shared_from_this();
  if (!isOnTransportActor()) co_return co_await onTransportActor(disconnectFromTopic(std::move(name), deleteTopic));
  if (!deleteTopic) {
    // Goes through the public unsubscribe path, so its log prefix applies.
    co_await unsubscribeFromTopic(std::move(name));
    co_return;
  }
  Aed record;
  record.type = "DELETE_TOPIC";
  record.topic = std::move(name);
  const SendResult result = co_await send(std::move(record));
  if (result.failed()) {
    // The transport's serialisation error followed by its caught error with the readable text.
    logger_.error("serializationErrorcaughtError(\"" + localizedDescription(result.error) + "\")");
  }
}

asio::awaitable<void> GatewayProtocolHandler::submitDataToTopic(std::string name, std::string key, std::string value) {
  auto self = shared_from_this();
  if (!isOnTransportActor()) {
    co_return co_await onTransportActor(submitDataToTopic(std::move(name), std::move(key), std::move(value)));
  }
  Aed record;
  record.type = "PUBLISH";
  record.topic = std::move(name);
  record.key = std::move(key);
  record.value = std::move(value);
  co_await sendLoggingFailure(std::move(record), "There was an error sending AED DATA - Error: ");
}

asio::awaitable<void> GatewayProtocolHandler::deleteDataFromTopic(std::string name, std::string key) {
  auto self = shared_from_this();
  if (!isOnTransportActor()) co_return co_await onTransportActor(deleteDataFromTopic(std::move(name), std::move(key)));
  Aed record;
  record.type = "UNPUBLISH";
  record.topic = std::move(name);
  record.key = std::move(key);
  co_await sendLoggingFailure(std::move(record), "There was an error sending AED DATA - Error: ");
}

asio::awaitable<void> GatewayProtocolHandler::sendMessageToTopic(std::string name, std::string message) {
  auto self = shared_from_this();
  if (!isOnTransportActor()) co_return co_await onTransportActor(sendMessageToTopic(std::move(name), std::move(message)));
  Aed record;
  record.type = "SEND_MESSAGE";
  record.topic = std::move(name);
  record.message = std::move(message);
  co_await send(std::move(record));  // a failure is dropped without a log line
}

}  // namespace KorveliOS
