/*
 * Counts, cuts and tests the edges of UTF-8 text by grapheme cluster, with one ICU character break
 * iterator per thread that Boundaries points at one text for the span of a single call. Pure-ASCII
 * texts, and ASCII neighbours at an edge, take shortcuts that leave ICU out. framedAsArray builds
 * on the two edge tests.
 */
#include "connection/GraphemeClusters.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <stdexcept>

#include <unicode/brkiter.h>
#include <unicode/locid.h>
#include <unicode/utext.h>

namespace KorveliOS::graphemes {
namespace {

// One character break iterator per thread, made on first use (making one is costly).
icu::BreakIterator& characterIterator() {
  // Made once per thread; if making it throws, the next call on that thread tries again, as with
  // any local static whose initialisation throws.
  thread_local const std::unique_ptr<icu::BreakIterator> iterator = [] {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::BreakIterator> made(icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    if (U_FAILURE(status) || !made) throw std::runtime_error("ICU has no character break iterator");
    return made;
  }();
  return *iterator;
}

// The thread's iterator set over `text` (UTF-8; its boundaries are byte offsets) for the life of
// this object. `text` must outlive it; no two may be alive on one thread at a time.
class Boundaries {
 public:
  explicit Boundaries(std::string_view text) : iterator_(characterIterator()) {
    // ICU reports boundaries as 32-bit offsets, so a text beyond INT32_MAX bytes is refused before
    // it is set.
    if (text.size() > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())) {
      throw std::length_error("text too long to count its characters");
    }
    UErrorCode status = U_ZERO_ERROR;
    // An empty view may have a null data(), so a literal empty string is passed instead.
    const char* bytes = text.empty() ? "" : text.data();
    utext_openUTF8(&utext_, bytes, static_cast<std::int64_t>(text.size()), &status);
    if (U_SUCCESS(status)) iterator_.setText(&utext_, status);
    // The destructor does not run when the constructor throws, so the UText is closed here before
    // throwing.
    if (U_FAILURE(status)) {
      utext_close(&utext_);
      throw std::runtime_error("ICU cannot iterate over the text");
    }
  }
  ~Boundaries() { utext_close(&utext_); }
  Boundaries(const Boundaries&) = delete;
  Boundaries& operator=(const Boundaries&) = delete;

  // Calls on the object go straight to the shared iterator, already set over the text.
  icu::BreakIterator* operator->() const noexcept { return &iterator_; }

 private:
  icu::BreakIterator& iterator_;
  UText utext_ = UTEXT_INITIALIZER;
};

bool isASCII(char c) noexcept { return static_cast<unsigned char>(c) < 0x80; }

// Whether all of `text` is ASCII, eight bytes at a time.
bool allASCII(std::string_view text) noexcept {
  std::size_t i = 0;
  for (; i + 8 <= text.size(); i += 8) {
    std::uint64_t word = 0;
    std::memcpy(&word, text.data() + i, sizeof word);
    // Tests the bit that isASCII tests in all eight bytes at once; memcpy reads the word without
    // needing any alignment.
    if ((word & 0x8080808080808080ULL) != 0) return false;
  }
  for (; i < text.size(); ++i) {
    if (!isASCII(text[i])) return false;
  }
  return true;
}

// Between two ASCII characters there is a character boundary, except inside CR LF.
bool asciiBoundary(char before, char after) noexcept {
  // Two ASCII characters always have a boundary between them except CR followed by LF; anything
  // else is left to ICU.
  return isASCII(before) && isASCII(after) && !(before == '\r' && after == '\n');
}

}  // namespace

std::size_t count(std::string_view text, std::size_t limit) {
  // An empty text or a limit of 0 counts 0 without touching ICU.
  if (text.empty() || limit == 0) return 0;
  if (allASCII(text)) {
    // One character per byte, CR LF pairs counting once.
    std::size_t counted = text.size();
    // For "a\r\nb" (4 bytes) one CR LF pair gives 3.
    for (std::size_t i = 1; i < text.size(); ++i) {
      if (text[i - 1] == '\r' && text[i] == '\n') --counted;
    }
    return std::min(counted, limit);
  }
  Boundaries boundaries(text);
  std::size_t counted = 0;
  boundaries->first();
  while (counted < limit && boundaries->next() != icu::BreakIterator::DONE) ++counted;
  return counted;
}

std::vector<std::string_view> split(std::string_view text, std::size_t perPiece) {
  if (perPiece == 0) throw std::invalid_argument("graphemes::split: pieces of no character");
  std::vector<std::string_view> pieces;
  if (text.empty()) return pieces;
  Boundaries boundaries(text);
  std::size_t start = 0;
  std::size_t inPiece = 0;
  boundaries->first();
  for (std::int32_t boundary = boundaries->next(); boundary != icu::BreakIterator::DONE; boundary = boundaries->next()) {
    // A piece is cut at every perPiece-th boundary: 1203 characters at 500 give pieces of 500 and
    // 500 here, and 203 at the end.
    if (++inPiece < perPiece) continue;
    const auto end = static_cast<std::size_t>(boundary);
    pieces.push_back(text.substr(start, end - start));
    start = end;
    inPiece = 0;
  }
  // The characters left after the last full piece form the final piece.
  if (start < text.size()) pieces.push_back(text.substr(start));
  return pieces;
}

bool firstCharacterIs(std::string_view text, char c) {
  if (text.empty() || text.front() != c) return false;
  if (text.size() == 1) return true;
  // When the second byte is ASCII and not an LF after CR, the first character is the single byte;
  // otherwise ICU decides, since a combining mark would join it.
  if (asciiBoundary(text[0], text[1])) return true;
  Boundaries boundaries(text);
  boundaries->first();
  // The first boundary after offset 0 is 1 only when c stands alone.
  return boundaries->next() == 1;
}

bool lastCharacterIs(std::string_view text, char c) {
  if (text.empty() || text.back() != c) return false;
  if (text.size() == 1) return true;
  if (asciiBoundary(text[text.size() - 2], text.back())) return true;
  Boundaries boundaries(text);
  boundaries->last();
  // The last character is c alone when the boundary before the end is one byte back.
  return static_cast<std::size_t>(boundaries->previous()) == text.size() - 1;
}

std::string framedAsArray(std::string_view text) {
  // Either edge is enough to leave the text unchanged: "[1," and "x]" stay as they are.
  if (firstCharacterIs(text, '[') || lastCharacterIs(text, ']')) return std::string(text);
  std::string framed;
  framed.reserve(text.size() + 2);
  framed.push_back('[');
  framed.append(text);
  framed.push_back(']');
  return framed;
}

}  // namespace KorveliOS::graphemes
