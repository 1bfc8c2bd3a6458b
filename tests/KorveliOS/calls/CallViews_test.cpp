/*
 * Tests the view, background, capture-session and camera requests of one call, plus the phone-wide
 * view hand-over. ViewsFixture builds a registered harness and an offered call, then takes the
 * call's only media handler. Its helpers wrap each asynchronous call method in harness.await, so a
 * test reads results only after the completion has run. Tests then check three things: the
 * handler's and renderers' state, the "media." events the scripted engine logs, and log lines
 * caught by LogCapture. Background images wait on the call until a preview exists and are handed
 * to the preview's renderer once.
 */
#include <KorveliOS/ZIVClientCall.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <KorveliOS/ImageTitle.h>
#include <platform/Application.h>
#include <platform/CaptureDevice.h>
#include <platform/LogCapture.h>
#include <platform/Task.h>
#include <platform/TimeSource.h>
#include <platform/WindowScene.h>

#include "CallScenarios.h"
#include "CallTestSupport.h"
#include "calls/ZIVClientCallImpl.h"
#include "runtime/Actors.h"
#include "video/PreviewBufferView.h"
#include "video/SampleBufferView.h"

namespace KorveliOS {
namespace {

using testsupport::CallHarness;
using testsupport::establish;
using testsupport::FakeWebRTCHandler;
using testsupport::OfferedCall;
using Mode = VirtualBackgroundMode;
using Strings = std::vector<std::string>;

// A call in progress and its media handler, with the call's asynchronous operations waited for.
struct ViewsFixture : ::testing::Test {
  // The call was offered while `offered` was constructed, so SetUp only checks that the dial gave
  // a call before any test uses it.
  void SetUp() override {
    call = offered.call;
    ASSERT_TRUE(call);
    // at(0) throws if the offer made no media handler, failing the test instead of reading past
    // the end.
    handler = harness.media.handlers().at(0);
    // Clearing the log drops the dial's own events, so expectations such as events("media.") see
    // only what the test body caused.
    harness.log->clear();
  }
  ZIVClientCall::Impl& impl() const { return ZIVClientCall::Impl::of(*call); }
  // The completion writes into the local `view` by reference; the value is read only once await
  // has returned after done().
  std::shared_ptr<platform::View> remoteBufferView() {
    std::shared_ptr<platform::View> view;
    harness.await([&](std::function<void()> done) {
      call->remoteBufferViewAsync([&, done](std::shared_ptr<platform::View> made) {
        view = std::move(made);
        done();
      });
    });
    return view;
  }
  std::shared_ptr<PreviewBufferView> localBufferView() {
    std::shared_ptr<platform::View> view;
    harness.await([&](std::function<void()> done) {
      call->localBufferViewAsync([&, done](std::shared_ptr<platform::View> made) {
        view = std::move(made);
        done();
      });
    });
    // dynamic_pointer_cast gives null for a view that is not a PreviewBufferView, so a test's
    // ASSERT_TRUE(view) also catches a view of the wrong type.
    return std::dynamic_pointer_cast<PreviewBufferView>(view);
  }
  // `image` may be null, as in the blur-only test, where only the mode matters.
  void feed(std::shared_ptr<platform::Image> image, Mode mode) {
    harness.await([&](std::function<void()> done) { call->feedBackgroundImageAsync(image, mode, done); });
  }
  void removeBackground() {
    harness.await([&](std::function<void()> done) { call->removeBackgroundImageAsync(done); });
  }
  void removeLocalBufferView() {
    harness.await([&](std::function<void()> done) { call->removeLocalBufferViewAsync(done); });
  }
  std::shared_ptr<platform::CaptureSession> captureSession() {
    std::shared_ptr<platform::CaptureSession> session;
    harness.await([&](std::function<void()> done) {
      call->captureSessionAsync([&, done](std::shared_ptr<platform::CaptureSession> found) {
        session = std::move(found);
        done();
      });
    });
    return session;
  }

