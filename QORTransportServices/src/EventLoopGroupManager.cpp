/*
 * Implements the group manager: the constructor takes the provider's group when it is shared, or
 * makes an owned loop named "qor-group" otherwise. group() hands the group out under the mutex,
 * and syncShutdown() drops it (shared) or joins it (owned). A process-wide flag, kept in a
 * function-local static, lets only the first shutdown of an owned group go ahead.
 */
#include "EventLoopGroupManager.h"

#include <atomic>

#include <QORTransportServices/QORTSRawErrors.h>

namespace QORTransportServices::detail {
namespace {
// A function-local static, so every manager in the process reads and writes the same flag.
std::atomic<bool>& shutdownFlag() {
  static std::atomic<bool> flag{false};
  return flag;
}
}  // namespace

EventLoopGroupManager::EventLoopGroupManager(Provider provider, std::optional<TLSConfiguration> tlsConfiguration,
                                             std::optional<TLSConfiguration> serverConfiguration, std::string scheme,
                                             platform::Logger logger,
                                             std::optional<platform::NWProtocolTCP::Options> nwTCPOptions)
    : kind_(provider.kind),
      group_(provider.kind == Provider::Kind::shared ? std::move(provider.group)
                                                     : std::make_shared<EventLoop>("qor-group")),
      tlsConfiguration_(std::move(tlsConfiguration)),
      serverConfiguration_(std::move(serverConfiguration)),
      scheme_(std::move(scheme)),
      logger_(std::move(logger)),
      nwTCPOptions_(std::move(nwTCPOptions)) {}

std::shared_ptr<EventLoop> EventLoopGroupManager::group() const {
  std::lock_guard lock(mutex_);
  if (!group_) throw QORTSError(QORTSRawErrors::groupManagerNilError);
  return group_;
}

void EventLoopGroupManager::syncShutdown() {
  // Sets the flag unconditionally, so a later shutdown of an owned group throws alreadyShutdown;
  // no join, since the owner ends a shared group.
  if (kind_ == Provider::Kind::shared) {
    shutdownFlag().store(true);
    std::lock_guard lock(mutex_);
    group_.reset();
    return;
  }
  bool expected = false;
  if (!shutdownFlag().compare_exchange_strong(expected, true)) throw QORTSError(QORTSRawErrors::alreadyShutdown);
  std::shared_ptr<EventLoop> group;
  {
    std::lock_guard lock(mutex_);
    // Moved out under the lock but joined outside it, so a blocking join never holds mutex_;
    // meanwhile group() throws groupManagerNilError.
    group = std::move(group_);
    group_.reset();
  }
  if (group) group->join();
}

bool EventLoopGroupManager::groupShutdownFlag() noexcept { return shutdownFlag().load(); }

}  // namespace QORTransportServices::detail
