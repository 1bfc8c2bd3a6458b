// Stands for the application's main bundle: its identifier and its resource directory.
// By default the identifier is the executable's file name and the resource directory is the
// executable's directory; an application (or a test) sets its own.
#pragma once

#include <filesystem>
#include <mutex>
#include <string>

namespace platform {

class Bundle {
 public:
  static Bundle& main();

  std::string bundleIdentifier() const;
  void setBundleIdentifier(std::string identifier);
  std::filesystem::path resourcePath() const;
  void setResourcePath(std::filesystem::path path);
  // Path of the resource `name`.`extension`, or an empty path when no such file exists.
  std::filesystem::path pathForResource(const std::string& name, const std::string& extension) const;
  void reset();

 private:
  Bundle();
  mutable std::mutex mutex_;
  std::string identifier_;
  std::filesystem::path resources_;
};

}  // namespace platform
