/*
 * Tracks whether the host has a usable network path and passes that status on to observers.
 * NetlinkPathSource listens on a route netlink socket on a thread of its own. After each kernel
 * notice it recomputes the status from getifaddrs and hands only changes to its handler;
 * ManualPathSource reports whatever update() is given instead. NetworkMonitor installs a handler
 * that stores each status in an atomic, and getStatus copies that value into its MonitorReceiver
 * on the main actor, which then calls the subscribed observers. Handlers and observers are copied
 * out under their locks and called after the lock is released.
 */
#include <QORHelpers/NetworkMonitor.h>

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <map>
#include <system_error>
#include <thread>
#include <utility>

#include <platform/MainActor.h>
#include <platform/Task.h>

namespace QORHelpers {
namespace {

// A random (version 4) UUID in upper-case text.
std::string makeIdentifier() {
  std::array<unsigned char, 16> bytes{};
  std::size_t filled = 0;
  while (filled < bytes.size()) {
    // getrandom may fill fewer bytes than asked, so the loop resumes where it stopped; EINTR
    // retries, and any other failure throws.
    const ssize_t got = getrandom(bytes.data() + filled, bytes.size() - filled, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      throw std::system_error(errno, std::generic_category(), "getrandom");
    }
    filled += static_cast<std::size_t>(got);
  }
  // Sets the version nibble to 4, and the next line sets the variant bits to binary 10, as RFC
  // 4122 requires for a random UUID.
  bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0FU) | 0x40U);
  bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3FU) | 0x80U);
  // 32 hex digits, 4 hyphens and the terminator fill the 37 bytes exactly.
  char text[37];
  std::snprintf(text, sizeof text, "%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X", bytes[0],
                bytes[1], bytes[2], bytes[3], bytes[4], bytes[5], bytes[6], bytes[7], bytes[8], bytes[9], bytes[10],
                bytes[11], bytes[12], bytes[13], bytes[14], bytes[15]);
  return text;
}

// Rules out ::1, fe80::/10 and ::, so an interface whose only IPv6 address is link-local does not
// make the path satisfied.
bool isRoutableIPv6(const in6_addr& address) {
  return !IN6_IS_ADDR_LOOPBACK(&address) && !IN6_IS_ADDR_LINKLOCAL(&address) && !IN6_IS_ADDR_UNSPECIFIED(&address);
}

// Messages read from the netlink socket at once: enough for a burst of address changes.
constexpr std::size_t netlinkBufferSize = 16 * 1024;

}  // namespace

std::string_view describe(PathStatus status) noexcept {
  switch (status) {
    case PathStatus::satisfied: return "satisfied";
    case PathStatus::unsatisfied: return "unsatisfied";
    case PathStatus::requiresConnection: return "requiresConnection";
  }
  // Reached only for a value outside the enumerators, such as one cast from an integer.
  return "unknown";
}

PathStatus evaluatePath(const std::vector<InterfaceState>& interfaces) {
  for (const auto& each : interfaces) {
    if (each.loopback || !each.up || !each.running) continue;
    if (each.hasIPv4 || each.hasRoutableIPv6) return PathStatus::satisfied;
  }
  return PathStatus::unsatisfied;
}

// --- NetlinkPathSource.

struct NetlinkPathSource::State {
  // Guards handler, running, cancelled and thread; socket and wake are set under it before the
  // thread starts, and are only read after that.
  std::mutex mutex;
  Handler handler;
  bool running = false;
  // Never reset: once set, start, setUpdateHandler and deliver all return without acting.
  bool cancelled = false;
  int socket = -1;
  // An eventfd that cancel writes to, so the thread's poll wakes and the thread ends.
  int wake = -1;
  std::thread thread;

  // The thread holds a shared_ptr to this State, so the descriptors close only after both the
  // thread and the owner have let go.
  ~State() {
    if (socket >= 0) ::close(socket);
    if (wake >= 0) ::close(wake);
  }

  // The handler is called outside the lock so that it may call cancel or setUpdateHandler itself;
  // a cancel that lands after the copy does not stop this one call.
  void deliver(PathStatus status) {
    Handler copy;
    {
      std::lock_guard lock(mutex);
      if (cancelled) return;
      copy = handler;
    }
    if (copy) copy(status);
  }

