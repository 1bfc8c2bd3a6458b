// The event loops a client connection is made on, with the settings its bootstrap takes, and the
// process-wide flag that records the first group shutdown.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <platform/Logger.h>
#include <platform/NWParameters.h>

#include <QORTransportServices/TLSConfiguration.h>

#include "EventLoop.h"

namespace QORTransportServices::detail {

class EventLoopGroupManager {
 public:
  // Where the group comes from: one that someone else owns and ends (`shared`), or one the
  // manager owns and shuts down itself (`createNew`).
  struct Provider {
    enum class Kind { shared, createNew };
    static Provider shared(std::shared_ptr<EventLoop> group) { return Provider{Kind::shared, std::move(group)}; }
    static Provider createNew() { return Provider{Kind::createNew, nullptr}; }
    Kind kind = Kind::shared;
    std::shared_ptr<EventLoop> group;
  };

  EventLoopGroupManager(Provider provider, std::optional<TLSConfiguration> tlsConfiguration,
                        std::optional<TLSConfiguration> serverConfiguration, std::string scheme, platform::Logger logger,
                        std::optional<platform::NWProtocolTCP::Options> nwTCPOptions);

  // The group connections are made on. Throws groupManagerNilError when there is none (the
  // group was shut down or dropped).
  std::shared_ptr<EventLoop> group() const;

  // A shared group: records the shutdown in the process-wide flag and drops the group, which
  // its owner ends. An owned group: the first shutdown of the process ends it (waiting for its
  // thread, so never from that thread); once the flag is set, throws alreadyShutdown and
  // changes nothing.
  void syncShutdown();

  // Set by the first syncShutdown() of the process; never cleared.
  static bool groupShutdownFlag() noexcept;

  const std::optional<TLSConfiguration>& tlsConfiguration() const noexcept { return tlsConfiguration_; }
  const std::optional<platform::NWProtocolTCP::Options>& nwTCPOptions() const noexcept { return nwTCPOptions_; }
  const std::string& scheme() const noexcept { return scheme_; }

 private:
  Provider::Kind kind_;
  mutable std::mutex mutex_;
  std::shared_ptr<EventLoop> group_;
  std::optional<TLSConfiguration> tlsConfiguration_;
  std::optional<TLSConfiguration> serverConfiguration_;
  std::string scheme_;
  platform::Logger logger_;
  std::optional<platform::NWProtocolTCP::Options> nwTCPOptions_;
};

}  // namespace QORTransportServices::detail
