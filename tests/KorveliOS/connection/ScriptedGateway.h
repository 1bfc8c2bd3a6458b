// A gateway on 127.0.0.1 whose connections each follow a script the test queued: it accepts the
// upgrade and then ends the connection at a chosen moment, with a TCP reset. A connection with
// no script queued registers and stays; the test ends it with drop(). One thread accepts and
// runs the scripts, one connection after the other.
#pragma once

#include <atomic>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "TransportTestSupport.h"

namespace connectiontest {

class ScriptedGateway {
 public:
  enum class Script {
    stay,               // answers "INITIALISE" and stays open
    refuse,             // answers the upgrade request with 503
    resetAtUpgrade,     // resets right behind its answer to the upgrade
    resetAfterInitialise,  // reads "INITIALISE", then resets
    resetAfterAnswer,   // answers "INITIALISE", reads the record that follows it, then resets
    resetAfterClose,    // sends a close frame with 1011, reads the client's close frame, then resets
    silent,             // reads "INITIALISE" and answers nothing
  };

  ScriptedGateway();
  ~ScriptedGateway();
  ScriptedGateway(const ScriptedGateway&) = delete;
  ScriptedGateway& operator=(const ScriptedGateway&) = delete;

  std::string url() const;
  // The scripts of the next connections, in order, in place of those left from before.
  void queue(const std::vector<Script>& scripts);
  int accepted() const { return accepted_.load(); }
  // "INITIALISE" records read so far, on all connections.
  int initialisesRead() const { return initialisesRead_.load(); }

  // Ends the latest connection left open: with a close frame carrying 1011 first when
  // `closeFirst`, then a reset.
  void drop(bool closeFirst = false);
  // The latest connection left open, for the test's own reads and writes; none when there is
  // none. The gateway's thread does not touch it any more.
  std::shared_ptr<transporttest::RawConnection> latest();

 private:
  void serve(int fd);

  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> accepted_{0};
  std::atomic<int> initialisesRead_{0};
  std::mutex mutex_;
  std::deque<Script> scripts_;
  std::vector<std::shared_ptr<transporttest::RawConnection>> open_;
  std::vector<std::shared_ptr<transporttest::RawConnection>> silent_;
  std::thread thread_;
};

}  // namespace connectiontest
