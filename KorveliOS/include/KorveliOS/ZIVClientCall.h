// One voice or video call between the application and a remote party through the gateway. The
// application gets it from the phone (dialling, or the incoming-call event), sets its delegate
// and drives it; only the kit makes calls.
//
// Properties are read and written on the caller's thread; the kit writes them on its transport
// thread and guards them. Operations return at once and do their work in tasks of their own.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include <KorveliOS/ZIVClientCallDelegate.h>
#include <KorveliOS/ZIVClientCallStatus.h>
#include <KorveliOS/ZIVMediaDirection.h>
#include <KorveliOS/VirtualBackgroundMode.h>
#include <platform/CaptureSession.h>
#include <platform/Image.h>
#include <platform/View.h>

namespace KorveliOS {

class ZIVClientCall : public std::enable_shared_from_this<ZIVClientCall> {
 public:
  // The kit's side of the call; the application never sees it defined.
  class Impl;

  ZIVClientCall(const ZIVClientCall&) = delete;
  ZIVClientCall& operator=(const ZIVClientCall&) = delete;
  ~ZIVClientCall();

  // The call identifier used on the wire.
  std::string callId() const;
  void setCallId(std::string callId);
  // The remote party's address and display name.
  std::string remoteAddress() const;
  std::string remoteDisplayName() const;
  // The call's status; changed only by the kit, which tells the delegate.
  ZIVClientCallStatus status() const;
  // Whether the remote party sends audio, video (true until a remote description says otherwise).
  bool hasRemoteAudio() const;
  bool hasRemoteVideo() const;

  // The application's delegate, held weakly.
  std::shared_ptr<ZIVClientCallDelegate> delegate() const;
  void setDelegate(const std::shared_ptr<ZIVClientCallDelegate>& delegate);

  // The application's view for the remote video; a view (not none) is handed to the call's media.
  std::shared_ptr<platform::View> remoteView() const;
  void setRemoteView(std::shared_ptr<platform::View> view);

  // Ends the call: closes its media, tells the delegate ended and then setup, and sends "END"
  // while the phone holds the call. A call already ended, or not yet alerting and no longer held
  // by the phone, is left as it is. The work runs in a task of its own: endAsync's completion is
  // called once that task has started, not when the call has ended.
  void end();
  void endAsync(std::function<void()> completion);

  // Answers an incoming call with the given directions: the call moves on to preparing its
  // media, and its answer (or, when the gateway asked it for an offer, its offer) is made in a
  // task of its own. Returns at once. answerAsync calls `completion` once that task has started,
  // before the answer is made.
  void answer(ZIVMediaDirection audio, ZIVMediaDirection video);
  void answerAsync(ZIVMediaDirection audio, ZIVMediaDirection video, std::function<void()> completion);

  // Puts the established call on hold (every medium offered inactive), takes it off hold (the
  // call's directions offered again). Only a call in mediaPending or inCall is held or resumed;
  // one asked during an offer and answer exchange is held or resumed once the exchange ends (the
  // latest request wins).
  void hold();
  void resume();

  // Switches the local audio, video on or off. Before the call has media to switch, the video
  // switch is kept and applied when the call's media is prepared.
  void enableLocalAudio(bool enabled);
  void enableLocalVideo(bool enabled);

  // Sends the DTMF digits to the gateway (a text it refuses is not sent) and, with
  // `localPlayback`, plays their tones on this device (at most 1024 tones).
  void playDTMFCode(const std::string& code, bool localPlayback);

  // --- Views, camera session and virtual background. Each completion is called once, on a kit
  // thread, also when the call is gone by then (with none).

  // A new kit-made view showing the remote video; it becomes the call's remote buffer view.
  void remoteBufferViewAsync(std::function<void(std::shared_ptr<platform::View>)> completion);
  // A new kit-made view showing the local preview; a background fed before it exists is applied
  // to it once. None when the view has no renderer.
  void localBufferViewAsync(std::function<void(std::shared_ptr<platform::View>)> completion);
  // Detaches and drops the latest remote, local buffer view (the local one's background first).
  void removeBufferViewAsync(std::function<void()> completion);
  void removeLocalBufferViewAsync(std::function<void()> completion);
  // The capture session of the local buffer view, for the application to configure and start;
  // none without a local buffer view (or when its renderer does not appear within 5 s).
  void captureSessionAsync(std::function<void(std::shared_ptr<platform::CaptureSession>)> completion);
  // Gives the remote buffer view's renderer the picture-in-picture controller; nothing without a
  // remote buffer view.
  void setPipControllerAsync(std::shared_ptr<platform::PictureInPictureController> controller,
                             std::function<void()> completion);
  // Blurs the background behind the person in the local picture, or replaces it with `image`;
  // without a local buffer view the request waits for the next one.
  void feedBackgroundImageAsync(std::shared_ptr<platform::Image> image, VirtualBackgroundMode mode,
                                std::function<void()> completion);
  // Shows the local picture unchanged again.
  void removeBackgroundImageAsync(std::function<void()> completion);

 private:
  ZIVClientCall();

  std::unique_ptr<Impl> impl_;
};

}  // namespace KorveliOS
