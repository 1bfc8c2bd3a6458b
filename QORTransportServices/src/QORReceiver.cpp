/*
 * Runs the direct-client mode. A mutex-guarded, process-wide map ties each transport client's
 * identity to its network-level client. A QORReceiver observes that client's publishers and queues
 * every change as a frame under its mutex. A single forward task, started by startForwarding and
 * ended when the queue is empty, hands the frames one by one to the delegate. The pace installed
 * in make makes the client's receive loop wait in waitForRoom while the queue is full; forward and
 * the destructor wake those waits.
 */
#include "QORReceiver.h"

#include <algorithm>
#include <map>
#include <optional>

#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

#include <platform/Error.h>

#include <QORTransportServices/QORTransportServices.h>
#include <platform/Task.h>

namespace QORTransportServices::detail {

namespace directClients {
namespace {
struct Table {
  std::mutex mutex;
  std::map<const void*, std::shared_ptr<Brisoll::Brisoll>> clients;
};
Table& table() {
  static Table instance;
  return instance;
}
}  // namespace

// `previous` is declared before the lock, so the replaced client is released only after the mutex
// is unlocked.
void put(const void* owner, std::shared_ptr<Brisoll::Brisoll> client) {
  std::shared_ptr<Brisoll::Brisoll> previous;
  auto& t = table();
  std::lock_guard lock(t.mutex);
  auto& slot = t.clients[owner];
  previous = std::exchange(slot, std::move(client));
}

std::shared_ptr<Brisoll::Brisoll> find(const void* owner) {
  auto& t = table();
  std::lock_guard lock(t.mutex);
  const auto found = t.clients.find(owner);
  return found == t.clients.end() ? nullptr : found->second;
}

void remove(const void* owner) {
  // As in put, the removed client is released after the lock is gone. An unknown owner is ignored.
  std::shared_ptr<Brisoll::Brisoll> removed;
  auto& t = table();
  std::lock_guard lock(t.mutex);
  const auto found = t.clients.find(owner);
  if (found == t.clients.end()) return;
  removed = std::move(found->second);
  t.clients.erase(found);
}

std::size_t count() {
  auto& t = table();
  std::lock_guard lock(t.mutex);
  return t.clients.size();
}
}  // namespace directClients

std::shared_ptr<QORReceiver> QORReceiver::make(std::shared_ptr<Brisoll::BrisollReciever> receiver,
                                               std::shared_ptr<WebSocketDelegate> delegate,
                                               asio::any_io_executor executor, platform::Logger logger) {
  auto made = std::make_shared<QORReceiver>(Token{}, std::move(receiver), std::move(delegate), std::move(executor),
                                            std::move(logger));
  // observe needs weak_from_this, which works only once make_shared has given the object an owner,
  // so it cannot run in the constructor.
  made->observe();
  // The pace holds the receiver weakly: once it has gone, the client reads on.
  made->receiver_->setPace([weak = std::weak_ptr<QORReceiver>(made)] { return waitForRoom(weak); });
  return made;
}

QORReceiver::~QORReceiver() {
  std::lock_guard lock(mutex_);
  // Pace waits still pending are posted to complete, so the client's receive loop does not stay
  // parked after the receiver is gone.
  wakeWaiters();
}

namespace {
// Text and binary payload sizes add up. A connection event adds no bytes but still counts as a
// frame.
std::size_t payloadSize(const SocketFrameType& frame) { return frame.string().size() + frame.bytes().size(); }
}  // namespace

bool QORReceiver::full() const {
  // Either bound alone makes the queue full. It stays full until forward takes frames out.
  return deque_.size() >= QORTransportServices::directQueueFrames ||
         queuedBytes_ >= QORTransportServices::directQueueBytes;
}

void QORReceiver::wakeWaiters() {
  auto waiters = std::move(roomWaiters_);
  roomWaiters_.clear();
  for (auto& wake : waiters) wake();
}

std::size_t QORReceiver::mostQueuedFrames() const {
  std::lock_guard lock(mutex_);
  return mostFrames_;
}

std::size_t QORReceiver::mostQueuedBytes() const {
  std::lock_guard lock(mutex_);
  return mostBytes_;
}

asio::awaitable<void> QORReceiver::waitForRoom(std::weak_ptr<QORReceiver> weak) {
  // The initiation holds a plain pointer (this frame keeps `weak`): g++ 12 can destroy
  // temporaries of a co_await operand twice, so none of them may own anything. The receiver
  // is not held while the wait lasts.
  const std::weak_ptr<QORReceiver>* receiver = &weak;
  co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
      [receiver](auto handler) {
        auto shared = std::make_shared<decltype(handler)>(std::move(handler));
        auto wake = [shared] {
          auto executor = asio::get_associated_executor(*shared);
          asio::post(executor, [shared] { (*shared)(); });
        };
        // The check and the registration happen under one lock, so a frame taken out meanwhile
        // cannot wake the list before this waiter is on it.
        if (auto self = receiver->lock()) {
          std::lock_guard lock(self->mutex_);
          if (self->full()) {
            self->roomWaiters_.push_back(std::move(wake));
            return;
          }
        }
        // When there is room, or the receiver is gone, the wait completes at once, but through a
        // post, so it never resumes inside its own initiation.
        wake();
      },
      asio::use_awaitable);
}

