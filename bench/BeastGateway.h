// A fast gateway stand-in for benchmarks: a single-threaded Boost.Beast WebSocket server on
// 127.0.0.1 that answers the records a session and a topic need ("INITIALISE",
// "CREATE_TOPIC", "SUBSCRIBE", "GET_ALL_TOPIC_DATA", "SEND_MESSAGE"), sends "PING" on request
// and times the "PONG" that comes back. Independent of the kit; benchmark equipment only.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <sys/types.h>

#include <pthread.h>

namespace bench {

class BeastGateway {
 public:
  BeastGateway();
  ~BeastGateway();
  BeastGateway(const BeastGateway&) = delete;
  BeastGateway& operator=(const BeastGateway&) = delete;

  std::uint16_t port() const noexcept { return port_; }
  // Sessions accepted so far (in order, from 0).
  std::size_t sessions() const;
  // Sends "PING" to session `index` `count` times, each once the "PONG" to the one before has
  // arrived, all on the gateway's thread (no hand-off between the trips); pingTimes waits for the
  // series and returns the time between each "PING" and its "PONG" on the gateway's thread.
  void startPings(std::size_t index, int count);
  std::vector<std::chrono::nanoseconds> pingTimes();
  // The CPU time the gateway's thread has used so far.
  std::chrono::nanoseconds threadCpu() const;
  // The gateway thread's id (as in /proc/self/task).
  pid_t threadId() const noexcept { return threadId_; }

  struct State;

 private:
  std::shared_ptr<State> state_;
  std::uint16_t port_ = 0;
  std::thread thread_;
  pthread_t handle_{};
  pid_t threadId_ = 0;
};

}  // namespace bench
