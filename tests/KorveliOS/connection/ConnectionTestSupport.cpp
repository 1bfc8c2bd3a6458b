#include "ConnectionTestSupport.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <stdexcept>

#include <gtest/gtest.h>

#include "protocol/Gateway.h"
#include "protocol/DecodeMessage.h"
#include "support/TestSupport.h"

extern char** environ;

namespace connectiontest {
namespace {

using Clock = std::chrono::steady_clock;

// Starts argv with its standard output on a pipe and its standard error on /dev/null; the child
// dies with this process.
int spawn(const std::vector<std::string>& argv, int* output) {
  std::vector<char*> args;
  for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  int pipeEnds[2] = {-1, -1};
  if (pipe2(pipeEnds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  const int devNull = open("/dev/null", O_WRONLY | O_CLOEXEC);
  const pid_t parent = getpid();
  const pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) _exit(127);
    dup2(pipeEnds[1], STDOUT_FILENO);
    dup2(devNull, STDERR_FILENO);
    execve(args[0], args.data(), environ);
    _exit(127);
  }
  ::close(devNull);
  ::close(pipeEnds[1]);
  *output = pipeEnds[0];
  return pid;
}

// The number after `label` on a line of `text`, once the line is complete.
std::uint16_t portAfter(const std::string& text, const std::string& label) {
  const auto at = text.find(label);
  if (at == std::string::npos || text.find('\n', at) == std::string::npos) return 0;
  return static_cast<std::uint16_t>(std::stoi(text.substr(at + label.size())));
}

}  // namespace

// The control connection's delegate: keeps the gateway's answers in arrival order.
class GatewayPeer::Control final : public QORTransportServices::WebSocketDelegate {
 public:
  asio::awaitable<void> sendText(std::string) override { co_return; }
  asio::awaitable<void> sendBinary(QORTransportServices::Bytes) override { co_return; }
  asio::awaitable<void> sendPing(std::optional<QORTransportServices::Bytes>) override { co_return; }
  asio::awaitable<void> socketReceived(QORTransportServices::SocketFrameType frame) override {
    if (frame.kind() == QORTransportServices::SocketFrameType::Kind::text) {
      std::lock_guard lock(mutex_);
      answers_.push_back(frame.string());
      changed_.notify_all();
    }
    co_return;
  }
  asio::awaitable<void> socketClosedAbnormally(bool, QORTransportServices::WebSocketErrorCode, std::string) override {
    co_return;
  }
  asio::awaitable<void> socketClosedWithError(bool, QORTransportServices::WebSocketErrorCode, std::string) override {
    co_return;
  }

  std::string next() {
    std::unique_lock lock(mutex_);
    if (!changed_.wait_for(lock, 10s, [this] { return !answers_.empty(); })) {
      throw std::runtime_error("the gateway did not answer a control command");
    }
    std::string answer = std::move(answers_.front());
    answers_.pop_front();
    return answer;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::string> answers_;
};

GatewayPeer::GatewayPeer() {
  const auto script = testsupport::sourceDir() / "examples/gateway/gateway.py";
  pid_ = spawn({"/usr/bin/python3", script.string(), "--port", "0", "--control-port", "0"}, &output_);
  const auto deadline = Clock::now() + 10s;
  std::string text;
  while (port_ == 0 || controlPort_ == 0) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    pollfd descriptor{output_, POLLIN, 0};
    if (left <= 0 || poll(&descriptor, 1, static_cast<int>(left)) <= 0) break;
    char chunk[256];
    const ssize_t count = read(output_, chunk, sizeof chunk);
    if (count <= 0) break;
    text.append(chunk, static_cast<std::size_t>(count));
    port_ = portAfter(text, "LISTENING ");
    controlPort_ = portAfter(text, "CONTROL ");
  }
  if (port_ == 0 || controlPort_ == 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    ::close(output_);
    throw std::runtime_error("the loopback gateway did not report its ports");
  }
  executor_ = std::make_unique<platform::SerialExecutor>("gateway-control");
  control_ = std::make_shared<Control>();
  client_ = QORTransportServices::QORTransportServices::make(
      "ws://127.0.0.1:" + std::to_string(controlPort_) + "/control", QORTransportServices::PeerType::client,
      std::nullopt, QORTransportServices::TLSConfiguration{}, std::nullopt, std::nullopt, std::nullopt,
      platform::LogLevel::critical, 5, control_);
  testsupport::runOn(executor_->executor(), client_->connect());
}

GatewayPeer::~GatewayPeer() {
  try {
    testsupport::runOn(executor_->executor(), client_->disconnect());
  } catch (...) {
  }
  client_.reset();
  executor_.reset();
  kill(pid_, SIGKILL);
  waitpid(pid_, nullptr, 0);
  ::close(output_);
}

std::string GatewayPeer::url() const { return "ws://127.0.0.1:" + std::to_string(port_) + "/gateway"; }

nlohmann::json GatewayPeer::command(const nlohmann::json& command) {
  testsupport::runOn(executor_->executor(), client_->sendText(command.dump()));
  auto answer = nlohmann::json::parse(control_->next());
  if (!answer.value("ok", false)) throw std::runtime_error("gateway command failed: " + answer.dump());
  return answer;
}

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

namespace {
std::size_t entriesIn(const char* directory) {
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(directory)) ++count;
  return count;
}
}  // namespace

std::size_t threadCount() { return entriesIn("/proc/self/task"); }
std::size_t openDescriptors() { return entriesIn("/proc/self/fd"); }

}  // namespace connectiontest
