/*
 * Test helpers that poll a condition, drain the main actor, build and read BGRA pixel buffers,
 * find the source tree, and inspect what the process holds through /proc/self. forEntries and
 * descriptorTarget are the shared readers: threadCount, socketCount and heldNow list
 * /proc/self/task and /proc/self/fd through them. nothingHeldSince compares fresh heldNow
 * snapshots against an earlier one, retrying through waitUntil until the limit passes.
 * settleMainActor depends on runOn from the header to block until each empty coroutine has run on
 * the main actor.
 */
#include "support/TestSupport.h"

#include <dirent.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <thread>

#include <platform/MainActor.h>

namespace testsupport {

bool waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds limit,
               std::chrono::milliseconds poll) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    // Past the deadline the condition is checked once more, so one that became true during the
    // last sleep still counts; with a zero limit a false condition is checked twice.
    if (std::chrono::steady_clock::now() >= deadline) return condition();
    std::this_thread::sleep_for(poll);
  }
  return true;
}

namespace {
asio::awaitable<int> nothing() { co_return 0; }
}  // namespace

void settleMainActor(int rounds) {
  // Each round blocks until an empty coroutine has finished on the main actor's executor, giving
  // work queued by the previous round a turn to run.
  for (int round = 0; round < rounds; ++round) runOn(platform::MainActor::shared().executor(), nothing());
}

std::uint32_t pixelAt(const platform::PixelBuffer& buffer, int x, int y) {
  // Rows are packed at 4 bytes per pixel with no padding; y is widened before multiplying. With
  // width 160, pixel (2, 1) starts at byte (160 + 2) * 4 = 648.
  const std::uint8_t* p = buffer.bgra.data() + (static_cast<std::size_t>(y) * buffer.width + x) * 4;
  // Byte 0 (B) becomes the lowest 8 bits, which is the inverse of the split in pixelsOf.
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

std::shared_ptr<platform::PixelBuffer> pixelsOf(int width, int height,
                                                const std::function<std::uint32_t(int x, int y)>& colourAt) {
  auto pixels = std::make_shared<platform::PixelBuffer>();
  pixels->width = width;
  pixels->height = height;
  pixels->bgra.resize(static_cast<std::size_t>(width) * height * 4);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      const std::uint32_t colour = colourAt(x, y);
      std::uint8_t* p = pixels->bgra.data() + (static_cast<std::size_t>(y) * width + x) * 4;
      // Colour 0x80FF0000 gives B = 0x00, G = 0x00, R = 0xFF, A = 0x80.
      for (int byte = 0; byte < 4; ++byte) p[byte] = static_cast<std::uint8_t>(colour >> (8 * byte));
    }
  }
  return pixels;
}

std::filesystem::path sourceDir() {
  // The environment variable wins; otherwise three parent_path() steps climb from
  // tests/support/TestSupport.cpp to the directory above tests.
  if (const char* dir = std::getenv("KORVELI_SOURCE_DIR")) return dir;
  return std::filesystem::path(__FILE__).parent_path().parent_path().parent_path();
}

namespace {
// The entries of a directory of /proc/self, each given to `each` with the listing's descriptor.
template <class Each>
void forEntries(const char* directory, Each each) {
  if (DIR* listing = opendir(directory)) {
    while (const dirent* entry = readdir(listing)) {
      // Names starting with '.' are skipped, which drops "." and "..". The listing's own
      // descriptor is passed so that callers reading /proc/self/fd can recognise it.
      if (entry->d_name[0] != '.') each(std::string(entry->d_name), dirfd(listing));
    }
    closedir(listing);
  }
}
// The target of one of this process's descriptors, by its number's text.
std::string descriptorTarget(const std::string& number) {
  char target[256] = {};
  // readlink does not add a terminator, so the returned length bounds the string. A failure, such
  // as a descriptor closed after it was listed, gives an empty target. Targets longer than 255
  // bytes are cut.
  const auto length = readlink(("/proc/self/fd/" + number).c_str(), target, sizeof target - 1);
  return std::string(target, length > 0 ? static_cast<std::size_t>(length) : 0);
}
}  // namespace

int threadCount() {
  int count = 0;
  forEntries("/proc/self/task", [&](const std::string&, int) { ++count; });
  return count;
}

int socketCount() {
  int count = 0;
  forEntries("/proc/self/fd", [&](const std::string& number, int) {
    // Socket descriptors link to targets of the form "socket:[inode]".
    count += descriptorTarget(number).starts_with("socket:") ? 1 : 0;
  });
  return count;
}

Held heldNow() {
  Held held;
  forEntries("/proc/self/fd", [&](const std::string& number, int listing) {
    // The descriptor that opendir holds exists only while the listing is read, so counting it
    // would make every snapshot show a new entry.
    if (number == std::to_string(listing)) return;
    // The number is kept together with the target, so a reused number that now points elsewhere
    // counts as new.
    held.descriptors.insert(number + " " + descriptorTarget(number));
  });
  forEntries("/proc/self/task", [&](const std::string& id, int) { held.threads.insert(id); });
  return held;
}

::testing::AssertionResult nothingHeldSince(const Held& before, std::chrono::milliseconds limit) {
  std::string held;
  const auto nothingNew = [&] {
    // Each attempt takes a fresh snapshot and rebuilds the text, so a failure reports what was
    // held at the last poll.
    const auto now = heldNow();
    held.clear();
    for (const auto& descriptor : now.descriptors) {
      if (!before.descriptors.contains(descriptor)) held += "descriptor " + descriptor + "; ";
    }
    for (const auto& thread : now.threads) {
      if (before.threads.contains(thread)) continue;
      // A thread that exits before its comm file is read shows an empty name.
      std::ifstream comm("/proc/self/task/" + thread + "/comm");
      std::string name;
      std::getline(comm, name);
      held += "thread " + thread + " (" + name + "); ";
    }
    return held.empty();
  };
  if (waitUntil(nothingNew, limit)) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "still held: " << held;
}

}  // namespace testsupport
