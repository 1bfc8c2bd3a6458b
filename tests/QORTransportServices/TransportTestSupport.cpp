/*
 * Builds the test peers for WebSocket client tests: child processes running node and python peers,
 * a temporary directory with an openssl-made certificate, and an in-process raw peer that accepts
 * one TCP connection on loopback and hands it to a script. RawConnection keeps one receive buffer
 * that fill grows under a deadline. readRequestHead, readFrame and waitForEnd all draw from that
 * buffer, so bytes that arrive past a head or a frame stay there for the next read. serverFrame
 * and closeFrame build unmasked frames to send through the connection. RecordingDelegate turns
 * each callback into an event string under one mutex and wakes waiters through a condition
 * variable, while CallScope counts overlapping calls and the threads they come from.
 */
#include "TransportTestSupport.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "HTTPInitialRequestHandler.h"
#include "support/TestSupport.h"

namespace transporttest {
namespace {

using Clock = std::chrono::steady_clock;

// Turns a deadline into a poll timeout. A deadline already passed gives 0, so poll checks once and
// returns; a negative timeout would make poll wait forever.
int remainingMillis(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return static_cast<int>(std::max<long long>(left, 0));
}

}  // namespace

// The child is started first, by member order, and then its port is read from its output that
// begins with "PORT ", with a 30 second limit passed to readPort.
PeerProcess::PeerProcess(const std::vector<std::string>& argv, const std::vector<std::string>& environment)
    : process_(argv, environment), port_(process_.readPort("PORT ", 30s)) {}

std::unique_ptr<PeerProcess> startNodePeer(const std::filesystem::path* certificate, const std::filesystem::path* key) {
  // The peer script is found under the source directory. TLS arguments are added only when both
  // the certificate and the key are given, so passing just one starts a plain peer.
  std::vector<std::string> argv{"/usr/bin/node", (testsupport::sourceDir() / "tests/peers/ws_peer.js").string()};
  if (certificate != nullptr && key != nullptr) {
    argv.insert(argv.end(), {"--tls", certificate->string(), key->string()});
  }
  // NODE_PATH points node at the system module directory so the script can load its modules.
  return std::make_unique<PeerProcess>(argv, std::vector<std::string>{"NODE_PATH=/usr/share/nodejs"});
}

std::unique_ptr<PeerProcess> startPythonPeer() {
  return std::make_unique<PeerProcess>(std::vector<std::string>{
      "/usr/bin/python3", (testsupport::sourceDir() / "tests/peers/websockets_peer.py").string()});
}

TemporaryDirectory::TemporaryDirectory() {
  // mkdtemp replaces the trailing XXXXXX in place, so afterwards the string's buffer holds the
  // created path. The constructor throws when no directory can be made.
  std::string pattern = (std::filesystem::temp_directory_path() / "qor-transport-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TemporaryDirectory::~TemporaryDirectory() {
  // Removal errors are swallowed so the destructor never throws, even if the test already removed
  // the directory.
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

// Members are initialised in declaration order, so directory exists before the two paths are built
// from it. openssl writes an EC P-256 key and a certificate for localhost good for 2 days, and a
// non-zero exit status throws.
SelfSignedCertificate::SelfSignedCertificate()
    : certificate(directory.path() / "certificate.pem"), key(directory.path() / "key.pem") {
  const int status = runCommand({"/usr/bin/openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                                 "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", key.string(), "-out",
                                 certificate.string(), "-days", "2", "-subj", "/CN=localhost", "-addext",
                                 "subjectAltName=DNS:localhost"});
  if (status != 0) throw std::runtime_error("openssl could not make a certificate");
}

// The length follows the WebSocket frame rule: under 126 it goes in the second byte, up to 65535
// it is 126 plus two big-endian bytes, and above that it is 127 plus eight bytes. For a 300-byte
// final text frame the bytes are 0x81, 126, 0x01, 0x2C, then the payload. The mask bit is never
// set.
std::string serverFrame(std::uint8_t opcode, std::string_view payload, bool fin) {
  std::string frame;
  frame += static_cast<char>((fin ? 0x80 : 0x00) | opcode);
  const std::size_t size = payload.size();
  if (size < 126) {
    frame += static_cast<char>(size);
  } else if (size <= 0xFFFF) {
    frame += static_cast<char>(126);
    frame += static_cast<char>(size >> 8);
    frame += static_cast<char>(size & 0xFF);
  } else {
    frame += static_cast<char>(127);
    for (int shift = 56; shift >= 0; shift -= 8) frame += static_cast<char>((size >> shift) & 0xFF);
  }
  frame.append(payload);
  return frame;
}

std::string closeFrame(std::uint16_t code, std::string_view reason) {
  // The status code goes first in big-endian order, so 1000 gives bytes 0x03 0xE8, followed by the
  // reason text. Opcode 0x8 marks a close frame.
  std::string payload{static_cast<char>(code >> 8), static_cast<char>(code & 0xFF)};
  payload.append(reason);
  return serverFrame(0x8, payload);
}

RawConnection::~RawConnection() { close(); }

// Setting fd_ to -1 makes a second close do nothing, such as the destructor's close after an
// explicit one.
void RawConnection::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

// Reads until at least count bytes are buffered and keeps any extra. It returns false on timeout,
// on a poll or recv error, when the peer closes (recv returns 0), or when the connection is
// already closed; bytes read so far stay buffered.
bool RawConnection::fill(std::size_t count, Clock::time_point deadline) {
  while (buffered_.size() < count) {
    if (fd_ < 0) return false;
    pollfd descriptor{fd_, POLLIN, 0};
    if (poll(&descriptor, 1, remainingMillis(deadline)) <= 0) return false;
    char chunk[16384];
    const ssize_t received = recv(fd_, chunk, sizeof chunk, 0);
    if (received <= 0) return false;
    buffered_.append(chunk, static_cast<std::size_t>(received));
  }
  return true;
}

std::string RawConnection::readRequestHead(std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  for (;;) {
    if (const auto end = buffered_.find("\r\n\r\n"); end != std::string::npos) {
      std::string head = buffered_.substr(0, end + 4);
      // Bytes after the empty line stay buffered for readFrame, such as a frame the client sent
      // right behind its request.
      buffered_.erase(0, end + 4);
      return head;
    }
    // Asking fill for one more byte than is held makes it return as soon as anything arrives, so
    // the search reruns on each chunk. Past 64 KiB without an empty line, or when fill fails, an
    // empty string is returned.
    if (buffered_.size() > 65536 || !fill(buffered_.size() + 1, deadline)) return {};
  }
}

void RawConnection::send(std::string_view bytes) {
  while (!bytes.empty() && fd_ >= 0) {
    // MSG_NOSIGNAL makes a write to a connection the client has closed fail with an error instead
    // of raising SIGPIPE. On any failure the rest of the bytes are dropped without report.
    const ssize_t sent = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent <= 0) return;
    bytes.remove_prefix(static_cast<std::size_t>(sent));
  }
}

void RawConnection::acceptUpgrade(const std::string& requestHead, std::string_view behind) {
  const std::string name = "Sec-WebSocket-Key: ";
  const auto at = requestHead.find(name);
  // The key is the text from after the header name up to the end of that line. Without the header,
  // an empty key is used.
  const std::string key = at == std::string::npos ? std::string{}
                                                  : requestHead.substr(at + name.size(), requestHead.find("\r\n", at) - at - name.size());
  std::string answer = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                       "Sec-WebSocket-Accept: " + QORTransportServices::detail::acceptValue(key) + "\r\n\r\n";
  // Appending behind puts any frames in the same send as the 101, so the client can receive them
  // together with the handshake.
  answer.append(behind);
  send(answer);
}

std::optional<ClientFrame> RawConnection::readFrame(std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  // Each stage asks fill for the whole prefix needed so far, because the length fields and the
  // mask key sit at offsets that depend on earlier bytes. On a timeout, the bytes already read
  // stay buffered.
  if (!fill(2, deadline)) return std::nullopt;
  const auto byte = [this](std::size_t i) { return static_cast<std::uint8_t>(buffered_[i]); };
  ClientFrame frame;
  frame.fin = (byte(0) & 0x80) != 0;
  frame.opcode = byte(0) & 0x0F;
  frame.masked = (byte(1) & 0x80) != 0;
  std::uint64_t length = byte(1) & 0x7F;
  std::size_t header = 2;
  // Example: a second byte of 0xFE means masked with length code 126. The length is then bytes 2
  // and 3, the mask key is bytes 4 to 7, and the payload starts at byte 8.
  if (length == 126) {
    if (!fill(4, deadline)) return std::nullopt;
    length = static_cast<std::uint64_t>(byte(2)) << 8 | byte(3);
    header = 4;
  } else if (length == 127) {
    if (!fill(10, deadline)) return std::nullopt;
    length = 0;
    for (std::size_t i = 2; i < 10; ++i) length = length << 8 | byte(i);
    header = 10;
  }
  if (frame.masked) {
    if (!fill(header + 4, deadline)) return std::nullopt;
    for (std::size_t i = 0; i < 4; ++i) frame.key[i] = byte(header + i);
    header += 4;
  }
  if (!fill(header + length, deadline)) return std::nullopt;
  frame.payload.assign(buffered_.begin() + static_cast<std::ptrdiff_t>(header),
                       buffered_.begin() + static_cast<std::ptrdiff_t>(header + length));
  if (frame.masked) {
    // Payload byte i is XORed with key byte i mod 4, which undoes the client's masking.
    for (std::size_t i = 0; i < frame.payload.size(); ++i) frame.payload[i] ^= frame.key[i % 4];
  }
  // Only this frame's bytes are removed, so the next frame starts at the front of the buffer.
  buffered_.erase(0, header + length);
  return frame;
}

// Reads and drops whatever arrives. It returns true once recv reports the end or an error, or when
// the connection was already closed, and false when the limit passes first.
bool RawConnection::waitForEnd(std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  while (fd_ >= 0) {
    pollfd descriptor{fd_, POLLIN, 0};
    if (poll(&descriptor, 1, remainingMillis(deadline)) <= 0) return false;
    char chunk[4096];
    const ssize_t received = recv(fd_, chunk, sizeof chunk, 0);
    if (received <= 0) return true;
  }
  return true;
}

RawPeer::RawPeer(Script script, std::optional<int> receiveBuffer) {
  listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Set before listening: accepted connections take it, with a window scaled to it.
  if (receiveBuffer && setsockopt(listener_, SOL_SOCKET, SO_RCVBUF, &*receiveBuffer, sizeof *receiveBuffer) != 0) {
    throw std::runtime_error("the raw peer cannot set its receive buffer");
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = 0;
  // Port 0 lets the system choose a free port; getsockname then reads back which one it chose.
  if (bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(listener_, 4) != 0) {
    throw std::runtime_error("the raw peer cannot listen");
  }
  socklen_t size = sizeof address;
  getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size);
  port_ = ntohs(address.sin_port);
  // The thread waits up to 10 seconds for one connection and runs the script on it. The
  // RawConnection closes the accepted socket when the script returns.
  thread_ = std::thread([this, script = std::move(script)] {
    pollfd descriptor{listener_, POLLIN, 0};
    if (poll(&descriptor, 1, 10000) > 0) {
      const int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd >= 0) {
        RawConnection connection(fd);
        script(connection);
      }
    }
    // done_ is set whether or not a connection came. It is set under the mutex so finished cannot
    // miss the notification.
    std::lock_guard lock(mutex_);
    done_ = true;
    changed_.notify_all();
  });
}

RawPeer::~RawPeer() {
  // The thread uses listener_ and this, so it is joined before the listener is closed and the
  // object destroyed.
  if (thread_.joinable()) thread_.join();
  if (listener_ >= 0) ::close(listener_);
}

bool RawPeer::finished(std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  // Returns true when the thread finished within limit and false on timeout.
  return changed_.wait_for(lock, limit, [this] { return done_; });
}

// A CallScope is held for the whole of a delegate call, including across its co_await, so
// callbacks that overlap on the executor raise calls_ together. mostCalls_ keeps the peak, and
// threads_ keeps each distinct thread that called.
struct RecordingDelegate::CallScope {
  RecordingDelegate& delegate;
  explicit CallScope(RecordingDelegate& d) : delegate(d) {
    std::lock_guard lock(delegate.mutex_);
    ++delegate.calls_;
    delegate.mostCalls_ = std::max(delegate.mostCalls_, delegate.calls_);
    const auto self = std::this_thread::get_id();
    if (std::find(delegate.threads_.begin(), delegate.threads_.end(), self) == delegate.threads_.end()) {
      delegate.threads_.push_back(self);
    }
  }
  ~CallScope() {
    std::lock_guard lock(delegate.mutex_);
    --delegate.calls_;
  }
};

// Sending through the delegate does nothing; only received events are recorded.
asio::awaitable<void> RecordingDelegate::sendText(std::string) { co_return; }
asio::awaitable<void> RecordingDelegate::sendBinary(Bytes) { co_return; }
asio::awaitable<void> RecordingDelegate::sendPing(std::optional<Bytes>) { co_return; }

asio::awaitable<void> RecordingDelegate::socketReceived(QORTransportServices::SocketFrameType frame) {
  CallScope scope(*this);
  using Kind = QORTransportServices::SocketFrameType::Kind;
  // Connection events skip the delay, so only data and control frames are slowed.
  if (frameDelay.count() > 0 && frame.kind() != Kind::connection) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    timer.expires_after(frameDelay);
    co_await timer.async_wait(asio::use_awaitable);
  }
  // The refusal is recorded as "failed:<text>" before throwing. A test can therefore see which
  // text was refused even though no "text:" event follows.
  if (frame.kind() == Kind::text && failOnText && frame.string() == *failOnText) {
    record("failed:" + frame.string());
    throw std::runtime_error("the delegate refused a text");
  }
  // Binary, ping and pong events record only the payload size, for example "binary:3" for three
  // bytes; the frame itself is kept in frames_.
  std::string event;
  switch (frame.kind()) {
    case Kind::text: event = "text:" + frame.string(); break;
    case Kind::binary: event = "binary:" + std::to_string(frame.bytes().size()); break;
    case Kind::ping: event = "ping:" + std::to_string(frame.bytes().size()); break;
    case Kind::pong: event = "pong:" + std::to_string(frame.bytes().size()); break;
    case Kind::connection: event = std::string("connection:") + (frame.isOpen() ? "true" : "false"); break;
  }
  record(std::move(event), frame);
  if (onFrame) co_await onFrame(frame);
}

