// Feeds a fuzzer's input to an incremental parser of an HTTP head in pieces whose size the
// input's first byte chooses, checking that no piece is used past its end and that nothing is
// taken once the parser has stopped. Returns how many bytes the parser took before it stopped.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

namespace fuzzing {

inline void check(bool condition) {
  if (!condition) std::abort();
}

template <class Parser>
std::size_t feedInPieces(Parser& parser, const std::uint8_t* data, std::size_t size) {
  const std::size_t step = data[0] + 1u;
  const std::span<const std::uint8_t> input(data + 1, size - 1);
  std::size_t fedBeforeEnd = 0;
  for (std::size_t at = 0; at < input.size(); at += step) {
    const auto piece = input.subspan(at, std::min(step, input.size() - at));
    const bool open = parser.state() == Parser::State::needMore;
    const std::size_t used = parser.feed(piece);
    check(used <= piece.size());
    if (!open) check(used == 0);
    if (open) fedBeforeEnd += used;
  }
  return fedBeforeEnd;
}

}  // namespace fuzzing
