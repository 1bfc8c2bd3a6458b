// How topic names compare: as Unicode text after canonical (NFC) normalisation, letter case
// counting, so that "é" typed as one code point or as "e" and a combining accent name one topic.
#pragma once

#include <string>
#include <string_view>

namespace KorveliOS {

// The form of `name` that topic lookups compare: its NFC normalisation, or the bytes unchanged
// when they are not valid UTF-8 (such a name equals only the very same bytes).
std::string topicNameKey(std::string_view name);

}  // namespace KorveliOS
