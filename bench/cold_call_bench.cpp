// Call set-up in fresh processes: the time from dialling to the first remote video frame drawn by
// the caller, for a call between two processes just started (GStreamer not yet set up in either,
// its registry cache present), beside the same call between two warm sessions of this process,
// on the loopback gateway, interleaved call by call (which goes first alternates). Prints each
// repetition's times and ratio (cold over warm), then the median and largest ratio. The fresh
// processes are this program again, with --side.
//
//   build-*/bench/cold_call_bench [repetitions]
//   cold_call_bench --side callee URL BUNDLE          answers one call, waits for its end
//   cold_call_bench --side caller URL BUNDLE ADDRESS  dials ADDRESS, prints "SETUP <ms>", hangs up
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include <platform/Bundle.h>

#include "KitCall.h"
#include "SetUpMeasure.h"
#include "support/ChildProcess.h"
#include "support/LoopbackGateway.h"
#include "support/TestSupport.h"

namespace {

using namespace std::chrono_literals;
using bench::Session;
using KorveliOS::ZIVMediaDirection;

// One of the fresh processes.
int side(const std::vector<std::string>& args) {
  // args: the program, "--side", the side, the gateway URL, the bundle, the callee's address.
  if (args.size() < 5) return 2;
  platform::Bundle::main().setResourcePath(args[4]);
  Session session(args[3]);
  if (args[2] == "callee") {
    std::cout << "READY" << std::endl;
    std::shared_ptr<KorveliOS::ZIVClientCall> incoming;
    if (!testsupport::waitUntil([&] { return (incoming = session.incoming->take()) != nullptr; }, 60s, 1ms)) return 1;
    constexpr auto both = ZIVMediaDirection::sendAndReceive;
    incoming->answer(both, both);
    return testsupport::waitUntil([&] { return session.phone->currentCalls().empty(); }, 60s, 5ms) ? 0 : 1;
  }
  if (args.size() < 6) return 2;
  const auto measure = bench::kitCall(session, nullptr, args[5]);
  std::cout << "SETUP " << measure.milliseconds << std::endl;
  return 0;
}

double coldCall(testsupport::LoopbackGateway& gateway, const std::string& bundle, int repetition) {
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  const std::string callee = "cold-callee-" + std::to_string(repetition);
  testsupport::ChildProcess answering({self, "--side", "callee", gateway.url(callee), bundle});
  for (auto line = answering.readLine(30s); line != "READY"; line = answering.readLine(30s)) {
    if (!line) throw std::runtime_error("the fresh callee did not start");
  }
  testsupport::ChildProcess dialling(
      {self, "--side", "caller", gateway.url("cold-caller-" + std::to_string(repetition)), bundle, callee});
  double milliseconds = -1;
  while (auto line = dialling.readLine(60s)) {
    if (line->starts_with("SETUP ")) {
      milliseconds = std::stod(line->substr(6));
      break;
    }
  }
  if (milliseconds < 0) throw std::runtime_error("the fresh caller reported no set-up");
  dialling.wait(30s);
  answering.wait(30s);
  return milliseconds;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv, argv + argc);
  if (args.size() > 1 && args[1] == "--side") return side(args);
  const int repetitions = args.size() > 1 ? std::max(1, std::atoi(argv[1])) : 10;

  const auto bundle = std::filesystem::temp_directory_path() / ("korveli-cold-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(bundle);
  const auto script = (testsupport::sourceDir() / "scripts" / "make-simulator-video").string();
  if (testsupport::runCommand({script, (bundle / "Simulator.mp4").string(), "160", "120", "5"}, 30s) != 0) {
    std::cerr << "the test video could not be made\n";
    return 1;
  }
  platform::Bundle::main().setResourcePath(bundle);
  testsupport::LoopbackGateway gateway;
  Session caller(gateway.url("warm-caller"));
  Session callee(gateway.url("warm-callee"));
  // One untimed call first: the warm sessions' engine is set up and its plugins are loaded.
  bench::kitCall(caller, &callee, "warm-callee");

  std::vector<double> ratios;
  std::printf("%-10s %10s %10s %8s\n", "repetition", "cold ms", "warm ms", "ratio");
  for (int repetition = 0; repetition < repetitions; ++repetition) {
    double cold = 0;
    double warm = 0;
    if (repetition % 2 == 0) {
      cold = coldCall(gateway, bundle.string(), repetition);
      warm = bench::kitCall(caller, &callee, "warm-callee").milliseconds;
    } else {
      warm = bench::kitCall(caller, &callee, "warm-callee").milliseconds;
      cold = coldCall(gateway, bundle.string(), repetition);
    }
    ratios.push_back(cold / warm);
    std::printf("%-10d %10.0f %10.0f %8.2f\n", repetition, cold, warm, cold / warm);
    std::fflush(stdout);
  }
  std::filesystem::remove_all(bundle);
  std::printf("median ratio %.2f, largest %.2f (goal: at most 1.5)\n", bench::median(ratios),
              *std::max_element(ratios.begin(), ratios.end()));
  return 0;
}
