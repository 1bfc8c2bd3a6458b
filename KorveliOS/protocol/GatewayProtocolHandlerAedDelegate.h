// The topic factory as the protocol handler's inbound topic stage reaches it. The handler only
// holds it (weakly); its requirements are those the inbound topic stage calls, declared with
// that stage.
#pragma once

namespace KorveliOS {

class GatewayProtocolHandlerAedDelegate {
 public:
  virtual ~GatewayProtocolHandlerAedDelegate() = default;
};

}  // namespace KorveliOS
