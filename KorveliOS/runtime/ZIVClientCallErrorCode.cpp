// The log text of a failed dial's error.
#include <KorveliOS/ZIVClientCallErrorCode.h>

#include <platform/LogText.h>

namespace KorveliOS {

std::string ZIVClientCallErrorWithString::description() const {
  // The phrase carries the gateway's text: escaped, as all outside text in a log line.
  return "errorPhrase(\"" + platform::loggable(phrase()) + "\")";
}

}  // namespace KorveliOS