  // Reads every waiting message; true when one came from the kernel (or some were lost).
  bool drain() const {
    std::array<char, netlinkBufferSize> buffer{};
    bool changed = false;
    for (;;) {
      sockaddr_nl sender{};
      iovec vector{buffer.data(), buffer.size()};
      msghdr message{};
      message.msg_name = &sender;
      message.msg_namelen = sizeof sender;
      message.msg_iov = &vector;
      message.msg_iovlen = 1;
      // MSG_DONTWAIT makes an empty queue fail with EAGAIN, which ends the drain with whatever was
      // seen so far.
      const ssize_t count = recvmsg(socket, &message, MSG_DONTWAIT);
      if (count < 0) {
        if (errno == EINTR) continue;
        if (errno == ENOBUFS) {  // the kernel dropped messages: read the interfaces again
          changed = true;
          continue;
        }
        return changed;
      }
      if (count == 0) return changed;
      // Only the kernel speaks on these groups; anything else is ignored.
      if (sender.nl_pid == 0) changed = true;
    }
  }

  // The first status is delivered unconditionally, so the handler always gets a starting value
  // before any change.
  void run(std::shared_ptr<State> self) {
    pthread_setname_np(pthread_self(), "QORNetworkMonitor");
    PathStatus last = currentSystemStatus();
    deliver(last);
    // Index 0 is the netlink socket, index 1 is the wake eventfd.
    std::array<pollfd, 2> descriptors{pollfd{socket, POLLIN, 0}, pollfd{wake, POLLIN, 0}};
    for (;;) {
      const int ready = poll(descriptors.data(), descriptors.size(), -1);
      if (ready < 0) {
        if (errno == EINTR) continue;
        return;
      }
      // A wake-up ends the thread before any pending netlink message is read.
      if ((descriptors[1].revents & POLLIN) != 0) return;
      // A socket error ends the thread without a further report; the last delivered status then
      // stands.
      if ((descriptors[0].revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) return;
      // The interfaces are read again only when drain saw a kernel message or an overflow.
      if ((descriptors[0].revents & POLLIN) == 0 || !self->drain()) continue;
      const PathStatus now = currentSystemStatus();
      // Repeated notices with the same result produce no delivery.
      if (now == last) continue;
      last = now;
      deliver(now);
    }
  }
};

NetlinkPathSource::NetlinkPathSource() : state_(std::make_shared<State>()) {}

NetlinkPathSource::~NetlinkPathSource() { cancel(); }

// Runs once: a running or cancelled source ignores it. Each failure closes what was opened and
// throws before any state changes, so a later start can try again.
void NetlinkPathSource::start() {
  std::lock_guard lock(state_->mutex);
  if (state_->running || state_->cancelled) return;
  const int socket = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
  if (socket < 0) throw std::system_error(errno, std::generic_category(), "netlink socket");
  sockaddr_nl address{};
  address.nl_family = AF_NETLINK;
  // Notices for link changes and for IPv4 and IPv6 address changes.
  address.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR;
  if (bind(socket, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    const int error = errno;
    ::close(socket);
    throw std::system_error(error, std::generic_category(), "netlink bind");
  }
  const int wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) {
    const int error = errno;
    ::close(socket);
    throw std::system_error(error, std::generic_category(), "eventfd");
  }
  state_->socket = socket;
  state_->wake = wake;
  state_->running = true;
  // The thread takes its own copy of the shared_ptr, keeping State alive even if the source is
  // destroyed first.
  state_->thread = std::thread([state = state_] { state->run(state); });
}

// The thread is taken out under the lock but joined after the lock is released, because run's
// deliver needs the same mutex.
void NetlinkPathSource::cancel() {
  std::thread thread;
  {
    std::lock_guard lock(state_->mutex);
    if (state_->cancelled) return;
    state_->cancelled = true;
    state_->handler = nullptr;
    // A source that never started has no thread to stop.
    if (!state_->running) return;
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t written = write(state_->wake, &one, sizeof one);
    thread = std::move(state_->thread);
  }
  if (!thread.joinable()) return;
  // Cancelled from its own handler: the thread ends right after it returns.
  if (thread.get_id() == std::this_thread::get_id()) {
    thread.detach();
  } else {
    thread.join();
  }
}

// A handler set after start can miss the thread's first report, which is why startMonitor installs
// it first.
void NetlinkPathSource::setUpdateHandler(Handler handler) {
  std::lock_guard lock(state_->mutex);
  if (state_->cancelled) return;
  state_->handler = std::move(handler);
}

PathStatus NetlinkPathSource::currentSystemStatus() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return PathStatus::unsatisfied;
  std::map<std::string, InterfaceState> byName;
  for (const ifaddrs* each = list; each != nullptr; each = each->ifa_next) {
    if (each->ifa_name == nullptr) continue;
    InterfaceState& state = byName[each->ifa_name];
    state.name = each->ifa_name;
    state.up = state.up || (each->ifa_flags & IFF_UP) != 0;
    state.running = state.running || (each->ifa_flags & IFF_RUNNING) != 0;
    state.loopback = state.loopback || (each->ifa_flags & IFF_LOOPBACK) != 0;
    if (each->ifa_addr == nullptr) continue;
    if (each->ifa_addr->sa_family == AF_INET) {
      sockaddr_in address{};
      // Copying into a typed struct avoids reading the generic sockaddr through a different
      // pointer type.
      std::memcpy(&address, each->ifa_addr, sizeof address);
      if ((ntohl(address.sin_addr.s_addr) >> 24U) != 127U) state.hasIPv4 = true;
    } else if (each->ifa_addr->sa_family == AF_INET6) {
      sockaddr_in6 address{};
      std::memcpy(&address, each->ifa_addr, sizeof address);
      if (isRoutableIPv6(address.sin6_addr)) state.hasRoutableIPv6 = true;
    }
  }
  freeifaddrs(list);
  std::vector<InterfaceState> interfaces;
  interfaces.reserve(byName.size());
  for (auto& [name, state] : byName) interfaces.push_back(std::move(state));
  return evaluatePath(interfaces);
}

