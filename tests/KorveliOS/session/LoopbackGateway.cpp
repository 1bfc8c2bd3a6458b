/*
 * Starts the Python loopback gateway as a child process and drives it from tests over a second,
 * control WebSocket. The constructor forks and execs the script with both ports set to 0, reads
 * the real ports from the two lines it prints on standard output, then opens Control. Control
 * sends each request through the transport client and takes its answer from a queue that the
 * delegate fills. control() and the helpers built on it (client, records, recordTypes, sendTo) all
 * query the gateway by JSON command. stop() closes the control socket before ending the child, and
 * it can run again from the destructor because it resets pid_ and stdoutFd_.
 */
#include "LoopbackGateway.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <deque>
#include <filesystem>
#include <future>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>

#include <platform/SerialExecutor.h>
#include <QORTransportServices/QORTransportServices.h>

namespace testsupport {

namespace {

using namespace std::chrono_literals;

// Uses KORVELI_SOURCE_DIR when it is set; otherwise climbs four levels from this source file (to
// session, KorveliOS, tests, then the tree root) to reach examples/gateway/gateway.py.
std::filesystem::path gatewayScript() {
  if (const char* dir = std::getenv("KORVELI_SOURCE_DIR")) return std::filesystem::path(dir) / "examples/gateway/gateway.py";
  return std::filesystem::path(__FILE__).parent_path().parent_path().parent_path().parent_path() /
         "examples/gateway/gateway.py";
}

// Reads one line from `fd` within `limit`; nothing on end of file or time-out.
std::optional<std::string> readLine(int fd, std::chrono::milliseconds limit) {
  std::string line;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (true) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd entry{fd, POLLIN, 0};
    // A time-out or failed poll loops back, so only the deadline check above ends the wait.
    // Reading one byte at a time never consumes past the newline, which leaves later output in the
    // pipe for the next call.
    if (::poll(&entry, 1, static_cast<int>(left.count())) <= 0) continue;
    char c = 0;
    const ssize_t got = ::read(fd, &c, 1);
    if (got <= 0) return std::nullopt;
    if (c == '\n') return line;
    // A line longer than 257 characters counts as a failure, the same as end of file.
    if (line.size() > 256) return std::nullopt;
    line.push_back(c);
  }
}

// Spawns the coroutine on the executor and blocks the calling thread on its future. get() rethrows
// any exception from the work, and if the coroutine is still pending after limit, this throws
// instead.
template <class Work>
void runBlocking(platform::SerialExecutor& executor, Work work, std::chrono::seconds limit = 10s) {
  auto future = asio::co_spawn(executor.executor(), std::move(work), asio::use_future);
  if (future.wait_for(limit) != std::future_status::ready) throw std::runtime_error("control operation timed out");
  future.get();
}

}  // namespace

// The control WebSocket: a client of the kit's transport module, answers queued as they come.
class LoopbackGateway::Control {
 public:
  explicit Control(int port) : executor_("LoopbackGatewayControl") {
    delegate_ = std::make_shared<Delegate>();
    client_ = QORTransportServices::QORTransportServices::make(
        "ws://127.0.0.1:" + std::to_string(port) + "/", QORTransportServices::PeerType::client, std::nullopt,
        QORTransportServices::TLSConfiguration{}, std::nullopt, std::nullopt, std::nullopt, platform::LogLevel::warning,
        5, delegate_);
    // Blocks until the WebSocket is connected, so request() can be called right away; a connection
    // failure propagates out of the constructor.
    runBlocking(executor_, client_->connect());
  }

  // Errors and a 5 s time-out during disconnect are swallowed so destruction never throws; the
  // client is released only after the disconnect attempt.
  ~Control() {
    try {
      runBlocking(executor_, client_->disconnect(), 5s);
    } catch (...) {
      // The gateway may be gone already.
    }
    client_.reset();
  }

  // Answers are matched to commands only by order: the oldest queued text frame is taken as the
  // reply. Each command must therefore get exactly one answer, and requests must not overlap. The
  // wait lasts up to 10 s and throws if the queue stays empty.
  nlohmann::json request(const nlohmann::json& command) {
    runBlocking(executor_, client_->sendText(command.dump()));
    std::unique_lock lock(delegate_->mutex);
    if (!delegate_->arrived.wait_for(lock, 10s, [&] { return !delegate_->answers.empty(); })) {
      throw std::runtime_error("the gateway did not answer " + command.dump());
    }
    std::string text = std::move(delegate_->answers.front());
    delegate_->answers.pop_front();
    return nlohmann::json::parse(text);
  }

 private:
  // Only received text frames matter: each is queued under mutex and the waiting request() is
  // woken. Other frame kinds and the close notifications are ignored, and the send hooks do
  // nothing.
  struct Delegate final : QORTransportServices::WebSocketDelegate {
    asio::awaitable<void> sendText(std::string) override { co_return; }
    asio::awaitable<void> sendBinary(QORTransportServices::Bytes) override { co_return; }
    asio::awaitable<void> sendPing(std::optional<QORTransportServices::Bytes>) override { co_return; }
    asio::awaitable<void> socketReceived(QORTransportServices::SocketFrameType frame) override {
      if (frame.kind() == QORTransportServices::SocketFrameType::Kind::text) {
        std::lock_guard lock(mutex);
        answers.push_back(frame.string());
        arrived.notify_all();
      }
      co_return;
    }
    asio::awaitable<void> socketClosedAbnormally(bool, QORTransportServices::WebSocketErrorCode, std::string) override {
      co_return;
    }
    asio::awaitable<void> socketClosedWithError(bool, QORTransportServices::WebSocketErrorCode, std::string) override {
      co_return;
    }
    std::mutex mutex;
    std::condition_variable arrived;
    std::deque<std::string> answers;
  };

