// Test equipment for the transport module: peer processes (node "ws", python "websockets"),
// a raw socket peer that scripts one connection byte by byte, a delegate that records every
// event, and TLS certificates made for the test.
#pragma once

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <QORTransportServices/QORTransportServices.h>

#include <asio/awaitable.hpp>
#include <platform/SerialExecutor.h>

#include "TransportTestAccess.h"
#include "support/ChildProcess.h"
#include "support/TestSupport.h"

namespace transporttest {

using namespace std::chrono_literals;
using QORTransportServices::Bytes;

// A peer started for one test and stopped when this object goes, also when the test process
// dies. The peer prints "PORT <n>" once it listens.
class PeerProcess {
 public:
  PeerProcess(const std::vector<std::string>& argv, const std::vector<std::string>& environment = {});

  std::uint16_t port() const noexcept { return port_; }

 private:
  testsupport::ChildProcess process_;
  std::uint16_t port_ = 0;
};

// The node "ws" peer and the python "websockets" peer; `tls` starts the node peer over TLS.
std::unique_ptr<PeerProcess> startNodePeer(const std::filesystem::path* certificate = nullptr,
                                           const std::filesystem::path* key = nullptr);
std::unique_ptr<PeerProcess> startPythonPeer();

using testsupport::runCommand;

// A temporary directory, removed with its contents when this object goes.
class TemporaryDirectory {
 public:
  TemporaryDirectory();
  ~TemporaryDirectory();
  const std::filesystem::path& path() const noexcept { return path_; }

 private:
  std::filesystem::path path_;
};

// A self-signed certificate for "localhost" (subject alternative name DNS:localhost) and its
// key, made with the openssl command in a temporary directory.
struct SelfSignedCertificate {
  SelfSignedCertificate();
  TemporaryDirectory directory;
  std::filesystem::path certificate;
  std::filesystem::path key;
};

// One client frame as the raw peer reads it.
struct ClientFrame {
  bool fin = false;
  std::uint8_t opcode = 0;
  bool masked = false;
  std::array<std::uint8_t, 4> key{};
  Bytes payload;  // unmasked
  std::uint16_t closeCode() const { return payload.size() >= 2 ? static_cast<std::uint16_t>(payload[0] << 8 | payload[1]) : 0; }
};

// An unmasked server frame.
std::string serverFrame(std::uint8_t opcode, std::string_view payload, bool fin = true);
std::string closeFrame(std::uint16_t code, std::string_view reason = {});

// The accepted side of one raw peer connection (blocking, with time limits).
class RawConnection {
 public:
  explicit RawConnection(int fd) : fd_(fd) {}
  ~RawConnection();

  // The request head, up to and including the empty line.
  std::string readRequestHead(std::chrono::milliseconds limit = 3s);
  void send(std::string_view bytes);
  // 101 with the accept value for the head's key, followed by `behind` in the same write.
  void acceptUpgrade(const std::string& requestHead, std::string_view behind = {});
  std::optional<ClientFrame> readFrame(std::chrono::milliseconds limit = 3s);
  // Whether the client closed the connection within `limit` (what else arrives is dropped).
  bool waitForEnd(std::chrono::milliseconds limit = 3s);
  void close();

 private:
  bool fill(std::size_t count, std::chrono::steady_clock::time_point deadline);

  int fd_ = -1;
  std::string buffered_;
};

// Listens on 127.0.0.1 (a port the system chooses), accepts one connection on a thread of
// its own and runs `script` on it. The thread is joined when this object goes. A
// `receiveBuffer` (bytes) keeps what the client can have in flight small, so that a peer which
// does not read stalls the client's writes after a few kilobytes.
class RawPeer {
 public:
  using Script = std::function<void(RawConnection&)>;
  explicit RawPeer(Script script, std::optional<int> receiveBuffer = std::nullopt);
  ~RawPeer();
  std::uint16_t port() const noexcept { return port_; }
  // Waits for the script to end.
  bool finished(std::chrono::milliseconds limit = 5s);

 private:
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool done_ = false;
};

// Records every event of a client, in order, as text: "connection:true", "text:<text>",
// "binary:<size>", "ping:<size>", "pong:<size>", "closedAbnormally:<code>:<status>",
// "closedWithError:<code>:<status>".
class RecordingDelegate : public QORTransportServices::WebSocketDelegate {
 public:
  asio::awaitable<void> sendText(std::string text) override;
  asio::awaitable<void> sendBinary(Bytes binary) override;
  asio::awaitable<void> sendPing(std::optional<Bytes> data) override;
  asio::awaitable<void> socketReceived(QORTransportServices::SocketFrameType frame) override;
  asio::awaitable<void> socketClosedAbnormally(bool status, QORTransportServices::WebSocketErrorCode code,
                                               std::string reason) override;
  asio::awaitable<void> socketClosedWithError(bool status, QORTransportServices::WebSocketErrorCode code,
                                              std::string reason) override;

  std::vector<std::string> events() const;
  std::vector<QORTransportServices::SocketFrameType> frames() const;
  std::vector<std::string> reasons() const;
  std::size_t count() const;
  bool waitForCount(std::size_t count, std::chrono::milliseconds limit = 5s) const;
  bool waitForEvent(const std::string& event, std::chrono::milliseconds limit = 5s) const;
  // Calls that overlapped, and the threads calls came from.
  int mostConcurrentCalls() const;
  std::size_t callingThreads() const;

  // Each frame is taken this long after it arrives (a slow consumer).
  std::chrono::microseconds frameDelay{0};
  // A text equal to this makes socketReceived fail.
  std::optional<std::string> failOnText;
  // Awaited for each received frame, after it has been recorded.
  std::function<asio::awaitable<void>(const QORTransportServices::SocketFrameType&)> onFrame;
  // Awaited for each closure report, after it has been recorded.
  std::function<asio::awaitable<void>()> onClosure;

 private:
  void record(std::string event, std::optional<QORTransportServices::SocketFrameType> frame = std::nullopt,
              std::string reason = {});
  struct CallScope;

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<std::string> events_;
  std::vector<QORTransportServices::SocketFrameType> frames_;
  std::vector<std::string> reasons_;
  int calls_ = 0;
  int mostCalls_ = 0;
  std::vector<std::thread::id> threads_;
};

// What every client fixture shares: an executor to await the client's operations on, a
// recording delegate, and the check that nothing of any client is left running once a test ends.
class ClientHarness {
 protected:
  ~ClientHarness() = default;

  template <class T>
  T run(asio::awaitable<T> work, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    return testsupport::runOn(executor.executor(), std::move(work), limit);
  }

  // The transport error that `work` ends with, if any.
  std::optional<QORTransportServices::QORTSRawErrors> errorOf(asio::awaitable<void> work) {
    try {
      run(std::move(work));
    } catch (const QORTransportServices::QORTSError& error) {
      return error.code();
    }
    return std::nullopt;
  }

  static bool nothingLeftRunning() {
    return testsupport::waitUntil(
        [] {
          return QORTransportServices::TransportTestAccess::liveLoopThreads() == 0 &&
                 QORTransportServices::TransportTestAccess::liveCores() == 0;
        },
        std::chrono::seconds(3));
  }

  platform::SerialExecutor executor{"transport-test"};
  std::shared_ptr<RecordingDelegate> delegate = std::make_shared<RecordingDelegate>();
};

}  // namespace transporttest