QORReceiver::QORReceiver(Token, std::shared_ptr<Brisoll::BrisollReciever> receiver,
                         std::shared_ptr<WebSocketDelegate> delegate, asio::any_io_executor executor,
                         platform::Logger logger)
    : receiver_(std::move(receiver)),
      delegate_(std::move(delegate)),
      executor_(std::move(executor)),
      logger_(std::move(logger)) {}

void QORReceiver::observe() {
  // Each observation holds the receiver weakly and asks for nothing at registration: the state
  // at connect time reaches the delegate through the connection report.
  const std::weak_ptr<QORReceiver> weak = weak_from_this();
  textObservation_ = receiver_->textReceivedPublisher().observe([weak](const std::string&, const std::string& value) {
    if (auto self = weak.lock()) self->enqueue(SocketFrameType::text(value));
  });
  binaryObservation_ =
      receiver_->binaryReceivedPublisher().observe([weak](const platform::Data&, const platform::Data& value) {
        if (auto self = weak.lock()) self->enqueue(SocketFrameType::binary(Bytes(value.begin(), value.end())));
      });
  pongObservation_ =
      receiver_->pongReceivedPublisher().observe([weak](const platform::Data&, const platform::Data& value) {
        if (auto self = weak.lock()) self->enqueue(SocketFrameType::pong(Bytes(value.begin(), value.end())));
      });
  connectionObservation_ = receiver_->connectionStatusPublisher().observe([weak](const bool&, const bool& value) {
    if (auto self = weak.lock()) self->enqueue(SocketFrameType::connection(value));
  });
}

// enqueue never refuses a frame; the queue is bounded only because the pace stops the client from
// reading while it is full. The peaks feed mostQueuedFrames and mostQueuedBytes.
void QORReceiver::enqueue(SocketFrameType frame) {
  {
    std::lock_guard lock(mutex_);
    queuedBytes_ += payloadSize(frame);
    deque_.push_back(std::move(frame));
    mostFrames_ = std::max(mostFrames_, deque_.size());
    mostBytes_ = std::max(mostBytes_, queuedBytes_);
  }
  startForwarding();
}

void QORReceiver::startForwarding() {
  {
    std::lock_guard lock(mutex_);
    // forward clears `forwarding_` under this same mutex when the queue is empty, so a frame
    // enqueued after that always starts a new task and none is left waiting.
    if (forwarding_ || deque_.empty()) return;
    forwarding_ = true;
  }
  platform::startTask(executor_, forward(weak_from_this()), logger_, "Direct-client forwarding");
}

asio::awaitable<void> QORReceiver::forward(std::weak_ptr<QORReceiver> weak) {
  for (;;) {
    // A receiver released meanwhile hands nothing on.
    auto self = weak.lock();
    if (!self) co_return;
    std::optional<SocketFrameType> frame;
    {
      std::lock_guard lock(self->mutex_);
      if (self->deque_.empty()) {
        self->forwarding_ = false;
        co_return;
      }
      frame.emplace(std::move(self->deque_.front()));
      self->deque_.pop_front();
      self->queuedBytes_ -= payloadSize(*frame);
      // Taking one frame out can bring the queue back under both bounds. The paced receive loop is
      // woken then, not after the delegate has finished.
      if (!self->full()) self->wakeWaiters();
    }
    auto delegate = self->delegate_;
    auto logger = self->logger_;
    // The delegate and logger are copied first, so the receiver is not held while the delegate
    // awaits. If the receiver is released meanwhile, the next turn ends the task.
    self.reset();
    std::exception_ptr failure;
    try {
      auto received = delegate->socketReceived(std::move(*frame));
      co_await std::move(received);
    } catch (...) {
      failure = std::current_exception();
    }
    // A delegate that fails one event still hears the later ones.
    if (failure) logger.error(platform::describeError(failure));
  }
}

}  // namespace QORTransportServices::detail
