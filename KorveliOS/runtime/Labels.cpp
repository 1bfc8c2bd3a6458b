/*
 * Builds kit logger labels from the app's bundle identifier and a component name, and keeps in one
 * atomic the level that new loggers start at.
 */
#include "runtime/Labels.h"

#include <atomic>

#include <platform/Bundle.h>

namespace KorveliOS {
namespace {
std::atomic<platform::LogLevel> defaultLevel{platform::LogLevel::info};
}

std::string componentLabel(std::string_view component) {
  return platform::Bundle::main().bundleIdentifier() + " - " + std::string(component);
}

// The current level is read once here, when the logger is made.
platform::Logger componentLogger(std::string_view component) {
  return platform::Logger(componentLabel(component), componentLogLevel());
}

platform::LogLevel componentLogLevel() { return defaultLevel.load(std::memory_order_relaxed); }

void setComponentLogLevel(platform::LogLevel level) { defaultLevel.store(level, std::memory_order_relaxed); }

}  // namespace KorveliOS
