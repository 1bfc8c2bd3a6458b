// Stands for the network framework's connection with the WebSocket protocol on top: TCP, TLS
// when the parameters ask for it, the WebSocket upgrade, then whole messages both ways. Over
// Asio and OpenSSL. The connection runs on the queue given to start(); its handlers and
// completions are called there. Its operations may be called from any thread.
//
// States: setup → preparing → ready → cancelled (cancel()) or failed (error); set-up that
// cannot complete within the TCP options' time limit fails with ETIMEDOUT. A protocol error
// fails the connection with the close code it sent (1002; 1007 for a text or a close reason
// that is not UTF-8; 1009 for a message over the limit); a peer that ends the stream without
// a close frame fails it with abnormal closure (1006) and ENODATA.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <asio/any_io_executor.hpp>

#include <platform/NWEndpoint.h>
#include <platform/NWError.h>
#include <platform/NWParameters.h>
#include <platform/NWProtocolWebSocket.h>

namespace platform {

class NWConnection : public std::enable_shared_from_this<NWConnection> {
  struct Token {};

 public:
  struct State {
    enum class Kind : std::uint8_t { setup, waiting, preparing, ready, failed, cancelled };
    Kind kind = Kind::setup;
    std::optional<NWError> error;  // waiting and failed
    friend bool operator==(const State& a, const State& b) noexcept {
      return a.kind == b.kind && a.error == b.error;
    }
  };

  // What goes with one message: its identifier and its protocol metadata (the WebSocket
  // metadata first).
  struct ContentContext {
    std::string identifier;
    std::vector<std::shared_ptr<NWProtocolWebSocket::Metadata>> protocolMetadata;
    double relativePriority = 0.5;
    bool isFinal = false;
  };

  using StateHandler = std::function<void(const State&)>;
  using FlagHandler = std::function<void(bool)>;
  // data, context, isComplete, error
  using ReceiveCompletion =
      std::function<void(std::optional<Data>, std::optional<ContentContext>, bool, std::optional<NWError>)>;
  using SendCompletion = std::function<void(std::optional<NWError>)>;

  static std::shared_ptr<NWConnection> make(NWEndpoint endpoint, NWParameters parameters);
  NWConnection(Token, NWEndpoint endpoint, NWParameters parameters);
  ~NWConnection();
  NWConnection(const NWConnection&) = delete;
  NWConnection& operator=(const NWConnection&) = delete;

  // Handlers take effect for the changes after they are set.
  void setStateUpdateHandler(StateHandler handler);
  void setBetterPathUpdateHandler(FlagHandler handler);
  void setViabilityUpdateHandler(FlagHandler handler);

  // Starts the set-up on `queue`; only the first call has an effect.
  void start(asio::any_io_executor queue);
  // Ends the connection at once: the state becomes cancelled, pending receives and pongs are
  // answered with ECANCELED. Does nothing once the connection has ended.
  void cancel();

  // Asks for the next whole message; the completion is called once, with the message or with
  // the error that ended the connection.
  void receiveMessage(ReceiveCompletion completion);
  // Sends one whole message as the context's WebSocket metadata describes it; the completion
  // is called once it has been written (or could not be).
  void send(std::optional<Data> content, ContentContext context, bool isComplete, SendCompletion completion);

  State state() const;
  const NWEndpoint& endpoint() const noexcept;

  // Each received ping is answered with a pong of its payload; a pong not yet on its way is
  // replaced by the answer to a later ping, so one connection holds two pongs at most (one
  // being written, one waiting). The most any connection of the process has held at once:
  static std::size_t mostPendingPongs() noexcept;

 private:
  class Core;
  std::shared_ptr<Core> core_;
};

// The listener's states, for records that keep one.
struct NWListener {
  struct State {
    enum class Kind : std::uint8_t { setup, waiting, ready, failed, cancelled };
    Kind kind = Kind::setup;
    std::optional<NWError> error;
    friend bool operator==(const State& a, const State& b) noexcept {
      return a.kind == b.kind && a.error == b.error;
    }
  };
};

}  // namespace platform