  platform::SerialExecutor executor_;
  std::shared_ptr<Delegate> delegate_;
  // Declared after executor_ and delegate_, so it is destroyed before them; the destructor also
  // resets it explicitly once the disconnect is done.
  std::shared_ptr<QORTransportServices::QORTransportServices> client_;
};

LoopbackGateway::LoopbackGateway(std::vector<std::string> arguments) {
  int pipeFds[2];
  if (::pipe2(pipeFds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  // Port 0 for both listeners; the ports the gateway actually uses are read back from its output
  // below. Caller arguments are appended after these.
  std::vector<std::string> argv{"/usr/bin/python3", gatewayScript().string(), "--port", "0", "--control-port", "0"};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  // The char* array is built before fork, so the child only has to redirect and exec.
  std::vector<char*> raw;
  for (auto& each : argv) raw.push_back(each.data());
  raw.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  // In the child, the pipe's write end becomes stdout; dup2 leaves the copy open across exec while
  // both original ends close. Exit status 127 means execv failed.
  if (pid == 0) {
    // The gateway goes with the test process, however that ends.
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    ::dup2(pipeFds[1], STDOUT_FILENO);
    ::execv(raw[0], raw.data());
    ::_exit(127);
  }
  ::close(pipeFds[1]);
  // The parent has closed its write end, so once the child exits, readLine sees end of file
  // instead of waiting out its time-out.
  pid_ = pid;
  stdoutFd_ = pipeFds[0];
  // The two lines must come in this order. For example, "LISTENING 40123" then "CONTROL 40124" set
  // port_ to 40123 and controlPort_ to 40124. A missing, late or misordered line ends the child
  // and throws.
  for (const char* prefix : {"LISTENING ", "CONTROL "}) {
    auto line = readLine(stdoutFd_, 10s);
    if (!line || !line->starts_with(prefix)) {
      stop();
      throw std::runtime_error(std::string("the gateway did not report ") + prefix);
    }
    (std::string(prefix) == "LISTENING " ? port_ : controlPort_) = std::stoi(line->substr(std::strlen(prefix)));
  }
  // If the control connection fails, the child is ended before the exception continues, because
  // the destructor does not run for a constructor that throws.
  try {
    control_ = std::make_unique<Control>(controlPort_);
  } catch (...) {
    stop();
    throw;
  }
}

LoopbackGateway::~LoopbackGateway() { stop(); }

// Closes the control socket first, while the gateway can still answer. Then sends SIGTERM and
// polls up to 250 times, 20 ms apart (about 5 s), for it to exit; if it has not, sends SIGKILL and
// waits blocking.
void LoopbackGateway::stop() {
  control_.reset();
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    int status = 0;
    bool reaped = false;
    for (int i = 0; i < 250 && !reaped; ++i) {
      reaped = ::waitpid(pid_, &status, WNOHANG) == pid_;
      if (!reaped) std::this_thread::sleep_for(20ms);
    }
    if (!reaped) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
    }
    pid_ = -1;
  }
  if (stdoutFd_ >= 0) {
    ::close(stdoutFd_);
    stdoutFd_ = -1;
  }
}

std::string LoopbackGateway::url(const std::string& path) const {
  return "ws://127.0.0.1:" + std::to_string(port_) + "/" + path;
}

// An answer without an "ok" member counts as a failure.
nlohmann::json LoopbackGateway::control(const nlohmann::json& command) {
  nlohmann::json answer = control_->request(command);
  if (!answer.value("ok", false)) throw std::runtime_error("control " + command.dump() + " failed: " + answer.dump());
  return answer;
}

// Asks for status on every call. If several clients share the path, the last one listed wins; if
// none matches, the result is a null JSON value.
nlohmann::json LoopbackGateway::client(const std::string& path) {
  nlohmann::json found;
  const nlohmann::json status = control({{"cmd", "status"}});
  for (const auto& entry : status["clients"]) {
    if (entry.value("path", "") == path) found = entry;
  }
  return found;
}

// An unknown path gives an empty list rather than an error.
std::vector<nlohmann::json> LoopbackGateway::records(const std::string& path) {
  const nlohmann::json entry = client(path);
  if (entry.is_null()) return {};
  return control({{"cmd", "records"}, {"client", entry["id"]}})["records"].get<std::vector<nlohmann::json>>();
}

std::vector<std::string> LoopbackGateway::recordTypes(const std::string& path) {
  std::vector<std::string> types;
  for (const auto& record : records(path)) types.push_back(record.value("type", "<none>"));
  return types;
}

void LoopbackGateway::sendTo(const std::string& path, const std::string& text) {
  const nlohmann::json entry = client(path);
  // Unlike records(), an unknown path here is an error.
  if (entry.is_null()) throw std::runtime_error("no client with path " + path);
  control({{"cmd", "send"}, {"client", entry["id"]}, {"text", text}});
}

}  // namespace testsupport