// --- ManualPathSource.

void ManualPathSource::start() {
  // Replays the last status given to update before start, if any, so early updates are not lost.
  Handler handler;
  std::optional<PathStatus> last;
  {
    std::lock_guard lock(mutex_);
    if (running_ || cancelled_) return;
    running_ = true;
    handler = handler_;
    last = last_;
  }
  if (handler && last) handler(*last);
}

// Unlike NetlinkPathSource::cancel, it is idempotent and has no thread to stop.
void ManualPathSource::cancel() {
  std::lock_guard lock(mutex_);
  cancelled_ = true;
  running_ = false;
  handler_ = nullptr;
}

void ManualPathSource::setUpdateHandler(Handler handler) {
  std::lock_guard lock(mutex_);
  if (!cancelled_) handler_ = std::move(handler);
}

// The status is remembered even while not running, so start can replay it; after cancel it is
// dropped.
void ManualPathSource::update(PathStatus status) {
  Handler handler;
  {
    std::lock_guard lock(mutex_);
    if (cancelled_) return;
    last_ = status;
    if (!running_) return;
    handler = handler_;
  }
  if (handler) handler(status);
}

// --- MonitorReceiver.

struct MonitorReceiver::Subscription::Observers {
  std::mutex mutex;
  // Starts at 1 so that id 0 can mean no subscription, and erasing 0 finds nothing.
  std::uint64_t nextId = 1;
  // Shared pointers let a notification pass keep observers alive even if they unsubscribe while it
  // runs.
  std::map<std::uint64_t, std::shared_ptr<Observer>> entries;
};

// A weak reference, so a Subscription may outlive its receiver; cancel then only clears itself.
MonitorReceiver::Subscription::Subscription(std::weak_ptr<Observers> observers, std::uint64_t id)
    : observers_(std::move(observers)), id_(id) {}

MonitorReceiver::Subscription::~Subscription() { cancel(); }

