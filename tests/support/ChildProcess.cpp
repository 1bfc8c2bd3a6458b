/*
 * Starts a test program with fork and execve, sends its standard output back over a pipe, and
 * reaps it within a time limit that ends in SIGKILL. The constructor sets pid_ and output_.
 * readLine keeps partial output in pending_, and readPort reads through it. stop, the destructor
 * and runCommand all end in wait, which sets pid_ to -1 so that later stops do nothing.
 */
#include "support/ChildProcess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace testsupport {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Clamped at zero so that poll gets a zero timeout once the deadline has passed. A negative
// timeout would make poll wait forever.
int millisLeft(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return static_cast<int>(std::max<long long>(left, 0));
}

}  // namespace

ChildProcess::ChildProcess(const std::vector<std::string>& argv, const std::vector<std::string>& extraEnvironment,
                           Streams streams) {
  if (argv.empty()) throw std::invalid_argument("no program to start");
  // Everything the child needs is built before fork: after it, only async-signal-safe calls.
  std::vector<char*> args;
  // Pointers into argv's strings, which stay alive until execve because argv outlives this call in
  // the child.
  for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  std::vector<std::string> environmentText;
  // This process's environment comes first and the extra "NAME=value" entries follow it.
  for (char** entry = environ; *entry != nullptr; ++entry) environmentText.emplace_back(*entry);
  environmentText.insert(environmentText.end(), extraEnvironment.begin(), extraEnvironment.end());
  std::vector<char*> environment;
  for (auto& entry : environmentText) environment.push_back(entry.data());
  environment.push_back(nullptr);

  int pipeEnds[2] = {-1, -1};
  // O_CLOEXEC keeps both ends out of the started program. Only the descriptor that dup2 makes
  // standard output there stays open, because dup2 clears the flag on its copy.
  if (::pipe2(pipeEnds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  // Both quiet modes send standard error to /dev/null. Only the discarded mode also sends standard
  // output there.
  const bool quiet = streams != Streams::pipedOutput;
  const bool discarded = streams == Streams::discarded;
  const int devNull = quiet ? ::open("/dev/null", O_WRONLY | O_CLOEXEC) : -1;
  // Taken before fork so the child can check it still has this parent once the death signal is
  // armed.
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid < 0) {
    ::close(pipeEnds[0]);
    ::close(pipeEnds[1]);
    if (devNull >= 0) ::close(devNull);
    throw std::runtime_error("fork failed");
  }
  if (pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // If the parent died before prctl took effect, the signal will never come, so the child exits.
    if (::getppid() != parent) ::_exit(127);
    ::dup2(discarded ? devNull : pipeEnds[1], STDOUT_FILENO);
    if (devNull >= 0) ::dup2(devNull, STDERR_FILENO);
    ::execve(args[0], args.data(), environment.data());
    ::_exit(127);
  }
  ::close(pipeEnds[1]);
  if (devNull >= 0) ::close(devNull);
  pid_ = pid;
  output_ = pipeEnds[0];
}

ChildProcess::~ChildProcess() {
  stop(1s);
  if (output_ >= 0) ::close(output_);
}

std::optional<std::string> ChildProcess::readLine(std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  while (true) {
    // A complete line already buffered is returned before polling. Several lines that arrive in
    // one read therefore come out one per call.
    if (const auto end = pending_.find('\n'); end != std::string::npos) {
      std::string line = pending_.substr(0, end);
      pending_.erase(0, end + 1);
      return line;
    }
    pollfd entry{output_, POLLIN, 0};
    const int ready = ::poll(&entry, 1, millisLeft(deadline));
    // On timeout, a partial line stays in pending_ for the next call.
    if (ready == 0) return std::nullopt;
    if (ready < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    char chunk[256];
    const ssize_t count = ::read(output_, chunk, sizeof chunk);
    // A count of zero means the program closed its output. Together with read errors, this ends
    // reading.
    if (count <= 0) return std::nullopt;
    pending_.append(chunk, static_cast<std::size_t>(count));
  }
}

std::uint16_t ChildProcess::readPort(const std::string& label, std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  while (auto line = readLine(std::chrono::milliseconds(millisLeft(deadline)))) {
    // The label is followed directly by the number: with label "port " and line "port 8080", the
    // result is 8080. std::stoi throws when no number follows.
    if (line->starts_with(label)) return static_cast<std::uint16_t>(std::stoi(line->substr(label.size())));
  }
  throw std::runtime_error("the program did not report \"" + label + "\" in time");
}

int ChildProcess::wait(std::chrono::milliseconds limit) {
  if (pid_ <= 0) return -1;
  const auto deadline = Clock::now() + limit;
  int status = 0;
  // Polls every 5 ms without blocking until the program ends or the deadline passes. Past the
  // deadline, it kills the program and blocks to reap it.
  while (::waitpid(pid_, &status, WNOHANG) == 0) {
    if (Clock::now() >= deadline) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
      pid_ = -1;
      return -1;
    }
    std::this_thread::sleep_for(5ms);
  }
  pid_ = -1;
  // The exit code when the program exited normally, and -1 when a signal ended it.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void ChildProcess::stop(std::chrono::milliseconds grace) {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  wait(grace);
}

int runCommand(const std::vector<std::string>& argv, std::chrono::milliseconds limit) {
  // Nothing is piped. When the destructor runs, wait has already reaped the program, so stop
  // returns at once.
  ChildProcess command(argv, {}, ChildProcess::Streams::discarded);
  return command.wait(limit);
}

}  // namespace testsupport
