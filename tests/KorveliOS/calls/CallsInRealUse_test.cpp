// Calls as an application uses them: ends that always end, no event before the application's own
// call into the kit returns, calls released once the application lets go, records of one call
// reaching that call only.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <KorveliOS/ZIVClientCall.h>
#include <KorveliOS/ZIVClientCallDelegate.h>
#include <KorveliOS/ZIVClientPhone.h>
#include <KorveliOS/ZIVClientPhoneDelegate.h>

#include "CallScenarios.h"
#include "CallTestSupport.h"

namespace KorveliOS {
namespace {

using nlohmann::json;
using testsupport::CallHarness;
using testsupport::callConfig;
using testsupport::callRecord;
using testsupport::connectRecord;
using testsupport::EventLog;
using testsupport::FakeWebRTCHandler;
using testsupport::OfferedCall;
using testsupport::offerRecord;
using testsupport::RecordingCallDelegate;
using testsupport::RingingCall;
using D = ZIVMediaDirection;
using Form = RecordingCallDelegate::Form;
using Strings = std::vector<std::string>;

// A phone delegate that keeps the completion of every incoming call and gives each call the
// recording call delegate.
class HoldingPhoneDelegate final : public ZIVClientPhoneDelegate {
 public:
  explicit HoldingPhoneDelegate(std::shared_ptr<RecordingCallDelegate> callDelegate)
      : callDelegate_(std::move(callDelegate)) {}
  // The completion is stored and not called until completeAll(), which keeps the phone's
  // notification of the call unfinished.
  bool phoneDidReceiveAsync(const std::shared_ptr<ZIVClientPhone>&, const std::shared_ptr<ZIVClientCall>& call,
                            platform::Completion completion) override {
    call->setDelegate(callDelegate_);
    // The lists are also read by held() and completeAll() on the test thread, so they are guarded.
    std::lock_guard lock(mutex_);
    calls_.push_back(call);
    completions_.push_back(std::move(completion));
    return true;
  }
  // The completions are swapped out under the lock and called after it is released, so a
  // completion that calls back into this delegate does not block on mutex_.
  void completeAll() {
    std::vector<platform::Completion> completions;
    {
      std::lock_guard lock(mutex_);
      completions.swap(completions_);
    }
    for (const auto& completion : completions) completion();
  }
  std::size_t held() const {
    std::lock_guard lock(mutex_);
    return completions_.size();
  }

