// The application's delegate of a phone.
//
// Every method is optional: it returns false when the application does not implement it (the
// default) and true when it does. Each event has a synchronous method and an ...Async method with
// a trailing completion; the kit calls the synchronous one when it is implemented, otherwise the
// asynchronous one and waits until the completion is called (once, from any thread), otherwise
// nothing. Methods are called on the kit's transport thread, never on the main thread. The phone
// holds its delegate weakly.
#pragma once

#include <memory>

#include <KorveliOS/ZIVVideoCapture.h>
#include <platform/CaptureDevice.h>
#include <platform/Completion.h>

namespace KorveliOS {

class ZIVClientCall;
class ZIVClientPhone;

class ZIVClientPhoneDelegate {
 public:
  virtual ~ZIVClientPhoneDelegate() = default;

  // A new incoming call.
  virtual bool phoneDidReceive(const std::shared_ptr<ZIVClientPhone>& /*phone*/,
                               const std::shared_ptr<ZIVClientCall>& /*call*/) {
    return false;
  }
  virtual bool phoneDidReceiveAsync(const std::shared_ptr<ZIVClientPhone>& /*phone*/,
                                    const std::shared_ptr<ZIVClientCall>& /*call*/,
                                    platform::Completion /*completion*/) {
    return false;
  }

  // The capture setting of the camera at `camera` changed while a call sends video.
  virtual bool phoneDidChangeSettingsForCamera(const std::shared_ptr<ZIVClientPhone>& /*phone*/,
                                               const ZIVVideoCaptureSetting& /*settings*/,
                                               platform::CaptureDevicePosition /*camera*/) {
    return false;
  }
  virtual bool phoneDidChangeSettingsForCameraAsync(const std::shared_ptr<ZIVClientPhone>& /*phone*/,
                                                    const ZIVVideoCaptureSetting& /*settings*/,
                                                    platform::CaptureDevicePosition /*camera*/,
                                                    platform::Completion /*completion*/) {
    return false;
  }
};

}  // namespace KorveliOS
