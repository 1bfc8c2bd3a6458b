// A program started for one test (a peer, a gateway, a tool): its standard output on a pipe that
// the test reads line by line; stopped and reaped when this object goes, and killed by the
// kernel if the test process dies first.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace testsupport {

class ChildProcess {
 public:
  // Where its standard output and standard error go. By default its standard error is the test's,
  // so that what goes wrong in it shows.
  enum class Streams { pipedOutput, pipedOutputQuietErrors, discarded };

  // Starts argv (argv[0] an absolute path) with `extraEnvironment` ("NAME=value") added to this
  // process's environment. Throws std::runtime_error when it cannot start.
  explicit ChildProcess(const std::vector<std::string>& argv, const std::vector<std::string>& extraEnvironment = {},
                        Streams streams = Streams::pipedOutput);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // The next line the program prints (with Streams::discarded, never any), without its "\n"; nothing at end of output or when no
  // whole line comes within `limit`.
  std::optional<std::string> readLine(std::chrono::milliseconds limit);
  // Reads lines until one starts with `label` and returns the number that follows it; throws
  // std::runtime_error when none comes within `limit`.
  std::uint16_t readPort(const std::string& label, std::chrono::milliseconds limit);

  // Waits up to `limit` for the program to end; its exit status, or -1 when it was killed by a
  // signal or is still running (then it is killed with SIGKILL).
  int wait(std::chrono::milliseconds limit);
  // SIGTERM, up to `grace` for it to end, then SIGKILL; reaps it. Does nothing once stopped.
  void stop(std::chrono::milliseconds grace = std::chrono::seconds(5));
  // Its process id (-1 once reaped).
  pid_t pid() const noexcept { return pid_; }

 private:
  pid_t pid_ = -1;
  int output_ = -1;
  std::string pending_;
};

// Runs a command to its end (at most `limit`, then it is killed), its output discarded; returns
// its exit status, or -1 when it was killed.
int runCommand(const std::vector<std::string>& argv, std::chrono::milliseconds limit = std::chrono::seconds(10));

}  // namespace testsupport
