// Stands for the platform's alert controller: a title, a message, a style and actions, each with
// a title, a style and a handler. Nothing is shown here; a test chooses an action with perform().
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace platform {

enum class AlertControllerStyle : std::int64_t { actionSheet = 0, alert = 1 };
enum class AlertActionStyle : std::int64_t { defaultStyle = 0, cancel = 1, destructive = 2 };

class AlertAction {
 public:
  AlertAction(std::string title, AlertActionStyle style, std::function<void(const AlertAction&)> handler)
      : title_(std::move(title)), style_(style), handler_(std::move(handler)) {}
  const std::string& title() const noexcept { return title_; }
  AlertActionStyle style() const noexcept { return style_; }
  // The user chose the action: its handler runs.
  void perform() const {
    if (handler_) handler_(*this);
  }

 private:
  std::string title_;
  AlertActionStyle style_;
  std::function<void(const AlertAction&)> handler_;
};

class AlertController {
 public:
  static std::shared_ptr<AlertController> make(std::string title, std::string message, AlertControllerStyle style) {
    return std::shared_ptr<AlertController>(new AlertController(std::move(title), std::move(message), style));
  }
  const std::string& title() const noexcept { return title_; }
  const std::string& message() const noexcept { return message_; }
  AlertControllerStyle preferredStyle() const noexcept { return style_; }
  const std::vector<AlertAction>& actions() const noexcept { return actions_; }
  void addAction(AlertAction action) { actions_.push_back(std::move(action)); }

 private:
  AlertController(std::string title, std::string message, AlertControllerStyle style)
      : title_(std::move(title)), message_(std::move(message)), style_(style) {}
  std::string title_;
  std::string message_;
  AlertControllerStyle style_;
  std::vector<AlertAction> actions_;
};

}  // namespace platform
