// Direct-client mode: the process-wide table of the network-level clients that transport clients
// connected with connect(pure: true) run over, and the receiver that turns what such a client
// publishes into events of the transport client's delegate.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <vector>
#include <memory>
#include <mutex>

#include <asio/any_io_executor.hpp>

#include <platform/Logger.h>
#include <platform/Published.h>

#include <Brisoll/Brisoll.h>

#include <QORTransportServices/WebSocketDelegate.h>

namespace QORTransportServices::detail {

// `directClients`: from a transport client's identity to its network-level client. Safe from
// any thread.
namespace directClients {
// Registers `client`, replacing (and releasing) an earlier one.
void put(const void* owner, std::shared_ptr<Brisoll::Brisoll> client);
std::shared_ptr<Brisoll::Brisoll> find(const void* owner);
void remove(const void* owner);
std::size_t count();
}  // namespace directClients

// Watches a network-level client's received text, binary data, pongs and connection status and
// hands each change to the delegate as one event, in the order of the changes: one forwarding
// task at a time takes the waiting events one after another, so none is lost or overtaken.
// While more events wait than QORTransportServices' direct-mode bounds allow, the client's
// receive loop waits (its pace) and its connection stops reading.
class QORReceiver : public std::enable_shared_from_this<QORReceiver> {
  struct Token {};

 public:
  // Events are handed on from `executor`.
  static std::shared_ptr<QORReceiver> make(std::shared_ptr<Brisoll::BrisollReciever> receiver,
                                           std::shared_ptr<WebSocketDelegate> delegate,
                                           asio::any_io_executor executor, platform::Logger logger);

  QORReceiver(Token, std::shared_ptr<Brisoll::BrisollReciever> receiver, std::shared_ptr<WebSocketDelegate> delegate,
              asio::any_io_executor executor, platform::Logger logger);
  QORReceiver(const QORReceiver&) = delete;
  QORReceiver& operator=(const QORReceiver&) = delete;

  ~QORReceiver();

  const std::shared_ptr<Brisoll::BrisollReciever>& receiver() const noexcept { return receiver_; }

  // The most events and payload bytes that have waited for the delegate at once (tests).
  std::size_t mostQueuedFrames() const;
  std::size_t mostQueuedBytes() const;

 private:
  void observe();
  void enqueue(SocketFrameType frame);
  // Starts the forwarding task unless one runs.
  void startForwarding();
  static asio::awaitable<void> forward(std::weak_ptr<QORReceiver> weak);
  // Completes once the waiting events are within the bounds, or the receiver has gone.
  static asio::awaitable<void> waitForRoom(std::weak_ptr<QORReceiver> weak);
  bool full() const;  // under mutex_
  void wakeWaiters();  // under mutex_

  std::shared_ptr<Brisoll::BrisollReciever> receiver_;
  std::shared_ptr<WebSocketDelegate> delegate_;
  asio::any_io_executor executor_;
  platform::Logger logger_;
  platform::Subscription textObservation_;
  platform::Subscription binaryObservation_;
  platform::Subscription pongObservation_;
  platform::Subscription connectionObservation_;
  mutable std::mutex mutex_;
  std::deque<SocketFrameType> deque_;
  std::size_t queuedBytes_ = 0;
  std::size_t mostFrames_ = 0;
  std::size_t mostBytes_ = 0;
  std::vector<std::function<void()>> roomWaiters_;
  bool forwarding_ = false;
};

}  // namespace QORTransportServices::detail
