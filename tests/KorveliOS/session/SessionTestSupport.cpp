/*
 * Implements the test doubles declared in the header: session and topic delegates that turn each
 * callback into one text line in a shared EventLog, a transport that forwards to a FakeTransport
 * and logs the two settings only a session gives, and a harness that builds a session over that
 * transport. Inbound text reaches the protocol handler through receive(), which runs each of the
 * three stages to completion on KorvelTransportActor. drainActor() and ActorBlocker both post jobs
 * to that actor's executor. The first waits until its job has run, and the second holds the actor
 * inside a job until released, so tests can order actor work against their own steps.
 */
#include "SessionTestSupport.h"

#include <future>
#include <stdexcept>
#include <utility>

#include <asio/post.hpp>

#include "runtime/Actors.h"
#include "session/ZIVTopicImpl.h"

namespace testsupport {

using KorveliOS::KorvelTransportActor;
using KorveliOS::ZIVTopic;
using KorveliOS::ZIVUC;

// --- RecordingSessionDelegate

void RecordingSessionDelegate::complete(bool twice) {
  // Swapping the list out under the lock and calling outside it lets a completion call back into
  // this delegate without deadlocking on mutex_. Completions queued while the loop runs stay in
  // completions_ for the next complete().
  std::vector<platform::Completion> completions;
  {
    std::lock_guard lock(mutex_);
    completions.swap(completions_);
  }
  for (const auto& completion : completions) {
    completion();
    // With `twice`, each completion runs a second time right after the first, so a test can check
    // how the caller copes with a repeated completion.
    if (twice) completion();
  }
}

std::size_t RecordingSessionDelegate::pendingCompletions() const {
  std::lock_guard lock(mutex_);
  return completions_.size();
}

bool RecordingSessionDelegate::sync(const std::shared_ptr<ZIVUC>& uc, const std::string& event) {
  // A delegate made for the other form returns false without logging or checking anything, and a
  // Form::neither delegate returns false from every callback.
  if (form_ != Form::sync) return false;
  // The flag is only ever set, never cleared, so a single call off the actor or with a null uc
  // marks the whole test.
  if (!KorvelTransportActor::shared().isCurrent() || !uc) calledOffActor_.store(true);
  // exchange clears the request, so only one call throws. The throw comes before logging, so that
  // call leaves no "uc." line. Asynchronous calls never look at this flag.
  if (throwNext_.exchange(false)) throw std::runtime_error("delegate failure");
  log_->add("uc." + event);
  return true;
}

bool RecordingSessionDelegate::async(const std::shared_ptr<ZIVUC>& uc, const std::string& event,
                                     platform::Completion completion) {
  if (form_ != Form::async) return false;
  if (!KorvelTransportActor::shared().isCurrent() || !uc) calledOffActor_.store(true);
  const auto space = event.find(' ');
  // "Async" goes after the method name and before any arguments. For example,
  // "ucWillRetryConnectionNumberIn 2 1.500000" logs "uc.ucWillRetryConnectionNumberInAsync 2
  // 1.500000", and an event without a space simply gets "Async" appended.
  log_->add("uc." + event.substr(0, space) + "Async" + (space == std::string::npos ? "" : event.substr(space)));
  // With autoComplete the completion runs inside the callback, before true is returned. Otherwise
  // it is kept under mutex_ until complete().
  if (autoComplete_) {
    completion();
  } else {
    std::lock_guard lock(mutex_);
    completions_.push_back(std::move(completion));
  }
  return true;
}

bool RecordingSessionDelegate::ucDidStartSession(const std::shared_ptr<ZIVUC>& uc) {
  return sync(uc, "ucDidStartSession");
}
bool RecordingSessionDelegate::ucDidStartSessionAsync(const std::shared_ptr<ZIVUC>& uc, platform::Completion completion) {
  return async(uc, "ucDidStartSession", std::move(completion));
}
bool RecordingSessionDelegate::ucDidFailToStartSession(const std::shared_ptr<ZIVUC>& uc) {
  return sync(uc, "ucDidFailToStartSession");
}
bool RecordingSessionDelegate::ucDidFailToStartSessionAsync(const std::shared_ptr<ZIVUC>& uc,
                                                            platform::Completion completion) {
  return async(uc, "ucDidFailToStartSession", std::move(completion));
}
bool RecordingSessionDelegate::ucDidReceiveSystemFailure(const std::shared_ptr<ZIVUC>& uc) {
  return sync(uc, "ucDidReceiveSystemFailure");
}
bool RecordingSessionDelegate::ucDidReceiveSystemFailureAsync(const std::shared_ptr<ZIVUC>& uc,
                                                              platform::Completion completion) {
  return async(uc, "ucDidReceiveSystemFailure", std::move(completion));
}
bool RecordingSessionDelegate::ucDidLoseConnection(const std::shared_ptr<ZIVUC>& uc) {
  return sync(uc, "ucDidLoseConnection");
}
bool RecordingSessionDelegate::ucDidLoseConnectionAsync(const std::shared_ptr<ZIVUC>& uc,
                                                        platform::Completion completion) {
  return async(uc, "ucDidLoseConnection", std::move(completion));
}
bool RecordingSessionDelegate::ucWillRetryConnectionNumberIn(const std::shared_ptr<ZIVUC>& uc, std::int64_t number,
                                                             double in) {
  // std::to_string prints a double with six decimals, so number 3 and in 2.5 log
  // "uc.ucWillRetryConnectionNumberIn 3 2.500000".
  return sync(uc, "ucWillRetryConnectionNumberIn " + std::to_string(number) + " " + std::to_string(in));
}
bool RecordingSessionDelegate::ucWillRetryConnectionNumberInAsync(const std::shared_ptr<ZIVUC>& uc,
                                                                  std::int64_t number, double in,
                                                                  platform::Completion completion) {
  return async(uc, "ucWillRetryConnectionNumberIn " + std::to_string(number) + " " + std::to_string(in),
               std::move(completion));
}
bool RecordingSessionDelegate::ucDidReestablishConnection(const std::shared_ptr<ZIVUC>& uc) {
  return sync(uc, "ucDidReestablishConnection");
}
bool RecordingSessionDelegate::ucDidReestablishConnectionAsync(const std::shared_ptr<ZIVUC>& uc,
                                                               platform::Completion completion) {
  return async(uc, "ucDidReestablishConnection", std::move(completion));
}

// --- RecordingTopicDelegate

void RecordingTopicDelegate::add(const std::shared_ptr<ZIVTopic>& topic, const std::string& event) {
  // Throws once, before anything is logged, so the failing call leaves no line.
  if (throwNext_.exchange(false)) throw std::runtime_error("topic delegate failure");
  // The topic name is inserted after the method name. Event "didSubmit colour teal 3" on topic
  // "room" logs "topic.didSubmit room colour teal 3", and "didDelete" (no space) logs
  // "topic.didDelete room". A null topic is logged as "<null>".
  log_->add("topic." + event.substr(0, event.find(' ')) + " " + (topic ? topic->name() : "<null>") +
            (event.find(' ') == std::string::npos ? "" : event.substr(event.find(' '))));
}

void RecordingTopicDelegate::topicDidConnectWithData(const std::shared_ptr<ZIVTopic>& topic,
                                                     std::shared_ptr<KorveliOS::AedData> data) {
  std::string pairs;
  // A null data or an empty optional from topicData() logs no pairs at all.
  const auto entries = data ? data->topicData() : std::nullopt;
  if (entries) {
    // Pairs appear in the order topicData gives them, each with a leading space, e.g.
    // "topic.didConnectWithData room a=1 b=2". A missing key or value prints as empty, e.g. "k=".
    for (const auto& entry : *entries) pairs += " " + entry->key().value_or("") + "=" + entry->value().value_or("");
  }
  add(topic, "didConnectWithData" + pairs);
}
void RecordingTopicDelegate::topicDidDeleteWithMessage(const std::shared_ptr<ZIVTopic>& topic,
                                                       const std::string& message) {
  add(topic, "didDeleteWithMessage " + message);
}
void RecordingTopicDelegate::topicDidSubmitWithKeyValueVersion(const std::shared_ptr<ZIVTopic>& topic,
                                                               const std::string& key, const std::string& value,
                                                               std::int64_t version) {
  add(topic, "didSubmit " + key + " " + value + " " + std::to_string(version));
}
void RecordingTopicDelegate::topicDidDeleteDataSuccessfullyWithKeyVersion(const std::shared_ptr<ZIVTopic>& topic,
                                                                          const std::string& key,
                                                                          std::int64_t version) {
  add(topic, "didDeleteData " + key + " " + std::to_string(version));
}
void RecordingTopicDelegate::topicDidSendMessageSuccessfullyWithMessage(const std::shared_ptr<ZIVTopic>& topic,
                                                                        const std::string& message) {
  add(topic, "didSendMessage " + message);
}
void RecordingTopicDelegate::topicDidNotConnectWithMessage(const std::shared_ptr<ZIVTopic>& topic,
                                                           const std::string& message) {
  add(topic, "didNotConnect " + message);
}
void RecordingTopicDelegate::topicDidNotDeleteWithMessage(const std::shared_ptr<ZIVTopic>& topic,
                                                          const std::string& message) {
  add(topic, "didNotDelete " + message);
}
void RecordingTopicDelegate::topicDidNotSubmitWithKeyValueMessage(const std::shared_ptr<ZIVTopic>& topic,
                                                                  const std::string& key, const std::string& value,
                                                                  const std::string& message) {
  add(topic, "didNotSubmit " + key + " " + value + " " + message);
}
void RecordingTopicDelegate::topicDidNotDeleteDataWithKeyMessage(const std::shared_ptr<ZIVTopic>& topic,
                                                                 const std::string& key, const std::string& message) {
  add(topic, "didNotDeleteData " + key + " " + message);
}
void RecordingTopicDelegate::topicDidNotSendMessageMessage(const std::shared_ptr<ZIVTopic>& topic,
                                                           const std::string& originalMessage,
                                                           const std::string& message) {
  add(topic, "didNotSendMessage " + originalMessage + " " + message);
}
void RecordingTopicDelegate::topicDidDelete(const std::shared_ptr<ZIVTopic>& topic) { add(topic, "didDelete"); }
void RecordingTopicDelegate::topicDidUpdateWithKeyValueVersionDeleted(const std::shared_ptr<ZIVTopic>& topic,
                                                                      const std::string& key, const std::string& value,
                                                                      std::int64_t version, bool deleted) {
  add(topic, "didUpdate " + key + " " + value + " " + std::to_string(version) + (deleted ? " deleted" : " kept"));
}
void RecordingTopicDelegate::topicDidReceiveMessage(const std::shared_ptr<ZIVTopic>& topic,
                                                    const std::string& message) {
  add(topic, "didReceiveMessage " + message);
}

// --- SessionHarness

asio::awaitable<void> RecordingTransport::sendMessage(KorveliOS::Gateway message) {
  co_await fake_->sendMessage(std::move(message));
}
asio::awaitable<void> RecordingTransport::sendMessage(KorveliOS::Communication message) {
  co_await fake_->sendMessage(std::move(message));
}
asio::awaitable<void> RecordingTransport::sendMessage(KorveliOS::Aed message) {
  co_await fake_->sendMessage(std::move(message));
}
asio::awaitable<void> RecordingTransport::open(std::string url, bool withCookies) {
  co_await fake_->open(std::move(url), withCookies);
  // The cookie setting is recorded on this transport only after the fake's open has returned
  // without throwing.
  setUseCookies(withCookies);
}
asio::awaitable<void> RecordingTransport::close() { co_await fake_->close(); }
void RecordingTransport::reset() { fake_->reset(); }
asio::awaitable<void> RecordingTransport::receivedMultipart(KorveliOS::Gateway part) {
  co_await fake_->receivedMultipart(std::move(part));
}
// Unlike the other operations, this one is not forwarded to the fake; it only writes its log line.
asio::awaitable<void> RecordingTransport::setNetworkReachable(bool reachable) {
  log_->add(std::string("transport.reachable ") + (reachable ? "true" : "false"));
  co_return;
}
// Also log-only, with the same line format as the reachability setting.
void RecordingTransport::acceptAnyCertificate(bool accept) {
  log_->add(std::string("transport.acceptAnyCertificate ") + (accept ? "true" : "false"));
}

KorveliOS::GatewayProtocolHandler::TransportFactory recordingTransport(std::shared_ptr<FakeTransport> fake,
                                                                       std::shared_ptr<EventLog> log) {
  // Every call of the factory makes a new RecordingTransport, but all of them share one fake and
  // one log. Records from any transport the session makes therefore land in the same place.
  return [fake, log] { return std::make_shared<RecordingTransport>(fake, log); };
}

// Members are initialised in declaration order (log, transport, uc), so transport gets the log
// already chosen. Passing sharedLog lets several harnesses write into one log.
SessionHarness::SessionHarness(std::shared_ptr<KorveliOS::ZIVUCDelegate> delegate, KorveliOS::ZIVUCOptions options,
                               std::string configuration, std::vector<std::string> stunServers,
                               std::shared_ptr<EventLog> sharedLog)
    : log(sharedLog ? std::move(sharedLog) : std::make_shared<EventLog>()),
      transport(std::make_shared<FakeTransport>(log)) {
  // The session is made through Impl::make with the recording factory, so every transport its
  // handler creates goes to this harness's fake.
  uc = ZIVUC::Impl::make(std::move(configuration), std::move(stunServers), std::move(delegate), options,
                         recordingTransport(transport, log));
}

void SessionHarness::receive(const std::string& text) {
  // The handler is fetched once and kept alive across all three stages. Each stage gets the same
  // text and finishes on the actor before the next one starts.
  auto handler = this->handler();
  run(handler->receivedGateway(text));
  run(handler->receivedCommunication(text));
  run(handler->receivedAed(text));
}

void SessionHarness::await(const std::function<void(std::function<void()>)>& operation) {
  auto done = std::make_shared<std::promise<void>>();
  auto future = done->get_future();
  // The promise lives in a shared_ptr captured by the completion, so it outlives this call if the
  // completion fires late. A second call would make set_value throw std::future_error.
  operation([done] { done->set_value(); });
  // The ten-second limit turns a completion that never comes into a test failure rather than a
  // hang.
  if (future.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
    throw std::runtime_error("the operation did not complete");
  }
}

void SessionHarness::drainActor() const { testsupport::drainActor(); }

void drainActor() {
  auto done = std::make_shared<std::promise<void>>();
  auto future = done->get_future();
  // Has no timeout of its own. While an ActorBlocker holds the actor, this waits until the blocker
  // is released or its ten-second wait ends.
  asio::post(KorvelTransportActor::shared().executor(), [done] { done->set_value(); });
  future.wait();
}

std::vector<std::string> SessionHarness::sentTypes() const {
  std::vector<std::string> types;
  for (const auto& record : transport->sent()) types.push_back(record.value("type", "<none>"));
  return types;
}

std::shared_ptr<ZIVTopic> SessionHarness::joinedTopic(const std::string& name,
                                                      std::shared_ptr<KorveliOS::ZIVTopicDelegate> delegate) {
  // createTopic queues the CREATE_TOPIC request, and drainActor lets it be sent before the
  // SUBSCRIBED reply is dispatched.
  auto topic = uc->aed()->createTopic(name, std::move(delegate));
  drainActor();
  receive(nlohmann::json::array({{{"type", "SUBSCRIBED"}, {"topic", name}}}).dump());
  transport->clearSent();
  // Clearing the log also drops any delegate events the connection caused, so a test starts from
  // an empty log and an empty sent list.
  log->clear();
  return topic;
}

// --- ActorBlocker

ActorBlocker::ActorBlocker() : gate_(std::make_shared<std::promise<void>>()) {
  auto started = std::make_shared<std::promise<void>>();
  auto startedFuture = started->get_future();
  // The shared_future copy captured by the job stays valid regardless of what happens to gate_.
  auto gate = gate_->get_future().share();
  asio::post(KorvelTransportActor::shared().executor(), [started, gate] {
    started->set_value();
    // Waits at most ten seconds, so a blocker that is never released delays the actor rather than
    // stopping it for good.
    gate.wait_for(std::chrono::seconds(10));
  });
  // The constructor returns only once the job is running, so any work posted afterwards queues
  // behind the blocked actor.
  startedFuture.wait();
}

ActorBlocker::~ActorBlocker() { release(); }

void ActorBlocker::release() {
  // The guard makes release idempotent: an explicit release followed by the destructor does not
  // call set_value twice, which would throw.
  if (released_) return;
  released_ = true;
  gate_->set_value();
}

}  // namespace testsupport
