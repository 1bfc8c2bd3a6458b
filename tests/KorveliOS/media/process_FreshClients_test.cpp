// The example client in processes of its own against the loopback gateway: a fresh process
// (GStreamer not yet loaded), and a process flooded with incoming calls under a low limit of open
// files.
#include <gtest/gtest.h>

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include <KorveliOS/ZIVClientPhone.h>

#include "support/ChildProcess.h"
#include "support/LoopbackGateway.h"
#include "support/TestSupport.h"

namespace {

using namespace std::chrono_literals;
using testsupport::ChildProcess;
using testsupport::LoopbackGateway;
using testsupport::waitUntil;
using json = nlohmann::json;

const std::string kClient = KORVELI_CLIENT;

// Entries of a /proc directory of the process (its threads, its descriptors); -1 when it is gone.
int entries(pid_t pid, const char* what) {
  const std::string path = "/proc/" + std::to_string(pid) + "/" + what;
  DIR* directory = opendir(path.c_str());
  if (!directory) return -1;
  int count = 0;
  while (const dirent* entry = readdir(directory)) {
    if (entry->d_name[0] != '.') ++count;
  }
  closedir(directory);
  return count;
}

bool registered(LoopbackGateway& gateway, const std::string& path) {
  return waitUntil(
      [&] {
        const auto status = gateway.client(path);
        return status.is_object() && status.value("registered", false);
      },
      30s, 20ms);
}

std::vector<std::string> client(LoopbackGateway& gateway, const std::string& name,
                                std::vector<std::string> actions) {
  std::vector<std::string> argv{kClient, "--name", name, "--timeout", "300", "--audio", "tone", gateway.url(name)};
  argv.insert(argv.end(), actions.begin(), actions.end());
  return argv;
}

// In a process whose GStreamer has no plugin registry yet (the set-up then takes seconds), the
// call's "CONNECT" is on the wire before the set-up has finished: GStreamer writes the registry
// file at the end of its set-up, and it is not there yet when the gateway has the "CONNECT".
TEST(FreshClients, ConnectGoesOutBeforeTheMediaEngineHasLoaded) {
  LoopbackGateway gateway;
  const auto registry =
      std::filesystem::temp_directory_path() / ("korveli-fresh-registry-" + std::to_string(::getpid()) + ".bin");
  std::filesystem::remove(registry);
  ChildProcess bob(client(gateway, "bob", {"answer", "expect-end"}));
  ASSERT_TRUE(registered(gateway, "/bob"));
  ChildProcess alice(client(gateway, "alice", {"call", "bob", "hangup"}), {"GST_REGISTRY=" + registry.string()});
  bool loadedFirst = true;
  ASSERT_TRUE(waitUntil(
      [&] {
        const auto types = gateway.recordTypes("/alice");
        if (std::find(types.begin(), types.end(), "CONNECT") == types.end()) return false;
        loadedFirst = std::filesystem::exists(registry);
        return true;
      },
      60s, 5ms));
  EXPECT_FALSE(loadedFirst);
  // The set-up goes on meanwhile and the call goes up.
  EXPECT_EQ(alice.wait(120s), 0);
  EXPECT_TRUE(std::filesystem::exists(registry));
  EXPECT_EQ(bob.wait(30s), 0);
  std::filesystem::remove(registry);
}

// A client that listens to its phone starts preparing the media engine, which includes the
// process's DTLS certificate made with OpenSSL beside the engine's thread. Clients that end at
// once and at staggered moments of that preparation all exit cleanly: OpenSSL's exit handler
// never frees what the certificate's making still uses.
TEST(FreshClients, AClientEndingWhileTheEngineIsPreparedExitsCleanly) {
  LoopbackGateway gateway;
  std::vector<std::unique_ptr<ChildProcess>> clients;
  for (const char* seconds : {"0", "0.05", "0.1", "0.15", "0.2", "0.3", "0.4", "0.6"}) {
    clients.push_back(std::make_unique<ChildProcess>(
        client(gateway, std::string("early-") + seconds, {"wait", seconds}), std::vector<std::string>{},
        ChildProcess::Streams::discarded));
  }
  for (auto& each : clients) EXPECT_EQ(each->wait(60s), 0);
}

// 2,000 incoming calls from a gateway, with 1,024 descriptors allowed: the calls beyond the
// phone's bound are refused as busy, the process keeps its threads and descriptors, and a real
// call afterwards goes through.
TEST(FreshClients, AFloodOfIncomingCallsIsRefusedBeyondTheBoundAndACallStillWorks) {
  constexpr int kCalls = 2000;
  constexpr int kPerFrame = 100;
  LoopbackGateway gateway;
  auto argv = client(gateway, "alice", {"answer", "expect-end"});
  argv.insert(argv.begin(), {"/bin/sh", "-c", "ulimit -n 1024 && exec \"$0\" \"$@\""});
  ChildProcess alice(argv);
  ASSERT_TRUE(registered(gateway, "/alice"));
  const int threadsBefore = entries(alice.pid(), "task");
  const int descriptorsBefore = entries(alice.pid(), "fd");

  const auto send = [&](const std::string& type, int first, int last) {
    for (; first < last; first += kPerFrame) {
      json frame = json::array();
      for (int call = first; call < std::min(first + kPerFrame, last); ++call) {
        json record{{"type", type}, {"callId", "flood-" + std::to_string(call)}};
        if (type == "CONNECT") record["remoteAddress"] = "mallory";
        frame.push_back(record);
      }
      gateway.sendTo("/alice", frame.dump());
    }
  };
  // The calls refused as busy among the records the gateway keeps (its last 1,000).
  const auto refused = [&] {
    std::vector<std::string> calls;
    for (const auto& record : gateway.records("/alice")) {
      if (record.value("type", "") == "ERROR" && record.value("errorType", "") == "BUSY") {
        calls.push_back(record.value("callId", ""));
      }
    }
    return calls;
  };
  int threadsMost = 0;
  int descriptorsMost = 0;
  const auto refusedUpTo = [&](const std::string& last) {
    return waitUntil(
        [&] {
          threadsMost = std::max(threadsMost, entries(alice.pid(), "task"));
          descriptorsMost = std::max(descriptorsMost, entries(alice.pid(), "fd"));
          const auto calls = refused();
          return !calls.empty() && calls.back() == last;
        },
        120s, 50ms);
  };
  const int bound = static_cast<int>(KorveliOS::ZIVClientPhone::maximumCalls);

  // The first calls up to the bound are taken; every later one is refused.
  send("CONNECT", 0, kPerFrame);
  ASSERT_TRUE(refusedUpTo("flood-" + std::to_string(kPerFrame - 1)));
  const auto first = refused();
  ASSERT_EQ(first.size(), static_cast<std::size_t>(kPerFrame - bound));
  EXPECT_EQ(first.front(), "flood-" + std::to_string(bound));
  send("CONNECT", kPerFrame, kCalls);
  ASSERT_TRUE(refusedUpTo("flood-" + std::to_string(kCalls - 1)));
  const auto last = refused();
  EXPECT_EQ(last.size(), 1000U);  // all that the gateway keeps
  EXPECT_GT(threadsMost, 0) << "the process is gone";
  EXPECT_LE(threadsMost, threadsBefore + 2 * bound);
  EXPECT_LE(descriptorsMost, descriptorsBefore + 4 * bound);

  send("END", 0, bound);
  ChildProcess bob(client(gateway, "bob", {"call", "alice", "hangup"}));
  EXPECT_EQ(bob.wait(120s), 0);
  EXPECT_EQ(alice.wait(30s), 0);
}

}  // namespace
