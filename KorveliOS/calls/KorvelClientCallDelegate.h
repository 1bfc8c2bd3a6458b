// The kit's internal call delegate, held weakly in a call's korvelDelegate: every call event
// passes through it. The call is its own once the application has set a delegate; the default
// implementations deliver each event to the application's delegate (the synchronous method when
// implemented, otherwise the asynchronous one, whose completion is awaited, otherwise nothing),
// on KorvelTransportActor. None throws.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include <KorveliOS/ZIVClientCallErrorCode.h>
#include <KorveliOS/ZIVClientCallProvisionalResponse.h>
#include <KorveliOS/ZIVClientCallStatus.h>

namespace KorveliOS {

class ZIVClientCall;

class KorvelClientCallDelegate {
 public:
  virtual ~KorvelClientCallDelegate() = default;

  virtual asio::awaitable<void> notifyMediaChangeRequest(std::shared_ptr<ZIVClientCall> call);
  virtual asio::awaitable<void> notifyStatusChange(std::shared_ptr<ZIVClientCall> call, ZIVClientCallStatus status);
  // Tells the application of the failure, then ends the call, whether or not the application's
  // delegate implements the event.
  virtual asio::awaitable<void> notifyCallFailure(std::shared_ptr<ZIVClientCall> call, ZIVClientCallErrorCode error);
  // A failed dial, with the gateway's text; the call is not ended here.
  virtual asio::awaitable<void> korvelCallDidReceiveDialFailureWithError(std::shared_ptr<ZIVClientCall> call,
                                                                         std::string phrase);
  virtual asio::awaitable<void> korvelCallDidReceiveSessionInterruption(std::shared_ptr<ZIVClientCall> call,
                                                                        std::string message);
  virtual asio::awaitable<void> notifyRecordingPermissionFailure(std::shared_ptr<ZIVClientCall> call,
                                                                 std::string message);
  virtual asio::awaitable<void> notifyRemoteDisplayNameChange(std::shared_ptr<ZIVClientCall> call, std::string name);
  virtual asio::awaitable<void> notifyDidAddLocalMediaStream(std::shared_ptr<ZIVClientCall> call);
  virtual asio::awaitable<void> notifyDidAddRemoteMediaStream(std::shared_ptr<ZIVClientCall> call);
  virtual asio::awaitable<void> notifyWillReceiveMediaChangeRequest(std::shared_ptr<ZIVClientCall> call);
  virtual asio::awaitable<void> notifyInboundQualityChange(std::shared_ptr<ZIVClientCall> call, std::int64_t quality);
  virtual asio::awaitable<void> notifyDidReceiveSSRCs(std::shared_ptr<ZIVClientCall> call,
                                                      std::vector<std::string> audio, std::vector<std::string> video);
  virtual asio::awaitable<void> notifyProvisionalResponse(std::shared_ptr<ZIVClientCall> call,
                                                          ZIVClientCallProvisionalResponse status, std::string reason);
};

}  // namespace KorveliOS
