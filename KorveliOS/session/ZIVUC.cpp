/*
 * Builds the session object and runs its public operations as tasks on KorvelTransportActor's
 * executor. make wires a GatewayProtocolHandler, an OfferTypeMachine and an AED client together,
 * and registers Impl both as the handler's session delegate and as its own KorvelDelegate. It also
 * watches a websocket notification that updates the connection flag. The handler reports
 * registration, failures, lost connections and retries to Impl, which forwards them through
 * korvelDelegate_ to the matching didX method. Each didX method then hops to the actor and hands
 * the event to the application's delegate through deliverEvent. The phone is created lazily and at
 * most once, always on the actor.
 */
#include <KorveliOS/ZIVUC.h>

#include <exception>
#include <future>
#include <string_view>
#include <utility>

#include <asio/post.hpp>

#include <platform/Bundle.h>
#include <platform/Deliver.h>
#include <platform/Error.h>
#include <platform/LogText.h>
#include <platform/Task.h>
#include <platform/UserDefaults.h>

#include <KorveliOS/Constants.h>

#include "calls/ZIVClientPhoneImpl.h"
#include "runtime/Actors.h"
#include "runtime/DeliverEvent.h"
#include "runtime/Labels.h"
#include "runtime/OnTransportActor.h"
#include "session/ZIVClientAEDImpl.h"
#include "session/ZIVUCImpl.h"