asio::awaitable<void> RecordingDelegate::socketClosedAbnormally(bool status, QORTransportServices::WebSocketErrorCode code,
                                                                std::string reason) {
  CallScope scope(*this);
  // The event carries the code's raw value and the status, for example
  // "closedAbnormally:1002:true" for raw value 1002 with status true. The reason goes to reasons_.
  record("closedAbnormally:" + std::to_string(QORTransportServices::rawValue(code)) + ":" + (status ? "true" : "false"),
         std::nullopt, std::move(reason));
  if (onClosure) co_await onClosure();
}

asio::awaitable<void> RecordingDelegate::socketClosedWithError(bool status, QORTransportServices::WebSocketErrorCode code,
                                                               std::string reason) {
  CallScope scope(*this);
  record("closedWithError:" + std::to_string(QORTransportServices::rawValue(code)) + ":" + (status ? "true" : "false"),
         std::nullopt, std::move(reason));
  if (onClosure) co_await onClosure();
}

// Appends under one lock and wakes every waiter. Only frames are stored in frames_ and only
// non-empty reasons in reasons_, so their indices do not line up with events_.
void RecordingDelegate::record(std::string event, std::optional<QORTransportServices::SocketFrameType> frame,
                               std::string reason) {
  std::lock_guard lock(mutex_);
  events_.push_back(std::move(event));
  if (frame) frames_.push_back(std::move(*frame));
  if (!reason.empty()) reasons_.push_back(std::move(reason));
  changed_.notify_all();
}

