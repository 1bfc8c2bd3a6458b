/*
 * Tests NetworkMonitor. evaluatePath judges connectivity from interface states. The monitor takes
 * updates from a path source but hands them to its receiver only when getStatus runs on the main
 * actor. Releasing the monitor is logged, and later updates no longer reach it. ManualPathSource
 * lets tests feed statuses by hand. The last test uses the real routing netlink source and skips
 * itself where netlink is not available.
 */
#include <QORHelpers/NetworkMonitor.h>

#include <atomic>
#include <memory>
#include <system_error>
#include <vector>

#include <gtest/gtest.h>

#include <platform/LogCapture.h>
#include <platform/MainActor.h>

#include "support/TestSupport.h"

namespace QORHelpers {
namespace {

using namespace std::chrono_literals;

// Publishing happens only through getStatus on the main actor's executor; the receiver is read
// after it has run.
PathStatus published(const std::shared_ptr<NetworkMonitor>& monitor) {
  testsupport::runOn(platform::MainActor::shared().executor(), monitor->getStatus());
  return monitor->receiver()->updateStatus();
}

TEST(NetworkMonitorTest, EvaluatesThePathFromTheInterfaces) {
  // The cases show that a loopback interface alone is not enough, and that an interface with
  // either of its first two flags off, or with both of its last two flags off, does not count.
  const InterfaceState loopback{"lo", true, true, true, true, true};
  const InterfaceState wired{"eth0", true, true, false, true, false};
  const InterfaceState ipv6Only{"wlan0", true, true, false, false, true};
  const InterfaceState linkDown{"eth1", true, false, false, true, true};
  const InterfaceState adminDown{"eth2", false, true, false, true, true};
  const InterfaceState noAddress{"eth3", true, true, false, false, false};
  struct Case {
    std::vector<InterfaceState> interfaces;
    PathStatus status;
  };
  const std::vector<Case> cases{
      {{}, PathStatus::unsatisfied},
      {{loopback}, PathStatus::unsatisfied},
      {{loopback, wired}, PathStatus::satisfied},
      {{ipv6Only}, PathStatus::satisfied},
      {{linkDown, adminDown, noAddress}, PathStatus::unsatisfied},
      {{linkDown, ipv6Only}, PathStatus::satisfied},
  };
  for (const auto& each : cases) EXPECT_EQ(evaluatePath(each.interfaces), each.status);
}

TEST(NetworkMonitorTest, PublishesTheLatestStatusOnlyWhenAsked) {
  auto source = std::make_shared<ManualPathSource>();
  auto monitor = NetworkMonitor::make(source);
  // Each monitor gets its own 36-character id, even when two monitors share a source.
  EXPECT_EQ(monitor->id().size(), 36U);
  EXPECT_NE(monitor->id(), NetworkMonitor::make(source)->id());
  // Before anything is published, the receiver holds requiresConnection.
  EXPECT_EQ(monitor->receiver()->updateStatus(), PathStatus::requiresConnection);

  std::vector<PathStatus> seen;
  auto subscription = monitor->receiver()->subscribe([&](PathStatus status) { seen.push_back(status); });
  // The first publish with nothing reported gives unsatisfied, and the subscriber sees it.
  EXPECT_EQ(published(monitor), PathStatus::unsatisfied);  // nothing reported yet

  testsupport::runOn(platform::MainActor::shared().executor(), monitor->startMonitor());
  source->update(PathStatus::satisfied);
  // The source's update has reached the monitor, but the receiver keeps its old value until the
  // next publish.
  EXPECT_EQ(monitor->receiver()->updateStatus(), PathStatus::unsatisfied);  // not published yet
  EXPECT_EQ(published(monitor), PathStatus::satisfied);
  // The subscriber got each value that was published, in order.
  EXPECT_EQ(seen, (std::vector<PathStatus>{PathStatus::unsatisfied, PathStatus::satisfied}));

  // After cancelling, the source's later updates are not taken, so the next publish still gives
  // satisfied.
  monitor->cancelMonitor();
  source->update(PathStatus::unsatisfied);
  EXPECT_EQ(published(monitor), PathStatus::satisfied);
}

TEST(NetworkMonitorTest, MonitorInstallsTheHandlerWithoutStarting) {
  auto source = std::make_shared<ManualPathSource>();
  auto monitor = NetworkMonitor::make(source);
  // monitor() installs the update handler but does not start the source.
  monitor->monitor();
  source->update(PathStatus::satisfied);
  // currentStatus is the monitor's own value, which is unchanged while the source has not started.
  EXPECT_EQ(monitor->currentStatus(), PathStatus::unsatisfied);
  source->start();  // the status fed before the start arrives now
  EXPECT_EQ(monitor->currentStatus(), PathStatus::satisfied);
}

TEST(NetworkMonitorTest, ReleasingTheMonitorIsLoggedAndLaterUpdatesFindNoMonitor) {
  auto source = std::make_shared<ManualPathSource>();
  platform::LogCapture capture;
  {
    // The trace level is what lets the reclaim line through to the capture.
    auto monitor = NetworkMonitor::make(source, platform::LogLevel::trace);
    monitor->monitor();
    source->start();
  }
  source->update(PathStatus::satisfied);
  const auto lines = capture.messages(platform::LogLevel::trace, "NetworkMonitor");
  // The update after the release adds no further lines.
  EXPECT_EQ(lines, std::vector<std::string>{"Reclaiming Memory in Network Monitor"});
}

TEST(NetworkMonitorTest, FollowsTheRoutingNetlinkAndStopsCleanly) {
  (void)platform::MainActor::shared();
  const auto before = testsupport::heldNow();
  {
    auto monitor = NetworkMonitor::make();
    auto subscription = monitor->receiver()->subscribe([](PathStatus) {});
    try {
      testsupport::runOn(platform::MainActor::shared().executor(), monitor->startMonitor());
    } catch (const std::system_error& error) {
      // Starting throws a system_error where the routing netlink cannot be opened, and the test is
      // then skipped.
      GTEST_SKIP() << "no routing netlink here: " << error.what();
    }
    // The first report is the state of the interfaces now.
    const PathStatus now = NetlinkPathSource::currentSystemStatus();
    // Polls for up to two seconds until the published status equals the system's current one.
    EXPECT_TRUE(testsupport::waitUntil([&] { return published(monitor) == now; }, 2s));
    monitor->cancelMonitor();
  }
  // Once the monitor is gone, nothing it took since the snapshot is still held.
  EXPECT_TRUE(testsupport::nothingHeldSince(before));
}

}  // namespace
}  // namespace QORHelpers
