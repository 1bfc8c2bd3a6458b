// Helpers shared by the tests: waiting for a condition with a time limit, and running a
// coroutine to completion from the test thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <gtest/gtest.h>

#include <platform/Device.h>
#include <platform/Image.h>

namespace testsupport {

using namespace std::chrono_literals;

// Polls `condition` until it holds or `limit` has passed; returns whether it held.
bool waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds limit = 5s,
               std::chrono::milliseconds poll = 2ms);

// Runs `work` on `executor` and blocks the calling (test) thread until it finishes; returns its
// result or rethrows its exception. Fails with std::runtime_error after `limit`, a bound for a
// hang: a fresh process's first offer waits for GStreamer's set-up and its certificate, which on
// a loaded machine with the sanitizers took up to 8 s.
template <class Executor, class T>
T runOn(const Executor& executor, asio::awaitable<T> work, std::chrono::milliseconds limit = 30s) {
  auto promise = std::make_shared<std::promise<T>>();
  auto future = promise->get_future();
  if constexpr (std::is_void_v<T>) {
    asio::co_spawn(executor, std::move(work), [promise](std::exception_ptr error) {
      if (error) promise->set_exception(error); else promise->set_value();
    });
  } else {
    asio::co_spawn(executor, std::move(work), [promise](std::exception_ptr error, T value) {
      if (error) promise->set_exception(error); else promise->set_value(std::move(value));
    });
  }
  if (future.wait_for(limit) != std::future_status::ready) {
    throw std::runtime_error("coroutine did not finish within the time limit");
  }
  return future.get();
}

// Lets the main actor run what is queued on it, and what that queues in turn (`rounds` times).
void settleMainActor(int rounds = 4);

// A BGRA picture of `width` x `height` whose pixel (x, y) is colourAt(x, y): byte i of a pixel
// (B, G, R, A) is bits 8i to 8i + 7 of the colour.
std::shared_ptr<platform::PixelBuffer> pixelsOf(int width, int height,
                                                const std::function<std::uint32_t(int x, int y)>& colourAt);

// The colour of pixel (x, y) of a BGRA picture, as pixelsOf() takes it.
std::uint32_t pixelAt(const platform::PixelBuffer& buffer, int x, int y);

// The source tree (for peer scripts and test data).
std::filesystem::path sourceDir();

// Threads and sockets of this process, counted from /proc/self.
int threadCount();
int socketCount();

// What this process holds, read from /proc/self: its open descriptors, each "<number> <target>"
// (the listing's own left out), and its threads, each by id.
struct Held {
  std::set<std::string> descriptors;
  std::set<std::string> threads;
};
Held heldNow();
// Whether within `limit` the process holds no descriptor or thread that it did not at `before`;
// a failure lists those it still holds (descriptors by number and target, threads by id and name).
// What the rest of the process let go of meanwhile does not count: a test checks that what it
// made itself is gone.
::testing::AssertionResult nothingHeldSince(const Held& before, std::chrono::milliseconds limit = 5s);

// A fixed device for the tests of texts built from it: system version "16.2", machine
// identifier "iPhone14,2"; the real values come back after each test.
class WithDevice : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::Device::current().setSystemVersion("16.2");
    platform::Device::current().setMachineIdentifier("iPhone14,2");
  }
  void TearDown() override { platform::Device::current().reset(); }
};

}  // namespace testsupport
