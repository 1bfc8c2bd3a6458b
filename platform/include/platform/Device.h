// Stands for the platform's device information: the system version and the machine
// identifier, the mobile system's major version that version checks compare with, and the
// device's "orientation" value with the physical orientation it stands for, and the kind of device
// (phone by default). The system version and the machine identifier come from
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

// How the device is held (the platform's device orientation); raw values are the platform's.
enum class DeviceOrientation : std::int64_t {
  unknown = 0,
  portrait = 1,
  portraitUpsideDown = 2,
  landscapeLeft = 3,
  landscapeRight = 4,
  faceUp = 5,
  faceDown = 6,
};

// The kind of device (the platform's user-interface idiom); raw values are the platform's.
enum class UserInterfaceIdiom : std::int64_t { unspecified = -1, phone = 0, pad = 1, tv = 2 };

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
  // The orientation the "orientation" value stands for; unknown until it is written.
  DeviceOrientation orientation() const;

  UserInterfaceIdiom userInterfaceIdiom() const;
  void setUserInterfaceIdiom(UserInterfaceIdiom idiom);

 private:
  Device() = default;
  mutable std::mutex mutex_;
  std::optional<std::string> systemVersion_;
  std::optional<std::string> machine_;
  int majorVersion_ = kNewestOperatingSystemMajorVersion;
  std::optional<std::int64_t> orientation_;
  UserInterfaceIdiom idiom_ = UserInterfaceIdiom::phone;
};

}  // namespace platform
