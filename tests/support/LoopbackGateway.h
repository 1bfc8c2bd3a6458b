// The loopback gateway (examples/gateway/gateway.py) as a test fixture: started on free ports of
// 127.0.0.1 when made, stopped when destroyed, driven through its control WebSocket.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/ChildProcess.h"

namespace testsupport {

class LoopbackGateway {
 public:
  // Starts the gateway with `arguments` added to its command line; throws when it does not
  // report its ports within a few seconds.
  explicit LoopbackGateway(std::vector<std::string> arguments = {});
  // Stops it (SIGTERM, then SIGKILL if it lingers) and reaps it.
  virtual ~LoopbackGateway();
  LoopbackGateway(const LoopbackGateway&) = delete;
  LoopbackGateway& operator=(const LoopbackGateway&) = delete;

  int port() const noexcept { return port_; }
  // "ws://127.0.0.1:<port>/<path>".
  std::string url(const std::string& path = "") const;

  // Sends one control command and returns the gateway's answer; throws when the gateway answers
  // {"ok": false} or does not answer in time.
  nlohmann::json control(const nlohmann::json& command);
  // The records the client with `path` (its URL path, e.g. "/alice") sent, in order; the
  // latest connection with that path. Empty when there is none.
  std::vector<nlohmann::json> records(const std::string& path);
  // The "type" of each of those records.
  std::vector<std::string> recordTypes(const std::string& path);
  // The status entry of the latest client with `path` (null when there is none).
  nlohmann::json client(const std::string& path);
  // Sends `text` unchanged in one frame to the latest client with `path`.
  void sendTo(const std::string& path, const std::string& text);

 private:
  class Control;

  std::unique_ptr<ChildProcess> process_;
  int port_ = 0;
  int controlPort_ = 0;
  std::unique_ptr<Control> control_;
};

}  // namespace testsupport
