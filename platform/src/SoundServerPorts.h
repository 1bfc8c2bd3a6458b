// How the sound server's ports and outputs read as audio session port types.
#pragma once

#include <cstdint>
#include <string>

namespace platform::sound {

// A port of a sink, from its type (the server's device port type; 0 when it does not say) and its
// name; a sink on a Bluetooth device reads as that device whatever its port.
std::string portType(std::uint32_t type, const std::string& name, const std::string& bus,
                     const std::string& bluetoothProtocol);

// A sink without ports, from its form factor; empty when that says nothing.
std::string formFactorPortType(const std::string& formFactor);

}  // namespace platform::sound
