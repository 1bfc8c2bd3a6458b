// Test support for the session and its topics: a session wired to the fake transport of
// support/ProtocolFakes.h, and delegates that write every call into the same EventLog, so that
// tests can check the order of delegate calls against the records the transport sent.
#pragma once

#include <atomic>
#include <future>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include <KorveliOS/ZIVClientAED.h>
#include <KorveliOS/ZIVTopic.h>
#include <KorveliOS/ZIVTopicDelegate.h>
#include <KorveliOS/ZIVUC.h>
#include <KorveliOS/ZIVUCDelegate.h>

#include "session/ZIVUCImpl.h"
#include "support/ProtocolFakes.h"

namespace testsupport {

// A session delegate implementing the synchronous forms, the asynchronous ones, or neither.
// Events: "uc.<method>" (the synchronous name, with " <number> <seconds>" for the retry), and
// "uc.<method>Async" for the asynchronous form. An asynchronous form keeps its completion until
// complete() (or calls it at once with autoComplete). Notes whether every call came on
// KorvelTransportActor.
class RecordingSessionDelegate : public KorveliOS::ZIVUCDelegate {
 public:
  enum class Form { sync, async, neither };

  RecordingSessionDelegate(std::shared_ptr<EventLog> log, Form form, bool autoComplete = false)
      : log_(std::move(log)), form_(form), autoComplete_(autoComplete) {}

  // Calls every kept completion (each copy kept once more when `twice`).
  void complete(bool twice = false);
  std::size_t pendingCompletions() const;
  bool calledOffActor() const { return calledOffActor_.load(); }
  // The next synchronous call throws.
  void throwNext() { throwNext_.store(true); }

  bool ucDidStartSession(const std::shared_ptr<KorveliOS::ZIVUC>& uc) override;
  bool ucDidStartSessionAsync(const std::shared_ptr<KorveliOS::ZIVUC>& uc, platform::Completion completion) override;
  bool ucDidFailToStartSession(const std::shared_ptr<KorveliOS::ZIVUC>& uc) override;
  bool ucDidFailToStartSessionAsync(const std::shared_ptr<KorveliOS::ZIVUC>& uc,
                                    platform::Completion completion) override;
  bool ucDidReceiveSystemFailure(const std::shared_ptr<KorveliOS::ZIVUC>& uc) override;
  bool ucDidReceiveSystemFailureAsync(const std::shared_ptr<KorveliOS::ZIVUC>& uc,
                                      platform::Completion completion) override;
  bool ucDidLoseConnection(const std::shared_ptr<KorveliOS::ZIVUC>& uc) override;
  bool ucDidLoseConnectionAsync(const std::shared_ptr<KorveliOS::ZIVUC>& uc, platform::Completion completion) override;
  bool ucWillRetryConnectionNumberIn(const std::shared_ptr<KorveliOS::ZIVUC>& uc, std::int64_t number,
                                     double in) override;
  bool ucWillRetryConnectionNumberInAsync(const std::shared_ptr<KorveliOS::ZIVUC>& uc, std::int64_t number, double in,
                                          platform::Completion completion) override;
  bool ucDidReestablishConnection(const std::shared_ptr<KorveliOS::ZIVUC>& uc) override;
  bool ucDidReestablishConnectionAsync(const std::shared_ptr<KorveliOS::ZIVUC>& uc,
                                       platform::Completion completion) override;

 private:
  bool sync(const std::shared_ptr<KorveliOS::ZIVUC>& uc, const std::string& event);
  bool async(const std::shared_ptr<KorveliOS::ZIVUC>& uc, const std::string& event, platform::Completion completion);

  std::shared_ptr<EventLog> log_;
  Form form_;
  bool autoComplete_;
  std::atomic<bool> calledOffActor_{false};
  std::atomic<bool> throwNext_{false};
  mutable std::mutex mutex_;
  std::vector<platform::Completion> completions_;
};

// A topic delegate. Events: "topic.<method> <topic name> <arguments, space-separated>", e.g.
// "topic.didSubmit room colour teal 3"; didConnectWithData lists the snapshot's pairs as "k=v".
class RecordingTopicDelegate : public KorveliOS::ZIVTopicDelegate {
 public:
  explicit RecordingTopicDelegate(std::shared_ptr<EventLog> log) : log_(std::move(log)) {}

  // The next call throws.
  void throwNext() { throwNext_.store(true); }

