// One received WebSocket message: its bytes, its context (with the WebSocket metadata and the
// opcode), whether it is complete, and the connection it came from (left empty by the client).
#pragma once

#include <memory>
#include <optional>

#include <platform/NWConnection.h>

namespace TamoHelpers {

struct ListenerStruct {
  std::optional<platform::Data> data;
  std::optional<platform::NWConnection::ContentContext> context;
  bool isComplete = false;
  std::shared_ptr<platform::NWConnection> session;
};

}  // namespace TamoHelpers
