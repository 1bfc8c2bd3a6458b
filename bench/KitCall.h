// A call through the whole kit between two sessions on the loopback gateway, for the call set-up
// benchmarks: a session on the real media engine, and one call timed from dialling to the first
// remote video frame drawn by the caller's remote renderer.
#pragma once

#include <chrono>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>

#include <KorveliOS/ZIVClientCall.h>
#include <KorveliOS/ZIVClientPhone.h>
#include <KorveliOS/ZIVUC.h>

#include <platform/webrtc/RTCPeerConnectionFactory.h>

#include "SessionTestSupport.h"
#include "SetUpMeasure.h"
#include "calls/ZIVClientCallImpl.h"
#include "calls/ZIVClientPhoneImpl.h"
#include "media/WebRTCHandlerImpl.h"
#include "support/IncomingCalls.h"
#include "support/TestSupport.h"

namespace bench {

using namespace std::chrono_literals;
using KorveliOS::ZIVMediaDirection;

inline KorveliOS::WebRTCHandlerImpl::Options loopbackOptions() {
  KorveliOS::WebRTCHandlerImpl::Options options;
  options.localAddresses = {"127.0.0.1"};
  return options;
}

// A session registered with the gateway at `url` (its last path segment the address), its phone on the real media engine.
struct Session {
  explicit Session(const std::string& url)
      : log(std::make_shared<testsupport::EventLog>()),
        delegate(std::make_shared<testsupport::RecordingSessionDelegate>(
            log, testsupport::RecordingSessionDelegate::Form::sync)),
        uc(KorveliOS::ZIVUC::uc(url, delegate)) {
    phone = uc->phone();
    KorveliOS::ZIVClientPhone::Impl::of(*phone).setMediaHandlerFactory(
        KorveliOS::makeWebRTCHandlerFactory(loopbackOptions()));
    phone->setDelegate(incoming);
    uc->setNetworkReachable(true);
    uc->startSession();
    const bool started = testsupport::waitUntil(
        [&] {
          for (const auto& event : log->events()) {
            if (event == "uc.ucDidStartSession") return true;
          }
          return false;
        },
        10s);
    if (!started) throw std::runtime_error("the session did not start");
  }
  ~Session() {
    auto done = std::make_shared<std::promise<void>>();
    auto future = done->get_future();
    uc->stopSessionAsync([done] { done->set_value(); });
    future.wait_for(5s);
  }

  std::shared_ptr<testsupport::EventLog> log;
  std::shared_ptr<testsupport::RecordingSessionDelegate> delegate;
  std::shared_ptr<testsupport::IncomingCalls> incoming = std::make_shared<testsupport::IncomingCalls>();
  std::shared_ptr<KorveliOS::ZIVUC> uc;
  std::shared_ptr<KorveliOS::ZIVClientPhone> phone;
};

// Through the whole kit: `caller` dials `callee` (at `address`), which answers as soon as the call
// arrives. Without `callee` the call is answered elsewhere (another process).
inline Measure kitCall(Session& caller, Session* callee, const std::string& address = "callee") {
  constexpr auto both = ZIVMediaDirection::sendAndReceive;
  const auto cpu = cpuSeconds();
  const auto start = std::chrono::steady_clock::now();
  std::promise<std::shared_ptr<KorveliOS::ZIVClientCall>> dialled;
  caller.phone->createCallAsync(address, both, both, nullptr,
                                [&](std::shared_ptr<KorveliOS::ZIVClientCall> call) { dialled.set_value(std::move(call)); });
  const auto outgoing = dialled.get_future().get();
  if (!outgoing) throw std::runtime_error("the call could not be placed");
  if (callee) {
    std::shared_ptr<KorveliOS::ZIVClientCall> incoming;
    if (!testsupport::waitUntil([&] { return (incoming = callee->incoming->take()) != nullptr; }, 10s, 1ms)) {
      throw std::runtime_error("the call did not arrive");
    }
    incoming->answer(both, both);
  }
  const auto drawn = [&] {
    const auto handler = std::dynamic_pointer_cast<KorveliOS::WebRTCHandlerImpl>(
        KorveliOS::ZIVClientCall::Impl::of(*outgoing).sdpHandler());
    const auto renderer = handler ? handler->remoteVideoRenderer() : nullptr;
    const auto view = renderer ? renderer->renderView() : nullptr;
    return view && view->renderedFrameCount() > 0;
  };
  if (!testsupport::waitUntil(drawn, 20s, 1ms)) throw std::runtime_error("no frame through the kit");
  Measure measure{std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count(), cpuSeconds() - cpu};
  outgoing->end();
  testsupport::waitUntil(
      [&] { return caller.phone->currentCalls().empty() && (!callee || callee->phone->currentCalls().empty()); }, 10s,
      1ms);
  testsupport::waitUntil([] { return platform::rtcMediaEngineCounts().peerConnections == 0; }, 10s, 1ms);
  return measure;
}

}  // namespace bench
