// Stands for the platform's device information: the system version and the machine
// identifier. By default they come from uname(2): the kernel release and the machine field,
// with blanks removed. Tests may override either.
#pragma once

#include <mutex>
#include <optional>
#include <string>

namespace platform {

class Device {
 public:
  static Device& current();

  std::string systemVersion() const;
  std::string machineIdentifier() const;
  void setSystemVersion(std::string version);
  void setMachineIdentifier(std::string identifier);
  void reset();

 private:
  Device() = default;
  mutable std::mutex mutex_;
  std::optional<std::string> systemVersion_;
  std::optional<std::string> machine_;
};

}  // namespace platform
