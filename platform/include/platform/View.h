// Stands for the platform's view class: a handle the application gives the kit to show video
// in, or one the kit makes (a subclass). The kit keeps it and hands it on; a name makes it
// recognisable in tests and logs.
#pragma once

#include <memory>
#include <string>

namespace platform {

class View {
 public:
  static std::shared_ptr<View> make(std::string name = {}) { return std::shared_ptr<View>(new View(std::move(name))); }
  virtual ~View() = default;
  const std::string& name() const noexcept { return name_; }

 protected:
  explicit View(std::string name) : name_(std::move(name)) {}

 private:
  std::string name_;
};

}  // namespace platform
