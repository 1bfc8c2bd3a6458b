#include "GstSoundServer.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <mutex>

#include <platform/AudioSession.h>
#include <platform/Logger.h>

namespace platform::gst {

std::string soundServerSocket() {
  if (const char* server = std::getenv("PULSE_SERVER"); server && *server) {
    // A list of servers, tried in order by the client library: the first names the one we probe.
    std::string first(server, std::strcspn(server, " "));
    if (first.starts_with("{")) {
      const auto close = first.find('}');
      first = close == std::string::npos ? std::string() : first.substr(close + 1);
    }
    if (first.starts_with("unix:")) first = first.substr(5);
    return first.starts_with("/") ? first : std::string();
  }
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && *runtime) {
    return std::string(runtime) + "/pulse/native";
  }
  return "/run/user/" + std::to_string(getuid()) + "/pulse/native";
}

bool soundServerAnswers(const std::string& path) {
  sockaddr_un address{};
  if (path.empty() || path.size() >= sizeof(address.sun_path)) return false;
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.data(), path.size());
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  const bool answers = connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0;
  close(fd);
  return answers;
}

bool useSoundServer() {
  static std::once_flag once;
  static bool use = false;
  std::call_once(once, [] {
    Logger logger("RTCAudioDevice");
    if (AudioSession::usesTestTone()) {
      logger.info("Calls send a test tone and play received audio nowhere (the test tone is chosen)");
      return;
    }
    const auto path = soundServerSocket();
    use = soundServerAnswers(path);
    if (use) {
      logger.info("Calls take their audio from the sound server's default input and play on its default output",
                  {{"server", path}});
    } else {
      logger.info("No sound server reachable: calls send a test tone and play received audio nowhere",
                  {{"server", path.empty() ? std::string("none") : path}});
    }
  });
  return use;
}

}  // namespace platform::gst
