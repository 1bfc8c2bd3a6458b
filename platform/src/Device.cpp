#include <platform/Device.h>

#include <algorithm>
#include <cctype>

#include <sys/utsname.h>

namespace platform {
namespace {

std::string withoutBlanks(const char* text) {
  std::string out(text);
  std::erase_if(out, [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; });
  return out;
}

}  // namespace

Device& Device::current() {
  static Device* device = new Device();
  return *device;
}

std::string Device::systemVersion() const {
  {
    std::lock_guard lock(mutex_);
    if (systemVersion_) return *systemVersion_;
  }
  struct utsname names {};
  if (uname(&names) != 0) return "unknown";
  return withoutBlanks(names.release);
}

std::string Device::machineIdentifier() const {
  {
    std::lock_guard lock(mutex_);
    if (machine_) return *machine_;
  }
  struct utsname names {};
  if (uname(&names) != 0) return "unknown";
  return withoutBlanks(names.machine);
}

void Device::setSystemVersion(std::string version) {
  std::lock_guard lock(mutex_);
  systemVersion_ = std::move(version);
}

void Device::setMachineIdentifier(std::string identifier) {
  std::lock_guard lock(mutex_);
  machine_ = std::move(identifier);
}

void Device::reset() {
  std::lock_guard lock(mutex_);
  systemVersion_.reset();
  machine_.reset();
  majorVersion_ = kNewestOperatingSystemMajorVersion;
  orientation_.reset();
  idiom_ = UserInterfaceIdiom::phone;
}

bool Device::isOperatingSystemAtLeast(int major) const { return operatingSystemMajorVersion() >= major; }

int Device::operatingSystemMajorVersion() const {
  std::lock_guard lock(mutex_);
  return majorVersion_;
}

void Device::setOperatingSystemMajorVersion(int major) {
  std::lock_guard lock(mutex_);
  majorVersion_ = major;
}

std::optional<std::int64_t> Device::orientationValue() const {
  std::lock_guard lock(mutex_);
  return orientation_;
}

void Device::setOrientationValue(std::int64_t value) {
  std::lock_guard lock(mutex_);
  orientation_ = value;
}

DeviceOrientation Device::orientation() const {
  std::lock_guard lock(mutex_);
  return static_cast<DeviceOrientation>(orientation_.value_or(0));
}

UserInterfaceIdiom Device::userInterfaceIdiom() const {
  std::lock_guard lock(mutex_);
  return idiom_;
}

void Device::setUserInterfaceIdiom(UserInterfaceIdiom idiom) {
  std::lock_guard lock(mutex_);
  idiom_ = idiom;
}

}  // namespace platform