 private:
  std::shared_ptr<RecordingCallDelegate> callDelegate_;
  mutable std::mutex mutex_;
  // Keeps a strong reference to every received call for the delegate's lifetime.
  std::vector<std::shared_ptr<ZIVClientCall>> calls_;
  std::vector<platform::Completion> completions_;
};

// "CONNECT", "CALL_CONFIG" and "OFFER" of an incoming call `id`.
void offerIncoming(CallHarness& harness, const std::string& id) {
  harness.receiveRecord(connectRecord(id));
  harness.receiveRecord(callConfig(id));
  harness.receiveRecord(offerRecord(id, FakeWebRTCHandler::sdp(D::sendAndReceive, D::sendAndReceive)));
}

TEST(CallsInRealUse, AnIncomingCallEndsWhileTheApplicationHoldsItsNotification) {
  struct Case {
    const char* name;
    std::function<void(CallHarness&, const std::shared_ptr<ZIVClientCall>&)> end;
    Strings sent;  // after the offer's "RINGING"
  };
  // A remote END sends nothing back, while end() and stopping the session each send one END.
  const Case cases[] = {
      {"remote END", [](CallHarness& h, const auto&) { h.receiveRecord(callRecord("END", "CL-in")); }, {}},
      {"end()",
       [](CallHarness& h, const auto& call) {
         call->end();
         h.settle();
       },
       {"END"}},
      {"stopSession",
       [](CallHarness& h, const auto&) {
         // The stop is waited for through its completion before the actor is settled.
         h.await([&](std::function<void()> done) { h.uc->stopSessionAsync(std::move(done)); });
         h.settle();
       },
       {"END"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CallHarness harness;
    const auto callDelegate = std::make_shared<RecordingCallDelegate>(harness.log, Form::sync);
    const auto phoneDelegate = std::make_shared<HoldingPhoneDelegate>(callDelegate);
    harness.phone->setDelegate(phoneDelegate);
    offerIncoming(harness, "CL-in");
    ASSERT_EQ(phoneDelegate->held(), 1u);
    const auto calls = harness.phone->currentCalls();
    ASSERT_EQ(calls.size(), 1u);
    const auto call = calls[0];
    // The call rings (RINGING sent) although the application has not finished its notification.
    EXPECT_EQ(harness.takeSentTypes(), Strings{"RINGING"});
    harness.log->clear();

    c.end(harness, call);
    // The call ends to the delegate ("ended", then "setup") and leaves the phone's calls while its
    // notification is still held.
    EXPECT_EQ(harness.events("call.status"), (Strings{"call.status ended", "call.status setup"}));
    EXPECT_EQ(harness.takeSentTypes(), c.sent);
    EXPECT_TRUE(harness.phone->currentCalls().empty());

    // The application's late completion changes nothing.
    phoneDelegate->completeAll();
    harness.settle();
    EXPECT_EQ(harness.events("call.status"), (Strings{"call.status ended", "call.status setup"}));
    EXPECT_TRUE(harness.takeSent().empty());
  }
}

// A phone delegate that answers from inside phoneDidReceive under a plain mutex, which its call
// delegate takes too: the kit must not call back before phoneDidReceive returns.
class AnsweringUnderAMutex final : public ZIVClientPhoneDelegate, public ZIVClientCallDelegate {
 public:
  explicit AnsweringUnderAMutex(std::shared_ptr<EventLog> log) : log_(std::move(log)) {}
  // The mutex is held across answer(). Recording the owner thread lets callDidChange tell a
  // callback made while answer() is still inside this method.
  bool phoneDidReceive(const std::shared_ptr<ZIVClientPhone>&, const std::shared_ptr<ZIVClientCall>& call) override {
    std::lock_guard lock(mutex_);
    owner_ = std::this_thread::get_id();
    call->setDelegate(self_.lock());
    call->answer(D::sendAndReceive, D::sendAndReceive);
    log_->add("app.answered");
    // The owner is cleared before the lock is released, so later callbacks on this thread take the
    // mutex normally.
    owner_ = {};
    return true;
  }
  bool callDidChange(const std::shared_ptr<ZIVClientCall>&, ZIVClientCallStatus status) override {
    // The thread holding the mutex taking it again would deadlock: note it instead.
    if (owner_ == std::this_thread::get_id()) {
      log_->add("app.reentered");
      return true;
    }
    std::lock_guard lock(mutex_);
    log_->add("app.status " + std::string(rawValue(status)));
    return true;
  }
  // The test fills this after make_shared. setDelegate needs a shared_ptr to this object, and a
  // strong self-reference would keep it alive forever.
  std::weak_ptr<AnsweringUnderAMutex> self_;

 private:
  std::shared_ptr<EventLog> log_;
  std::mutex mutex_;
  std::thread::id owner_;
};

TEST(CallsInRealUse, NoEventReachesTheApplicationBeforeItsCallIntoTheKitReturns) {
  CallHarness harness;
  const auto app = std::make_shared<AnsweringUnderAMutex>(harness.log);
  app->self_ = app;
  harness.phone->setDelegate(app);
  offerIncoming(harness, "CL-in");
  const auto events = harness.events("app.");
  ASSERT_FALSE(events.empty());
  // The first event is the answer, so no status reached the application while phoneDidReceive was
  // running.
  EXPECT_EQ(events.front(), "app.answered");
  EXPECT_EQ(std::count(events.begin(), events.end(), "app.reentered"), 0);
  // The status events did arrive, after the application's call returned.
  EXPECT_NE(std::find(events.begin(), events.end(), "app.status ZIVClientCallStatusPreparingBufferViews"), events.end());
  EXPECT_EQ(harness.takeSentTypes(), (Strings{"RINGING", "ANSWER"}));
}

TEST(CallsInRealUse, AMediaFailureEndsACallWithoutADelegate) {
  CallHarness harness;
  // The call has no delegate, so the media failure below must end it without any delegate event.
  const auto call = harness.dial(nullptr, D::sendAndReceive, D::sendAndReceive);
  ASSERT_TRUE(call);
  harness.receiveRecord(callConfig(call->callId()));
  harness.receiveRecord({{"type", "ANSWER"},
                         {"callId", call->callId()},
                         {"sdp", FakeWebRTCHandler::sdp(D::sendAndReceive, D::sendAndReceive)}});
  harness.receiveRecord(callRecord("ESTABLISHED", call->callId()));
  harness.takeSent();
  ASSERT_EQ(harness.media.handlers().size(), 1u);
  // The scripted handler reports a failure of the established call; the call must send END and
  // leave the phone's calls.
  harness.media.handlers()[0]->reportCallFailure();
  harness.settle();
  EXPECT_EQ(harness.takeSentTypes(), Strings{"END"});
  EXPECT_TRUE(harness.phone->currentCalls().empty());
}

TEST(CallsInRealUse, ACallThatFailedToConnectIsReleasedOnceTheApplicationLetsGo) {
  // Each error type is a different way for the dial to fail; every one must leave the call
  // releasable.
  for (const char* errorType : {"BUSY", "NOTFOUND", "TIMEOUT"}) {
    SCOPED_TRACE(errorType);
    CallHarness harness;
    std::weak_ptr<ZIVClientCall> weak;
    {
      // `offered` lives only in this block, so the weak pointer shows whether anything else keeps
      // the call once the block ends.
      OfferedCall offered(harness, Form::sync);
      ASSERT_TRUE(offered.call);
      weak = offered.call;
      harness.receiveRecord(
          {{"type", "ERROR"}, {"callId", offered.call->callId()}, {"errorType", errorType}, {"reasonPhrase", "No"}});
      // While the application holds the call, its delegate hears the status.
      EXPECT_EQ(harness.events("call.status").back().find("call.status "), 0u);
      EXPECT_FALSE(weak.expired());
    }
    harness.settle();
    // Only a weak reference remains after the block, so expiry shows that nothing else still holds
    // the failed call.
    EXPECT_TRUE(weak.expired()) << "the application let go of the call without end()";
  }
}

// A call delegate that dials again on hearing "ended".
class RedialOnEnd final : public ZIVClientCallDelegate {
 public:
  RedialOnEnd(std::shared_ptr<ZIVClientPhone> phone, std::shared_ptr<EventLog> log)
      : phone_(std::move(phone)), log_(std::move(log)) {}
  bool callDidChange(const std::shared_ptr<ZIVClientCall>&, ZIVClientCallStatus status) override {
    // `redialled_` limits the redial to the first "ended", even if that status is heard again.
    if (status != ZIVClientCallStatus::ended || redialled_) return true;
    redialled_ = true;
    // The completion captures a copy of the log pointer rather than `this`, so it does not depend
    // on this delegate outliving the dial.
    const auto log = log_;
    phone_->createCallAsync("carol", D::sendAndReceive, D::none, nullptr, [log](std::shared_ptr<ZIVClientCall> call) {
      log->add(call ? "app.redialled" : "app.refused");
    });
    return true;
  }

 private:
  std::shared_ptr<ZIVClientPhone> phone_;
  std::shared_ptr<EventLog> log_;
  bool redialled_ = false;
};

TEST(CallsInRealUse, ADialFromTheEndedEventIsAccepted) {
  struct Case {
    const char* name;
    std::function<void(CallHarness&, const std::shared_ptr<ZIVClientCall>&)> end;
  };
  const Case cases[] = {
      {"remote END", [](CallHarness& h, const auto& call) { h.receiveRecord(callRecord("END", call->callId())); }},
      {"end()",
       [](CallHarness& h, const auto& call) {
         call->end();
         h.settle();
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CallHarness harness;
    OfferedCall offered(harness, Form::sync);
    ASSERT_TRUE(offered.call);
    // establish brings the call in progress before the redialling delegate replaces the recording
    // one.
    testsupport::establish(harness, offered);
    // The call holds its delegate weakly.
    const auto redial = std::make_shared<RedialOnEnd>(harness.phone, harness.log);
    offered.call->setDelegate(redial);
    harness.takeSent();
    c.end(harness, offered.call);
    harness.settle();
    // The completion logged "app.redialled", so the dial made from inside the ended event gave a
    // call.
    EXPECT_EQ(harness.events("app."), Strings{"app.redialled"});
    const auto sent = harness.takeSent();
    ASSERT_FALSE(sent.empty());
    // The last record sent is the new call's CONNECT to "carol", and only that call is still
    // current.
    EXPECT_EQ(sent.back()["type"], "CONNECT");
    EXPECT_EQ(sent.back()["remoteAddress"], "carol");
    EXPECT_EQ(harness.phone->currentCalls().size(), 1u);
  }
}

TEST(CallsInRealUse, BothSidesDiallingAtOnceKeepTheirOwnCalls) {
  // The other side's call arrives before this side's own configuration.
  CallHarness harness;
  const auto phoneDelegate = std::make_shared<testsupport::RecordingPhoneDelegate>(harness.log);
  harness.phone->setDelegate(phoneDelegate);
  const auto own = harness.dial(std::make_shared<RecordingCallDelegate>(harness.log, Form::sync), D::sendAndReceive,
                                D::sendAndReceive);
  ASSERT_TRUE(own);
  harness.takeSent();
  harness.receiveRecord(connectRecord("CL-other"));
  // The own call's configuration comes after the other side's CONNECT, so the two calls' records
  // arrive interleaved.
  harness.receiveRecord(callConfig(own->callId()));
  harness.receiveRecord(callConfig("CL-other"));
  harness.receiveRecord(offerRecord("CL-other", FakeWebRTCHandler::sdp(D::sendAndReceive, D::sendAndReceive)));
  // The own call's offer went out under its own identifier; the other call rang.
  const auto sent = harness.takeSent();
  Strings described;
  for (const auto& record : sent) described.push_back(record["type"].get<std::string>() + " " + record["callId"].get<std::string>());
  // Each record went out under its own call's identifier: the own offer and the other call's
  // ringing.
  EXPECT_EQ(described, (Strings{"OFFER " + own->callId(), "RINGING CL-other"}));
  // Only the other side's call reaches the phone delegate, as an alerting incoming call.
  EXPECT_EQ(harness.events("phone."), Strings{"phone.didReceive CL-other ZIVClientCallStatusAlerting"});
  EXPECT_EQ(harness.phone->currentCalls().size(), 2u);
}

TEST(CallsInRealUse, AHoldOfferDuringCallWaitingReachesItsOwnCall) {
  CallHarness harness;
  RingingCall bob(harness, "CL-bob");
  ASSERT_TRUE(bob.call);
  bob.answerAndEstablish(harness, D::sendAndReceive, D::sendAndReceive);
  harness.receiveRecord(connectRecord("CL-carol"));
  harness.receiveRecord(callConfig("CL-carol"));
  // Bob holds: his offer is answered within his call.
  harness.receiveRecord(offerRecord("CL-bob", FakeWebRTCHandler::sdp(D::sendOnly, D::sendOnly)));
  // Carol's own offer then makes her call ring.
  harness.receiveRecord(offerRecord("CL-carol", FakeWebRTCHandler::sdp(D::sendAndReceive, D::sendAndReceive)));
  Strings described;
  for (const auto& record : harness.takeSent()) {
    described.push_back(record["type"].get<std::string>() + " " + record["callId"].get<std::string>());
  }
  // The hold got its ANSWER within bob's call, and carol's own offer made her call ring. Bob stays
  // in the call.
  EXPECT_EQ(described, (Strings{"ANSWER CL-bob", "RINGING CL-carol"}));
  EXPECT_EQ(harness.events("phone."), Strings{"phone.didReceive CL-carol ZIVClientCallStatusAlerting"});
  EXPECT_EQ(bob.call->status(), ZIVClientCallStatus::inCall);
  EXPECT_EQ(harness.phone->currentCalls().size(), 2u);
}

TEST(CallsInRealUse, AnAnswerToNoOutstandingOfferLeavesTheCallAsItIs) {
  CallHarness harness;
  OfferedCall offered(harness, Form::sync);
  ASSERT_TRUE(offered.call);
  testsupport::establish(harness, offered);
  harness.takeSent();
  harness.log->clear();
  const std::string id = offered.call->callId();
  // Two answers are tried: a repeat of the established answer, and an empty SDP.
  for (const std::string& sdp : {FakeWebRTCHandler::sdp(D::sendAndReceive, D::sendAndReceive), std::string()}) {
    SCOPED_TRACE(sdp.empty() ? "empty" : "repeated");
    harness.receiveRecord({{"type", "ANSWER"}, {"callId", id}, {"sdp", sdp}});
    EXPECT_EQ(offered.call->status(), ZIVClientCallStatus::inCall);
    EXPECT_TRUE(offered.call->hasRemoteAudio());
    EXPECT_TRUE(offered.call->hasRemoteVideo());
  }
  // Neither answer reached the media handler or the call delegate, and the call keeps its status
  // and remote media.
  EXPECT_TRUE(harness.events("media.answerReceived").empty());
  EXPECT_TRUE(harness.events("call.").empty());
  EXPECT_EQ(harness.phone->currentCalls().size(), 1u);
}


// The media lines of an SDP text, each as "<kind> <port> <direction>".
Strings mediaLines(const std::string& sdp) {
  Strings lines;
  std::istringstream text(sdp);
  for (std::string line; std::getline(text, line);) {
    // SDP lines end in CRLF; the trailing '\r' is dropped so the direction comparisons below
    // match.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.starts_with("m=")) {
      // Only the media kind and port are taken from an "m=" line; the transport and formats are
      // skipped. For example, "m=audio 9 UDP/TLS/RTP/SAVPF 111" followed by "a=sendrecv" gives
      // "audio 9 sendrecv".
      std::istringstream fields(line.substr(2));
      std::string kind;
      std::string port;
      fields >> kind >> port;
      lines.push_back(kind + " " + port);
    } else if (!lines.empty() && (line == "a=sendrecv" || line == "a=sendonly" || line == "a=recvonly" ||
                                  line == "a=inactive")) {
      lines.back() += " " + line.substr(2);
    }
  }
  return lines;
}

// `sdp` with its video line switched off, as an answerer that takes no video sends it.
std::string withoutVideo(std::string sdp) {
  // The 9 replaced characters are exactly "m=video 9", so only the port changes. If `sdp` lacks
  // that text, find gives npos and replace throws std::out_of_range.
  sdp.replace(sdp.find("m=video 9"), 9, "m=video 0");
  return sdp;
}

// The media lines of the last record of `type` sent.
Strings lastSent(CallHarness& harness, const std::string& type) {
  Strings lines;
  // takeSent empties the sent records, and the last record of `type` wins. The result is empty if
  // none was sent.
  for (const auto& record : harness.takeSent()) {
    if (record["type"] == type) lines = mediaLines(record["sdp"].get<std::string>());
  }
  return lines;
}

// After an answer with one medium, the hold and the resume of either side offer the other
// medium as that answer left it: switched off (port 0) or declined (inactive).
TEST(CallsInRealUse, HoldAndResumeKeepOffTheMediumTheAnswerLeftOff) {
  struct Case {
    const char* name;
    bool callee;        // bob answered and now holds, else alice called and now holds
    D audio;            // what the callee answered with
    D video;
    Strings answered;   // the callee's answer
    Strings held;       // the hold offer
    Strings resumed;    // the resume offer
  };
  const Case cases[] = {
      {"caller, audio answered", false, D::sendAndReceive, D::none, {"audio 9 sendrecv", "video 0 inactive"},
       {"audio 9 inactive", "video 0 inactive"}, {"audio 9 sendrecv", "video 0 inactive"}},
      {"caller, video answered", false, D::none, D::sendAndReceive, {"audio 9 inactive", "video 9 sendrecv"},
       {"audio 9 inactive", "video 9 inactive"}, {"audio 9 inactive", "video 9 sendrecv"}},
      {"callee, audio answered", true, D::sendAndReceive, D::none, {"audio 9 sendrecv", "video 0 inactive"},
       {"audio 9 inactive", "video 0 inactive"}, {"audio 9 sendrecv", "video 0 inactive"}},
      {"callee, video answered", true, D::none, D::sendAndReceive, {"audio 9 inactive", "video 9 sendrecv"},
       {"audio 9 inactive", "video 9 inactive"}, {"audio 9 inactive", "video 9 sendrecv"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CallHarness harness;
    std::shared_ptr<ZIVClientCall> call;
    std::optional<OfferedCall> offered;
    std::optional<RingingCall> ringing;
    // The other side's answer to a hold: every line inactive, a line switched off still so.
    std::string heldAnswer = FakeWebRTCHandler::sdp(D::none, D::none);
    if (c.video == D::none) heldAnswer = withoutVideo(heldAnswer);
    if (c.callee) {
      ringing.emplace(harness, "CL-bob");
      call = ringing->call;
      ASSERT_TRUE(call);
      // The callee answers with the case's directions; the ANSWER sent must match the case's
      // `answered` lines.
      call->answer(c.audio, c.video);
      harness.settle();
      EXPECT_EQ(lastSent(harness, "ANSWER"), c.answered);
      harness.receiveRecord(callRecord("ESTABLISHED", call->callId()));
    } else {
      offered.emplace(harness, Form::sync);
      call = offered->call;
      ASSERT_TRUE(call);
      harness.takeSent();
      // The caller receives an answer built from the case's directions. The assert checks the
      // built SDP before it is used.
      std::string answer = FakeWebRTCHandler::sdp(c.audio, c.video);
      if (c.video == D::none) answer = withoutVideo(answer);
      ASSERT_EQ(mediaLines(answer), c.answered);
      harness.receiveRecord({{"type", "ANSWER"}, {"callId", call->callId()}, {"sdp", answer}});
      harness.receiveRecord(callRecord("ESTABLISHED", call->callId()));
      // A line switched off brings no medium.
      EXPECT_EQ(call->hasRemoteVideo(), c.video != D::none);
    }
    ASSERT_EQ(call->status(), ZIVClientCallStatus::inCall);
    harness.takeSent();

    call->hold();
    harness.settle();
    // The hold offer makes each line inactive but keeps a switched-off line at port 0.
    EXPECT_EQ(lastSent(harness, "OFFER"), c.held);
    harness.receiveRecord({{"type", "ANSWER"}, {"callId", call->callId()}, {"sdp", heldAnswer}});
    call->resume();
    harness.settle();
    // The resume offer restores the answered medium's direction and still leaves the other medium
    // off or inactive.
    EXPECT_EQ(lastSent(harness, "OFFER"), c.resumed);
    EXPECT_EQ(call->status(), ZIVClientCallStatus::inCall);
  }
}

// A line that an offer switches off is switched off in the answer too.
TEST(CallsInRealUse, AnAnswerKeepsOffTheLinesTheOfferSwitchedOff) {
  CallHarness harness;
  RingingCall bob(harness, "CL-bob");
  ASSERT_TRUE(bob.call);
  bob.answerAndEstablish(harness, D::sendAndReceive, D::sendAndReceive);
  // The new offer switches video off (port 0) after the call was established with both media.
  harness.receiveRecord(offerRecord("CL-bob", withoutVideo(FakeWebRTCHandler::sdp(D::none, D::none))));
  const auto answered = lastSent(harness, "ANSWER");
  ASSERT_EQ(answered.size(), 2u);
  EXPECT_EQ(answered[0], "audio 9 sendrecv");
  // Only the port is checked for video; its direction is left open.
  EXPECT_TRUE(answered[1].starts_with("video 0 ")) << answered[1];
}

}  // namespace
}  // namespace KorveliOS
