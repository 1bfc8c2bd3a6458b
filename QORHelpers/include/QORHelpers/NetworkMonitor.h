// The network path monitor: watches whether the device can reach a network and makes the latest
// status available to an observer through its receiver.
//
//   auto monitor = QORHelpers::NetworkMonitor::make();   // the system's routing netlink
//   co_await monitor->startMonitor();
//   ...
//   co_await monitor->getStatus();                       // on the main actor
//   monitor->receiver()->updateStatus();                 // satisfied, unsatisfied, ...
//
// The status comes from a PathSource: NetlinkPathSource follows Linux's routing netlink (link and
// address changes); ManualPathSource is fed by hand, by tests or by an application that learns the
// state of the network some other way. Nothing in the kit makes a monitor: the gateway connection
// takes reachability from the application's reports.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include <platform/Logger.h>

namespace QORHelpers {

// Whether a network path is available: satisfied (it can be used), unsatisfied (none), or
// requiresConnection (one could be, once a connection is made; the netlink source never reports
// it, having no connections on demand).
enum class PathStatus : std::uint8_t { satisfied, unsatisfied, requiresConnection };

// The case name.
std::string_view describe(PathStatus status) noexcept;

// One network interface as the path evaluation reads it.
struct InterfaceState {
  std::string name;
  bool up = false;               // administratively up (IFF_UP)
  bool running = false;          // its link is ready (IFF_RUNNING)
  bool loopback = false;         // IFF_LOOPBACK
  bool hasIPv4 = false;          // an IPv4 address that is not a loopback address
  bool hasRoutableIPv6 = false;  // an IPv6 address that is neither loopback nor link-local
};

// satisfied when some interface other than a loopback one is up and running and has an IPv4
// address or a routable IPv6 address; unsatisfied otherwise.
PathStatus evaluatePath(const std::vector<InterfaceState>& interfaces);

// Where path updates come from. The handler is called with the current status once the source
// starts, then with every change, from the source's own thread (or, for a manual source, from
// the thread that feeds it); never after cancel() has returned.
class PathSource {
 public:
  using Handler = std::function<void(PathStatus)>;

  virtual ~PathSource() = default;
  // Starts delivering updates. Starting a running source does nothing. Throws std::system_error
  // when the source cannot be opened.
  virtual void start() = 0;
  // Stops for good: no update is delivered after it returns.
  virtual void cancel() = 0;
  // Replaces the handler (none: updates are dropped).
  virtual void setUpdateHandler(Handler handler) = 0;
};

// Linux's routing netlink (NETLINK_ROUTE, groups RTMGRP_LINK, RTMGRP_IPV4_IFADDR and
// RTMGRP_IPV6_IFADDR), read on a thread of its own named "QORNetworkMonitor". Each message from the
// kernel makes it read the interfaces again (getifaddrs) and report the status when it changed.
class NetlinkPathSource final : public PathSource {
 public:
  NetlinkPathSource();
  ~NetlinkPathSource() override;  // cancels
  NetlinkPathSource(const NetlinkPathSource&) = delete;
  NetlinkPathSource& operator=(const NetlinkPathSource&) = delete;

  void start() override;
  void cancel() override;
  void setUpdateHandler(Handler handler) override;

  // The status of the system's interfaces now.
  static PathStatus currentSystemStatus();

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// A source fed by hand: update() delivers a status on the calling thread while the source runs;
// the last status fed before start() is delivered when it starts.
class ManualPathSource final : public PathSource {
 public:
  void start() override;
  void cancel() override;
  void setUpdateHandler(Handler handler) override;
  void update(PathStatus status);

 private:
  std::mutex mutex_;
  Handler handler_;
  std::optional<PathStatus> last_;
  bool running_ = false;
  bool cancelled_ = false;
};

// Holds the status that NetworkMonitor::getStatus() publishes, and tells its observers of every
// new value. Safe from any thread; observers are called on the thread that sets the value, with
// no lock held.
class MonitorReceiver {
 public:
  using Observer = std::function<void(PathStatus)>;

  // Ends its observation when destroyed.
  class Subscription {
   public:
    Subscription() = default;
    ~Subscription();
    Subscription(Subscription&& other) noexcept;
    Subscription& operator=(Subscription&& other) noexcept;
    Subscription(const Subscription&) = delete;
    Subscription& operator=(const Subscription&) = delete;
    void cancel();

   private:
    friend class MonitorReceiver;
    struct Observers;
    Subscription(std::weak_ptr<Observers> observers, std::uint64_t id);
    std::weak_ptr<Observers> observers_;
    std::uint64_t id_ = 0;
  };

  MonitorReceiver();

  // requiresConnection until set.
  PathStatus updateStatus() const;
  void setUpdateStatus(PathStatus status);
  [[nodiscard]] Subscription subscribe(Observer observer);

 private:
  mutable std::mutex mutex_;
  PathStatus status_ = PathStatus::requiresConnection;
  std::shared_ptr<Subscription::Observers> observers_;
};

class NetworkMonitor : public std::enable_shared_from_this<NetworkMonitor> {
  struct Token {};

 public:
  // A monitor over `source` (the system's routing netlink when none is given). Nothing starts.
  static std::shared_ptr<NetworkMonitor> make(std::shared_ptr<PathSource> source = nullptr,
                                              platform::LogLevel logLevel = platform::LogLevel::info);

  NetworkMonitor(Token, std::shared_ptr<PathSource> source, platform::LogLevel logLevel);
  // Writes "Reclaiming Memory in Network Monitor" at trace level.
  ~NetworkMonitor();
  NetworkMonitor(const NetworkMonitor&) = delete;
  NetworkMonitor& operator=(const NetworkMonitor&) = delete;

  // A fresh UUID for each monitor.
  const std::string& id() const noexcept { return id_; }
  const std::shared_ptr<MonitorReceiver>& receiver() const noexcept { return receiver_; }
  // The latest status the source reported: unsatisfied until it reports one.
  PathStatus currentStatus() const noexcept { return currentStatus_.load(); }

  // Installs the update handler and starts the source. Throws what the source's start throws.
  asio::awaitable<void> startMonitor();
  // Installs the update handler only: updates arrive once the source runs.
  void monitor();
  // Stops the source.
  void cancelMonitor();
  // On the main actor: copies the latest status into receiver()'s updateStatus.
  asio::awaitable<void> getStatus();

 private:
  PathSource::Handler updateHandler();

  std::string id_;
  std::shared_ptr<MonitorReceiver> receiver_;
  std::shared_ptr<PathSource> monitorPath_;
  platform::Logger logger_;
  std::atomic<PathStatus> currentStatus_{PathStatus::unsatisfied};
};

}  // namespace QORHelpers
