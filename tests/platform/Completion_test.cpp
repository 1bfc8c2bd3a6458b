/*
 * Tests platform::deliver, which hands one delegate event to either a synchronous form or a
 * completion-taking form and is awaited on a SerialExecutor. The base Delegate returns false from
 * both forms, which deliver treats as neither being implemented. The tests cover which form is
 * chosen, waiting for the completion, calling it several times or from several threads, calling it
 * before the form returns, and dropping it.
 */
#include <platform/Completion.h>
#include <platform/Deliver.h>

#include <atomic>
#include <optional>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <platform/SerialExecutor.h>

#include "support/TestSupport.h"

namespace {

// A delegate with one optional event in both forms, as kit delegates are.
struct Delegate {
  virtual ~Delegate() = default;
  virtual bool didHappen(int) { return false; }
  virtual bool didHappenAsync(int, platform::Completion) { return false; }
};

// Returns deliver's answer: false where neither form is overridden, true where either one handles
// the event.
asio::awaitable<bool> deliverTo(Delegate& delegate, int value) {
  co_return co_await platform::deliver([&] { return delegate.didHappen(value); },
                                       [&](platform::Completion done) { return delegate.didHappenAsync(value, done); });
}

// With both forms overridden, only didHappen runs and didHappenAsync is never called.
TEST(DeliverTest, PrefersTheSynchronousForm) {
  struct Both : Delegate {
    std::vector<std::string> calls;
    bool didHappen(int) override { calls.push_back("sync"); return true; }
    bool didHappenAsync(int, platform::Completion done) override { calls.push_back("async"); done(); return true; }
  } delegate;
  platform::SerialExecutor serial("serial");
  EXPECT_TRUE(testsupport::runOn(serial.executor(), deliverTo(delegate, 1)));
  EXPECT_EQ(delegate.calls, std::vector<std::string>{"sync"});
}

TEST(DeliverTest, SkipsADelegateThatImplementsNeither) {
  Delegate delegate;
  platform::SerialExecutor serial("serial");
  EXPECT_FALSE(testsupport::runOn(serial.executor(), deliverTo(delegate, 1)));
}

// The asynchronous form keeps the completion and calls it later, twice, from other threads.
struct Keeper : Delegate {
  std::mutex mutex;
  std::optional<platform::Completion> kept;
  bool didHappenAsync(int, platform::Completion done) override {
    std::lock_guard lock(mutex);
    kept = done;
    return true;
  }
  bool holds() {
    std::lock_guard lock(mutex);
    return kept.has_value();
  }
};

TEST(DeliverTest, AwaitsTheCompletionAndResumesOnceFromAnyThread) {
  Keeper delegate;
  platform::SerialExecutor serial("serial");
  std::atomic<int> resumed{0};
  asio::co_spawn(serial.executor(),
                 [&]() -> asio::awaitable<void> {
                   co_await deliverTo(delegate, 7);
                   resumed.fetch_add(1);
                 },
                 [](std::exception_ptr) {});
  ASSERT_TRUE(testsupport::waitUntil([&] { return delegate.holds(); }));
  // The 20 ms pause gives an early resumption time to show up before the count is checked.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(resumed.load(), 0) << "the kit went on before the completion was called";

  std::vector<std::thread> callers;
  for (int i = 0; i < 4; ++i) callers.emplace_back([&] { (*delegate.kept)(); });
  for (auto& caller : callers) caller.join();
  ASSERT_TRUE(testsupport::waitUntil([&] { return resumed.load() == 1; }));
  (*delegate.kept)();
  // A call after the resumption must not resume again. Running an empty coroutine on the serial
  // executor lets any resumption that call queued run before the count is read, and done() then
  // reports the completion as used.
  testsupport::runOn(serial.executor(), []() -> asio::awaitable<void> { co_return; }());
  EXPECT_EQ(resumed.load(), 1);
  EXPECT_TRUE(delegate.kept->done());
}

// done is called twice before didHappenAsync returns, and deliver still gives true.
TEST(DeliverTest, ACompletionCalledBeforeTheAsyncFormReturnsStillResumes) {
  struct Immediate : Delegate {
    bool didHappenAsync(int, platform::Completion done) override { done(); done(); return true; }
  } delegate;
  platform::SerialExecutor serial("serial");
  EXPECT_TRUE(testsupport::runOn(serial.executor(), deliverTo(delegate, 1)));
}

TEST(DeliverTest, ADroppedCompletionResumesTheKit) {
  Keeper delegate;
  platform::SerialExecutor serial("serial");
  std::atomic<bool> resumed{false};
  asio::co_spawn(serial.executor(),
                 [&]() -> asio::awaitable<void> {
                   co_await deliverTo(delegate, 1);
                   resumed = true;
                 },
                 [](std::exception_ptr) {});
  ASSERT_TRUE(testsupport::waitUntil([&] { return delegate.holds(); }));
  {
    std::lock_guard lock(delegate.mutex);
    // Resetting the optional destroys the delegate's copy of the completion without calling it,
    // and the awaiting coroutine must still get past deliver.
    delegate.kept.reset();
  }
  EXPECT_TRUE(testsupport::waitUntil([&] { return resumed.load(); }));
}

}  // namespace