namespace KorveliOS {

namespace {

// The name of the notification the session observes. Its bool under kConnectionStatus is copied
// into the connection flag.
constexpr const char* kWebSocketActive = "isWebSocketActive";
constexpr const char* kConnectionStatus = "connectionStatus";

platform::Logger sessionLogger() { return componentLogger("ZIVCU -"); }

// A null completion is ignored. A throwing completion is logged with the operation's name and not
// passed on.
void callCompletion(const std::function<void()>& completion, std::string_view what) {
  if (!completion) return;
  try {
    completion();
  } catch (...) {
    sessionLogger().error(std::string(what) + " completion ended with an error: " +
                          platform::loggable(platform::describeError(std::current_exception())));
  }
}

// --- The tasks of the public operations.

enum class Operation { startSession, stopSession, setNetworkReachable, acceptAnyCertificate };

// These names label the tasks and the completion error logs. The return after the switch covers
// values outside the listed enumerators.
std::string_view operationName(Operation operation) {
  switch (operation) {
    case Operation::startSession: return "startSession";
    case Operation::stopSession: return "stopSession";
    case Operation::setNetworkReachable: return "setNetworkReachable";
    case Operation::acceptAnyCertificate: return "acceptAnyCertificate";
  }
  return "operation";
}

// The flag is read only by setNetworkReachable and acceptAnyCertificate. The other two operations
// ignore it.
asio::awaitable<void> perform(std::shared_ptr<ZIVUC> uc, Operation operation, bool flag) {
  ZIVUC::Impl& impl = ZIVUC::Impl::of(*uc);
  if (operation == Operation::startSession) {
    co_await impl.startSession();
  } else if (operation == Operation::stopSession) {
    co_await impl.stopSession();
  } else if (operation == Operation::setNetworkReachable) {
    co_await impl.setNetworkReachable(flag);
  } else {
    co_await impl.acceptAnyCertificate(flag);
  }
}

// A form without a completion: does nothing once the application has released the session.
asio::awaitable<void> performWeakly(std::weak_ptr<ZIVUC> weakSession, Operation operation, bool flag) {
  std::shared_ptr<ZIVUC> uc = weakSession.lock();
  if (!uc) co_return;
  // The session is held strongly only from here on, after the lock has succeeded when the task
  // runs.
  co_await perform(std::move(uc), operation, flag);
}

asio::awaitable<void> performThenComplete(std::shared_ptr<ZIVUC> uc, Operation operation, bool flag,
                                          ZIVUC::Completion completion) {
  co_await perform(std::move(uc), operation, flag);
  // The completion runs after perform returns normally. If perform throws, the completion is
  // skipped.
  callCompletion(completion, operationName(operation));
}

// The flag defaults to false for the operations that take none.
void startWeakly(const std::shared_ptr<ZIVUC>& uc, Operation operation, bool flag = false) {
  platform::startTask(KorvelTransportActor::shared().executor(),
                      performWeakly(std::weak_ptr<ZIVUC>(uc), operation, flag), sessionLogger(),
                      std::string(operationName(operation)));
}

void startWithCompletion(std::shared_ptr<ZIVUC> uc, Operation operation, bool flag, ZIVUC::Completion completion) {
  platform::startTask(KorvelTransportActor::shared().executor(),
                      performThenComplete(std::move(uc), operation, flag, std::move(completion)), sessionLogger(),
                      std::string(operationName(operation)));
}

asio::awaitable<void> makeThenComplete(std::string configuration, std::vector<std::string> stunServers,
                                       std::shared_ptr<ZIVUCDelegate> delegate, ZIVUCOptions options,
                                       ZIVUC::FactoryCompletion completion) {
  // The session is made on the actor. With no completion, the new session is handed to no one.
  std::shared_ptr<ZIVUC> uc = ZIVUC::Impl::make(std::move(configuration), std::move(stunServers), std::move(delegate),
                                                options);
  if (!completion) co_return;
  try {
    completion(std::move(uc));
  } catch (...) {
    sessionLogger().error("The session factory's completion ended with an error: " +
                          platform::loggable(platform::describeError(std::current_exception())));
  }
}

void startFactory(std::string configuration, std::vector<std::string> stunServers,
                  std::shared_ptr<ZIVUCDelegate> delegate, ZIVUCOptions options, ZIVUC::FactoryCompletion completion) {
  platform::startTask(KorvelTransportActor::shared().executor(),
                      makeThenComplete(std::move(configuration), std::move(stunServers), std::move(delegate), options,
                                       std::move(completion)),
                      sessionLogger(), "Making a session");
}

}  // namespace

// --- ZIVUC::Impl: making a session.

std::shared_ptr<ZIVUC> ZIVUC::Impl::make(std::string configuration, std::vector<std::string> stunServers,
                                         std::shared_ptr<ZIVUCDelegate> delegate, ZIVUCOptions options,
                                         std::optional<GatewayProtocolHandler::TransportFactory> makeTransport) {
  // The configuration is the gateway's URL, used unchanged.
  auto offerTypeMachine = std::make_shared<OfferTypeMachine>();
  // A given transport factory is passed on to the handler. Without one, the handler is created
  // with its default.
  auto handler = makeTransport ? GatewayProtocolHandler::create(std::move(configuration), offerTypeMachine, *makeTransport)
                               : GatewayProtocolHandler::create(std::move(configuration), offerTypeMachine);
  auto aed = ZIVClientAED::Impl::make(handler);

  // Impl needs a reference to its owner, so the ZIVUC exists before its Impl is attached.
  std::shared_ptr<ZIVUC> uc(new ZIVUC());
  uc->impl_ = std::make_unique<Impl>(*uc, std::move(offerTypeMachine), handler, aed, std::move(stunServers));
  Impl& impl = *uc->impl_;
  impl.logger_.info("ZIVClientSDK version: " + std::string(Constants::SDK_VERSION_NUMBER));
  // Option settings are written before any delegate is connected or a session is started.
  impl.processUCOptions(options);
  // Aliasing constructor: the pointer shares ownership with uc but points at impl. The weak
  // korvelDelegate_ therefore expires exactly when the session does.
  impl.korvelDelegate_ = std::shared_ptr<KorvelDelegate>(uc, &impl);
  if (auto korvelDelegate = impl.korvelDelegate_.lock()) korvelDelegate->setDelegate(std::move(delegate));
  // The handler's session delegate is Impl, reached through a pointer that shares uc's ownership
  // in the same way.
  handler->setSessionDelegate(std::shared_ptr<GatewayProtocolHandlerSessionDelegate>(uc, &impl));
  handler->setAedDelegate(ZIVClientAED::Impl::asAedDelegate(aed));
  // Cookies start off. startSession reads this value each time it runs.
  impl.setUseCookies(false);
  // The observer captures only the shared atomic, not this. A notification that arrives after Impl
  // is gone still writes to live memory.
  std::shared_ptr<std::atomic<bool>> connection = impl.connection_;
  impl.webSocketActiveObservation_ = platform::NotificationCenter::defaultCenter().addObserver(
      kWebSocketActive, [connection](const platform::Notification& notification) {
        // A notification without a bool under kConnectionStatus leaves the flag unchanged.
        if (const auto status = notification.boolValue(kConnectionStatus)) {
          connection->store(*status, std::memory_order_release);
        }
      });
  return uc;
}

ZIVUC::Impl::Impl(ZIVUC& owner, std::shared_ptr<OfferTypeMachine> offerTypeMachine,
                  std::shared_ptr<GatewayProtocolHandler> protocolHandler, std::shared_ptr<ZIVClientAED> aed,
                  std::vector<std::string> stunServers)
    : owner_(owner),
      logger_(sessionLogger()),
      offerTypeMachine_(std::move(offerTypeMachine)),
      protocolHandler_(std::move(protocolHandler)),
      stunServers_(std::move(stunServers)),
      aed_(std::move(aed)) {}

// Resetting the observation ends the observer before the rest of Impl is destroyed.
ZIVUC::Impl::~Impl() { webSocketActiveObservation_.reset(); }

// Both keys are written on every call, with false when the option is absent. A true stored by an
// earlier session is therefore overwritten. Each key is the bundle identifier plus a suffix.
void ZIVUC::Impl::processUCOptions(ZIVUCOptions options) {
  platform::UserDefaults& defaults = platform::UserDefaults::standard();
  const std::string bundle = platform::Bundle::main().bundleIdentifier();
  const bool softwareEchoCancellation = options.contains(ZIVUCOptions::useSoftwareEchoCancellation());
  if (softwareEchoCancellation) {
    logger_.info("ZIVUCOptions: ZIVUCOptionUseSoftwareEchoCancellation was specified true");
  }
  defaults.setBool(bundle + ".use_software_ec", softwareEchoCancellation);
  const bool noVoiceProcessing = options.contains(ZIVUCOptions::noVoiceProcessing());
  if (noVoiceProcessing) logger_.info("ZIVUCOptions: ZIVUCOptionNoVoiceProcessing was specified true");
  defaults.setBool(bundle + ".no_voice_processing", noVoiceProcessing);
}

// --- ZIVUC::Impl: properties.

std::shared_ptr<ZIVClientAED> ZIVUC::Impl::aed() const {
  std::lock_guard lock(mutex_);
  return aed_;
}

void ZIVUC::Impl::setAed(std::shared_ptr<ZIVClientAED> aed) {
  std::lock_guard lock(mutex_);
  aed_ = std::move(aed);
}

bool ZIVUC::Impl::useCookies() const {
  std::lock_guard lock(mutex_);
  return useCookies_;
}

void ZIVUC::Impl::setUseCookies(bool useCookies) {
  std::lock_guard lock(mutex_);
  useCookies_ = useCookies;
}

std::shared_ptr<ZIVUCDelegate> ZIVUC::Impl::delegate() const {
  std::lock_guard lock(mutex_);
  return delegate_.lock();
}

void ZIVUC::Impl::setDelegate(std::shared_ptr<ZIVUCDelegate> delegate) {
  std::lock_guard lock(mutex_);
  delegate_ = delegate;
}

std::shared_ptr<ZIVClientPhone> ZIVUC::Impl::phone() {
  {
    std::lock_guard lock(mutex_);
    // Fast path: once a phone exists, it is returned under the lock without touching the actor.
    if (phone_) return phone_;
  }
  // On the actor itself the phone is created directly. Posting and waiting there could not finish,
  // because the posted job needs the very actor the caller would block.
  if (isOnTransportActor()) {
    createPhone();
  } else {
    // The phone becomes the handler's communication delegate, which is read on the actor only:
    // it is made there, while this (application) thread waits.
    std::promise<void> made;
    std::future<void> done = made.get_future();
    // keepAlive keeps the session alive until the posted job has run. The reference to made stays
    // valid because done.get() waits for it to be set.
    std::shared_ptr<ZIVUC> keepAlive = owner();
    asio::post(KorvelTransportActor::shared().executor(), [this, keepAlive, &made] {
      try {
        createPhone();
        made.set_value();
      } catch (...) {
        made.set_exception(std::current_exception());
      }
    });
    // This blocks the application thread. It rethrows, on this thread, any exception from
    // createPhone.
    done.get();
  }
  // The phone is read again under the lock, because setPhone may have changed it in the meantime.
  std::lock_guard lock(mutex_);
  return phone_;
}

// createdPhone_ allows only one phone per session. The phone goes through storePhone_ and the
// first stored entry moves into phone_. After setPhone clears phone_, no new phone is made and
// phone() returns null.
void ZIVUC::Impl::createPhone() {
  std::lock_guard lock(mutex_);
  if (phone_) return;
  if (!createdPhone_) {
    std::shared_ptr<ZIVClientPhone> phone = ZIVClientPhone::Impl::make(protocolHandler_, stunServers_, offerTypeMachine_);
    protocolHandler_->setCommunicationDelegate(ZIVClientPhone::Impl::asCommunicationDelegate(phone));
    // This passes the version that registrationSucceeded stored, so a phone made after
    // registration starts with it.
    ZIVClientPhone::Impl::of(*phone).setSwiftVersion(swiftVersion());
    storePhone_.push_back(std::move(phone));
    createdPhone_ = true;
  }
  if (!storePhone_.empty()) {
    phone_ = std::move(storePhone_.front());
    storePhone_.erase(storePhone_.begin());
  }
}

void ZIVUC::Impl::setPhone(std::shared_ptr<ZIVClientPhone> phone) {
  std::lock_guard lock(mutex_);
  phone_ = std::move(phone);
}

// --- ZIVUC::Impl: the bodies of the public operations.

asio::awaitable<void> ZIVUC::Impl::startSession() {
  // Each operation body that starts with this check re-runs itself on the actor when called from
  // elsewhere.
  if (!isOnTransportActor()) co_return co_await onTransportActor(startSession());
  const bool cookies = useCookies();
  protocolHandler_->setCookies(cookies);
  std::shared_ptr<GatewayMessageTransport> transport = protocolHandler_->transport();
  // Without a transport nothing is opened, and the operation still ends normally.
  if (!transport) co_return;  // stopped, or the connection was lost after registration
  std::string url = protocolHandler_->urlString();
  std::exception_ptr failure;
  try {
    co_await transport->open(std::move(url), cookies);
  } catch (...) {
    failure = std::current_exception();
  }
  // An open failure is only logged. startSessionAsync's completion therefore still runs after a
  // failed open.
  if (failure) logger_.error(platform::loggable(platform::describeError(failure)));
}

asio::awaitable<void> ZIVUC::Impl::stopSession() {
  if (!isOnTransportActor()) co_return co_await onTransportActor(stopSession());
  // A local copy of the handler is held across the await. The transport is dropped only after
  // unregister finishes, and if unregister throws it is not dropped.
  std::shared_ptr<GatewayProtocolHandler> handler = protocolHandler_;
  co_await handler->unregister();
  handler->dropTransport();
}

asio::awaitable<void> ZIVUC::Impl::setNetworkReachable(bool reachable) {
  if (!isOnTransportActor()) co_return co_await onTransportActor(setNetworkReachable(reachable));
  std::shared_ptr<GatewayMessageTransport> transport = protocolHandler_->transport();
  if (!transport) co_return;
  co_await transport->setNetworkReachable(reachable);
}

asio::awaitable<void> ZIVUC::Impl::acceptAnyCertificate(bool accept) {
  if (!isOnTransportActor()) co_return co_await onTransportActor(acceptAnyCertificate(accept));
  std::shared_ptr<GatewayMessageTransport> transport = protocolHandler_->transport();
  if (transport) transport->acceptAnyCertificate(accept);
}

// --- ZIVUC::Impl: what the protocol handler tells the session.

asio::awaitable<void> ZIVUC::Impl::registrationSucceeded(std::int64_t version) {
  // Order: store the version, update the phone, tell the application, then send capabilities.
  // this->phone() creates the phone if none exists yet.
  if (!isOnTransportActor()) co_return co_await onTransportActor(registrationSucceeded(version));
  std::shared_ptr<ZIVUC> session = owner();
  logger_.info("Registration succeeded - server version is " + std::to_string(version));
  swiftVersion_.store(version, std::memory_order_release);
  if (std::shared_ptr<ZIVClientPhone> phone = this->phone()) ZIVClientPhone::Impl::of(*phone).setSwiftVersion(version);
  std::shared_ptr<KorvelDelegate> korvelDelegate = korvelDelegate_.lock();
  // owner() can yield null once the application has released the session, and then the application
  // is not told.
  if (korvelDelegate && session) co_await korvelDelegate->didStartSession(std::move(session));
  std::shared_ptr<GatewayProtocolHandler> handler = protocolHandler_;
  co_await handler->sendCapabilities();
}

asio::awaitable<void> ZIVUC::Impl::sessionTerminated() {
  if (!isOnTransportActor()) co_return co_await onTransportActor(sessionTerminated());
  // phone() creates a phone if there is none. The early return happens only when creation left
  // phone_ null.
  std::shared_ptr<ZIVClientPhone> phone = this->phone();
  if (!phone) co_return;
  const std::vector<std::shared_ptr<ZIVClientCall>> calls = phone->currentCalls();
  // Logs the same line once for each current call.
  for (std::size_t index = 0; index < calls.size(); ++index) logger_.info("We are terminating the Sesssion");
  // Each call ends in its own task, not awaited; what a call's task awaits of the application is
  // cancelled first.
  ZIVClientPhone::Impl::of(*phone).endAllCalls();
  // Calls are checked again right away, so this reports only calls that ended synchronously.
  if (phone->currentCalls().empty()) logger_.info("Successfully terminated the calls");
}

asio::awaitable<void> ZIVUC::Impl::sessionFailedToStart() {
  // The methods from here on do not hop to the actor themselves. The didX methods they call
  // through korvelDelegate_ do.
  std::shared_ptr<ZIVUC> session = owner();
  std::shared_ptr<KorvelDelegate> korvelDelegate = korvelDelegate_.lock();
  if (korvelDelegate && session) co_await korvelDelegate->didFailToStartSession(std::move(session));
}

asio::awaitable<void> ZIVUC::Impl::sessionLostConnection() {
  std::shared_ptr<ZIVUC> session = owner();
  std::shared_ptr<KorvelDelegate> korvelDelegate = korvelDelegate_.lock();
  if (korvelDelegate && session) co_await korvelDelegate->didLoseConnection(std::move(session));
}

asio::awaitable<void> ZIVUC::Impl::sessionReceivedSystemFailure() {
  std::shared_ptr<ZIVUC> session = owner();
  std::shared_ptr<KorvelDelegate> korvelDelegate = korvelDelegate_.lock();
  if (korvelDelegate && session) co_await korvelDelegate->didReceiveSystemFailure(std::move(session));
}

asio::awaitable<void> ZIVUC::Impl::willRetryConnection(std::int64_t number, double delay) {
  std::shared_ptr<ZIVUC> session = owner();
  std::shared_ptr<KorvelDelegate> korvelDelegate = korvelDelegate_.lock();
  // The retry number and the delay are forwarded to the KorvelDelegate method named uc.
  if (korvelDelegate && session) co_await korvelDelegate->uc(std::move(session), number, delay);
}

asio::awaitable<void> ZIVUC::Impl::didReestablishConnection() {
  std::shared_ptr<ZIVUC> session = owner();
  std::shared_ptr<KorvelDelegate> korvelDelegate = korvelDelegate_.lock();
  if (korvelDelegate && session) co_await korvelDelegate->didReestablishConnection(std::move(session));
}

// --- ZIVUC::Impl as its own KorvelDelegate: delivering each event to the application.

asio::awaitable<void> ZIVUC::Impl::didStartSession(std::shared_ptr<ZIVUC> session) {
  if (!isOnTransportActor()) co_return co_await onTransportActor(didStartSession(std::move(session)));
  // The delegate is read under the mutex and may be null once the application has released it.
  std::shared_ptr<ZIVUCDelegate> delegate = this->delegate();
  if (!delegate) co_return;
  // The callback is offered in both a synchronous and an asynchronous form, and deliverEvent
  // decides which to call. Capturing by reference is valid because deliverEvent is awaited within
  // this frame.
  auto sync = [&] { return delegate->ucDidStartSession(session); };
  auto async = [&](platform::Completion completion) {
    return delegate->ucDidStartSessionAsync(session, std::move(completion));
  };
  co_await deliverEvent(logger_, "ucDidStartSession", sync, async);
}

asio::awaitable<void> ZIVUC::Impl::didFailToStartSession(std::shared_ptr<ZIVUC> session) {
  if (!isOnTransportActor()) co_return co_await onTransportActor(didFailToStartSession(std::move(session)));
  std::shared_ptr<ZIVUCDelegate> delegate = this->delegate();
  if (!delegate) co_return;
  auto sync = [&] { return delegate->ucDidFailToStartSession(session); };
  auto async = [&](platform::Completion completion) {
    return delegate->ucDidFailToStartSessionAsync(session, std::move(completion));
  };
  co_await deliverEvent(logger_, "ucDidFailToStartSession", sync, async);
}

asio::awaitable<void> ZIVUC::Impl::didReceiveSystemFailure(std::shared_ptr<ZIVUC> session) {
  if (!isOnTransportActor()) co_return co_await onTransportActor(didReceiveSystemFailure(std::move(session)));
  std::shared_ptr<ZIVUCDelegate> delegate = this->delegate();
  if (!delegate) co_return;
  auto sync = [&] { return delegate->ucDidReceiveSystemFailure(session); };
  auto async = [&](platform::Completion completion) {
    return delegate->ucDidReceiveSystemFailureAsync(session, std::move(completion));
  };
  co_await deliverEvent(logger_, "ucDidReceiveSystemFailure", sync, async);
}

asio::awaitable<void> ZIVUC::Impl::didLoseConnection(std::shared_ptr<ZIVUC> session) {
  if (!isOnTransportActor()) co_return co_await onTransportActor(didLoseConnection(std::move(session)));
  std::shared_ptr<ZIVUCDelegate> delegate = this->delegate();
  if (!delegate) co_return;
  auto sync = [&] { return delegate->ucDidLoseConnection(session); };
  auto async = [&](platform::Completion completion) {
    return delegate->ucDidLoseConnectionAsync(session, std::move(completion));
  };
  co_await deliverEvent(logger_, "ucDidLoseConnection", sync, async);
}

// willRetryConnection is the retry number and in is the delay. Both are passed unchanged to the
// application.
asio::awaitable<void> ZIVUC::Impl::uc(std::shared_ptr<ZIVUC> session, std::int64_t willRetryConnection, double in) {
  if (!isOnTransportActor()) co_return co_await onTransportActor(uc(std::move(session), willRetryConnection, in));
  std::shared_ptr<ZIVUCDelegate> delegate = this->delegate();
  if (!delegate) co_return;
  auto sync = [&] { return delegate->ucWillRetryConnectionNumberIn(session, willRetryConnection, in); };
  auto async = [&](platform::Completion completion) {
    return delegate->ucWillRetryConnectionNumberInAsync(session, willRetryConnection, in, std::move(completion));
  };
  co_await deliverEvent(logger_, "ucWillRetryConnectionNumberIn", sync, async);
}

asio::awaitable<void> ZIVUC::Impl::didReestablishConnection(std::shared_ptr<ZIVUC> session) {
  if (!isOnTransportActor()) co_return co_await onTransportActor(didReestablishConnection(std::move(session)));
  std::shared_ptr<ZIVUCDelegate> delegate = this->delegate();
  if (!delegate) co_return;
  auto sync = [&] { return delegate->ucDidReestablishConnection(session); };
  auto async = [&](platform::Completion completion) {
    return delegate->ucDidReestablishConnectionAsync(session, std::move(completion));
  };
  co_await deliverEvent(logger_, "ucDidReestablishConnection", sync, async);
}

// --- ZIVUC

ZIVUC::ZIVUC() = default;
ZIVUC::~ZIVUC() = default;

std::shared_ptr<ZIVUC> ZIVUC::uc(std::string configuration, std::shared_ptr<ZIVUCDelegate> delegate) {
  // This synchronous factory builds the session on the caller's thread, with no STUN servers and
  // no options.
  return Impl::make(std::move(configuration), {}, std::move(delegate), ZIVUCOptions::none());
}

void ZIVUC::ucAsync(std::string configuration, std::shared_ptr<ZIVUCDelegate> delegate, FactoryCompletion completion) {
  // Each ucAsync overload fills in the missing arguments with empty STUN servers or no options,
  // then builds on the actor.
  startFactory(std::move(configuration), {}, std::move(delegate), ZIVUCOptions::none(), std::move(completion));
}

void ZIVUC::ucAsync(std::string configuration, std::vector<std::string> stunServers,
                    std::shared_ptr<ZIVUCDelegate> delegate, FactoryCompletion completion) {
  startFactory(std::move(configuration), std::move(stunServers), std::move(delegate), ZIVUCOptions::none(),
               std::move(completion));
}

void ZIVUC::ucAsync(std::string configuration, std::vector<std::string> stunServers,
                    std::shared_ptr<ZIVUCDelegate> delegate, ZIVUCOptions options, FactoryCompletion completion) {
  startFactory(std::move(configuration), std::move(stunServers), std::move(delegate), options, std::move(completion));
}

// The level is ignored. Calling this only bootstraps standard-output logging.
void ZIVUC::logToFile(LoggingLevel /*level*/) { platform::LoggingSystem::bootstrapStandardOutput(); }

void ZIVUC::startSession() { startWeakly(shared_from_this(), Operation::startSession); }

void ZIVUC::startSessionAsync(Completion completion) {
  startWithCompletion(shared_from_this(), Operation::startSession, false, std::move(completion));
}

void ZIVUC::stopSession() { startWeakly(shared_from_this(), Operation::stopSession); }

void ZIVUC::stopSessionAsync(Completion completion) {
  startWithCompletion(shared_from_this(), Operation::stopSession, false, std::move(completion));
}

void ZIVUC::setNetworkReachable(bool reachable) {
  startWeakly(shared_from_this(), Operation::setNetworkReachable, reachable);
}

void ZIVUC::setNetworkReachableAsync(bool reachable, Completion completion) {
  startWithCompletion(shared_from_this(), Operation::setNetworkReachable, reachable, std::move(completion));
}

// Unlike the other plain forms, this task holds the session strongly and has no completion.
void ZIVUC::acceptAnyCertificate(bool accept) {
  // Holds the session until the setting has reached the transport.
  platform::startTask(KorvelTransportActor::shared().executor(),
                      perform(shared_from_this(), Operation::acceptAnyCertificate, accept), sessionLogger(),
                      "acceptAnyCertificate");
}

std::shared_ptr<ZIVUCDelegate> ZIVUC::delegate() const { return impl_->delegate(); }
void ZIVUC::setDelegate(std::shared_ptr<ZIVUCDelegate> delegate) { impl_->setDelegate(std::move(delegate)); }
std::shared_ptr<ZIVClientAED> ZIVUC::aed() const { return impl_->aed(); }
void ZIVUC::setAed(std::shared_ptr<ZIVClientAED> aed) { impl_->setAed(std::move(aed)); }
bool ZIVUC::useCookies() const { return impl_->useCookies(); }
void ZIVUC::setUseCookies(bool useCookies) { impl_->setUseCookies(useCookies); }
// Returns the flag that the websocket notification observer updates.
bool ZIVUC::connection() const { return impl_->connection(); }
void ZIVUC::setConnection(bool connection) { impl_->setConnection(connection); }
std::shared_ptr<ZIVClientPhone> ZIVUC::phone() { return impl_->phone(); }
void ZIVUC::setPhone(std::shared_ptr<ZIVClientPhone> phone) { impl_->setPhone(std::move(phone)); }

}  // namespace KorveliOS
