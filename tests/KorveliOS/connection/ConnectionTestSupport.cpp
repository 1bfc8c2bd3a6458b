#include "ConnectionTestSupport.h"

#include <stdexcept>

#include <gtest/gtest.h>

#include "protocol/Gateway.h"
#include "protocol/DecodeMessage.h"
#include "support/TestSupport.h"

namespace connectiontest {
int GatewayPeer::accepted() { return status().at("accepted").get<int>(); }

int GatewayPeer::openClients() {
  int open = 0;
  const auto answer = status();
  for (const auto& client : answer.at("clients")) {
    if (client.at("open").get<bool>()) ++open;
  }
  return open;
}

std::vector<nlohmann::json> GatewayPeer::records(int client) {
  nlohmann::json request{{"cmd", "records"}};
  if (client > 0) request["client"] = client;
  auto answer = command(request);
  return answer.at("records").get<std::vector<nlohmann::json>>();
}

std::vector<std::string> GatewayPeer::recordTypes(int client) {
  std::vector<std::string> types;
  for (const auto& record : records(client)) types.push_back(record.value("type", ""));
  return types;
}

void GatewayPeer::send(const std::string& text) { command({{"cmd", "send"}, {"text", text}}); }
void GatewayPeer::drop() { command({{"cmd", "drop"}}); }
void GatewayPeer::closeWith(int code) { command({{"cmd", "close"}, {"code", code}}); }
void GatewayPeer::refuse(int count) { command({{"cmd", "refuse"}, {"count", count}}); }

// --- Recording stages.

RecordingStages::RecordingStages(std::shared_ptr<testsupport::EventLog> eventLog)
    : log(std::move(eventLog)), session_(std::make_shared<testsupport::FakeSession>(log)) {}

asio::awaitable<void> RecordingStages::receivedGateway(std::string message) {
  log->add("gateway " + message);
  std::vector<KorveliOS::Gateway> records;
  try {
    records = KorveliOS::decodeMessage<KorveliOS::Gateway>(message);
  } catch (...) {
    co_return;
  }
  for (const auto& record : records) {
    if (record.type != "MULTIPART") continue;
    auto transport = transport_.lock();
    if (!transport) co_return;
    auto received = transport->receivedMultipart(record);
    co_await std::move(received);
  }
}

asio::awaitable<void> RecordingStages::receivedCommunication(std::string message) {
  log->add("communication " + message);
  co_return;
}

asio::awaitable<void> RecordingStages::receivedAed(std::string message) {
  log->add("aed " + message);
  co_return;
}

asio::awaitable<void> RecordingStages::initialise() {
  log->add("initialise");
  auto transport = transport_.lock();
  if (!transport) co_return;
  KorveliOS::Gateway record;
  record.type = "INITIALISE";
  auto sending = transport->sendMessage(std::move(record));
  co_await std::move(sending);
}

asio::awaitable<void> RecordingStages::transportFailed() {
  log->add("transportFailed");
  co_return;
}

std::vector<std::string> eventsStartingWith(const testsupport::EventLog& log, const std::string& prefix) {
  std::vector<std::string> matching;
  for (auto& event : log.events()) {
    if (event.rfind(prefix, 0) == 0) matching.push_back(event);
  }
  return matching;
}

std::size_t countEvents(const testsupport::EventLog& log, const std::string& event) {
  const auto events = log.events();
  return static_cast<std::size_t>(std::count(events.begin(), events.end(), event));
}

}  // namespace connectiontest
