// Random identifiers in the platform's UUID text form.
#pragma once

#include <string>

namespace KorveliOS {

// A fresh random (version 4, RFC 4122 variant) UUID as 36 characters of upper-case hexadecimal
// digits and hyphens, e.g. "E621E1F8-C36C-495A-93FC-0C247A3E6E5F". Throws std::runtime_error
// when the system's random source fails.
std::string makeUUID();

}  // namespace KorveliOS