// Returns a copy taken under the lock, so callers can read it while callbacks keep recording.
std::vector<std::string> RecordingDelegate::events() const {
  std::lock_guard lock(mutex_);
  return events_;
}

std::vector<QORTransportServices::SocketFrameType> RecordingDelegate::frames() const {
  std::lock_guard lock(mutex_);
  return frames_;
}

std::vector<std::string> RecordingDelegate::reasons() const {
  std::lock_guard lock(mutex_);
  return reasons_;
}

std::size_t RecordingDelegate::count() const {
  std::lock_guard lock(mutex_);
  return events_.size();
}

bool RecordingDelegate::waitForCount(std::size_t wanted, std::chrono::milliseconds limit) const {
  std::unique_lock lock(mutex_);
  // Returns false if fewer than wanted events exist when the limit passes.
  return changed_.wait_for(lock, limit, [&] { return events_.size() >= wanted; });
}

bool RecordingDelegate::waitForEvent(const std::string& event, std::chrono::milliseconds limit) const {
  std::unique_lock lock(mutex_);
  // The event must match a recorded string exactly.
  return changed_.wait_for(lock, limit,
                           [&] { return std::find(events_.begin(), events_.end(), event) != events_.end(); });
}

int RecordingDelegate::mostConcurrentCalls() const {
  std::lock_guard lock(mutex_);
  return mostCalls_;
}

std::size_t RecordingDelegate::callingThreads() const {
  std::lock_guard lock(mutex_);
  return threads_.size();
}

}  // namespace transporttest
