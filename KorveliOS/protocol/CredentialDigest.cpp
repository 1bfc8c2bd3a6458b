/*
 * Delegates the credential digest to the platform's SHA-256 hex routine.
 */
#include "protocol/CredentialDigest.h"

#include <platform/LogText.h>

namespace KorveliOS {

std::string sha256HexDigest(std::string_view text) { return platform::sha256Hex(text); }

}  // namespace KorveliOS