// The moved-from Subscription is left with id 0 and no observers, so its destructor erases
// nothing.
MonitorReceiver::Subscription::Subscription(Subscription&& other) noexcept
    : observers_(std::move(other.observers_)), id_(std::exchange(other.id_, 0)) {}

MonitorReceiver::Subscription& MonitorReceiver::Subscription::operator=(Subscription&& other) noexcept {
  if (this != &other) {
    // The current subscription is dropped before this one takes over the other's.
    cancel();
    observers_ = std::move(other.observers_);
    id_ = std::exchange(other.id_, 0);
  }
  return *this;
}

void MonitorReceiver::Subscription::cancel() {
  if (auto observers = observers_.lock()) {
    std::lock_guard lock(observers->mutex);
    observers->entries.erase(id_);
  }
  observers_.reset();
  id_ = 0;
}

MonitorReceiver::MonitorReceiver() : observers_(std::make_shared<Subscription::Observers>()) {}

PathStatus MonitorReceiver::updateStatus() const {
  std::lock_guard lock(mutex_);
  return status_;
}

// The status is stored before observers run. Observers are called outside the lock, so they may
// subscribe or cancel, and one cancelled during the pass can still receive this call.
void MonitorReceiver::setUpdateStatus(PathStatus status) {
  {
    std::lock_guard lock(mutex_);
    status_ = status;
  }
  std::vector<std::shared_ptr<Observer>> observers;
  {
    std::lock_guard lock(observers_->mutex);
    for (auto& [id, observer] : observers_->entries) observers.push_back(observer);
  }
  for (const auto& observer : observers) (*observer)(status);
}

// The new observer is not called with the current status; it hears only later updates.
MonitorReceiver::Subscription MonitorReceiver::subscribe(Observer observer) {
  std::lock_guard lock(observers_->mutex);
  const std::uint64_t id = observers_->nextId++;
  observers_->entries.emplace(id, std::make_shared<Observer>(std::move(observer)));
  return Subscription(observers_, id);
}

// --- NetworkMonitor.

std::shared_ptr<NetworkMonitor> NetworkMonitor::make(std::shared_ptr<PathSource> source, platform::LogLevel logLevel) {
  // With no source given, the system's netlink source is used.
  if (!source) source = std::make_shared<NetlinkPathSource>();
  return std::make_shared<NetworkMonitor>(Token{}, std::move(source), logLevel);
}

NetworkMonitor::NetworkMonitor(Token, std::shared_ptr<PathSource> source, platform::LogLevel logLevel)
    : id_(makeIdentifier()),
      receiver_(std::make_shared<MonitorReceiver>()),
      monitorPath_(std::move(source)),
      logger_("NetworkMonitor", logLevel) {}

NetworkMonitor::~NetworkMonitor() { logger_.trace("Reclaiming Memory in Network Monitor"); }

// Captures a weak pointer, so the source holding this handler does not keep the monitor alive;
// after the monitor is released, reports are dropped.
PathSource::Handler NetworkMonitor::updateHandler() {
  return [weak = weak_from_this()](PathStatus status) {
    if (auto self = weak.lock()) self->currentStatus_.store(status);
  };
}

asio::awaitable<void> NetworkMonitor::startMonitor() {
  // Keeps the monitor alive across the coroutine.
  auto self = shared_from_this();
  // The handler goes in first so that the source's first report is not missed.
  monitorPath_->setUpdateHandler(updateHandler());
  monitorPath_->start();
  co_return;
}

// Installs the handler without starting the source.
void NetworkMonitor::monitor() { monitorPath_->setUpdateHandler(updateHandler()); }

void NetworkMonitor::cancelMonitor() { monitorPath_->cancel(); }

// Off the main actor it runs itself again on the main actor's executor, where the new call takes
// the direct path. That path pushes the last stored status to the receiver and its observers.
asio::awaitable<void> NetworkMonitor::getStatus() {
  auto self = shared_from_this();
  if (!platform::MainActor::shared().isCurrent()) {
    auto work = getStatus();
    auto hopped = platform::hop(platform::MainActor::shared().executor(), std::move(work));
    co_await std::move(hopped);
    co_return;
  }
  receiver_->setUpdateStatus(currentStatus_.load());
}

}  // namespace QORHelpers
