// Logger labels: the application's bundle identifier, " - " and the component's name.
#pragma once

#include <string>
#include <string_view>

#include <platform/Logger.h>

namespace KorveliOS {

std::string componentLabel(std::string_view component);

// A logger labelled for `component`, at the threshold that new kit loggers get.
platform::Logger componentLogger(std::string_view component);

// The threshold of loggers made from now on (info unless changed).
platform::LogLevel componentLogLevel();
void setComponentLogLevel(platform::LogLevel level);

}  // namespace KorveliOS
