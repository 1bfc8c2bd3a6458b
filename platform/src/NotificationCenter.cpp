#include <platform/NotificationCenter.h>

#include <algorithm>
#include <utility>

namespace platform {

std::optional<bool> Notification::boolValue(const std::string& key) const {
  auto it = userInfo.find(key);
  if (it == userInfo.end()) return std::nullopt;
  if (const bool* value = std::get_if<bool>(&it->second)) return *value;
  return std::nullopt;
}

NotificationCenter::Observation::Observation(std::weak_ptr<NotificationCenter*> center, std::uint64_t id)
    : center_(std::move(center)), id_(id) {}

NotificationCenter::Observation::~Observation() { reset(); }

NotificationCenter::Observation::Observation(Observation&& other) noexcept
    : center_(std::move(other.center_)), id_(std::exchange(other.id_, 0)) {}

NotificationCenter::Observation& NotificationCenter::Observation::operator=(Observation&& other) noexcept {
  if (this != &other) {
    reset();
    center_ = std::move(other.center_);
    id_ = std::exchange(other.id_, 0);
  }
  return *this;
}

void NotificationCenter::Observation::reset() {
  if (id_ == 0) return;
  if (auto center = center_.lock()) (*center)->remove(id_);
  id_ = 0;
  center_.reset();
}

NotificationCenter::NotificationCenter() : self_(std::make_shared<NotificationCenter*>(this)) {}

NotificationCenter::~NotificationCenter() = default;

NotificationCenter& NotificationCenter::defaultCenter() {
  // Never destroyed: observers may be removed from kit threads during process exit.
  static NotificationCenter* center = new NotificationCenter();
  return *center;
}

NotificationCenter::Observation NotificationCenter::addObserver(std::string name, Handler handler) {
  std::lock_guard lock(mutex_);
  std::uint64_t id = nextId_++;
  entries_.push_back(Entry{id, std::move(name), std::make_shared<Handler>(std::move(handler))});
  return Observation(self_, id);
}

void NotificationCenter::post(const Notification& notification) {
  std::vector<std::shared_ptr<Handler>> handlers;
  {
    std::lock_guard lock(mutex_);
    for (const auto& entry : entries_) {
      if (entry.name == notification.name) handlers.push_back(entry.handler);
    }
  }
  for (const auto& handler : handlers) (*handler)(notification);
}

std::size_t NotificationCenter::observerCount(const std::string& name) const {
  std::lock_guard lock(mutex_);
  return static_cast<std::size_t>(
      std::count_if(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.name == name; }));
}

void NotificationCenter::remove(std::uint64_t id) {
  std::lock_guard lock(mutex_);
  std::erase_if(entries_, [id](const Entry& e) { return e.id == id; });
}

}  // namespace platform