  CallHarness harness;
  // Members are built in declaration order, so `harness` exists before `offered` dials through it.
  OfferedCall offered{harness};
  std::shared_ptr<ZIVClientCall> call;
  std::shared_ptr<FakeWebRTCHandler> handler;
};

TEST_F(ViewsFixture, RemoteBufferViewsAndPictureInPicture) {
  // The controller is set twice: once before any remote view exists and once after.
  const auto controller = platform::PictureInPictureController::make();
  // Before any remote buffer view the controller goes nowhere.
  harness.await([&](std::function<void()> done) { call->setPipControllerAsync(controller, done); });
  // With no remote buffer view yet, setting the controller leaves it without a delegate.
  EXPECT_EQ(controller->delegate(), nullptr);

  const auto first = remoteBufferView();
  const auto second = remoteBufferView();
  ASSERT_TRUE(first && second);
  EXPECT_NE(first, second);
  // The handler keeps only the newest view, although both requests reached the media engine.
  EXPECT_EQ(handler->sampleBufferView(), second);
  EXPECT_EQ(harness.events("media."),
            (Strings{"media.remoteBufferView SampleBufferView", "media.remoteBufferView SampleBufferView"}));

  // The second setting reaches the newest view's renderer: willStart pauses its Metal rendering
  // and willStop resumes it.
  harness.await([&](std::function<void()> done) { call->setPipControllerAsync(controller, done); });
  const auto renderer = handler->sampleBufferView()->renderer();
  EXPECT_EQ(renderer->pipController(), controller);
  controller->willStart();
  EXPECT_TRUE(renderer->pauseMetalRendering());
  controller->willStop();
  EXPECT_FALSE(renderer->pauseMetalRendering());

  // Only the latest view is detached; a second removal finds none.
  for (int round = 0; round < 2; ++round) {
    harness.await([&](std::function<void()> done) { call->removeBufferViewAsync(done); });
  }
  EXPECT_EQ(handler->sampleBufferView(), nullptr);
  // Two removals produced a single media event, because the second found no view to detach.
  EXPECT_EQ(harness.events("media.removeRemoteBufferView").size(), 1u);
}

TEST_F(ViewsFixture, ABackgroundFedBeforeThePreviewIsAppliedToItOnce) {
  // The image is fed before any preview exists, so the call keeps it as its waiting background.
  const auto image = platform::Image::make(640, 360, 0x11223344);
  feed(image, Mode::image);
  EXPECT_EQ(impl().virtualBackgroundImage(), image);

  const auto view = localBufferView();
  ASSERT_TRUE(view);
  EXPECT_EQ(handler->previewBufferView(), view);
  const auto renderer = view->renderer();
  const auto pixels = renderer->backgroundPixels();
  ASSERT_TRUE(pixels);
  // The 640x360 image reaches the renderer as 1280x720 pixels, equal to a 1280x720 image made with
  // the same value.
  EXPECT_EQ(pixels->width, 1280);
  EXPECT_EQ(pixels->height, 720);
  EXPECT_EQ(pixels->bgra, platform::Image::make(1280, 720, 0x11223344)->pixels().bgra);
  // The hand-over empties the call's waiting image, which is why the next preview gets nothing.
  EXPECT_EQ(impl().virtualBackgroundImage(), nullptr);
  // A second preview gets nothing: the waiting image was handed over once.
  const auto again = localBufferView();
  EXPECT_FALSE(again->renderer()->backgroundPixels());

  // With a preview, requests go straight to its renderer: blur keeps the pixels, removal clears.
  feed(image, Mode::image);
  feed(image, Mode::blur);
  EXPECT_EQ(again->renderer()->backgroundMode(), Mode::blur);
  EXPECT_TRUE(again->renderer()->backgroundPixels());
  // Removal sets the renderer back to image mode and drops its pixels.
  removeBackground();
  EXPECT_EQ(again->renderer()->backgroundMode(), Mode::image);
  EXPECT_FALSE(again->renderer()->backgroundPixels());

  // After the preview is removed (its session stopped), a background waits for the next one.
  const auto session = again->renderer()->captureSession();
  // The session is started here so that the removal can be seen to stop it.
  session->startRunning();
  removeLocalBufferView();
  EXPECT_FALSE(session->isRunning());
  EXPECT_EQ(handler->previewBufferView(), nullptr);
  // With no preview left, the image waits on the call again, and the removed view's renderer is
  // not touched.
  feed(image, Mode::image);
  EXPECT_EQ(impl().virtualBackgroundImage(), image);
  EXPECT_FALSE(again->renderer()->backgroundPixels());
}

TEST_F(ViewsFixture, WaitingBlurIsNotAppliedAndRemovalKeepsTheWaitingMode) {
  // A blur with no image and no preview only records the mode on the call.
  feed(nullptr, Mode::blur);
  EXPECT_EQ(impl().virtualBackgroundMode(), Mode::blur);
  // The new preview stays in image mode: a waiting blur is not handed over.
  EXPECT_EQ(localBufferView()->renderer()->backgroundMode(), Mode::image);
  removeLocalBufferView();
  feed(platform::Image::make(1280, 720), Mode::blur);
  // Removal clears the waiting image but leaves the waiting mode at blur.
  removeBackground();
  EXPECT_EQ(impl().virtualBackgroundImage(), nullptr);
  EXPECT_EQ(impl().virtualBackgroundMode(), Mode::blur);
}

TEST_F(ViewsFixture, BackgroundRequestsRunOnTheCallsActor) {
  bool onActor = false;
  harness.await([&](std::function<void()> done) {
    // The flag is set inside the completion, so it records which executor ran the completion, not
    // which ran the test.
    call->feedBackgroundImageAsync(platform::Image::make(2, 2), Mode::image, [&, done] {
      onActor = KorvelTransportActor::shared().isCurrent();
      done();
    });
  });
  EXPECT_TRUE(onActor);
}

TEST_F(ViewsFixture, CaptureSessionOfThePreviewWaitsAtMostFiveSecondsForItsRenderer) {
  // With no preview view the answer is null, without waiting.
  EXPECT_EQ(captureSession(), nullptr);  // no preview view
  const auto view = localBufferView();
  ASSERT_TRUE(view);
  EXPECT_EQ(captureSession(), view->renderer()->captureSession());

  // A preview view without a renderer: the wait ends after 5 s on the kit's clock, with none.
  const auto clock = std::make_shared<platform::ManualTimeSource>();
  const platform::ScopedTimeSource useClock(clock);
  view->setRenderer(nullptr);
  bool answered = false;
  // The session starts non-null, so a null after the answer shows that the completion overwrote
  // it.
  std::shared_ptr<platform::CaptureSession> session = platform::CaptureSession::make();
  call->captureSessionAsync([&](std::shared_ptr<platform::CaptureSession> found) {
    session = std::move(found);
    answered = true;
  });
  harness.settle();
  EXPECT_FALSE(answered);
  // At 4990 ms the wait is still 10 ms short of 5 s, so no answer yet; 20 ms more makes 5010 ms
  // and ends it.
  clock->advance(std::chrono::milliseconds(4990));
  harness.settle();
  EXPECT_FALSE(answered);
  clock->advance(std::chrono::milliseconds(20));
  harness.settle();
  EXPECT_TRUE(answered);
  EXPECT_EQ(session, nullptr);
}

TEST_F(ViewsFixture, CameraNeedsPermissionAndMirroringIsLogged) {
  platform::LogCapture capture;
  using P = platform::CaptureDevicePosition;
  ASSERT_EQ(impl().camera(), P::front);
  // Denied video authorization makes setCamera log "Camera not available" and keep the front
  // camera.
  platform::CaptureDevice::setAuthorizationStatus(platform::MediaType::video, platform::AuthorizationStatus::denied);
  harness.run(impl().setCamera(P::back));
  // Authorization is set back before the second attempt, so only that attempt reaches the media
  // handler.
  platform::CaptureDevice::setAuthorizationStatus(platform::MediaType::video, platform::AuthorizationStatus::authorized);
  EXPECT_EQ(impl().camera(), P::front);
  harness.run(impl().setCamera(P::back));
  EXPECT_EQ(impl().camera(), P::back);
  EXPECT_EQ(capture.messages(" - ZIVClientCall -"),
            (Strings{"ZIVClientCall setCamera 2", "Camera not available so not setting camera",
                     "ZIVClientCall setCamera 2"}));
  // Of the two setCamera log lines, only the authorized one produced a media event.
  EXPECT_EQ(harness.events("media.setCamera"), Strings{"media.setCamera 1"});
  // The phone's camera passes over a call that shows the kit's own preview.
  ASSERT_TRUE(localBufferView());
  // The call shows the kit's own preview, so the phone's camera change passes it by. Its camera
  // and the media events stay as they were.
  harness.phone->setCamera(P::front);
  harness.settle();
  EXPECT_EQ(impl().camera(), P::back);
  EXPECT_EQ(harness.events("media.setCamera"), Strings{"media.setCamera 1"});
  capture.clear();
  // Each mirroring change logs a line naming the call's identifier.
  harness.run(impl().setPreviewViewMirrored(true));
  harness.run(impl().setPreviewViewMirrored(false));
  EXPECT_EQ(capture.messages(" - ZIVClientCall -"), (Strings{"Preview mirroring for call enabled " + call->callId(),
                                                             "Preview mirroring for call disabled " + call->callId()}));
}

TEST(ImageTitle, TitlesByImage) {
  // Both images have the same size, so the test shows that titles belong to an image object, not
  // to its contents.
  const auto image = platform::Image::make(1, 1);
  const auto other = platform::Image::make(1, 1);
  EXPECT_EQ(title(image), "");
  setTitle(image, "beach");
  // A second title replaces the first.
  setTitle(image, "forest");
  EXPECT_EQ(title(image), "forest");
  EXPECT_EQ(title(other), "");
}

// The phone's views and camera reach the calls that have not ended; each hand-over asks the
// active window scene for a geometry update.
TEST(PhoneViews, ReachOnlyCallsThatHaveNotEnded) {
  // A foreground-active scene is connected so that hand-overs have a scene to ask for geometry
  // updates.
  const auto scene = platform::WindowScene::make(platform::SceneActivationState::foregroundActive);
  platform::Application::shared().setConnectedScenes({scene});
  CallHarness harness;
  // An outgoing call held in ended: its delegate does not complete the ended event yet.
  OfferedCall ending(harness, testsupport::Form::async);
  ASSERT_TRUE(ending.call);
  // Completing here lets the events so far finish before the call is driven to ended.
  ending.delegate->complete();
  harness.settle();
  // The ended transition is started directly on the actor through the call's status machine, with
  // no END record or end().
  platform::startTask(KorvelTransportActor::shared().executor(),
                      ZIVClientCall::Impl::of(*ending.call).statusMachine()->transition(ZIVClientCallStatus::ended),
                      platform::Logger("test"));
  harness.settle();
  ASSERT_EQ(ending.call->status(), ZIVClientCallStatus::ended);
  // An incoming call that rings beside it.
  harness.receiveRecord(testsupport::connectRecord("CL-live"));
  harness.receiveRecord(testsupport::callConfig("CL-live"));
  harness.receiveRecord(
      testsupport::offerRecord("CL-live", FakeWebRTCHandler::sdp(ZIVMediaDirection::sendAndReceive,
                                                                 ZIVMediaDirection::sendAndReceive)));
  const auto calls = harness.phone->currentCalls();
  ASSERT_EQ(calls.size(), 2u);
  // The incoming call is second in currentCalls; the callId check confirms the index.
  const auto& live = calls[1];
  ASSERT_EQ(live->callId(), "CL-live");
  ASSERT_EQ(live->status(), ZIVClientCallStatus::alerting);
  harness.log->clear();
  // The count is taken after the incoming call rang, so only the two hand-overs below are counted.
  const auto requestsBefore = scene->geometryRequests().size();

  harness.phone->setPreviewView(platform::View::make("preview"));
  harness.settle();
  harness.phone->setRemoteView(platform::View::make("remote"));
  harness.settle();
  // Only the live call gets the views: one attach each, none for the ended call.
  EXPECT_EQ(harness.events("media.attach"), (Strings{"media.attachLocalView preview", "media.attachRemoteView remote"}));
  EXPECT_EQ(live->remoteView()->name(), "remote");
  EXPECT_EQ(ending.call->remoteView(), nullptr);
  // Each of the two hand-overs asked the scene for one geometry update, for all orientations.
  EXPECT_EQ(scene->geometryRequests().size(), requestsBefore + 2);
  EXPECT_EQ(scene->geometryRequests().back().interfaceOrientations, platform::kInterfaceOrientationMaskAll);

  // Completing the held ended event lets the ended call finish before the harness is torn down.
  ending.delegate->complete();
  harness.settle();
  // The application object is shared across the process, so the scene list is emptied for later
  // tests.
  platform::Application::shared().setConnectedScenes({});
}

}  // namespace
}  // namespace KorveliOS
