// Stands for the platform's notification centre: named notifications with a dictionary of
// values, delivered synchronously to every observer of the name on the posting thread.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace platform {

using NotificationValue = std::variant<bool, std::int64_t, double, std::string>;

struct Notification {
  std::string name;
  std::map<std::string, NotificationValue> userInfo;
  // The object that posted it, compared by identity only; none when posted without one.
  const void* object = nullptr;

  std::optional<bool> boolValue(const std::string& key) const;
};

class NotificationCenter {
 public:
  using Handler = std::function<void(const Notification&)>;

  // Removes its observer when destroyed.
  class Observation {
   public:
    Observation() = default;
    ~Observation();
    Observation(Observation&& other) noexcept;
    Observation& operator=(Observation&& other) noexcept;
    Observation(const Observation&) = delete;
    Observation& operator=(const Observation&) = delete;
    void reset();

   private:
    friend class NotificationCenter;
    Observation(std::weak_ptr<NotificationCenter*> center, std::uint64_t id);
    std::weak_ptr<NotificationCenter*> center_;
    std::uint64_t id_ = 0;
  };

  NotificationCenter();
  ~NotificationCenter();
  NotificationCenter(const NotificationCenter&) = delete;
  NotificationCenter& operator=(const NotificationCenter&) = delete;

  static NotificationCenter& defaultCenter();

  [[nodiscard]] Observation addObserver(std::string name, Handler handler);
  void post(const Notification& notification);
  std::size_t observerCount(const std::string& name) const;

 private:
  void remove(std::uint64_t id);

  struct Entry {
    std::uint64_t id;
    std::string name;
    std::shared_ptr<Handler> handler;
  };
  mutable std::mutex mutex_;
  std::vector<Entry> entries_;
  std::uint64_t nextId_ = 1;
  std::shared_ptr<NotificationCenter*> self_;
};

}  // namespace platform
