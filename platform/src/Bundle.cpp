/*
 * Holds the main bundle's identifier and resource directory, both taken from the running
 * executable's path unless set, and finds resource files in that directory.
 */
#include <platform/Bundle.h>

#include <system_error>

namespace platform {
namespace {

std::filesystem::path executablePath() {
  std::error_code error;
  // Reads the Linux /proc link to the running executable. On error the path is empty.
  auto path = std::filesystem::read_symlink("/proc/self/exe", error);
  return error ? std::filesystem::path() : path;
}

}  // namespace

Bundle& Bundle::main() {
  static Bundle* bundle = new Bundle();
  return *bundle;
}

Bundle::Bundle() { reset(); }

void Bundle::reset() {
  auto exe = executablePath();
  std::lock_guard lock(mutex_);
  // Without an executable path the identifier is "application" and resources are looked up in the
  // current directory.
  identifier_ = exe.empty() ? std::string("application") : exe.filename().string();
  resources_ = exe.empty() ? std::filesystem::current_path() : exe.parent_path();
}

std::string Bundle::bundleIdentifier() const {
  std::lock_guard lock(mutex_);
  return identifier_;
}

void Bundle::setBundleIdentifier(std::string identifier) {
  std::lock_guard lock(mutex_);
  identifier_ = std::move(identifier);
}

std::filesystem::path Bundle::resourcePath() const {
  std::lock_guard lock(mutex_);
  return resources_;
}

void Bundle::setResourcePath(std::filesystem::path path) {
  std::lock_guard lock(mutex_);
  resources_ = std::move(path);
}

std::filesystem::path Bundle::pathForResource(const std::string& name, const std::string& extension) const {
  auto path = resourcePath() / (extension.empty() ? name : name + "." + extension);
  std::error_code error;
  // Example: ("icon", "png") checks resources/icon.png. A missing file, a directory or a
  // filesystem error gives an empty path.
  return std::filesystem::is_regular_file(path, error) ? path : std::filesystem::path();
}

}  // namespace platform
