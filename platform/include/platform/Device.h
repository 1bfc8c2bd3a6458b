// Stands for the platform's device information: the system version and the machine
// identifier, the mobile system's major version that version checks compare with, and the
// device's "orientation" value. The system version and the machine identifier come from
// uname(2) by default: the kernel release and the machine field, with blanks removed. The major
// version for checks is not the kernel's: it is the newest the kit knows
// (kNewestOperatingSystemMajorVersion), so that every check takes its newest branch. Tests may
// override each of them; reset() restores them.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

namespace platform {

inline constexpr int kNewestOperatingSystemMajorVersion = 17;

class Device {
 public:
  static Device& current();

  std::string systemVersion() const;
  std::string machineIdentifier() const;
  void setSystemVersion(std::string version);
  void setMachineIdentifier(std::string identifier);
  void reset();

  // Whether the mobile system is at least version `major`.
  bool isOperatingSystemAtLeast(int major) const;
  int operatingSystemMajorVersion() const;
  void setOperatingSystemMajorVersion(int major);

  // The device's "orientation" value, written through key-value coding; none until written.
  std::optional<std::int64_t> orientationValue() const;
  void setOrientationValue(std::int64_t value);

 private:
  Device() = default;
  mutable std::mutex mutex_;
  std::optional<std::string> systemVersion_;
  std::optional<std::string> machine_;
  int majorVersion_ = kNewestOperatingSystemMajorVersion;
  std::optional<std::int64_t> orientation_;
};

}  // namespace platform