  void topicDidConnectWithData(const std::shared_ptr<KorveliOS::ZIVTopic>& topic,
                               std::shared_ptr<KorveliOS::AedData> data) override;
  void topicDidDeleteWithMessage(const std::shared_ptr<KorveliOS::ZIVTopic>& topic, const std::string& message) override;
  void topicDidSubmitWithKeyValueVersion(const std::shared_ptr<KorveliOS::ZIVTopic>& topic, const std::string& key,
                                         const std::string& value, std::int64_t version) override;
  void topicDidDeleteDataSuccessfullyWithKeyVersion(const std::shared_ptr<KorveliOS::ZIVTopic>& topic,
                                                    const std::string& key, std::int64_t version) override;
  void topicDidSendMessageSuccessfullyWithMessage(const std::shared_ptr<KorveliOS::ZIVTopic>& topic,
                                                  const std::string& message) override;
  void topicDidNotConnectWithMessage(const std::shared_ptr<KorveliOS::ZIVTopic>& topic,
                                     const std::string& message) override;
  void topicDidNotDeleteWithMessage(const std::shared_ptr<KorveliOS::ZIVTopic>& topic,
                                    const std::string& message) override;
  void topicDidNotSubmitWithKeyValueMessage(const std::shared_ptr<KorveliOS::ZIVTopic>& topic, const std::string& key,
                                            const std::string& value, const std::string& message) override;
  void topicDidNotDeleteDataWithKeyMessage(const std::shared_ptr<KorveliOS::ZIVTopic>& topic, const std::string& key,
                                           const std::string& message) override;
  void topicDidNotSendMessageMessage(const std::shared_ptr<KorveliOS::ZIVTopic>& topic,
                                     const std::string& originalMessage, const std::string& message) override;
  void topicDidDelete(const std::shared_ptr<KorveliOS::ZIVTopic>& topic) override;
  void topicDidUpdateWithKeyValueVersionDeleted(const std::shared_ptr<KorveliOS::ZIVTopic>& topic,
                                                const std::string& key, const std::string& value,
                                                std::int64_t version, bool deleted) override;
  void topicDidReceiveMessage(const std::shared_ptr<KorveliOS::ZIVTopic>& topic, const std::string& message) override;

 private:
  void add(const std::shared_ptr<KorveliOS::ZIVTopic>& topic, const std::string& event);

  std::shared_ptr<EventLog> log_;
  std::atomic<bool> throwNext_{false};
};

// A session made as the factories make it, on a fake transport. Events besides the fakes':
// "transport.reachable <true|false>", "transport.acceptAnyCertificate <true|false>".
struct SessionHarness {
  explicit SessionHarness(std::shared_ptr<KorveliOS::ZIVUCDelegate> delegate = nullptr,
                          KorveliOS::ZIVUCOptions options = KorveliOS::ZIVUCOptions::none(),
                          std::string configuration = "wss://gateway.example/ws",
                          std::vector<std::string> stunServers = {}, std::shared_ptr<EventLog> sharedLog = nullptr);

  KorveliOS::ZIVUC::Impl& impl() const { return KorveliOS::ZIVUC::Impl::of(*uc); }
  std::shared_ptr<KorveliOS::GatewayProtocolHandler> handler() const { return impl().protocolHandler(); }

  template <class T>
  T run(asio::awaitable<T> work) {
    return runOn(KorveliOS::KorvelTransportActor::shared().executor(), std::move(work));
  }
  // Hands `text` to the three inbound stages in order, as the transport does for a received frame.
  void receive(const std::string& text);
  // Runs `operation` with a completion and waits for it.
  void await(const std::function<void(std::function<void()>)>& operation);
  // Waits until every job queued on KorvelTransportActor so far has run.
  void drainActor() const;
  // The types of the records sent, in order.
  std::vector<std::string> sentTypes() const;

  // A topic of the session's factory, made connected (its "SUBSCRIBED" dispatched) with
  // `delegate`; the records sent meanwhile are forgotten.
  std::shared_ptr<KorveliOS::ZIVTopic> joinedTopic(const std::string& name,
                                                   std::shared_ptr<KorveliOS::ZIVTopicDelegate> delegate);

  std::shared_ptr<EventLog> log;
  std::shared_ptr<FakeTransport> transport;
  std::shared_ptr<KorveliOS::ZIVUC> uc;
};

// Waits until every job queued on KorvelTransportActor so far has run.
void drainActor();

// The fake transport with the settings only a session gives: hands every operation to `fake` and
// writes "transport.reachable <true|false>" and "transport.acceptAnyCertificate <true|false>".
class RecordingTransport final : public KorveliOS::GatewayMessageTransport {
 public:
  RecordingTransport(std::shared_ptr<FakeTransport> fake, std::shared_ptr<EventLog> log)
      : fake_(std::move(fake)), log_(std::move(log)) {}

  asio::awaitable<void> sendMessage(KorveliOS::Gateway message) override;
  asio::awaitable<void> sendMessage(KorveliOS::Communication message) override;
  asio::awaitable<void> sendMessage(KorveliOS::Aed message) override;
  asio::awaitable<void> open(std::string url, bool withCookies) override;
  asio::awaitable<void> close() override;
  void reset() override;
  asio::awaitable<void> receivedMultipart(KorveliOS::Gateway part) override;
  asio::awaitable<void> setNetworkReachable(bool reachable) override;
  void acceptAnyCertificate(bool accept) override;

 private:
  std::shared_ptr<FakeTransport> fake_;
  std::shared_ptr<EventLog> log_;
};

// A transport factory for a session: a RecordingTransport over `fake`.
KorveliOS::GatewayProtocolHandler::TransportFactory recordingTransport(std::shared_ptr<FakeTransport> fake,
                                                                       std::shared_ptr<EventLog> log);

// Holds KorvelTransportActor busy until release() (or destruction), so that a test can arrange
// what is there when queued work runs.
class ActorBlocker {
 public:
  ActorBlocker();
  ~ActorBlocker();
  ActorBlocker(const ActorBlocker&) = delete;
  ActorBlocker& operator=(const ActorBlocker&) = delete;
  void release();

 private:
  std::shared_ptr<std::promise<void>> gate_;
  bool released_ = false;
};

}  // namespace testsupport
