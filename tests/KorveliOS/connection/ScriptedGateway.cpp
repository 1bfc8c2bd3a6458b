#include "ScriptedGateway.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>
#include <utility>

namespace connectiontest {
namespace {

// How long a script waits for the client's next frame: long, to bound a hang only.
constexpr std::chrono::seconds kPatience{10};

constexpr std::string_view kInitialisationSuccess = R"({"type":"INITIALISATION_SUCCESS","swift-version":1})";

// Whether `frame` is a text frame holding the record "INITIALISE".
bool isInitialise(const std::optional<transporttest::ClientFrame>& frame) {
  if (!frame || frame->opcode != 0x1) return false;
  const std::string text(frame->payload.begin(), frame->payload.end());
  return text.find(R"("type":"INITIALISE")") != std::string::npos;
}

}  // namespace

ScriptedGateway::ScriptedGateway() {
  listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // sin_port is left zero, so bind picks a free port; getsockname reads it back below.
  if (listener_ < 0 || bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      listen(listener_, 16) != 0) {
    throw std::runtime_error("the scripted gateway cannot listen");
  }
  socklen_t size = sizeof address;
  getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size);
  port_ = ntohs(address.sin_port);
  thread_ = std::thread([this] {
    while (!stopping_.load()) {
      pollfd descriptor{listener_, POLLIN, 0};
      // The 20 ms timeout lets the loop see stopping_ soon after the destructor sets it, even when
      // no client arrives.
      if (poll(&descriptor, 1, 20) <= 0) continue;
      const int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      // Every close of this side is a reset.
      const linger abort{1, 0};
      setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
      accepted_.fetch_add(1);
      // serve() runs on this same thread, so a connection waiting out kPatience delays both the
      // next accept and the destructor's join.
      serve(fd);
    }
  });
}

ScriptedGateway::~ScriptedGateway() {
  stopping_.store(true);
  if (thread_.joinable()) thread_.join();
  ::close(listener_);
}

std::string ScriptedGateway::url() const { return "ws://127.0.0.1:" + std::to_string(port_) + "/gateway"; }

void ScriptedGateway::queue(const std::vector<Script>& scripts) {
  std::lock_guard lock(mutex_);
  scripts_.assign(scripts.begin(), scripts.end());
}

void ScriptedGateway::serve(int fd) {
  auto connection = std::make_shared<transporttest::RawConnection>(fd);
  // When the queue is empty, the connection follows stay.
  Script script = Script::stay;
  {
    std::lock_guard lock(mutex_);
    if (!scripts_.empty()) {
      script = scripts_.front();
      scripts_.pop_front();
    }
  }
  const std::string head = connection->readRequestHead(kPatience);
  // If no request head arrives within kPatience, nothing is counted and the connection is left to
  // go out of scope.
  if (head.empty()) return;
  if (script == Script::refuse) {
    connection->send("HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\n\r\n");
    return;
  }
  connection->acceptUpgrade(head);
  if (script == Script::resetAtUpgrade) return;
  if (script == Script::resetAfterClose) {
    connection->send(transporttest::closeFrame(1011));
    connection->readFrame(kPatience);
    return;
  }
  // The first frame is read whatever it is. Only a text frame holding INITIALISE is counted, and
  // the script goes on either way.
  if (isInitialise(connection->readFrame(kPatience))) initialisesRead_.fetch_add(1);
  if (script == Script::resetAfterInitialise) return;
  if (script == Script::resetAfterAnswer) {
    connection->send(transporttest::serverFrame(0x1, kInitialisationSuccess));
    connection->readFrame(kPatience);
    return;
  }
  // Kept before the answer: once registered, the session may be dropped at once.
  std::lock_guard lock(mutex_);
  (script == Script::silent ? silent_ : open_).push_back(connection);
  // With silent, the connection is kept in silent_ and never answered; drop() and latest() never
  // see it there.
  if (script == Script::stay) connection->send(transporttest::serverFrame(0x1, kInitialisationSuccess));
}

void ScriptedGateway::drop(bool closeFirst) {
  std::lock_guard lock(mutex_);
  // With no open connection there is nothing to drop, so the call does nothing.
  if (open_.empty()) return;
  auto connection = std::move(open_.back());
  open_.pop_back();
  if (closeFirst) connection->send(transporttest::closeFrame(1011));
  connection->close();
}

std::shared_ptr<transporttest::RawConnection> ScriptedGateway::latest() {
  std::lock_guard lock(mutex_);
  return open_.empty() ? nullptr : open_.back();
}

}  // namespace connectiontest
