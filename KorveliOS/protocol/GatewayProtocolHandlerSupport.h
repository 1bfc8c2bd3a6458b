// Small helpers shared by the protocol handler's source files.
#pragma once

#include <exception>
#include <string>

#include "runtime/ZIVClientErrors.h"

namespace KorveliOS::handler_support {

// The description of an error as a log line shows it (the case name of a kit error), with
// control characters escaped and secrets redacted.
std::string errorText(const std::exception_ptr& error);

// Whether `error` is the kit error `code`.
bool isKitError(const std::exception_ptr& error, ZIVClientErrors code);

}  // namespace KorveliOS::handler_support
